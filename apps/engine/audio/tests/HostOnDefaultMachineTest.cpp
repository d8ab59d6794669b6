// The audio host as the service runs it on the simulated default machine: the built-in microphone speaks
// (espeak-ng, looped) through a graph of the default workspace; the speakers play the monitor mix and "Parv"
// the live mix, each close to an offline render of the same graph; every lane the host bound reports itself
// connected; losing the speakers stops the producer with code -3 and silences every output.
//
// One session runs once for the whole table; each row judges one thing about it. The session runs on the
// manual clock with a hand-driven host, stepped block by block, so what it renders is exact and the same on
// any machine; the device changes below stay on the wall clock, where the host's threads notice them.

#include "DeviceChangeRows.h"
#include "DefaultMachineSession.h"
#include "HeldBack.h"
#include "ManualMachine.h"
#include "SimMachine.h"

#include "sim/DeviceIo.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

namespace {

using namespace parv::testing;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;

// Everything the rows judge, from one run.
struct Session {
    QString failure;                                    // empty when every step of the run went through
    std::vector<float> voice;                           // one loop of what the microphone plays
    std::vector<float> referenceMonitor, referenceLive; // offline, left channel, three loops
    std::vector<float> speakers, live;                  // left channel while the session ran
    QJsonObject running;                                // status while it ran
    // The underrun frames each lane counted from 0.1 s after the start to the end of the recording.
    std::vector<double> underrunsAfterStart;
    bool stoppedAfterLoss = false;
    QJsonObject afterLoss;             // status after the speakers went away
    std::vector<float> liveAfterLoss;  // what "Parv" carried then
};

// Each output's and then each input's underrun frames, in the status's order.
std::vector<double> laneUnderruns(const QJsonObject &status)
{
    std::vector<double> values;
    for (const QJsonValue &lane : status.value(QLatin1String("outputs")).toArray())
        values.push_back(lane.toObject().value(QLatin1String("outputUnderrunFrames")).toDouble());
    for (const QJsonValue &lane : status.value(QLatin1String("inputs")).toArray())
        values.push_back(lane.toObject().value(QLatin1String("underrunFrames")).toDouble());
    return values;
}

bool step(Session &s, bool ok, const QString &what, const QString &error = {})
{
    if (!ok && s.failure.isEmpty())
        s.failure = what + (error.isEmpty() ? QString() : QStringLiteral(": ") + error);
    return ok;
}

// The session itself on the default machine, stepped by `machine`.
void speak(Session &s, ManualMachine &machine, const QString &wav, const parv::session::Config &config)
{
    QString error;
    sim::InputSignal signal;
    signal.kind = sim::InputSignal::Kind::Wav;
    signal.path = wav;
    const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
    if (!step(s, sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), signal, error),
              QStringLiteral("microphone signal"), error))
        return;
    LiveListener listener;
    if (!step(s, listener.open(error, [&] { machine.step(); }), QStringLiteral("listening to Parv"), error))
        return;
    machine.listen(&listener);
    DeviceHost device;
    if (!step(s, machine.drive(*device.host, error), QStringLiteral("driving the host by hand"), error)
        || !step(s, device.startSpeaking(config, error), QStringLiteral("starting the session"), error)) {
        machine.listen(nullptr);
        return;
    }
    // The main thread's drain of the host after every block, for `time` or until done.
    const auto pollUntil = [&](std::chrono::milliseconds time, const std::function<bool()> &done) {
        for (std::uint64_t frames = 0; frames < std::uint64_t(time.count()) * 48 && !done();
             frames += ManualMachine::kStepFrames) {
            machine.step();
            device.host->poll(device.meters);
        }
        return done();
    };
    const auto pollFor = [&](std::chrono::milliseconds time) { pollUntil(time, [] { return false; }); };
    // Settle, then record four seconds of both outputs; the lanes' underruns meanwhile.
    pollFor(100ms);
    const QJsonObject earlyStatus = device.host->status();
    const std::vector<double> early = laneUnderruns(earlyStatus);
    pollFor(900ms);
    sim::takeRecorded(speakers);
    listener.take();
    pollFor(4000ms);
    s.speakers = channel(sim::takeRecorded(speakers), 2, 0);
    s.live = channel(listener.take(), 2, 0);
    s.running = device.host->status();
    s.underrunsAfterStart = laneUnderruns(s.running);
    for (std::size_t i = 0; i < early.size() && i < s.underrunsAfterStart.size(); ++i)
        s.underrunsAfterStart[i] -= early[i];

    // The speakers go away while the session runs.
    sim::removeDevice(QString::fromLatin1(kSpeakersUid));
    s.stoppedAfterLoss = pollUntil(2000ms, [&] { return !device.host->running(); });
    s.afterLoss = device.host->status();
    pollFor(200ms);
    listener.take();
    pollFor(500ms);
    s.liveAfterLoss = channel(listener.take(), 2, 0);
    device.host->stop();
    machine.listen(nullptr);
    if (machine.overshootNs() != 0)
        step(s, false, QStringLiteral("the clock moved %1 ns behind the steps").arg(machine.overshootNs()));
}


Session runSession()
{
    Session s;
    s.voice = speech("Every live voice deserves a clean and steady signal, all day long.");
    if (!step(s, !s.voice.empty(), QStringLiteral("espeak-ng and sox are needed")))
        return s;
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    if (!step(s, writeWav(wav.toStdString(), s.voice), QStringLiteral("speech file")))
        return s;
    parv::session::Config config;
    QString error;
    if (!step(s, defaultWorkspace(config, error), QStringLiteral("default workspace"), error))
        return s;
    const auto ports = defaultPorts();
    std::vector<float> looped;
    for (int k = 0; k < 3; ++k)
        looped.insert(looped.end(), s.voice.begin(), s.voice.end());
    auto offline = renderOffline(config, ports.mic, looped, {ports.monitor, ports.live});
    s.referenceMonitor = channel(offline[ports.monitor], 2, 0);
    s.referenceLive = channel(offline[ports.live], 2, 0);

    sim::setManualClock(false);
    sim::loadDefaultMachine();
    {
        ManualMachine machine;
        speak(s, machine, wav, config);
    }
    sim::setManualClock(false);
    return s;
}


