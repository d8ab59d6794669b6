// Graph and device-plan hand-over on the producer: a replaced graph's sound continues without a click, the
// monitor stage and unchanged devices keep running, and a full retirement ring refuses the change.

#include "ProducerCommandFixture.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace parv::engine;
using namespace parv::engine::producertest;

namespace {

// At the 48000 Hz the tone is generated for, 240 frames are 5 ms, or 2.2 periods of 440 Hz. Blocks
// therefore start at differing phases of the tone, and a seam at block 20 lies at frame 4800.
constexpr std::size_t kBlock = 240;

// The monitor mix's left channel (and the live mix's into live) while a 440 Hz tone plays into the
// microphone, for blocks blocks; between two blocks, at switchAt, the host applies change.
template <class Change>
std::vector<float> renderTone(Host &h, std::size_t blocks, std::size_t switchAt, Change change,
                              std::vector<float> *live = nullptr)
{
    std::vector<float> tone(2 * kBlock), out;
    std::size_t frame = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // A switchAt equal to blocks never matches, since b stops at blocks - 1; that is how a
        // caller gets an undisturbed run.
        if (b == switchAt)
            change();
        // frame runs on across blocks, so the input keeps its phase. Restarting it in each block
        // would put a step into the input itself, which the click measurements would then blame on
        // the hand-over.
        for (std::size_t i = 0; i < kBlock; ++i, ++frame)
            tone[2 * i] = tone[2 * i + 1] = float(0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(frame) / 48000.0));
        const parv::session::SourceBlock source{kMic, tone.data(), true};
        // The graph is looked up through h.d in each block because change may have replaced it, or
        // taken it away and installed another, just before.
        EXPECT_TRUE(h.d->graph->process(&source, 1, kBlock, {}, nullptr));
        const float *mix = h.d->graph->mixOutput(kMonitorMix);
        const float *other = h.d->graph->mixOutput(kLiveMix);
        for (std::size_t i = 0; i < kBlock; ++i) {
            out.push_back(mix[2 * i]);
            if (live)
                live->push_back(other[2 * i]);
        }
    }
    return out;
}

// What a pure 440 Hz tone cannot do, relative to its amplitude: the largest residual
// |x[n+1] - 2cos(w)x[n] + x[n-1]| within frames [from, to) over the largest magnitude there.
double toneResidual(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    // Samples of a sine at angle w per frame satisfy x[n+1] = 2cos(w)x[n] - x[n-1] whatever its
    // amplitude and phase, so the residual needs no alignment with the input. Here w is about
    // 0.0576 and c about 1.9967.
    const double c = 2.0 * std::cos(2.0 * 3.14159265358979 * 440.0 / 48000.0);
    double residual = 0.0, amplitude = 0.0;
    // Each residual needs a neighbour on both sides: the start is raised to 1 for x[i - 1], and i
    // + 1 has to stay below the end. With from 0 and to 240, i runs from 1 to 238.
    for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < std::min(to, x.size()); ++i) {
        residual = std::max(residual, std::fabs(double(x[i + 1]) - c * x[i] + x[i - 1]));
        amplitude = std::max(amplitude, std::fabs(double(x[i])));
    }
    // Silence has no amplitude to divide by. It yields 1.0, far above the limits tested, so a
    // silent stretch fails instead of passing as a perfect tone.
    return amplitude > 0.0 ? residual / amplitude : 1.0;
}

