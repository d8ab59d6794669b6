/*
 * Checks the control side of a whole-chain comparison: installing a candidate graph beside the
 * formal one, selecting which side is heard, and reading back snapshots. The tests write the
 * host's shared data directly instead of starting a session, so a check can be made to fail by
 * changing one field. Installing goes from the checks to a registry entry, then to a queued
 * command, then to the producer's acknowledgement; the first two tests stop before that
 * acknowledgement, and the last one supplies it from a small thread. Refusals come back as a false
 * result with a message.
 */
#include "ComparisonGraphs.h"
#include "audio/realtime/WasapiAudioData.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using parv::engine::WasapiAudio;
using parv::LoudnessComparison;

// The bindings below name mix 20, so a graph built with 20 can be heard through them. Passing
// false builds with 21 instead, which gives a candidate that lacks the monitor's mix.
std::unique_ptr<parv::session::SessionGraph> graph(bool withMix = true)
{
    return parv::testing::comparisonGraph(withMix ? 20 : 21);
}

// The right channel follows the left, so left 2 gives the pair 2 and 3. The two monitor flags are
// set together; a row that wants them to differ changes one afterwards.
WasapiAudio::OutputBinding binding(std::uint64_t mix, bool monitor, std::int32_t left = 0)
{
    WasapiAudio::OutputBinding b;
    b.endpointId = QStringLiteral("c3BlYWtlcnM=");
    b.mixId = mix;
    b.left = left;
    b.right = left + 1;
    b.monitor = b.monitorBinding = monitor;
    return b;
}

// A host that looks running, with the formal graph 5 registered and published, and output plan 8 current
// (the monitor pair and one more pair). No producer runs, so nothing that gets past the checks is applied.
struct ComparisonHost {
    std::atomic<bool> emergency{false};
    std::unique_ptr<WasapiAudio> audio = std::make_unique<WasapiAudio>(emergency);
    // Refers into the object that audio owns, so it has to be declared after audio.
    WasapiAudio::Data &d = audio->data();

    // The numbers have to agree with one another: the formal epoch 5 is the key of the registered
    // graph, and the plan serial 8 is the key of the plan. Routes are sized to match the two
    // bindings.
    ComparisonHost()
    {
        d.runningFlag.store(true);
        d.graphRegistry[5] = graph();
        d.formalEpoch.store(5);
        auto plan = std::make_shared<WasapiAudio::Data::OutputPlan>();
        plan->bindings = {binding(20, true), binding(20, false, 2)};
        plan->routes.resize(2);
        d.outputPlans[8] = plan;
        d.outputPlanSerial = 8;
    }
    // Runs before the members are destroyed, so audio is torn down with the running flag already
    // off.
    ~ComparisonHost() { d.runningFlag.store(false); }
};

