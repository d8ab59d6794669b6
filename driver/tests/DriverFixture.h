/*
 * Drives the built module through its real interface table, with a fake host on the other side.
 * SetUp loads the module and connects the two; the helpers wrap property calls, and the static
 * host callbacks append to vectors that tests read as copies. Rate requests arrive through the
 * dispatch queue, so that queue has to be drained before they are read and before the module is
 * unloaded.
 */
#pragma once

// Loads the ParvAudio module as the audio server does (factory, QueryInterface, Initialize) with a host
// that records property notices and configuration-change requests; unloads it afterwards, so every test
// starts from the driver's load state.

#include "hal/AudioServerPlugIn.h"
#include "hostrt/Dispatch.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace parv::driver_test {

// Takes exactly four characters; the fifth array element is the terminator.
constexpr UInt32 fcc(const char (&c)[5]) { return parvFourCC(c); }

struct Notice {
    AudioObjectID object;
    UInt32 selector;
};

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = dlopen(PARV_AUDIO_DRIVER_BUNDLE "/Contents/MacOS/ParvAudio", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(module, "ParvAudio_Create"));
        ASSERT_NE(factory, nullptr);
        void *unknown = factory(nullptr, &kAudioServerPlugInTypeUUID);
        ASSERT_NE(unknown, nullptr);
        // The factory returns a pointer to a table pointer, so one dereference reaches the
        // functions.
        auto iunknown = *static_cast<AudioServerPlugInDriverInterface **>(unknown);
        void *found = nullptr;
        ASSERT_EQ(iunknown->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUID, &found), 0);
        driver = static_cast<AudioServerPlugInDriverRef>(found);
        table = *driver;
        // The callbacks and current are set before Initialize, since the driver may use the host
        // from then on.
        host.PropertiesChanged = &DriverFixture::propertiesChanged;
        host.RequestDeviceConfigurationChange = &DriverFixture::requestChange;
        current = this;
        ASSERT_EQ(table->Initialize(driver, &host), 0);
    }

    void TearDown() override
    {
        // Queued requests run code inside the module and reach this object through current, so
        // they must finish before either goes away. TearDown also runs after a failed SetUp, hence
        // the null check on module.
        ParvDispatch_Drain();
        current = nullptr;
        if (module)
            dlclose(module);
    }

    // size goes in as the buffer's capacity and comes back as the size the driver reported.
    OSStatus get(AudioObjectID object, UInt32 selector, void *data, UInt32 &size,
        UInt32 scope = kAudioObjectPropertyScopeGlobal, UInt32 element = 0, UInt32 qualifierSize = 0,
        const void *qualifier = nullptr)
    {
        const AudioObjectPropertyAddress address{selector, scope, element};
        return table->GetPropertyData(driver, object, 0, &address, qualifierSize, qualifier, size, &size, data);
    }

    // The byte count comes from T, so pass the property's exact type: a plain 48000 sends four
    // bytes, 48000.0 sends eight.
    template <class T>
    OSStatus set(AudioObjectID object, UInt32 selector, const T &value, UInt32 scope = kAudioObjectPropertyScopeGlobal)
    {
        const AudioObjectPropertyAddress address{selector, scope, 0};
        return table->SetPropertyData(driver, object, 0, &address, 0, nullptr, sizeof value, &value);
    }

    template <class T>
    T value(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal)
    {
        T v{};
        UInt32 size = sizeof v;
        EXPECT_EQ(get(object, selector, &v, size, scope), 0);
        EXPECT_EQ(size, sizeof v);
        return v;
    }

    std::string stringOf(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal,
        UInt32 element = 0)
    {
        CFStringRef s = nullptr;
        UInt32 size = sizeof s;
        if (get(object, selector, &s, size, scope, element) != 0 || !s)
            return "<none>";
        char text[64] = {};
        CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
        // The caller owns the string it got from the property, so it is released here once copied.
        CFRelease(s);
        return text;
    }

    std::vector<Notice> notices()
    {
        std::lock_guard lock(mutex);
        return recorded;
    }
    std::vector<UInt64> requests()
    {
        // Drained before locking: requestChange takes the same mutex, so draining with it held
        // would deadlock.
        ParvDispatch_Drain();
        std::lock_guard lock(mutex);
        return requested;
    }

    // Runs during a property notice, before it is recorded.
    std::function<void(AudioObjectID)> onNotice;

    void *module = nullptr;
    AudioServerPlugInDriverRef driver = nullptr;
    AudioServerPlugInDriverInterface *table = nullptr;
    AudioServerPlugInHostInterface host{};

private:
    static OSStatus propertiesChanged(
        AudioServerPlugInHostRef, AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses)
    {
        // Called with the mutex free, so the hook can itself call notices() or the driver.
        if (current->onNotice)
            current->onNotice(object);
        std::lock_guard lock(current->mutex);
        for (UInt32 i = 0; i < count; ++i)
            current->recorded.push_back({object, addresses[i].mSelector});
        return 0;
    }
    static OSStatus requestChange(AudioServerPlugInHostRef, AudioObjectID, UInt64 action, void *)
    {
        std::lock_guard lock(current->mutex);
        current->requested.push_back(action);
        return 0;
    }

    // The host callbacks are plain function pointers without a context argument, so they find the
    // running test here; only one fixture can be active at a time.
    static inline DriverFixture *current = nullptr;
    std::mutex mutex;
    std::vector<Notice> recorded;
    std::vector<UInt64> requested;
};

} // namespace parv::driver_test
