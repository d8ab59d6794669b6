// The audio host's threads together, in real time on the simulated default machine: the producer renders a
// session of the default workspace (microphone tone in, speakers and "Parv" out), the analysis thread makes
// spectra of an inspected effect, and the main thread sends commands of every kind, polls, and reads status
// and spectra, for PARV_HOST_SOAK_SECONDS (2 unless set). Each round must send one command of each kind and
// every command must be applied. Under ThreadSanitizer (scripts/tsan-audio-host) a race among the threads
// stops the run.

#include "DefaultMachineSession.h"
#include "SimMachine.h"

#include "audio/PreparedPlans.h"
#include "audio/realtime/HostCommand.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/NativeResourceSafety.h"
#include "graph/SessionGraph.h"
#include "sim/DeviceIo.h"
#include "sources/EffectVoice.h"
#include "sources/ExternalMusic.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace parv::testing;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;
using parv::engine::WasapiAudio;
using Kind = parv::engine::private_audio::HostCommand::Kind;
using R = parv::audio::NativeResourceSafety;

double soakSeconds()
{
    const char *text = std::getenv("PARV_HOST_SOAK_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 2.0;
}

// One session as the device work runs it: prepared off the main thread's commands, its first plans submitted,
// leased and confirmed; then driven by the rows below.
struct Soak {
    std::atomic<bool> emergency{true};
    std::shared_ptr<parv::audio::RunSafety> safety = std::make_shared<parv::audio::RunSafety>();
    std::uint32_t lease = safety->issue(0, true, std::nullopt, false).gateToken;
    WasapiAudio host{emergency, safety, std::make_shared<parv::engine::AudioStopContext>(), 3};
    parv::session::Config config;
    WasapiAudio::SessionPorts ports = defaultPorts();
    std::uint64_t captured = 0; // a source that is neither built in nor fed by a device: the capture's
    std::uint64_t otherMix = 0;  // a mix besides the monitor and the live mix
    parv::Settings settings;
    parv::engine::ExternalMusic music;
    parv::engine::EffectVoice voice;
    std::vector<WasapiAudio::OutputBinding> outputs{{endpointOf(kSpeakersUid), ports.monitor, 0, 1, true, true},
                                                    {endpointOf(kLiveUid), ports.live, 0, 1, false, false}};
    std::vector<WasapiAudio::InputBinding> inputs{{ports.mic, endpointOf(kMicrophoneUid), 0, 0}};
    WasapiAudio::MeterFrame meters{};
    std::uint64_t comparisons = 0;

    ~Soak() { host.stop(); }

    bool start(QString &error)
    {
        if (!defaultWorkspace(config, error))
            return false;
        // One more source on the first channel, for captures by source id.
        captured = graphId("soak-capture");
        config.sources.push_back({captured, false});
        config.channels.at(0).sourceIds.push_back(captured);
        for (const auto &mix : config.mixes)
            if (mix.nodeId != ports.monitor && mix.nodeId != ports.live)
                otherMix = mix.nodeId;
        if (otherMix == 0) {
            error = QStringLiteral("the default workspace has no third mix");
            return false;
        }
        settings.micMuted = false;
        settings.emergency = false;
        voice.pcm = std::make_shared<const std::vector<float>>(2 * 4800, 0.05f);
        voice.end = std::int64_t(voice.pcm->size());
        voice.active = true;
        voice.fadeOut = 240;
        if (!host.prepareSession(settings, error, WasapiAudio::Shared))
            return false;
        WasapiAudio::PreparedPlans plans;
        if (!host.prepareInitialPlans(plans, config, ports, inputs, outputs, error))
            return false;
        const WasapiAudio::Receipt receipt = host.submitInitialPlans(plans, settings, error);
        if (receipt.sequence == 0)
            return false;
        std::uint32_t standing = R::Inactive;
        return confirm(receipt, error, [&] {
            if (standing != R::Healthy)
                standing = host.activatePreparedResources(plans, lease);
        });
    }

    // Polls an asynchronous submission until the devices confirmed it.
    template <class Step>
    bool confirm(const WasapiAudio::Receipt &receipt, QString &error, Step step)
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            step();
            switch (host.pollReceipt(receipt, error)) {
            case 0:
                break;
            case 1:
                return true;
            default:
                return false;
            }
            // The status and meters are read while the submission is still on its way.
            host.poll(meters);
            host.status();
            std::this_thread::sleep_for(2ms);
        }
        error = QStringLiteral("not confirmed within 3 s");
        return false;
    }

    std::unique_ptr<parv::session::SessionGraph> graph() const
    {
        return parv::session::SessionGraph::prepare(config, kRate, 256, nullptr);
    }
};

struct Row {
    Kind kind;
    const char *name;
    bool (*send)(Soak &, unsigned round, QString &error);
};

