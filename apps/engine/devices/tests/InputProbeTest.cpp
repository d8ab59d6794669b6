// The input probe capturing simulated microphones for 2 s through the platform's audio source: what it
// meters against sox on the same samples, other device formats, and the ways a capture fails. Each test
// captures in real time on the simulated machine, in a process of its own.

#include "devices/InputProbe.h"

#include "audio/Capture.h"
#include "devices/DeviceInventory.h"
#include "media/AudioSource.h"
#include "media/MediaDevices.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <parv/testing/RealtimeGuard.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

using namespace parv::engine;
namespace sim = parv::platform::sim;

namespace {

// Gives each test a simulated machine and a temporary folder. Faults, clock mode and the loaded
// machine belong to the simulator, not to the fixture, so TearDown has to put them back.
class InputProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they must live as long as the
        // application, which is not deleted here.
        static int argc = 1;
        static char name[] = "probe";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv); // the probe asks the application for the permission
    }
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    void TearDown() override
    {
        // Runs even when an assertion ended the test early, so a fault or a manual clock set by
        // the body does not outlast it.
        sim::clearFaults();
        sim::setManualClock(false);
        sim::loadDefaultMachine();
    }

    // A machine of one microphone; input is the device's "input" object.
    void loadMicrophone(const QString &input, const QString &extra = {})
    {
        // The extra text is placed directly behind the input object, so it must be empty or begin
        // with a comma, as in: , "sampleRate": 44100.
        const QString machine = QStringLiteral(R"({"devices": [{"uid": "mic", "name": "Mic", "input": %1 %2}],
            "defaultInput": "mic"})").arg(input, extra);
        QString error;
        // A failed assertion here returns only from this helper; the calling test goes on.
        ASSERT_TRUE(sim::loadMachineJson(machine.toUtf8(), error)) << error.toStdString();
    }

    // The simulator knows the device by its uid, the probe by the endpoint id derived from it.
    static QString mic() { return endpointIdForUid("mic"); }

    QTemporaryDir folder;
};

// The fields of every reply checked here, good or failed; a failure adds "error". The tests
// compare the exact set, so a field added to the reply must be added here too.
const std::set<QString> kCaptureKeys{"ok", "inputId", "outputOpened", "recorded", "name", "format", "frames",
    "meterSampleRate", "nonZeroFrames", "peak", "rms", "elapsedMs", "audioError", "overflow"};

std::set<QString> keysOf(const QJsonObject &o)
{
    const QStringList keys = o.keys();
    return {keys.begin(), keys.end()};
}

double db(double ratio)
{
    // For amplitude ratios: equal values give 0 dB, and the 0.05 dB the tests allow is a
    // difference of about 0.6 %. A zero ratio gives minus infinity and fails the comparison.
    return 20.0 * std::log10(ratio);
}

// Linear amplitudes, on the same scale as the probe's "peak" and "rms".
struct SoxStat {
    double peak = 0;
    double rms = 0;
};

// sox's own reading of the first frames of a file.
std::optional<SoxStat> soxStat(const QString &file, qint64 frames)
{
    QProcess sox;
    // The "s" suffix makes trim count samples instead of seconds, so sox reads as many frames as
    // the probe reported.
    sox.start("sox", {file, "-n", "trim", "0", QString::number(frames) + "s", "stat"});
    if (!sox.waitForFinished(20000) || sox.exitCode() != 0)
        return std::nullopt;
    // The stat effect prints its figures to standard error, not standard output.
    const QString text = QString::fromUtf8(sox.readAllStandardError());
    auto field = [&](const char *name) {
        // The label must match sox's text exactly, including the run of spaces in "RMS
        // amplitude". A label that is not found reads as 0.
        const QRegularExpression re(QString::fromLatin1(name) + R"(:\s*(-?[0-9.eE+-]+))");
        return re.match(text).captured(1).toDouble();
    };
    // The peak may lie on the negative side: with a maximum of 0.49 and a minimum of -0.5 it is
    // 0.5.
    return SoxStat{std::max(std::fabs(field("Maximum amplitude")), std::fabs(field("Minimum amplitude"))),
        field("RMS     amplitude")};
}

} // namespace

