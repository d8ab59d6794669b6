/*
 * Checks which buffer size is requested before a device starts, first as a pure reading of the
 * environment text and then against simulated devices. Each table row sets up a device and the
 * variable, makes one request, and compares the result, the device's final size and the single log
 * line. A message handler collects those lines in a shared list, which has to be cleared before
 * each request whose output is counted.
 */
#include "HalRig.h"

#include "audio/CoreAudioStartupBuffer.h"

#include <QStringList>

#include <cstring>

namespace {

using namespace parv::testing;

// Global because the Qt message handler is a plain function and cannot capture a local list.
QStringList logged;

void keepInfo(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtInfoMsg)
        logged << message;
}

TEST(StartupBufferPolicy, TheEnvironmentAsksFor64Or256OnlyWhenExact)
{
    struct Row {
        const char *value;
        std::uint32_t frames;
    };
    // A leading zero, a trailing space, an unlisted size or empty text all fall back to 128.
    for (const Row row : {Row{"64", 64}, Row{"256", 256}, Row{"128", 128}, Row{"0256", 128}, Row{"256 ", 128},
             Row{"512", 128}, Row{"", 128}}) {
        bool explicit256 = false;
        EXPECT_EQ(parv::engine::private_audio::buffer_policy::requestedFrames(row.value, explicit256), row.frames)
            << row.value;
        EXPECT_EQ(explicit256, std::strcmp(row.value, "256") == 0);
    }
}

TEST_F(HalRig, StartupBufferDecisionsAreLoggedOnceWithTheirState)
{
    struct Row {
        const char *name;
        const char *environment; // null: unset
        UInt32 current;
        std::function<void(AudioObjectID)> script;
        bool result;
        UInt32 finalFrames;
        // In these rows attempted is 1 when a write was tried. State is 1 when the size became the
        // requested one, 0 when it stayed as it was, and 2 when the device took some other size.
        const char *line; // "before requested actual attempted state"
    };
    const auto fsiz = sim::global(kAudioDevicePropertyBufferFrameSize);
    // A buffer already smaller than the request is kept: 64 stays 64 even when 256 is asked for.
    // Going up from 128 to 256 happens only with the explicit setting. An ignored write still
    // succeeds, while landing on a third size, here 192, is the failing row.
    const std::vector<Row> rows = {
        {"default at 128", nullptr, 128, {}, true, 128, "before=128 requested=128 actual=128 attempted=0 state=0"},
        {"default at 512", nullptr, 512, {}, true, 128, "before=512 requested=128 actual=128 attempted=1 state=1"},
        {"default at 64", nullptr, 64, {}, true, 64, "before=64 requested=128 actual=64 attempted=0 state=0"},
        {"256 at 128", "256", 128, {}, true, 256, "before=128 requested=256 actual=256 attempted=1 state=1"},
        {"256 at 64", "256", 64, {}, true, 64, "before=64 requested=256 actual=64 attempted=0 state=0"},
        {"256 at 1024", "256", 1024, {}, true, 256, "before=1024 requested=256 actual=256 attempted=1 state=1"},
        {"64 at 512", "64", 512, {}, true, 64, "before=512 requested=64 actual=64 attempted=1 state=1"},
        {"bluetooth", nullptr, 512,
            [](AudioObjectID d) { sim::setU32(d, sim::global(kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeBluetooth); },
            true, 512, "before=512 requested=128 actual=512 attempted=0 state=0"},
        {"running elsewhere", nullptr, 512,
            [](AudioObjectID d) { sim::setU32(d, sim::global(kAudioDevicePropertyDeviceIsRunningSomewhere), 1); }, true,
            512, "before=512 requested=128 actual=512 attempted=0 state=0"},
        {"hogged", nullptr, 512, [](AudioObjectID d) { sim::setU32(d, sim::global(kAudioDevicePropertyHogMode), 4242); },
            true, 512, "before=512 requested=128 actual=512 attempted=0 state=0"},
        {"write ignored", nullptr, 512, [&](AudioObjectID d) { sim::setWriteMode(d, fsiz, sim::WriteMode::Ignore); },
            true, 512, "before=512 requested=128 actual=512 attempted=1 state=0"},
        {"a third size", nullptr, 512,
            [&](AudioObjectID d) { sim::setWriteMode(d, fsiz, sim::WriteMode::StoreOther, {192, 0, 0, 0}); }, false,
            192, "before=512 requested=128 actual=192 attempted=1 state=2"},
    };
    auto previous = qInstallMessageHandler(keepInfo);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim::reset();
        sim::DeviceSpec spec = simpleDevice(QStringLiteral("usb"), false);
        spec.bufferFrames = row.current;
        spec.bufferRange = {32, 4096};
        const AudioObjectID device = sim::addDevice(spec);
        if (row.script)
            row.script(device);
        // The variable outlives a row, so a row without a value must unset it or it would inherit
        // the previous setting.
        if (row.environment)
            qputenv("PARV_COREAUDIO_STARTUP_FRAMES", row.environment);
        else
            qunsetenv("PARV_COREAUDIO_STARTUP_FRAMES");
        logged.clear();
        QString error;
        EXPECT_EQ(CoreAudioHal::requestStartupBuffer(QStringLiteral("usb"), [] { return false; }, error), row.result);
        EXPECT_EQ(error.isEmpty(), row.result);
        EXPECT_EQ(sim::u32(device, fsiz), row.finalFrames);
        // Must stop here on a wrong count, since the next line reads the first entry.
        ASSERT_EQ(logged.size(), 1);
        EXPECT_EQ(logged[0], QStringLiteral("Core Audio startup buffer: device=%1 %2").arg(device).arg(QLatin1String(row.line)));
    }
    qunsetenv("PARV_COREAUDIO_STARTUP_FRAMES");

    logged.clear();
    QString error;
    EXPECT_TRUE(CoreAudioHal::requestStartupBuffer(QStringLiteral("nobody"), [] { return false; }, error));
    EXPECT_TRUE(logged.isEmpty()) << "a UID without a device logs nothing";
    int calls = 0;
    // The device from the last row still exists. The cancel check answers false once and true on
    // its second call, so the request is abandoned partway, returns an error and still logs one
    // line.
    EXPECT_FALSE(CoreAudioHal::requestStartupBuffer(QStringLiteral("usb"), [&] { return ++calls == 2; }, error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 缓冲准备已取消，设备未启动"));
    EXPECT_EQ(logged.size(), 1);
    qInstallMessageHandler(previous);
}

} // namespace