const Session &session()
{
    static const Session s = runSession();
    return s;
}

// How close a recorded output is to the offline render: its middle two seconds, followed through the
// delay that the drift corrections move.
double likeness(const std::vector<float> &recorded, const std::vector<float> &reference)
{
    if (recorded.size() < 3 * 48000)
        return 0.0;
    const std::vector<float> part(recorded.begin() + 48000 / 2, recorded.begin() + 48000 / 2 + 2 * 48000);
    return trackedLikeness(part, reference);
}

struct Row {
    const char *name;
    const char *pending; // why the row is not judged yet; null once the code it needs has landed
    std::function<void(const Session &)> judge;
};

const Row kRows[] = {
    {"SpeakersPlayTheMonitorMix", nullptr,
     [](const Session &s) {
         EXPECT_GE(likeness(s.speakers, s.referenceMonitor), 0.99) << s.speakers.size() << " frames recorded";
     }},
    {"ParvCarriesTheLiveMix", nullptr,
     [](const Session &s) { EXPECT_GE(likeness(s.live, s.referenceLive), 0.99) << s.live.size() << " frames heard"; }},
    {"EveryLaneConnected", nullptr,
     [](const Session &s) {
         const QJsonArray outputs = s.running.value(QLatin1String("outputs")).toArray();
         const QJsonArray inputs = s.running.value(QLatin1String("inputs")).toArray();
         EXPECT_EQ(outputs.size(), 2);
         EXPECT_EQ(inputs.size(), 1);
         for (const QJsonValue &lane : outputs)
             EXPECT_TRUE(lane.toObject().value(QLatin1String("connected")).toBool()) << "output " << qPrintable(
                 lane.toObject().value(QLatin1String("endpointId")).toString());
         for (const QJsonValue &lane : inputs)
             EXPECT_TRUE(lane.toObject().value(QLatin1String("connected")).toBool()) << "input";
     }},
    {"NoLaneUnderrunsAfterTheFirstTenthOfASecond", nullptr,
     [](const Session &s) {
         ASSERT_EQ(s.underrunsAfterStart.size(), 3u);
         const char *lanes[] = {"speakers", "Parv", "microphone"};
         for (std::size_t i = 0; i < s.underrunsAfterStart.size(); ++i)
             EXPECT_EQ(s.underrunsAfterStart[i], 0.0) << lanes[i] << " lane; " << qPrintable(describe(latenessOf(s.running)));
     }},
    {"LosingTheSpeakersStopsTheProducerWithCodeMinus3", nullptr,
     [](const Session &s) {
         EXPECT_TRUE(s.stoppedAfterLoss);
         EXPECT_EQ(s.afterLoss.value(QLatin1String("hresult")).toInteger(), -3);
     }},
    {"EveryOutputSilentAfterTheLoss", nullptr,
     [](const Session &s) {
         ASSERT_GT(s.liveAfterLoss.size(), 48000u / 4) << "Parv keeps running without the host";
         EXPECT_EQ(energy(s.liveAfterLoss.data(), s.liveAfterLoss.size()), 0.0);
     }},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class HostOnDefaultMachine : public ::testing::TestWithParam<Row> {};

TEST_P(HostOnDefaultMachine, Judges)
{
    const Row &row = GetParam();
    if (row.pending && !std::getenv("PARV_HOST_PENDING_ROWS"))
        GTEST_SKIP() << "waits for " << row.pending;
    const Session &s = session();
    ASSERT_TRUE(s.failure.isEmpty()) << qPrintable(s.failure);
    row.judge(s);
}

INSTANTIATE_TEST_SUITE_P(Speech, HostOnDefaultMachine, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// While speech plays, the speakers report themselves dead or change rate, in the global or the output scope:
// the host notices each, as it does a removed device: the producer stops with code -3.
TEST(HostOnDefaultMachineChanges, DeadOrReRatedSpeakersStopTheHostInEitherScope)
{
    const std::vector<float> voice = speech("A monitor that goes away is noticed at once.");
    ASSERT_FALSE(voice.empty()) << "espeak-ng and sox are needed";
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(writeWav(wav.toStdString(), voice));
    parv::session::Config config;
    QString error;
    ASSERT_TRUE(defaultWorkspace(config, error)) << qPrintable(error);
    for (const auto &row : parv::testing::deadOrReRatedOutputs()) {
        SCOPED_TRACE(row.name);
        sim::setManualClock(false);
        sim::loadDefaultMachine();
        sim::InputSignal signal;
        signal.kind = sim::InputSignal::Kind::Wav;
        signal.path = wav;
        ASSERT_TRUE(sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), signal, error));
        const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
        DeviceHost device;
        ASSERT_TRUE(device.startSpeaking(config, error)) << qPrintable(error);
        device.pollFor(800ms);
        const std::vector<float> before = sim::takeRecorded(speakers);
        ASSERT_GT(energy(before.data(), before.size()), 0.0) << "speech plays on the speakers";
        parv::testing::applyDeviceChange(speakers, row);
        EXPECT_TRUE(device.pollUntil(2000ms, [&] { return !device.host->running(); }));
        EXPECT_EQ(device.host->status().value(QLatin1String("hresult")).toInteger(), -3);
        device.host->stop();
    }
    sim::loadDefaultMachine();
}

} // namespace