const Row kRows[] = {
    {Kind::AuditionEffect, "auditionEffect",
     [](Soak &s, unsigned, QString &error) {
         // Heard dry, then back to the chain, first in the round: a comparison is only installed once the
         // audition has faded out.
         const auto effect = graphId("voice-monitor");
         return s.host.auditionEffect(effect, parv::session::AuditionMode::Dry, error)
                && s.host.auditionEffect(effect, parv::session::AuditionMode::Off, error);
     }},
    {Kind::Configure, "configure",
     [](Soak &s, unsigned round, QString &error) {
         s.settings.live.master = round % 2 ? 0.8f : 0.7f;
         return s.host.configure(s.settings, round % 3 == 0, false, error);
     }},
    {Kind::Flush, "flush",
     [](Soak &s, unsigned round, QString &error) { return s.host.flush(true, round % 2 == 0, error, round % 2 == 1); }},
    {Kind::Source, "source",
     [](Soak &s, unsigned round, QString &error) {
         return s.host.source(std::int32_t(round % 2), round % 4 < 2 ? &s.music : nullptr, error);
     }},
    {Kind::Play, "play",
     [](Soak &s, unsigned round, QString &error) {
         s.voice.id = std::int32_t(round % 32);
         s.voice.preview = round % 2 == 1;
         s.voice.formal = !s.voice.preview;
         return s.host.play(std::int32_t(round % 8), s.voice, error);
     }},
    {Kind::StopEffect, "stopEffect",
     [](Soak &s, unsigned round, QString &error) {
         return s.host.stopEffect(std::int32_t(round % 32), round % 2 == 1, error);
     }},
    {Kind::StopEffects, "stopEffects", [](Soak &s, unsigned, QString &error) { return s.host.stopEffects(error); }},
    {Kind::ConfigureSession, "configureSession",
     [](Soak &s, unsigned round, QString &error) {
         return s.host.configureSession(s.graph(), s.ports, error, round % 2 == 0, {}, {});
     }},
    {Kind::UpdateSessionGains, "updateSessionGains",
     [](Soak &s, unsigned round, QString &error) {
         s.config.mixes.at(0).linearGain = round % 2 ? 0.9f : 1.0f;
         return s.host.updateSessionGains(s.config, error);
     }},
    {Kind::SetMicrophoneMutedSoft, "setMicrophoneMutedSoft",
     [](Soak &s, unsigned round, QString &error) { return s.host.setMicrophoneMutedSoft(round % 2 == 0, error); }},
    {Kind::SourceById, "sourceById",
     [](Soak &s, unsigned round, QString &error) {
         // Attached one round, detached the next: a detach of nothing sends nothing.
         return s.host.source(s.captured, round % 2 == 0 ? &s.music : nullptr, error, true);
     }},
    {Kind::SetBindings, "setBindings",
     [](Soak &s, unsigned round, QString &error) {
         // The same devices, the live pair carrying the live mix and another mix by turns, so a plan is sent
         // every round.
         auto bindings = s.outputs;
         bindings[1].mixId = round % 2 ? s.otherMix : s.ports.live;
         return s.host.setBindings(bindings, error);
     }},
    {Kind::SetInputBindings, "setInputBindings",
     [](Soak &s, unsigned round, QString &error) {
         return s.host.setInputBindings(round % 2 ? std::vector<WasapiAudio::InputBinding>{} : s.inputs, error);
     }},
    {Kind::SetCopyMonitorAllowed, "setCopyMonitorAllowed",
     [](Soak &s, unsigned round, QString &error) { return s.host.setCopyMonitorAllowed(round % 2 == 0, error); }},
    {Kind::SubmitSafety, "submitSafety",
     [](Soak &s, unsigned round, QString &error) {
         const WasapiAudio::Receipt receipt = s.host.submitSafety(s.settings, round % 2 == 0, error);
         return receipt.sequence != 0 && s.confirm(receipt, error, [] {});
     }},
    {Kind::InstallComparison, "installComparison",
     [](Soak &s, unsigned round, QString &error) {
         // The producer hosts it, or refuses it when the rows before changed what it compares against.
         auto candidate = s.graph();
         return s.host.installComparison(candidate, s.outputs[0], ++s.comparisons, s.host.comparisonFormalEpoch(),
                                         round % 2 ? parv::LoudnessComparison::Side::A
                                                   : parv::LoudnessComparison::Side::B,
                                         error)
                || error == QStringLiteral("监听、设备或试听状态已改变，保持当前正式效果");
     }},
    {Kind::SelectComparison, "selectComparison",
     [](Soak &s, unsigned round, QString &error) {
         // A comparison installed this round has not matched its loudness yet: the producer applies the
         // selection by refusing it.
         const bool ready = s.host.comparisonSnapshot().ready;
         const bool ok = s.host.selectComparison(s.comparisons,
                                                 round % 2 ? WasapiAudio::Original : WasapiAudio::Proposed, error);
         return ok || (!ready && error == QStringLiteral("整链比较尚未完成响度匹配或已失效"));
     }},
    {Kind::ClearComparison, "clearComparison", [](Soak &s, unsigned, QString &error) {
         return s.host.clearComparison(error);
     }},
};