TEST_F(InputProbe, ASineFromAWavFileMetersAsSoxDoesOnTheSameTwoSeconds)
{
    const QString wav = folder.filePath("sine.wav");
    QProcess sox;
    // Four seconds of a 1 kHz sine at half scale, twice as long as the capture. Floating-point
    // samples keep rounding in the file out of the comparison.
    sox.start("sox", {"-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", wav, "synth", "4", "sine",
        "1000", "vol", "0.5"});
    ASSERT_TRUE(sox.waitForFinished(20000) && sox.exitCode() == 0) << sox.readAllStandardError().toStdString();
    loadMicrophone(QStringLiteral(R"({"channels": 1, "terminal": "micr", "signal": {"kind": "wav", "path": "%1", "loop": false}})")
                       .arg(wav));

    const QJsonObject result = probeInputDevice(mic());
    ASSERT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
    EXPECT_EQ(keysOf(result), kCaptureKeys);
    const qint64 frames = result.value("frames").toInteger();
    // The accepted range is 72000 to 192000 frames, that is 1.5 to 4 seconds at 48 kHz.
    ASSERT_GT(frames, 48000 * 3 / 2);
    ASSERT_LT(frames, 48000 * 4) << "a longer capture would reach the file's end";
    // The reference covers the same number of frames from the start of the file. The sine is
    // steady, so a small offset between the two stretches barely changes peak or RMS.
    const auto reference = soxStat(wav, frames);
    ASSERT_TRUE(reference);
    EXPECT_NEAR(db(result.value("peak").toDouble() / reference->peak), 0.0, 0.05);
    EXPECT_NEAR(db(result.value("rms").toDouble() / reference->rms), 0.0, 0.05);
    EXPECT_NEAR(reference->rms, 0.5 / std::sqrt(2.0), 0.005) << "sox measured the sine the file holds";
    // One period is 48 samples, so at most 2 in 48 are zero, about 4 %, well within the 10 %
    // allowed.
    EXPECT_GT(result.value("nonZeroFrames").toInteger(), frames * 9 / 10) << "a sine is zero at most twice a period";
    EXPECT_GE(result.value("elapsedMs").toInteger(), 2000);
}

TEST_F(InputProbe, SilenceIsAGoodCaptureWithNothingInIt)
{
    // No machine is loaded here: the test uses the built-in microphone of the simulator's default
    // machine.
    const QJsonObject result = probeInputDevice(endpointIdForUid("BuiltInMicrophoneDevice"));
    EXPECT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
    EXPECT_EQ(keysOf(result), kCaptureKeys);
    // More than a second of frames must have arrived, which tells a silent device from one that
    // delivers nothing.
    EXPECT_GT(result.value("frames").toInteger(), 48000);
    EXPECT_EQ(result.value("nonZeroFrames").toInteger(), 0);
    EXPECT_EQ(result.value("peak").toDouble(), 0.0);
    EXPECT_EQ(result.value("rms").toDouble(), 0.0);
    EXPECT_EQ(result.value("audioError").toInt(), 0);
    EXPECT_FALSE(result.value("overflow").toBool());
    EXPECT_FALSE(result.value("outputOpened").toBool());
    EXPECT_FALSE(result.value("recorded").toBool());
}

