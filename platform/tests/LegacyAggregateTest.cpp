// The legacy aggregate as a described machine shows it to Core Audio: its composition in full, its tap list,
// an aggregate private to another process, and an audio server that acknowledges a destruction but keeps it.

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim = parv::platform::sim;

namespace {

// The caller owns the returned reference and has to release it. A failed read gives null.
CFTypeRef readCF(AudioObjectID object, AudioObjectPropertySelector selector)
{
    CFTypeRef value = nullptr;
    UInt32 size = sizeof value;
    const auto where = sim::global(selector);
    return AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) == 0 ? value : nullptr;
}

// The result is borrowed from the dictionary: it must not be released and is valid only while the
// dictionary lives. A missing key gives null.
CFTypeRef entry(CFTypeRef dictionary, const char *key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    const void *v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), k);
    CFRelease(k);
    return v;
}

// Anything but a readable string gives "?", so a missing entry cannot be mistaken for an empty
// one. The empty "clock" below depends on that.
std::string text(CFTypeRef string)
{
    char buffer[256] = {};
    if (!string || CFGetTypeID(string) != CFStringGetTypeID()
        || !CFStringGetCString(static_cast<CFStringRef>(string), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "?";
    return buffer;
}

// The status is ignored on purpose of the callers: an id of 0 is how they see that nothing was
// found.
AudioObjectID translate(AudioObjectID object, const char *uid)
{
    CFStringRef q = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const auto where = sim::global(kAudioHardwarePropertyTranslateUIDToDevice);
    AudioObjectGetPropertyData(object, &where, sizeof q, &q, &size, &id);
    CFRelease(q);
    return id;
}

std::vector<AudioObjectID> listed()
{
    const auto where = sim::global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / 4);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, ids.data());
    return ids;
}

} // namespace

TEST(LegacyAggregate, DescribedCompositionReadsBackAsCoreAudioShowsIt)
{
    QString error;
    ASSERT_TRUE(sim::loadMachineJson(R"({"devices": [
        {"uid": "cable", "plugin": "com.example.cable", "output": {"channels": 2}},
        {"uid": "legacy", "class": "aagg", "listed": false, "composition": {"master": "cable",
         "subdevices": ["cable"], "private": "no", "stacked": 0, "clock": "", "tapList": ["tap-1"]}}]})",
        error)) << error.toStdString();
    // Counted after the load and compared again further down. Every reference the test is handed
    // in between has to be released, or the counts differ.
    const long before = sim::liveCFObjects();
    const AudioObjectID legacy = translate(kAudioObjectSystemObject, "legacy");
    ASSERT_NE(legacy, 0u) << "found by its UID";
    for (AudioObjectID id : listed())
        EXPECT_NE(id, legacy) << "but not listed";

    CFTypeRef composition = readCF(legacy, kAudioAggregateDevicePropertyComposition);
    ASSERT_TRUE(composition);
    EXPECT_EQ(text(entry(composition, "uid")), "legacy");
    EXPECT_EQ(text(entry(composition, "master")), "cable");
    EXPECT_EQ(text(entry(composition, "private")), "no") << "carried as the string it was";
    EXPECT_EQ(text(entry(composition, "clock")), "");
    // Starts at a value that is not expected, so a conversion that wrote nothing cannot pass for
    // the 0 in the description.
    double stacked = -1;
    ASSERT_TRUE(entry(composition, "stacked"));
    CFNumberGetValue(static_cast<CFNumberRef>(entry(composition, "stacked")), kCFNumberFloat64Type, &stacked);
    EXPECT_EQ(stacked, 0.0);
    const auto subdevices = static_cast<CFArrayRef>(entry(composition, "subdevices"));
    ASSERT_EQ(CFArrayGetCount(subdevices), 1);
    // The machine describes a subdevice by its bare UID, but it reads back as a dictionary with
    // that UID inside.
    EXPECT_EQ(text(entry(CFArrayGetValueAtIndex(subdevices, 0), "uid")), "cable");
    // The described "tapList" does not turn up under "taps" in the composition. It is read from a
    // property of its own below.
    EXPECT_FALSE(entry(composition, "taps"));
    CFRelease(composition);

    CFTypeRef taps = readCF(legacy, kAudioAggregateDevicePropertyTapList);
    ASSERT_TRUE(taps);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(taps)), 1);
    CFRelease(taps);

    // The cable's plug-in finds its own device by UID and nothing else.
    CFStringRef bundle = CFStringCreateWithCString(nullptr, "com.example.cable", kCFStringEncodingUTF8);
    AudioObjectID plugIn = 0;
    UInt32 size = sizeof plugIn;
    const auto bidp = sim::global(kAudioHardwarePropertyTranslateBundleIDToPlugIn);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &bidp, sizeof bundle, &bundle, &size, &plugIn);
    CFRelease(bundle);
    EXPECT_EQ(translate(plugIn, "cable"), sim::deviceId("cable"));
    // The same UID was found through the system object above. Asked of the plug-in, it must give
    // nothing, since the aggregate is not the plug-in's device.
    EXPECT_EQ(translate(plugIn, "legacy"), 0u);
    EXPECT_EQ(sim::liveCFObjects(), before);

    // An acknowledged destruction that the server does not carry out.
    sim::setAggregateDestroyIgnored(true);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(legacy), 0);
    EXPECT_EQ(translate(kAudioObjectSystemObject, "legacy"), legacy);
    sim::setAggregateDestroyIgnored(false);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(legacy), 0);
    EXPECT_EQ(translate(kAudioObjectSystemObject, "legacy"), 0u);
}