// The longest run of exact zeros within frames [from, to).
std::size_t longestZeroRun(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        // A non-zero sample ends the run: 0, 0, 0.1, 0 gives 2. The comparison is exact, so very
        // quiet samples do not count as a hole.
        run = x[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The session without one of its sends.
parv::session::Config withoutSend(std::uint64_t send)
{
    parv::session::Config config = sessionConfig();
    // An id that matches no send leaves the whole session in place, so a mistyped id would make a
    // removal test compare two equal graphs.
    config.sends.erase(std::remove_if(config.sends.begin(), config.sends.end(),
                                      [send](const parv::session::Send &s) { return s.nodeId == send; }),
                       config.sends.end());
    return config;
}

// Largest sample-to-sample step within frames [from, to).
float largestStep(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float step = 0.0f;
    // The sample at from is compared with the one before it, so a jump right at the window's first
    // frame counts. For a sine of amplitude A at 440 Hz the largest step is about 0.058 A.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

// Drives the stage's limiter with samples of 3.0, well above full scale, so its gain drops below
// 1. That reduced gain is the mark later checks look for: still there when the stage continued,
// back at exactly 1.0 when it was reset. The block also ties the stage to identity.
void loudBlock(MonitorStage &stage, std::uint64_t identity)
{
    std::vector<float> loud(2 * kBlock, 3.0f), out(2 * kBlock);
    parv::session::Mix mix;
    ASSERT_TRUE(stage.process(loud.data(), nullptr, out.data(), kBlock, identity, 0, {}, &mix));
}

// Installs a graph of config as serial 2, naming listed for their history as a removal's commit does; drain:
// the control side let the new graph drain the monitor mix's history.
bool installListing(Host &h, const parv::session::Config &config, const std::vector<std::uint64_t> &listed,
                    bool drain = false)
{
    // The command carries raw pointers, so the graph and the stage are stored in the host first
    // and outlive this function.
    h.graphs.push_back(prepareGraph(config));
    // The permission has to be on the graph before the command is applied, because the decision to
    // flush or keep a listed mix falls during the install.
    if (drain)
        h.graphs.back()->allowFiniteMixDrain({kMonitorMix});
    h.stages.push_back(std::make_unique<MonitorStage>(46592));
    Command install = h.command(Command::ConfigureSession);
    install.graph = h.graphs.back().get();
    install.monitorStage = h.stages.back().get();
    install.ports = sessionPorts();
    // The caller must have installed its first graph under another serial; the tests here use 1.
    install.id = 2;
    for (std::uint64_t mix : listed)
        install.mixes[install.mixCount++] = mix;
    return h.apply(install);
}

} // namespace

// Compares three runs of the same tone: one never switched, one switched at block 20, and one
// whose graph is removed before the new one arrives. The last is the counter-check that the step
// measurement really notices a restart.
TEST(GraphInstall, AReplacedGraphKeepsPlayingWithoutAClick)
{
    // The monitor mix runs a look-ahead limiter: a graph that starts afresh opens with a gap of silence.
    const parv::session::Config config = sessionConfig();
    Host steady;
    steady.install(config, 1);
    const std::vector<float> reference = renderTone(steady, 40, 40, [] {});
    // Measured from block 20 on, so the onset after the limiter's opening silence does not inflate
    // the step that the other runs are held to.
    const float steadyStep = largestStep(reference, 20 * kBlock, 40 * kBlock);

    Host switched;
    switched.install(config, 1);
    const std::vector<float> handedOver = renderTone(switched, 40, 20, [&] { switched.install(config, 2); });
    EXPECT_EQ(switched.d->graph, switched.graphs.back().get());
    // The window is frames 4792 to 5199. It begins before the seam at 4800, so the step from the
    // old graph's last sample to the new graph's first is included.
    EXPECT_LE(largestStep(handedOver, 20 * kBlock - 8, 20 * kBlock + 400), steadyStep * 1.05f);
    float deviation = 0.0f;
    // Comparing by index over all 9600 frames also catches a hand-over that is smooth but shifted
    // in time: one frame of delay would differ by up to a whole steady step.
    for (std::size_t i = 0; i < reference.size(); ++i)
        deviation = std::max(deviation, std::fabs(handedOver[i] - reference[i]));
    EXPECT_LT(deviation, 1e-4f);
    EXPECT_TRUE(switched.realtimeClean);

    // The same graph installed after the old one was taken away has nothing to continue from.
    Host fresh;
    fresh.install(config, 1);
    const std::vector<float> restarted = renderTone(fresh, 40, 20, [&] {
        // No graph is set on this command, so applying it leaves the host without one, and the
        // install that follows finds no predecessor to take history from.
        Command none = fresh.command(Command::ConfigureSession);
        fresh.apply(none);
        fresh.install(config, 2);
    });
    EXPECT_GT(largestStep(restarted, 20 * kBlock - 8, 20 * kBlock + 400), steadyStep * 10.0f);
}

TEST(GraphInstall, TheMonitorStageContinuesInTheNewOne)
{
    Host h;
    h.install(sessionConfig(), 1);
    MonitorStage *old = h.d->monitorStage;
    loudBlock(*old, kMonitorMix);
    const double gain = old->limiterState().gain;
    // Without a clear gain reduction the comparison below would prove nothing, since a stage that
    // had started afresh at 1.0 would match too.
    ASSERT_LT(gain, 0.5);
    h.install(sessionConfig(), 2);
    MonitorStage *next = h.d->monitorStage;
    ASSERT_NE(next, old);
    EXPECT_EQ(next->mixIdentity(), std::uint64_t(kMonitorMix));
    // Exact equality is right here: nothing is processed between the two readings, so the gain has
    // to be carried over as it is, not approached again.
    EXPECT_EQ(next->limiterState().gain, gain);
    EXPECT_EQ(next->delayFrames(), 0);
    EXPECT_EQ(h.d->formalEpoch.load(), 2u);
    // The ring hands back the serial of the replaced graph, not of the new one.
    std::uint64_t retired = 0;
    EXPECT_TRUE(h.d->retiredGraphs.pop(retired));
    EXPECT_EQ(retired, 1u);
}

TEST(GraphInstall, AFullRetirementRingRefusesTheInstall)
{
    Host h;
    h.install(sessionConfig(), 1);
    // Takes the first install's acknowledgement, so the check at the end of the test speaks of the
    // refused install alone.
    h.acknowledged();
    parv::session::SessionGraph *running = h.d->graph;
    MonitorStage *stage = h.d->monitorStage;
    // The serials start at 1000 to stay apart from the graph serials 1 and 2. Each push must
    // succeed, or the ring would not be known to be full when the install comes.
    for (std::uint64_t i = 0; i < 64; ++i)
        ASSERT_TRUE(h.d->retiredGraphs.push(1000 + i));
    const std::uint64_t applied = h.d->appliedSequence.load();
    h.install(sessionConfig(), 2);
    // The refusal has to be whole: graph, stage, identity and epoch all still belong to serial 1.
    // A swap of some of them would pair the running graph with another one's stage or serial.
    EXPECT_EQ(h.d->graph, running);
    EXPECT_EQ(h.d->monitorStage, stage);
    EXPECT_EQ(h.d->graphIdentity, 1u);
    EXPECT_EQ(h.d->formalEpoch.load(), 1u);
    EXPECT_EQ(h.d->failureCode.load(), parv::engine::BlockFailure::ControlFault);
    EXPECT_TRUE(h.d->stopRequest.load());
    // The sequence stays put and no acknowledgement is given, so a sender waiting for this command
    // cannot mistake the refusal for success.
    EXPECT_EQ(h.d->appliedSequence.load(), applied);
    EXPECT_FALSE(h.acknowledged());
}

TEST(GraphInstall, OutputPlanSwitchesFlushOnlyWhatChanged)
{
    struct Case {
        const char *name;
        // The next plan, given the current one's paths: monitor path, live path.
        std::function<std::unique_ptr<private_audio::OutputPlan>(const private_audio::OutputPlan &)> next;
        std::uint64_t oldMonitorFlushes, oldLiveFlushes; // on the current plan's paths
        bool oldLiveActive;
        // Whether the monitor stage's limiter is back at gain 1.0 after the switch.
        bool stageReset;
    };
    // Copies the pointer to an existing path, so the next plan plays through the same path object.
    // A route given without one gets a new path, as for a monitor that moved to another device.
    const auto share = [](const private_audio::OutputPlan &p, std::size_t i) { return p.paths[i]; };
    const Case cases[] = {
        {"identical routes", [&](const auto &p) {
             return outputPlan({{kMonitorMix, true, share(p, 0)}, {kLiveMix, false, share(p, 1)}});
         }, 0, 0, true, false},
        {"the live pair removed", [&](const auto &p) { return outputPlan({{kMonitorMix, true, share(p, 0)}}); },
         0, 1, false, false},
        {"the monitor moved to another device", [&](const auto &p) {
             return outputPlan({{kMonitorMix, true}, {kLiveMix, false, share(p, 1)}});
         }, 1, 0, true, true},
        {"the monitor plays another mix on the same path", [&](const auto &p) {
             return outputPlan({{kLiveMix, true, share(p, 0)}, {kLiveMix, false, share(p, 1)}});
         }, 1, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.install(sessionConfig(), 1);
        h.bindOutputs(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}), 10);
        // This plan is still read after it has been replaced, so the host must keep it alive past
        // its retirement.
        const private_audio::OutputPlan &old = *h.d->currentOutputPlan;
        // The first binding already counts a flush on each new path, so the checks below use the
        // difference from here. With the live pair removed, the monitor path adds 0 and the live
        // path 1.
        const std::uint64_t monitorBefore = old.paths[0]->flushRequested, liveBefore = old.paths[1]->flushRequested;
        loudBlock(*h.d->monitorStage, kMonitorMix);
        auto next = c.next(old);
        // Taken before the move, which leaves next empty.
        private_audio::OutputPlan *expected = next.get();
        h.bindOutputs(std::move(next), 11);
        EXPECT_EQ(h.d->currentOutputPlan, expected);
        EXPECT_EQ(h.d->currentOutputSerial.load(), 11u);
        std::uint64_t retired = 0;
        EXPECT_TRUE(h.d->retiredOutputPlans.pop(retired));
        EXPECT_EQ(retired, 10u);
        EXPECT_EQ(old.paths[0]->flushRequested - monitorBefore, c.oldMonitorFlushes);
        EXPECT_EQ(old.paths[1]->flushRequested - liveBefore, c.oldLiveFlushes);
        EXPECT_EQ(old.paths[1]->active.load(), c.oldLiveActive);
        // loudBlock left the gain below 1, so exactly 1.0 means the stage was reset. That is
        // expected where the monitor's device or its mix changed, and not when just the live pair
        // goes.
        EXPECT_EQ(h.d->monitorStage->limiterState().gain == 1.0, c.stageReset);
        for (const auto &route : h.d->currentOutputPlan->routes) {
            EXPECT_TRUE(route.path->active.load());
            // Paths shared with the old plan are left out because their counters include earlier
            // flushes. In these cases this leaves the new monitor path of the moved device.
            if (route.path != old.paths[0].get() && route.path != old.paths[1].get())
                EXPECT_EQ(route.path->flushRequested.load(), 1u) << "a new path starts with one flush";
        }
        EXPECT_TRUE(h.realtimeClean);
    }
}

TEST(GraphInstall, InputPlanSwitchesKeepUnchangedDevicesRunning)
{
    struct Case {
        const char *name;
        std::vector<WasapiAudio::InputBinding> next;
        bool keepsGroupA; // device a's running group moved into the new plan
        // Separate from the group: with changed microphone channels the group is not carried over,
        // yet device a's path stays active because the new plan still uses it.
        bool pathAActive;
    };
    const Case cases[] = {
        {"a binding added on another device", {{kMic, "a", 0, 1}, {kMusic, "b", 0, 1}}, true, true},
        {"the microphone's channels changed", {{kMic, "a", 2, 3}}, false, true},
        {"device a removed", {{kMusic, "b", 0, 1}}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.install(sessionConfig(), 1);
        h.bindInputs(inputPlan({{kMic, "a", 0, 1}}), 20);
        private_audio::InputPlan *old = h.d->currentInputPlan;
        private_audio::InputGroup *running = old->groups[0].get();
        // Set by hand as a sign of a device already running; the switch must not clear it.
        running->primed = true;
        // A shared reference keeps the path readable even in the case where the new plan no longer
        // contains device a.
        std::shared_ptr<private_audio::InputPath> pathA = old->paths[0];
        const std::uint64_t generation = h.d->inputPlanGeneration.load();
        // The old path is offered in all cases, including the one without device a, where it must
        // end up inactive.
        h.bindInputs(inputPlan(c.next, {pathA}), 21);
        private_audio::InputPlan *now = h.d->currentInputPlan;
        EXPECT_EQ(h.d->currentInputSerial.load(), 21u);
        EXPECT_EQ(h.d->inputPlanGeneration.load(), generation + 1);
        std::uint64_t retired = 0;
        EXPECT_TRUE(h.d->retiredInputPlans.pop(retired));
        EXPECT_EQ(retired, 20u);
        // Looks for the very same group object at any position. A rebuilt group with equal
        // settings would not count, since it would have lost its running state.
        bool kept = false;
        for (const auto &group : now->groups)
            kept = kept || group.get() == running;
        EXPECT_EQ(kept, c.keepsGroupA);
        EXPECT_EQ(running->primed, true);
        EXPECT_EQ(pathA->active.load(), c.pathAActive);
        for (const auto &group : now->groups)
            EXPECT_TRUE(group->path->active.load());
        EXPECT_TRUE(h.realtimeClean);
    }
}

TEST(GraphInstall, ASharedGraphSessionStartsOnlyWhenGraphAndBothPlansAreThere)
{
    Host h;
    h.d->sharedGraphEntry = true;
    // Values that a start must visibly replace: were they left at their defaults, the checks at
    // the end could not tell a restart of the clock from no change at all.
    h.d->clockMark = 5;
    h.d->carry = 17.5;
    h.bindOutputs(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}), 10);
    h.bindInputs(inputPlan({{kMic, "a", 0, 1}}), 20);
    // Both plans are bound but the graph is missing, so routing is not ready and the paths stay
    // inactive. The install below supplies the last piece and activates them all at once.
    EXPECT_FALSE(h.d->sessionRoutingReady.load());
    for (const auto &route : h.d->currentOutputPlan->routes)
        EXPECT_FALSE(route.path->active.load());
    EXPECT_FALSE(h.d->currentInputPlan->paths[0]->active.load());
    h.install(sessionConfig(), 1);
    EXPECT_TRUE(h.d->sessionRoutingReady.load());
    for (const auto &route : h.d->currentOutputPlan->routes)
        EXPECT_TRUE(route.path->active.load());
    EXPECT_TRUE(h.d->currentInputPlan->paths[0]->active.load());
    // The start takes a new clock mark and drops the fraction carried, so the time spent waiting
    // for the graph is not made up as audio.
    EXPECT_GT(h.d->clockMark, 5);
    EXPECT_EQ(h.d->carry, 0.0);
    EXPECT_TRUE(h.realtimeClean);
}

