// Command application on the producer: what each kind changes in the host's state, which outputs it asks to
// flush, when it is acknowledged, and that applying never allocates, locks or waits.

#include "ProducerCommandFixture.h"

#include "graph/GainPlan.h"

#include <functional>

using namespace parv::engine;
using namespace parv::engine::producertest;

namespace {

// One command and its expected effect. The loop below runs prepare just before applying the
// command, then makes the checks common to all rows, and runs check last for what is particular to
// the row.
struct Row {
    const char *name;
    std::int32_t kind;
    std::function<void(Session &, Command &)> prepare; // state before, and the command's payload
    bool acknowledged;
    // Increases over the counts read before the command, not absolute totals.
    std::uint64_t monitorFlushes, liveFlushes;
    std::function<void(Session &, const Command &)> check;
};

} // namespace

TEST(CommandApplication, EachKindChangesWhatItNamesAndFlushesWhatItMust)
{
    // For rows whose whole expectation is in the acknowledgement and the flush counts.
    const auto nothing = [](Session &, const Command &) {};
    const Row rows[] = {
        {"configure asking for a monitor flush", Command::Configure,
         [](Session &, Command &c) { c.flushMonitor = true; }, true, 1, 0, nothing},
        {"configure asking for the other outputs' flush", Command::Configure,
         [](Session &, Command &c) { c.flushOutputs = true; }, true, 0, 1, nothing},
        {"configure muting the outputs flushes every route", Command::Configure,
         [](Session &, Command &c) { c.settings.outputMuted = true; }, true, 1, 1,
         [](Session &s, const Command &) { EXPECT_TRUE(s.d->mixer->settings.outputMuted); }},
        {"configure raising emergency resets, flushes everything and re-primes the inputs", Command::Configure,
         [](Session &s, Command &c) {
             c.settings.emergency = true;
             // Primed, a ratio of 1.01 and a requested audition are set up so that the reset
             // shows: the check wants them back at false, 1.0 and 0.
             s.d->currentInputPlan->groups[0]->primed = true;
             s.d->currentInputPlan->groups[0]->ratio = 1.01;
             s.d->requestedAuditionEffect = 9;
         },
         true, 1, 1,
         [](Session &s, const Command &) {
             EXPECT_TRUE(s.d->hostEmergency);
             EXPECT_FALSE(s.d->currentInputPlan->groups[0]->primed);
             EXPECT_EQ(s.d->currentInputPlan->groups[0]->ratio, 1.0);
             EXPECT_EQ(s.d->requestedAuditionEffect, 0u);
             EXPECT_EQ(s.d->inspectionGeneration, 2u);
         }},
        {"flush", Command::Flush, [](Session &, Command &c) { c.flushMonitor = c.flushOutputs = true; }, true, 1, 1,
         nothing},
        {"binding the music capture with a plan drops the blanket monitor flush", Command::Source,
         [](Session &, Command &c) {
             c.slot = 0;
             c.music = capture(0);
             // The flag asks for a monitor flush, yet the row expects none: for this kind the flag
             // alone does not decide it.
             c.flushMonitor = true;
         },
         true, 0, 0, [](Session &s, const Command &) { EXPECT_EQ(s.d->builtInCaptures[0], capture(0)); }},
        {"rebinding the music capture flushes the routes music reaches", Command::Source,
         [](Session &s, Command &c) {
             // A different capture already sits in the slot. The command sets no flush flag, so
             // the one monitor flush comes from replacing that capture.
             s.d->builtInCaptures[0] = capture(1);
             c.slot = 0;
             c.music = capture(0);
         },
         true, 1, 0, [](Session &s, const Command &) { EXPECT_EQ(s.d->builtInCaptures[0], capture(0)); }},
        {"rebinding a capture slot of the microphone source flushes both mixes", Command::SourceById,
         [](Session &s, Command &c) {
             // The slot's old source is the microphone and its new one is music. Music alone
             // flushes just the monitor route in the row above, so the live flush here is owed to
             // the source being replaced.
             s.d->captureSlots[5] = {kMic, capture(1), {}};
             c.slot = 5;
             c.id = kMusic;
             c.music = capture(2);
         },
         true, 1, 1,
         [](Session &s, const Command &) {
             EXPECT_EQ(s.d->captureSlots[5].sourceId, kMusic);
             EXPECT_EQ(s.d->captureSlots[5].music, capture(2));
         }},
        {"a capture slot out of range changes nothing", Command::SourceById,
         [](Session &, Command &c) {
             // The command is still acknowledged, so its sequence counts as applied although the
             // slot is unusable.
             c.slot = 60;
             c.music = capture(2);
         },
         true, 0, 0, nothing},
        {"play fills the slot and the active masks", Command::Play,
         [](Session &, Command &c) {
             c.slot = 2;
             c.effect = voice(3, true, 44);
         },
         true, 0, 0,
         [](Session &s, const Command &) {
             EXPECT_TRUE(s.d->voices[2].active);
             // The voice mask goes by slot, so slot 2 gives bit 2, value 4. The effect mask does
             // not: here its bit is 7.
             EXPECT_EQ(s.d->activeVoiceMask.load(), 1u << 2);
             EXPECT_EQ(s.d->activeEffectMask.load(), std::uint64_t(1) << 7);
         }},
        {"play during an emergency plays nothing and hands the clip back", Command::Play,
         [](Session &s, Command &c) {
             s.emergency = true;
             c.slot = 2;
             c.effect = voice(3, false, 45);
         },
         true, 0, 0,
         [](Session &s, const Command &) {
             // The slot never takes the clip, so its token, the 45 given to voice() above, has to
             // come back through the retirement ring. The command itself is still acknowledged.
             EXPECT_FALSE(s.d->voices[2].active);
             std::uint64_t token = 0;
             EXPECT_TRUE(s.d->retiredEffects.pop(token));
             EXPECT_EQ(token, 45u);
         }},
        {"audition is requested for the render", Command::AuditionEffect,
         [](Session &, Command &c) {
             c.id = 501;
             c.auditionMode = parv::session::AuditionMode(1);
         },
         true, 0, 0,
         [](Session &s, const Command &) {
             // Applying records the request and nothing more; the current audition is still 0
             // afterwards.
             EXPECT_EQ(s.d->requestedAuditionEffect, 501u);
             EXPECT_EQ(int(s.d->requestedAuditionMode), 1);
             EXPECT_EQ(s.d->currentAuditionEffect, 0u);
         }},
        {"forbidding copy monitoring blocks the preview of a present copy", Command::SetCopyMonitorAllowed,
         [](Session &s, Command &c) {
             // The copy has to be present first, because the row is about a preview blocked by
             // both conditions together.
             s.d->copyPresent = true;
             c.flag = false;
         },
         true, 0, 0,
         [](Session &s, const Command &) {
             EXPECT_FALSE(s.d->copyMonitoringAllowed);
             EXPECT_TRUE(s.d->previewBlocked);
         }},
        {"new gains", Command::UpdateSessionGains,
         [](Session &, Command &c) { ASSERT_TRUE(parv::session::prepareGains(sessionConfig(), c.gains)); }, true, 0,
         0, nothing},
        {"new gains without a graph latch a control fault", Command::UpdateSessionGains,
         [](Session &s, Command &c) {
             // The gains themselves are valid for the configuration, so the missing graph is the
             // sole cause of the fault. Unlike a refused comparison, this command is not
             // acknowledged and the applied sequence stays where it was.
             s.d->graph = nullptr;
             ASSERT_TRUE(parv::session::prepareGains(sessionConfig(), c.gains));
         },
         false, 0, 0,
         [](Session &s, const Command &) {
             EXPECT_EQ(s.d->failureCode.load(), parv::engine::BlockFailure::ControlFault);
             EXPECT_TRUE(s.d->stopRequest.load());
             EXPECT_TRUE(s.d->hardFailure.load());
             EXPECT_TRUE(s.emergency.load()); // no run-safety word: the shared flag carries it
         }},
        {"muting the microphone softly flushes the mixes that must forget it", Command::SetMicrophoneMutedSoft,
         [](Session &, Command &c) { c.settings.micMuted = true; }, true, 0, 1,
         [](Session &s, const Command &) {
             // The premise: of the two mixes the microphone reaches, the graph says only the live one must forget.
             EXPECT_TRUE(s.d->graph->mixRequiresPrivacyReset(kLiveMix));
             EXPECT_FALSE(s.d->graph->mixRequiresPrivacyReset(kMonitorMix));
             EXPECT_TRUE(s.d->mixer->settings.micMuted);
             EXPECT_EQ(s.d->inspectionGeneration, 2u);
         }},
        {"a safety submission ending everything clears the captures", Command::SubmitSafety,
         [](Session &s, Command &c) {
             // Both kinds of capture storage are filled first, so that clearing them can be seen.
             // A cleared slot loses its source id as well as its capture.
             s.d->captureSlots[9] = {kMusic, capture(1), {}};
             s.d->builtInCaptures[1] = capture(2);
             c.flag = true;
             c.flushMonitor = c.flushOutputs = true;
         },
         true, 1, 1,
         [](Session &s, const Command &) {
             EXPECT_EQ(s.d->captureSlots[9].music, nullptr);
             EXPECT_EQ(s.d->captureSlots[9].sourceId, 0u);
             EXPECT_EQ(s.d->builtInCaptures[1], nullptr);
         }},
        {"a command of an earlier session is dropped", Command::Flush,
         [](Session &, Command &c) {
             c.sessionToken = kToken - 1;
             // The flush request is there as a tell-tale: if the stale command were applied after
             // all, the monitor count would rise by 1 instead of 0.
             c.flushMonitor = true;
         },
         false, 0, 0, nothing},
        {"a command already applied is dropped", Command::Flush,
         [](Session &s, Command &c) {
             // A sequence equal to the applied one already counts as done; it need not be lower.
             c.sequence = s.d->appliedSequence.load();
             c.flushMonitor = true;
         },
         false, 0, 0, nothing},
        {"a comparison offered while an audition is requested is refused and handed back",
         Command::InstallComparison,
         [](Session &s, Command &c) {
             // Static because the command carries just the address, which must stay valid after
             // this lambda returns and until the command is applied.
             static private_audio::PreparedComparison offered;
             s.d->requestedAuditionEffect = 501;
             c.comparison = &offered;
             c.comparisonId = 33;
         },
         true, 0, 0,
         [](Session &s, const Command &c) {
             // Acknowledged does not mean accepted: a refusal is told apart by its sequence
             // number, and the offered id returns through the ring so that the sender knows the
             // comparison is free again.
             EXPECT_EQ(s.d->refusedComparisonSequence.load(), c.sequence);
             std::uint64_t id = 0;
             EXPECT_TRUE(s.d->retiredComparisons.pop(id));
             EXPECT_EQ(id, 33u);
             EXPECT_EQ(s.d->installedComparison, nullptr);
         }},
        {"selecting a comparison that is not installed is refused", Command::SelectComparison,
         [](Session &, Command &c) {
             // Nothing is installed in this session, so the id matches nothing. The refusal is
             // again reported by sequence while the command is acknowledged.
             c.comparisonId = 33;
             c.comparisonMode = WasapiAudio::Proposed;
         },
         true, 0, 0,
         [](Session &s, const Command &c) { EXPECT_EQ(s.d->refusedComparisonSequence.load(), c.sequence); }},
        {"a pending receipt is completed with a witness per route and input path", Command::Flush,
         [](Session &s, Command &c) {
             // The receipt is tied to this command's own sequence before it is marked pending.
             s.d->receiptSequence = c.sequence;
             s.d->receiptState.store(parv::engine::ReceiptState::Pending);
             c.flushMonitor = c.flushOutputs = true;
         },
         true, 1, 1,
         [](Session &s, const Command &) {
             EXPECT_EQ(s.d->receiptState.load(), parv::engine::ReceiptState::Applied);
             // An assertion that ends the check, since the next lines read entries of the receipt.
             // The generation recorded for a route is its flush count after this command's flush.
             ASSERT_EQ(s.d->receiptOutputCount, 2u);
             EXPECT_EQ(s.d->receiptOutputs[0].path, s.monitorRoute().path);
             EXPECT_EQ(s.d->receiptOutputs[0].generation, flushes(s.monitorRoute()));
             EXPECT_EQ(s.d->receiptInputCount, 1u);
         }},
        {"a receipt completes as failed once a failure is latched", Command::Flush,
         [](Session &s, Command &c) {
             s.d->receiptSequence = c.sequence;
             s.d->receiptState.store(parv::engine::ReceiptState::Pending);
             // The failure is latched before the command arrives. The command is still
             // acknowledged, but the receipt must not report success.
             s.d->failureCode.store(parv::engine::BlockFailure::Render);
         },
         true, 0, 0,
         [](Session &s, const Command &) { EXPECT_EQ(s.d->receiptState.load(), parv::engine::ReceiptState::Failed); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new session per row, so a latched fault or a filled slot cannot reach the next row.
        Session s;
        ASSERT_EQ(s.d->currentOutputPlan->routes.size(), 2u);
        // Read before prepare runs, so that anything the row does counts towards the differences
        // below.
        const std::uint64_t monitorBefore = flushes(s.monitorRoute()), liveBefore = flushes(s.liveRoute());
        const std::uint64_t appliedBefore = s.d->appliedSequence.load();
        Command c = s.command(row.kind);
        row.prepare(s, c);
        // This holds for the dropped commands too, so it says nothing about whether the command
        // took effect; the acknowledgement and the applied sequence decide that.
        ASSERT_TRUE(s.apply(c));
        EXPECT_TRUE(s.realtimeClean);
        EXPECT_EQ(s.acknowledged(), row.acknowledged);
        EXPECT_EQ(s.d->appliedSequence.load(), row.acknowledged ? c.sequence : appliedBefore);
        EXPECT_EQ(flushes(s.monitorRoute()) - monitorBefore, row.monitorFlushes);
        EXPECT_EQ(flushes(s.liveRoute()) - liveBefore, row.liveFlushes);
        row.check(s, c);
    }
}

// Both commands are queued before the producer runs, so one run has the chance to take the second
// as well. The fault on the first has to stop it.
TEST(CommandApplication, AControlFaultEndsApplicationForTheSession)
{
    Session s;
    Command bad = s.command(Command::UpdateSessionGains); // an empty gain plan does not fit the graph
    bad.gains.channelCount = 99;
    Command later = s.command(Command::Flush);
    later.flushMonitor = true;
    const std::uint64_t monitorBefore = flushes(s.monitorRoute());
    ASSERT_TRUE(s.d->commands.push(bad));
    ASSERT_TRUE(s.d->commands.push(later));
    s.run();
    EXPECT_EQ(s.d->failureCode.load(), parv::engine::BlockFailure::ControlFault);
    EXPECT_FALSE(s.acknowledged());
    // The applied sequence stays at the command before the faulty one, so a sender waiting for
    // that one never sees it reported as done.
    EXPECT_EQ(s.d->appliedSequence.load(), bad.sequence - 1);
    // The later command stays in the ring, and the producer takes nothing more.
    EXPECT_EQ(s.d->commands.size(), 1u);
    // A second run shows that the stop is latched and not merely the end of the first run.
    s.run();
    EXPECT_EQ(s.d->appliedSequence.load(), bad.sequence - 1);
    EXPECT_EQ(flushes(s.monitorRoute()), monitorBefore);
    EXPECT_TRUE(s.realtimeClean);
}

// Ten commands are applied in one run but leave one permit, not ten. A waiter therefore has to
// compare the applied sequence with its own command's and cannot count permits.
TEST(CommandApplication, AcknowledgementCarriesAtMostOnePermit)
{
    Session s;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(s.d->commands.push(s.command(Command::Flush)));
    s.run();
    EXPECT_EQ(s.d->appliedSequence.load(), s.sequence);
    EXPECT_EQ(s.d->acknowledge.available(), 1);
}

TEST(CommandApplication, ThousandsOfCommandsOfEveryKindStayRealtimeSafe)
{
    // Every kind in turn, graphs and plans replaced as they go; the control side drains the retirement rings
    // between rounds as its poll would.
    Session s;
    const parv::session::Config config = sessionConfig();
    std::vector<std::unique_ptr<parv::session::SessionGraph>> graphs;
    std::vector<std::unique_ptr<MonitorStage>> stages;
    // Two of each, picked by even and odd rounds, so that a round brings in different objects from
    // the ones installed in the round before. The vectors keep ownership; commands carry raw
    // pointers.
    for (int i = 0; i < 2; ++i) {
        graphs.push_back(prepareGraph(config));
        stages.push_back(std::make_unique<MonitorStage>(46592));
    }
    std::vector<std::unique_ptr<private_audio::OutputPlan>> outputs;
    std::vector<std::unique_ptr<private_audio::InputPlan>> inputs;
    for (int i = 0; i < 2; ++i) {
        outputs.push_back(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}));
        inputs.push_back(inputPlan({{kMic, i ? "in-b" : "in-a", 0, 1}}));
    }
    private_audio::PreparedComparison comparison;
    parv::session::GainPlan gains;
    ASSERT_TRUE(parv::session::prepareGains(config, gains));
    // Raised before each command, so ids, effect tokens and comparison ids differ throughout: the
    // first is 101, the last 100 + 3000 = 3100.
    std::uint64_t serial = 100;
    std::size_t applied = 0;
    for (int round = 0; round < 150; ++round) {
        // Kinds are run by number, 0 to 19. The total expected at the end repeats this 20, so the
        // two must change together.
        for (std::int32_t kind = 0; kind < 20; ++kind) {
            Command c = s.command(kind);
            const int pick = round % 2;
            c.id = ++serial;
            c.slot = kind % 8;
            // The settings follow different remainders of the round, so their combinations keep
            // shifting: round 1 mutes the microphone, round 2 turns on the live preview, round 3
            // mutes the outputs. Emergency is left alone.
            c.flag = round % 3 == 0;
            c.flushMonitor = round % 2 == 0;
            c.settings.micMuted = round % 4 == 1;
            c.settings.previewLive = round % 5 == 2;
            c.settings.outputMuted = round % 7 == 3;
            c.effect = voice(kind % 32, round % 2 == 1, serial);
            c.music = capture(round % 3);
            // The gains must fit the graph: a plan that does not would latch a control fault and
            // end application for the rest of the test.
            c.gains = gains;
            // Initial plans take part in this branch and in the two plan branches below, so that
            // one command carries a graph, an output plan and an input plan together.
            if (kind == Command::ConfigureSession || kind == Command::SubmitInitialPlans) {
                c.graph = graphs[pick].get();
                c.monitorStage = stages[pick].get();
                c.ports = sessionPorts();
                c.mixCount = 1;
                c.mixes[0] = kMonitorMix;
            }
            if (kind == Command::SetBindings || kind == Command::SubmitInitialPlans)
                c.outputPlan = outputs[pick].get();
            if (kind == Command::SetInputBindings || kind == Command::SubmitInitialPlans)
                c.inputPlan = inputs[pick].get();
            if (kind == Command::InstallComparison) {
                c.comparison = &comparison;
                c.comparisonId = serial;
            }
            ASSERT_TRUE(s.apply(c));
            // Adds 1 if the producer reached exactly this command, 0 if it dropped it.
            applied += s.d->appliedSequence.load() == c.sequence;
        }
        std::uint64_t drop = 0;
        // Each pass pops one entry from the first ring that still has any, so the loop ends once
        // all five are empty. The popped values do not matter here, which is why they share a
        // variable.
        while (s.d->retiredGraphs.pop(drop) || s.d->retiredOutputPlans.pop(drop) || s.d->retiredInputPlans.pop(drop)
               || s.d->retiredEffects.pop(drop) || s.d->retiredComparisons.pop(drop)) {
        }
        // Snapshots have their own element type and so need a separate loop.
        WasapiAudio::ComparisonSnapshot snapshot;
        while (s.d->comparisonSnapshots.pop(snapshot)) {
        }
    }
    // 150 rounds of 20 kinds make 3000 commands, none of them dropped.
    EXPECT_EQ(applied, 150u * 20u);
    EXPECT_EQ(s.d->failureCode.load(), parv::engine::BlockFailure::None);
    EXPECT_TRUE(s.realtimeClean);
}