// Other device formats are opened as they are and still metered as 48 kHz stereo frames; a rate the device
// does not run at is converted by the source.
TEST_F(InputProbe, OtherDeviceFormatsAreMeteredAt48kHz)
{
    // The first device lists 44.1 kHz mono Int16 as its only format, so the reply names that
    // format. The second lists none and is opened as 48 kHz Float32 stereo, although it runs at
    // 44.1 kHz with Int24 samples.
    const struct {
        const char *name;
        QString input;
        QString extra;
        QJsonObject format;
    } cases[] = {
        {"44.1 kHz mono Int16", R"({"channels": 1, "format": "Int16", "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}})",
         R"(, "sampleRate": 44100, "formats": [{"sampleRate": 44100, "channels": 1, "sampleFormat": "Int16"}])",
         {{"sampleRate", 44100}, {"channels", 1}, {"sampleFormat", "Int16"}}},
        {"44.1 kHz stereo device opened at 48 kHz", R"({"channels": 2, "format": "Int24", "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}})",
         R"(, "sampleRate": 44100)", {{"sampleRate", 48000}, {"channels", 2}, {"sampleFormat", "Float32"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loadMicrophone(c.input, c.extra);
        const QJsonObject result = probeInputDevice(mic());
        ASSERT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
        EXPECT_EQ(result.value("format").toObject(), c.format);
        EXPECT_EQ(result.value("meterSampleRate").toInt(), 48000);
        const double frames = double(result.value("frames").toInteger());
        const double elapsed = double(result.value("elapsedMs").toInteger());
        // Two seconds are 96000 frames at 48 kHz, so at least 86400 are required.
        EXPECT_GT(frames, 0.9 * 96000);
        // The upper limit is 48 frames per elapsed millisecond plus 4096: 100096 for 2000 ms.
        // Counting each channel's sample as a frame would give about 192000 and fail.
        EXPECT_LT(frames, 48.0 * elapsed + 4096) << "frames count at 48 kHz, not the device rate";
        EXPECT_NEAR(result.value("peak").toDouble(), 0.5, 0.005);
        EXPECT_NEAR(result.value("rms").toDouble(), 0.5 / std::sqrt(2.0), 0.005);
    }
}