// A row takes the valid setup and spoils one condition, then expects its message. A refusal must
// also leave no trace: the caller still owns the candidate, the registry has not grown and no
// command has been numbered.
TEST(LoudnessComparisonControl, InstallChecksRefuseBeforeAnythingIsSentAndLeaveTheCandidateWithTheCaller)
{
    const QString notConfirmed = QStringLiteral("正式效果或监听绑定未确认，请重新比较");
    const QString changed = QStringLiteral("监听绑定或比较实例已改变，请重新比较");
    struct Row {
        const char *name;
        // Runs after the host and the candidate are built and before the call, so it can alter
        // either. The lambdas capture nothing, which lets them convert to this plain function
        // pointer.
        void (*arrange)(ComparisonHost &, std::unique_ptr<parv::session::SessionGraph> &);
        std::uint64_t id;
        std::uint64_t epoch;
        WasapiAudio::OutputBinding monitor;
        QString message;
    };
    const auto nothing = [](ComparisonHost &, std::unique_ptr<parv::session::SessionGraph> &) {};
    const Row rows[] = {
        {"comparison id 0", nothing, 0, 5, binding(20, true), notConfirmed},
        {"a formal epoch that is not the current one", nothing, 9, 4, binding(20, true), notConfirmed},
        {"the published epoch moved on", [](ComparisonHost &h, auto &) { h.d.formalEpoch.store(6); }, 9, 5,
         binding(20, true), notConfirmed},
        {"a binding without the monitor flag", nothing, 9, 5, binding(20, false), notConfirmed},
        {"no candidate", [](ComparisonHost &, auto &candidate) { candidate.reset(); }, 9, 5, binding(20, true),
         notConfirmed},
        {"a stopped host", [](ComparisonHost &h, auto &) { h.d.runningFlag.store(false); }, 9, 5, binding(20, true),
         notConfirmed},
        {"no current output plan", [](ComparisonHost &h, auto &) { h.d.outputPlanSerial = 0; }, 9, 5,
         binding(20, true), QStringLiteral("监听绑定已改变，请重新比较")},
        {"two monitor bindings", [](ComparisonHost &h, auto &) { h.d.outputPlans[8]->bindings[1].monitor = true; },
         9, 5, binding(20, true), changed},
        {"a binding the plan does not hold", nothing, 9, 5, binding(20, true, 4), changed},
        {"a candidate without the monitor mix", [](ComparisonHost &, auto &candidate) { candidate = graph(false); },
         9, 5, binding(20, true), changed},
        {"an id already registered",
         [](ComparisonHost &h, auto &) {
             // The registry is counted after this entry is added, so the row expects one entry
             // before the call and the same one after it.
             h.d.comparisonRegistry[9] = std::make_unique<WasapiAudio::Data::PreparedComparison>();
         },
         9, 5, binding(20, true), changed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComparisonHost host;
        auto candidate = graph();
        row.arrange(host, candidate);
        // Taken after the arrangement: in the row without a candidate this is null, and the
        // comparison below then checks that it stays null.
        const auto *before = candidate.get();
        const std::size_t registered = host.d.comparisonRegistry.size();
        QString error;
        EXPECT_FALSE(host.audio->installComparison(candidate, row.monitor, row.id, row.epoch,
                                                   LoudnessComparison::Side::A, error));
        EXPECT_EQ(error, row.message);
        EXPECT_EQ(candidate.get(), before);
        EXPECT_EQ(host.d.comparisonRegistry.size(), registered);
        // Still at its initial value, so the refusal came from the control side's own checks and
        // not from the producer.
        EXPECT_EQ(host.d.commandSequence, 0u);
    }
}

// The setup passes the checks, so the candidate is moved into a prepared comparison before sending
// fails. Unlike an early refusal, the caller does not get it back.
TEST(LoudnessComparisonControl, APreparedComparisonThatCannotBeQueuedIsDroppedAgain)
{
    ComparisonHost host;
    host.d.runningFlag.store(true);
    auto candidate = graph();
    QString error;
    // Whatever send answers here (no producer runs), nothing may stay registered unless it was queued.
    bool installed = host.audio->installComparison(candidate, binding(20, true), 9, 5, LoudnessComparison::Side::B,
                                                   error);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(candidate); // moved into the prepared comparison past the checks
    // A command still in the queue carries a pointer to the prepared comparison, so its registry
    // entry may have to outlive this call. With an empty queue nothing refers to the entry and it
    // must be gone.
    if (host.d.commands.empty())
        EXPECT_EQ(host.d.comparisonRegistry.count(9), 0u);
}

// Covers what the control side answers without a producer: an invalid mode, switching off on a
// stopped host, and snapshots placed in the ring by hand.
TEST(LoudnessComparisonControl, SelectionAndSnapshotsOnTheControlSide)
{
    ComparisonHost host;
    QString error;
    EXPECT_FALSE(host.audio->selectComparison(9, static_cast<WasapiAudio::ComparisonMode>(3), error));
    EXPECT_EQ(error, QStringLiteral("无效的整链比较模式"));
    host.d.runningFlag.store(false);
    error.clear();
    // On a stopped host, turning the comparison off and clearing it both succeed and leave the
    // error empty, although no producer is there to acknowledge a command.
    EXPECT_TRUE(host.audio->selectComparison(9, WasapiAudio::Off, error));
    EXPECT_TRUE(host.audio->clearComparison(error));
    EXPECT_TRUE(error.isEmpty());

    // Nothing has been pushed yet, so the answer is an empty snapshot with id 0.
    const WasapiAudio::ComparisonSnapshot none = host.audio->comparisonSnapshot();
    EXPECT_EQ(none.comparisonId, 0u);
    EXPECT_FALSE(none.ready);
    EXPECT_FALSE(none.detached);

    WasapiAudio::ComparisonSnapshot ready;
    ready.comparisonId = 9;
    ready.state = 4;
    ready.mode = WasapiAudio::Proposed;
    ready.gainDbA = -3.0;
    ready.ready = true;
    ASSERT_TRUE(host.d.comparisonSnapshots.push(ready));
    ready.gainDbA = -3.5;
    // Two snapshots now wait in the ring, with gains of -3.0 and -3.5. One read has to pass over
    // the older and return -3.5.
    ASSERT_TRUE(host.d.comparisonSnapshots.push(ready));
    EXPECT_EQ(host.audio->comparisonSnapshot().gainDbA, -3.5); // the newest
    EXPECT_TRUE(host.audio->comparisonSnapshot().ready);       // kept while nothing new arrives

    // The producer detached it abnormally, and the ring had no room for the detach snapshot.
    host.d.detachedComparisonAborted.store(true);
    host.d.detachedComparisonId.store(9);
    // The ring holds nothing new, so the detachment has to be seen through the two atomics. The
    // last snapshot's gain of -3.5 survives, while ready is dropped and the mode falls back to
    // Off.
    const WasapiAudio::ComparisonSnapshot detached = host.audio->comparisonSnapshot();
    EXPECT_EQ(detached.comparisonId, 9u);
    EXPECT_FALSE(detached.ready);
    EXPECT_EQ(detached.mode, WasapiAudio::Off);
    EXPECT_TRUE(detached.detached);
    EXPECT_EQ(detached.gainDbA, -3.5);
}

// Stands in for the producer's command application of the comparison commands: accepts or refuses each
// as told, then acknowledges. Nothing else of the producer runs.
struct StandInProducer {
    WasapiAudio::Data &d;
    std::atomic<bool> refuse{false};
    std::atomic<bool> quit{false};
    // Declared last because the thread starts during construction and reads the reference and both
    // flags at once.
    std::thread thread{[this] { run(); }};

    // Drains the queue, then sleeps a millisecond, until told to quit. The outcome of a command is
    // written before its sequence number is marked applied and the waiter is released, so whoever
    // wakes finds the refusal already recorded.
    void run()
    {
        WasapiAudio::Data::Command command;
        while (!quit.load()) {
            while (d.commands.pop(command)) {
                if (refuse.load()) {
                    d.refusedComparisonSequence.store(command.sequence);
                    // A refused install hands its id back for poll to free; a command without a
                    // comparison has nothing to retire.
                    if (command.comparison)
                        d.retiredComparisons.push(command.comparisonId);
                } else if (command.kind == WasapiAudio::Data::Command::InstallComparison) {
                    // A plain pointer: ownership stays with the control side's registry.
                    d.installedComparison = command.comparison;
                }
                d.appliedSequence.store(command.sequence);
                d.acknowledge.releaseIfNone();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The thread has to be joined before the host's data goes away, which is why the test declares
    // the producer after the host.
    ~StandInProducer()
    {
        quit.store(true);
        thread.join();
    }
};

// Runs the same valid install against a producer that accepts it and one that refuses it, then
// tries selections and lets poll clean up.
TEST(LoudnessComparisonControl, TheProducersRefusalOfTheCommandJustSentIsReported)
{
    struct Row {
        const char *name;
        bool refuse;
        bool installed;
        QString message;
    };
    const Row rows[] = {
        {"accepted", false, true, QString()},
        {"refused", true, false, QStringLiteral("监听、设备或试听状态已改变，保持当前正式效果")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComparisonHost host;
        host.d.refusedComparisonSequence.store(0);
        StandInProducer producer{host.d};
        producer.refuse.store(row.refuse);
        auto candidate = graph();
        QString error;
        EXPECT_EQ(host.audio->installComparison(candidate, binding(20, true), 9, 5, LoudnessComparison::Side::B,
                                                error),
                  row.installed);
        EXPECT_EQ(error, row.message);
        EXPECT_FALSE(candidate);
        // Registered either way: a refused one is freed by poll once its retirement arrives.
        ASSERT_EQ(host.d.comparisonRegistry.count(9), 1u);
        // Valid until poll below, which frees the entry in the refused row.
        const auto &prepared = *host.d.comparisonRegistry[9];
        EXPECT_EQ(prepared.formalEpoch, 5u);
        EXPECT_EQ(prepared.outputPlanSerial, 8u);
        // The monitor binding is the first of the plan's two, hence index 0.
        EXPECT_EQ(prepared.monitorRouteIndex, 0u);
        EXPECT_EQ(prepared.side, LoudnessComparison::Side::B);
        EXPECT_EQ(prepared.pluginHealth.size(), 0u);
        EXPECT_TRUE(prepared.comparison && prepared.monitorA && prepared.monitorB && prepared.candidate);
        EXPECT_EQ(host.d.installedComparison == &prepared, row.installed);

        // A selection is refused by the producer too until the comparison has matched.
        producer.refuse.store(true);
        EXPECT_FALSE(host.audio->selectComparison(9, WasapiAudio::Original, error));
        EXPECT_EQ(error, QStringLiteral("整链比较尚未完成响度匹配或已失效"));
        producer.refuse.store(false);
        error.clear();
        EXPECT_TRUE(host.audio->selectComparison(9, WasapiAudio::Proposed, error));

        WasapiAudio::MeterFrame frame;
        host.audio->poll(frame);
        // Accepted, the entry stays registered. Refused, poll takes id 9 from the retired queue
        // and erases it, so the count drops from 1 to 0.
        EXPECT_EQ(host.d.comparisonRegistry.count(9), row.installed ? 1u : 0u);
        host.d.installedComparison = nullptr;
    }
}

} // namespace