TEST(GraphInstall, MonitorHandoverIsPreparedOnlyWhenTheStageCanContinue)
{
    struct Case {
        const char *name;
        std::function<void(Host &)> setup;
        std::uint64_t newMix;
        bool prepared;
    };
    const Case cases[] = {
        {"monitor to live mix", [](Host &) {}, kLiveMix, true},
        {"a mix the graph does not have", [](Host &) {}, 999, false},
        {"an audition requested", [](Host &h) { h.d->requestedAuditionEffect = 501; }, kLiveMix, false},
        {"outputs muted", [](Host &h) { h.d->mixer->settings.outputMuted = true; }, kLiveMix, false},
        {"shared emergency", [](Host &h) { h.emergency = true; }, kLiveMix, false},
        {"the stage belongs to another mix", [](Host &h) { loudBlock(*h.d->monitorStage, 77); }, kLiveMix, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.install(sessionConfig(), 1);
        const parv::session::Mix *mix = &h.d->graph->config().mixes[0];
        std::vector<float> quiet(2 * kBlock, 0.1f), out(2 * kBlock);
        const std::int32_t delay = h.d->graph->monitorInputLatencyFrames(kMonitorMix);
        // Gives the stage the monitor mix's identity and the delay the graph reports for it, so it
        // is in a state that can continue. The cases then spoil one condition each.
        ASSERT_TRUE(h.d->monitorStage->process(quiet.data(), nullptr, out.data(), kBlock, kMonitorMix, delay, {}, mix));
        // Has to follow the block above: the case that hands the stage to mix 77 would otherwise
        // be undone by it.
        c.setup(h);
        std::uint32_t frames = 0;
        EXPECT_EQ(h.d->prepareMonitorHandover(kMonitorMix, c.newMix, frames), c.prepared);
        if (c.prepared) {
            // The length is the new mix's input latency plus 96 and 304 frames, with a negative
            // latency counted as 0: no latency gives 400, a latency of 240 gives 640.
            EXPECT_EQ(frames, std::uint32_t(std::max(h.d->graph->monitorInputLatencyFrames(c.newMix), 0) + 96 + 304));
            EXPECT_EQ(h.d->monitorHandover.newMix, c.newMix);
            // The stage changes owner already at preparation, before any further block is
            // processed.
            EXPECT_EQ(h.d->monitorStage->mixIdentity(), c.newMix);
        } else {
            EXPECT_EQ(h.d->monitorHandover.newMix, 0u);
        }
    }
}

TEST(GraphInstall, ListedMixesLoseTheirHistoryUnlessTheNewGraphKeepsIt)
{
    struct Case {
        const char *name;
        std::vector<std::uint64_t> listed;
        std::uint64_t removedSend; // 0: the new graph has the same routes
        bool drainAllowed;          // the new graph may drain the monitor mix's history
        std::uint64_t monitorFlushes, liveFlushes;
        bool stageReset;
    };
    // Being listed is what costs a mix its history. In the first case send 203 is gone but nothing
    // is listed, so nothing is flushed; in the last both mixes are listed, but their unchanged
    // routes let them keep it.
    const Case cases[] = {
        {"nothing listed", {}, 203, false, 0, 0, false},
        {"the previewed mix listed, an audible route into it removed", {kMonitorMix}, 203, false, 1, 0, true},
        {"the previewed mix listed and drained by the new graph", {kMonitorMix}, 0, true, 0, 0, false},
        {"the live mix listed, its only route removed", {kLiveMix}, 202, false, 0, 1, false},
        // An effect edit on a channel: every mix it reaches is listed, and both play on in the new graph.
        {"both mixes listed, their routes kept", {kMonitorMix, kLiveMix}, 0, false, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.install(sessionConfig(), 1);
        h.bindOutputs(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}), 10);
        // The install replaces the graph and not the output plan, so this reference and the flush
        // counts read through it stay valid.
        const auto &routes = h.d->currentOutputPlan->routes;
        const std::uint64_t monitorBefore = flushes(routes[0]), liveBefore = flushes(routes[1]);
        loudBlock(*h.d->monitorStage, kMonitorMix);

        ASSERT_TRUE(installListing(h, c.removedSend ? withoutSend(c.removedSend) : sessionConfig(), c.listed,
                                   c.drainAllowed));
        EXPECT_EQ(h.d->graph, h.graphs.back().get());
        EXPECT_EQ(flushes(routes[0]) - monitorBefore, c.monitorFlushes);
        EXPECT_EQ(flushes(routes[1]) - liveBefore, c.liveFlushes);
        // The stage carries the previewed mix, so flushing the live mix alone must leave its
        // reduced gain in place.
        EXPECT_EQ(h.d->monitorStage->limiterState().gain == 1.0, c.stageReset);
        EXPECT_TRUE(h.realtimeClean);
    }
}