// A failure leaves no procedure registered on the device; the reply tells how far the capture came.
TEST_F(InputProbe, FailuresAreReportedAndLeaveTheDeviceClosed)
{
    // Each row's arrange step runs once the microphone is loaded and just before the probe. The
    // expected audioError is 1 when the capture cannot start, 2 when the device is lost during it,
    // and 0 when the device opens but sends nothing.
    const struct {
        const char *name;
        std::function<void()> arrange;
        int audioError;
        QString error;
    } cases[] = {
        {"the procedure cannot be made", [] { sim::Fault fault;
             fault.call = sim::Call::CreateIOProc;
             sim::injectFault(fault); }, 1,
         "输入采集失败，QtAudio 错误码：1"},
        {"the device does not start", [] { sim::Fault fault;
             fault.call = sim::Call::Start;
             sim::injectFault(fault); }, 1, "输入采集失败，QtAudio 错误码：1"},
        // Under the manual clock nobody runs the device's cycles.
        {"the device delivers nothing", [] { sim::setManualClock(true); }, 0, "设备已打开，但两秒内没有收到输入帧"},
        {"the device is removed while capturing",
         [] { QTimer::singleShot(300, [] { sim::removeDevice("mic"); }); }, 2, "输入采集失败，QtAudio 错误码：2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loadMicrophone(R"({"channels": 2, "signal": {"kind": "tone"}})");
        // The id is taken while the device still exists, since one row removes it during the
        // capture.
        const AudioObjectID device = sim::deviceId("mic");
        // The removal row only sets a 300 ms timer here; it fires during the probe, because Qt
        // timers need events to be processed on this thread.
        c.arrange();
        const QJsonObject result = probeInputDevice(mic());
        // Undone before the checks, so that a failed check cannot carry the fault or the manual
        // clock into the next row.
        sim::clearFaults();
        sim::setManualClock(false);
        EXPECT_FALSE(result.value("ok").toBool());
        std::set<QString> keys = kCaptureKeys;
        keys.insert("error");
        EXPECT_EQ(keysOf(result), keys);
        EXPECT_EQ(result.value("audioError").toInt(), c.audioError);
        EXPECT_EQ(result.value("error").toString(), c.error);
        // A removed device must end the capture early, not after the full two seconds. Its
        // procedure count is not asked for, because the device is gone by then.
        if (c.audioError == 2) {
            EXPECT_LT(result.value("elapsedMs").toInteger(), 1900) << "the loop ends at the error";
        } else {
            EXPECT_EQ(sim::ioProcCount(device), 0u);
        }
        // Only a capture that never started is sure to have no frames; the removed device may have
        // delivered some before it went.
        if (c.audioError == 1) {
            EXPECT_EQ(result.value("frames").toInteger(), 0);
        }
    }
}

// The IO procedure converts (rate, channels, sample format) and writes the ring without allocating or
// locking; once stop returns nothing more arrives.
TEST_F(InputProbe, TheSourceConvertsOnTheIoThreadWithoutAllocatingAndStopsForGood)
{
    // The device differs from the requested format in everything the source converts: 44.1 kHz to
    // 48 kHz, two separate channels to one, Int24 to Int16.
    loadMicrophone(R"({"channels": 2, "format": "Int24", "nonInterleaved": true, "signal": {"kind": "tone", "amplitude": 0.25}})",
        R"(, "sampleRate": 44100)");
    // Atomic because the wrapper counts on the IO thread while the test reads on its own.
    std::atomic<int> calls{0}, dirty{0};
    // Set before the source starts, so that the first cycle is guarded too. The guard lives inside
    // the wrapper and covers one procedure call at a time.
    sim::setProcedureWrapper([&](const std::function<void()> &call) {
        parv::testing::RealtimeGuard guard;
        call();
        ++calls;
        if (!guard.clean())
            ++dirty;
    });
    const std::vector<parv::platform::MediaDevice> inputs = parv::platform::audioInputs();
    const parv::platform::MediaDevice device = findDevice(inputs, mic());
    const parv::platform::MediaFormat format{48000, 1, parv::platform::SampleFormat::Int16};
    QAudioFormat qt;
    qt.setSampleRate(48000);
    qt.setChannelCount(1);
    qt.setSampleFormat(QAudioFormat::Int16);
    // The ring must be given the same rate, channel count and sample type as the source, which
    // writes into it. It is also declared before the source, so it is destroyed after it.
    Capture ring(qt);
    parv::platform::AudioSource source(device, format);
    source.start(&ring);
    ASSERT_EQ(source.error(), parv::platform::AudioError::NoError);
    EXPECT_EQ(source.state(), parv::platform::AudioState::ActiveState);
    // Room for 48000 stereo frames, two floats each.
    std::vector<float> frames(2 * 48000);
    std::size_t got = 0;
    // Waits for 9600 frames, 0.2 s at 48 kHz, and gives up after 100 rounds of 5 ms.
    for (int i = 0; i < 100 && got < 9600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Counts are in frames but the buffer is in floats, hence the offset of 2 * got; the
        // second argument is the room left.
        got += ring.readStereo(frames.data() + 2 * got, 48000 - got, false);
    }
    source.stop();
    // The wrapper refers to local counters, so it is removed before they go out of scope.
    sim::setProcedureWrapper({});
    EXPECT_EQ(source.state(), parv::platform::AudioState::StoppedState);
    ASSERT_GE(got, 9600u);
    // Without at least one guarded call, the zero count of dirty calls below would prove nothing.
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(dirty.load(), 0);
    float peak = 0;
    for (std::size_t i = 0; i < 2 * got; ++i)
        peak = std::max(peak, std::fabs(frames[i]));
    EXPECT_NEAR(peak, 0.25, 0.005);
    // Drains what arrived between the last read and the stop. This overwrites the buffer, so the
    // peak has to be taken first.
    got += ring.readStereo(frames.data(), 48000, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ring.readStereo(frames.data(), 48000, false), 0u) << "nothing arrives after stop";
    EXPECT_EQ(sim::ioProcCount(sim::deviceId("mic")), 0u);
}
