// The real-time rule on the audio host's producer: command application and the block render run for
// thousands of blocks with commands of every kind arriving between them, and neither allocates, locks nor
// waits (parv::testing::RealtimeGuard counts each). The control side's part (building commands, taking back
// retirements) stays outside the guard, as it runs on the main thread in the service. Then the analysis
// thread's pass over the blocks the render published, under the same guard.

#include "DefaultMachineSession.h"

#include "audio/realtime/AnalysisPass.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/Spectrum.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "graph/GainPlan.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace {

using namespace parv::testing::hostsound;
using parv::engine::WasapiAudio;
using Command = WasapiAudio::Data::Command;

// Everything the commands point to, built before the guarded loop and alive after it.
struct Fixture {
    std::atomic<bool> emergency{false};
    WasapiAudio host{emergency};
    WasapiAudio::Data &d = host.data();
    parv::session::Config config;
    std::vector<std::unique_ptr<parv::session::SessionGraph>> graphs;
    std::vector<std::unique_ptr<parv::engine::private_audio::MonitorStage>> stages;
    std::vector<std::unique_ptr<WasapiAudio::Data::OutputPlan>> outputPlans;
    std::vector<std::unique_ptr<WasapiAudio::Data::InputPlan>> inputPlans;
    std::vector<float> clip = std::vector<float>(2 * 4800, 0.1f);
    parv::session::GainPlan gains;
    parv::Settings settings;
    std::uint64_t serial = 0;

    bool build(QString &error)
    {
        if (!defaultWorkspace(config, error) || !parv::session::prepareGains(config, gains))
            return false;
        for (int k = 0; k < 6; ++k) {
            graphs.push_back(parv::session::SessionGraph::prepare(config, kRate, 256, nullptr));
            stages.push_back(std::make_unique<parv::engine::private_audio::MonitorStage>(46592));
            if (!graphs.back())
                return false;
        }
        for (int k = 0; k < 64; ++k) {
            outputPlans.push_back(std::make_unique<WasapiAudio::Data::OutputPlan>());
            inputPlans.push_back(std::make_unique<WasapiAudio::Data::InputPlan>());
            // Empty, and ready as a prepared plan is: without a ready input plan a shared-mode block fails.
            inputPlans.back()->valid = true;
        }
        settings.micMuted = false;
        settings.emergency = false;
        d.mixer = std::make_unique<parv::Mixer>(kRate);
        d.mixer->configure(settings);
        return true;
    }
};

struct Row {
    const char *name;
    std::int32_t kind;
    std::function<void(Fixture &, Command &, std::size_t round)> payload;
    const char *pending; // why the kind is left out of the mix yet; null once its application has landed
};

void graphPayload(Fixture &f, Command &c, std::size_t round)
{
    c.graph = f.graphs[round % f.graphs.size()].get();
    c.monitorStage = f.stages[round % f.stages.size()].get();
    c.ports = defaultPorts();
    c.id = ++f.serial;
}

const Row kRows[] = {
    {"configure", Command::Configure,
     [](Fixture &f, Command &c, std::size_t round) {
         c.settings = f.settings;
         c.settings.live.master = round % 2 ? 0.7f : 0.8f;
         c.flushMonitor = round % 3 == 0;
     },
     nullptr},
    {"flush", Command::Flush, [](Fixture &, Command &c, std::size_t round) { c.resetProcessing = round % 2 == 0; },
     nullptr},
    {"source", Command::Source, [](Fixture &, Command &c, std::size_t round) { c.slot = std::int32_t(round % 2); },
     nullptr},
    {"play", Command::Play,
     [](Fixture &f, Command &c, std::size_t round) {
         c.slot = std::int32_t(round % 8);
         c.effect.samples = f.clip.data();
         c.effect.end = f.clip.size();
         c.effect.effectId = std::int32_t(round % 32);
         c.effect.active = true;
         c.effect.formal = round % 2 == 0;
         c.effect.preview = round % 2 == 1;
         c.effect.fadeOut = 240;
     },
     nullptr},
    {"stopEffect", Command::StopEffect,
     [](Fixture &, Command &c, std::size_t round) {
         c.effectId = std::int32_t(round % 32);
         c.flag = round % 2 == 1;
     },
     nullptr},
    {"stopEffects", Command::StopEffects, [](Fixture &, Command &, std::size_t) {}, nullptr},
    {"configureSession", Command::ConfigureSession, graphPayload, nullptr},
    {"updateSessionGains", Command::UpdateSessionGains, [](Fixture &f, Command &c, std::size_t) { c.gains = f.gains; },
     nullptr},
    {"setMicrophoneMutedSoft", Command::SetMicrophoneMutedSoft,
     [](Fixture &f, Command &c, std::size_t round) {
         c.settings = f.settings;
         c.settings.micMuted = round % 2 == 0;
     },
     nullptr},
    {"sourceById", Command::SourceById,
     [](Fixture &, Command &c, std::size_t round) {
         c.slot = std::int32_t(round % 60);
         c.id = graphId("source-music");
         c.drain = true;
     },
     nullptr},
    {"setBindings", Command::SetBindings,
     [](Fixture &f, Command &c, std::size_t round) {
         c.outputPlan = f.outputPlans[round % f.outputPlans.size()].get();
         c.id = ++f.serial;
     },
     nullptr},
    {"setInputBindings", Command::SetInputBindings,
     [](Fixture &f, Command &c, std::size_t round) {
         c.inputPlan = f.inputPlans[round % f.inputPlans.size()].get();
         c.id = ++f.serial;
     },
     nullptr},
    {"auditionEffect", Command::AuditionEffect,
     [](Fixture &, Command &c, std::size_t round) {
         c.id = round % 2 ? graphId("voice-monitor") : 0;
         c.auditionMode = round % 2 ? parv::session::AuditionMode::Dry : parv::session::AuditionMode::Off;
     },
     nullptr},
    {"setCopyMonitorAllowed", Command::SetCopyMonitorAllowed,
     [](Fixture &, Command &c, std::size_t round) { c.flag = round % 2 == 0; }, nullptr},
    {"submitInitialPlans", Command::SubmitInitialPlans,
     [](Fixture &f, Command &c, std::size_t round) {
         graphPayload(f, c, round);
         c.outputPlan = f.outputPlans[round % f.outputPlans.size()].get();
         c.inputPlan = f.inputPlans[round % f.inputPlans.size()].get();
         c.settings = f.settings;
     },
     nullptr},
    {"submitSafety", Command::SubmitSafety, [](Fixture &f, Command &c, std::size_t) { c.settings = f.settings; },
     nullptr},
    {"selectComparison", Command::SelectComparison,
     [](Fixture &, Command &c, std::size_t round) {
         c.comparisonId = 1;
         c.comparisonMode = round % 2 ? WasapiAudio::Original : WasapiAudio::Proposed;
     },
     nullptr},
    {"clearComparison", Command::ClearComparison, [](Fixture &, Command &, std::size_t) {},
     nullptr},
};