// Removing the microphone's gain effect is committed with every mix the microphone reaches listed, adding one
// with none; either way both mixes play on through the hand-over: no output is flushed, no sample falls to
// zero, and the level moves as a fader does (a step in level leaves a residual of its size times the tone there).
TEST(GraphInstall, EffectEditsPlayOnWithoutAHoleOrAStep)
{
    struct Case {
        const char *name;
        parv::session::Config before, after;
        std::vector<std::uint64_t> listed;
    };
    // The same session with no effect on its first channel; each case pairs it with a version that
    // has the gain effect, in one direction or the other.
    parv::session::Config plain = sessionConfig();
    plain.channels[0].effects.clear();
    const Case cases[] = {
        {"the gain effect removed", sessionConfig(0.5f), plain, {kMonitorMix, kLiveMix}},
        {"a gain effect added", plain, sessionConfig(0.5f), {}},
        {"a gain effect that raised the level removed", sessionConfig(1.5f), plain, {kMonitorMix, kLiveMix}},
    };
    // Frame 4800, the start of block 20, which must match the switchAt given to renderTone below.
    constexpr std::size_t edit = 20 * kBlock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.install(c.before, 1);
        h.bindOutputs(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}), 10);
        const auto &routes = h.d->currentOutputPlan->routes;
        const std::uint64_t monitorBefore = flushes(routes[0]), liveBefore = flushes(routes[1]);
        std::vector<float> live;
        const std::vector<float> monitor = renderTone(h, 40, 20, [&] {
            // A failed assertion leaves just this lambda; the rendering and the checks after it
            // still run.
            ASSERT_TRUE(installListing(h, c.after, c.listed));
        }, &live);
        EXPECT_EQ(flushes(routes[0]), monitorBefore);
        EXPECT_EQ(flushes(routes[1]), liveBefore);
        const std::pair<const char *, const std::vector<float> *> outputs[] = {{"monitor", &monitor}, {"live", &live}};
        for (const auto &[name, out] : outputs) {
            SCOPED_TRACE(name);
            const double steady = toneResidual(*out, 10 * kBlock, edit);
            // The tone has to be clean before the edit, or the limit after it would measure the
            // graph's own distortion and not the hand-over.
            ASSERT_LT(steady, 0.001);
            // Covers the seam and all that follows, so a late jump is found too. A sudden change
            // by a tenth of the peak near a crest would leave about 0.1, fifty times the limit.
            EXPECT_LT(toneResidual(*out, edit - 8, edit + 20 * kBlock), 0.002);
            // One exact zero may be the tone crossing zero; two in a row cannot be, as
            // neighbouring samples there differ by about 0.058 of the amplitude.
            EXPECT_LT(longestZeroRun(*out, 10 * kBlock, out->size()), 2u);
        }
        EXPECT_TRUE(h.realtimeClean);
    }
}