class AudioHostSoak : public SimulatedMachineTest {};

TEST_F(AudioHostSoak, CommandsOfEveryKindWhileTheProducerAndTheAnalysisRun)
{
    sim::setManualClock(false);
    sim::InputSignal tone;
    tone.kind = sim::InputSignal::Kind::Tone;
    QString error;
    ASSERT_TRUE(sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), tone, error));
    auto soak = std::make_unique<Soak>();
    Soak &s = *soak;
    ASSERT_TRUE(s.start(error)) << error.toStdString();
    // An inspected effect, so that the analysis thread has blocks to work on.
    s.host.inspectEffect(graphId("voice-monitor"));

    std::map<std::string, unsigned> sent;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soakSeconds());
    unsigned rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (const Row &row : kRows) {
            const std::uint64_t before = s.host.data().commandSequence;
            ASSERT_TRUE(row.send(s, rounds, error)) << row.name << " in round " << rounds << ": "
                                                    << error.toStdString();
            sent[row.name] += s.host.data().commandSequence > before;
            s.host.setPreviewGain(rounds % 2 ? 0.5f : 1.0f, error);
            s.host.poll(s.meters);
            s.host.spectrum();
            s.host.status();
            s.host.comparisonSnapshot();
        }
        // The inspections change while the producer and the analysis thread read them, as the user picks them.
        s.host.inspectEffect(rounds % 3 ? graphId("voice-monitor") : 0);
        s.host.inspectDuck(rounds % 2 ? graphId("mix-live") : 0, rounds % 2 ? graphId("channel-mic") : 0);
        std::this_thread::sleep_for(10ms);
        ++rounds;
    }
    ASSERT_GE(rounds, 2u);
    for (const Row &row : kRows)
        EXPECT_GE(sent[row.name], rounds / 2) << row.name << " reached the producer";
    EXPECT_TRUE(s.host.running());
    EXPECT_EQ(s.host.data().failureCode.load(), parv::engine::BlockFailure::None);

    // Last, the producer stops by itself when the speakers go away, while the main thread keeps polling.
    sim::removeDevice(QString::fromLatin1(kSpeakersUid));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (s.host.running() && std::chrono::steady_clock::now() < deadline) {
        s.host.poll(s.meters);
        s.host.status();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(s.host.running());
    EXPECT_EQ(s.host.data().failureCode.load(), parv::engine::BlockFailure::OutputDevice);
}

} // namespace

namespace {

// With routing that stays as it is, an installed comparison matches its loudness on the live tone, reaches
// Running and takes both selections, while the main thread keeps polling.
TEST_F(AudioHostSoak, AComparisonWithStableRoutingRunsAndTakesSelections)
{
    sim::setManualClock(false);
    sim::InputSignal tone;
    tone.kind = sim::InputSignal::Kind::Tone;
    tone.amplitude = 0.1;
    QString error;
    ASSERT_TRUE(sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), tone, error));
    auto soak = std::make_unique<Soak>();
    Soak &s = *soak;
    ASSERT_TRUE(s.start(error)) << error.toStdString();
    auto candidate = s.graph();
    ASSERT_TRUE(s.host.installComparison(candidate, s.outputs[0], 7, s.host.comparisonFormalEpoch(),
                                         parv::LoudnessComparison::Side::A, error))
        << error.toStdString();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    WasapiAudio::ComparisonSnapshot snapshot;
    while (std::chrono::steady_clock::now() < deadline) {
        snapshot = s.host.comparisonSnapshot();
        if (snapshot.ready || snapshot.detached
            || snapshot.state == std::uint64_t(parv::LoudnessComparison::Phase::Failed))
            break;
        s.host.poll(s.meters);
        s.host.status();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(snapshot.ready) << "phase " << snapshot.state << (snapshot.detached ? ", detached" : "");
    EXPECT_EQ(snapshot.state, std::uint64_t(parv::LoudnessComparison::Phase::Running));
    EXPECT_LT(std::abs(snapshot.differenceLu), 0.5) << "the same chain on both sides";
    for (const WasapiAudio::ComparisonMode mode : {WasapiAudio::Original, WasapiAudio::Proposed, WasapiAudio::Original})
        EXPECT_TRUE(s.host.selectComparison(7, mode, error)) << error.toStdString();
    EXPECT_TRUE(s.host.clearComparison(error)) << error.toStdString();
    EXPECT_EQ(s.host.data().failureCode.load(), parv::engine::BlockFailure::None);
}

} // namespace