bool judged(const Row &row) { return !row.pending || std::getenv("PARV_HOST_PENDING_ROWS"); }

// Takes back what the producer handed over, as the main thread's poll does.
void drainReturns(WasapiAudio::Data &d)
{
    std::uint64_t key = 0;
    while (d.retiredEffects.pop(key) || d.retiredGraphs.pop(key) || d.retiredComparisons.pop(key)
           || d.retiredOutputPlans.pop(key) || d.retiredInputPlans.pop(key)) {
    }
    WasapiAudio::MeterFrame frame;
    while (d.meterFrames.pop(frame)) {
    }
    WasapiAudio::ComparisonSnapshot snapshot;
    while (d.comparisonSnapshots.pop(snapshot)) {
    }
}

TEST(HostRealtime, CommandsOfEveryKindBlocksAndAnalysisPassesNeitherAllocateNorLockNorWait)
{
    std::vector<const Row *> mix;
    for (const Row &row : kRows)
        if (judged(row))
            mix.push_back(&row);
    if (mix.empty())
        GTEST_SKIP() << "waits for command application";
    auto fixture = std::make_unique<Fixture>();
    Fixture &f = *fixture;
    QString error;
    ASSERT_TRUE(f.build(error)) << error.toStdString();
    WasapiAudio::Data &d = f.d;
    // The first graph and input plan, so that every block renders the session.
    std::uint64_t sequence = 0;
    Command install;
    install.kind = Command::ConfigureSession;
    graphPayload(f, install, 0);
    install.sequence = ++sequence;
    ASSERT_TRUE(d.commands.push(install));
    Command inputs;
    inputs.kind = Command::SetInputBindings;
    inputs.inputPlan = f.inputPlans[0].get();
    inputs.id = ++f.serial;
    inputs.sequence = ++sequence;
    ASSERT_TRUE(d.commands.push(inputs));
    d.applyCommands();

    // An inspected effect, so that the render hands the analysis thread its blocks.
    f.host.inspectEffect(graphId("voice-monitor"));

    // The analysis thread's working storage lives on its stack; here on the heap, made before the guard.
    auto work = std::make_unique<parv::engine::private_audio::AnalysisWork>();
    std::size_t allocations = 0, locks = 0, waits = 0, refused = 0, spectra = 0;
    const std::size_t blocks = 4000;
    for (std::size_t block = 0; block < blocks; ++block) {
        if (block % 3 == 0) {
            const Row &row = *mix[(block / 3) % mix.size()];
            Command command;
            command.kind = row.kind;
            row.payload(f, command, block / 3 / mix.size() + 1);
            command.sequence = ++sequence;
            command.sessionToken = d.sessionToken.load();
            ASSERT_TRUE(d.commands.push(command)) << row.name;
        }
        {
            parv::testing::RealtimeGuard guard;
            d.applyCommands();
            refused += !d.process(240);
            allocations += guard.allocations() + guard.frees();
            locks += guard.locks();
            waits += guard.waits();
        }
        drainReturns(d);
        // The analysis thread's pass, on the blocks the render queued (every 20 ms of audio, as it wakes).
        if (block % 4 == 3) {
            parv::testing::RealtimeGuard guard;
            spectra += parv::engine::private_audio::analysisPass(d.analysisBlocks, d.spectra, *work);
            allocations += guard.allocations() + guard.frees();
            locks += guard.locks();
            waits += guard.waits();
        }
        parv::engine::private_audio::SpectrumRecord record;
        while (d.spectra.pop(record)) {
        }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(waits, 0u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(d.appliedSequence.load(), sequence) << "every command applied";
    EXPECT_EQ(d.failureCode.load(), parv::engine::BlockFailure::None);
    EXPECT_GT(spectra, 0u) << "the analysis passes had blocks to work on";
}

} // namespace
