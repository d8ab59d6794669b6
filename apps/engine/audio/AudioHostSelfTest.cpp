// The audio host's ownership contract test: bare hosts, prepared graphs and producer records built by hand,
// the producer's own code (command application, block render, analysis) driven on the calling thread.

#include "graph/AnalysisBlock.h"
#include "audio/realtime/InputReading.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "graph/BlockRecords.h"
#include "graph/PreviewReachability.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "thread/ThreadName.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <cstdio>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace parv::engine {

namespace {

// A failed condition makes the enclosing function or lambda return false, so the macro fits only
// where a bool is returned. The do/while wrapper turns it into one statement that needs its
// semicolon and stays whole under an if without braces.
#define CONTRACT(condition)                                                                                        \
    do {                                                                                                           \
        if (!(condition)) {                                                                                        \
            std::fprintf(stderr, "native audio ownership contract failed at %d\n", __LINE__);                      \
            return false;                                                                                          \
        }                                                                                                          \
    } while (false)

using session::Config;
using session::SessionGraph;

// A 1000 Hz sine of amplitude 0.05 at 48 kHz, left x and right -x, continuous across blocks.
struct Sine {
    // Counts frames over the life of the object rather than per block, which is what keeps the
    // phase unbroken from one next() call to the next. One period takes 48 frames.
    std::uint64_t frame = 0;
    // Writes frames interleaved pairs, so out must hold 2 * frames floats.
    void next(float *out, std::size_t frames)
    {
        for (std::size_t f = 0; f < frames; ++f, ++frame) {
            // The phase comes from the absolute frame number in double, so no rounding error
            // builds up from block to block; only the finished sample is narrowed to float. Frame
            // 12 gives sin(pi / 2) = 1 and so x = 0.05.
            const float x = float(0.05 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(frame) / 48000.0));
            out[2 * f] = x;
            // With opposite signs the two channels cancel when added, so an analysis that summed
            // left and right would read silence and miss the peak.
            out[2 * f + 1] = -x;
        }
    }
};

session::Effect equalizer(std::uint64_t id)
{
    session::Effect effect;
    effect.id = id;
    effect.type = session::EffectType::Equalizer;
    // Band 0 sits exactly on the test sine's frequency. Its 6 dB boost is what peakAtTheEqualizer
    // looks for when it asks for more than 5 dB, which leaves 1 dB of slack.
    effect.voice.eqHz[0] = 1000.0f;
    effect.voice.eqDb[0] = 6.0f;
    return effect;
}

// Sources 1 and 3; channel 2 (source 3) carries the equalizer 7, channel 4 (source 1) a copy with id 8 that
// inspection finds under 7.
Config analysisConfig()
{
    Config config;
    config.sources = {{1, false}, {3, false}};
    session::Channel two;
    two.nodeId = 2;
    two.sourceIds = {3};
    two.effects = {equalizer(7)};
    session::Channel four;
    four.nodeId = 4;
    // render() feeds the sine as source 1 and passes no samples for source 3, so the signal
    // reaches this channel and its copy, not the channel that holds effect 7 itself. A spectrum
    // with a peak under id 7 therefore has to come from the copy.
    four.sourceIds = {1};
    session::Effect copy = equalizer(8);
    copy.sourceEffect = 7;
    four.effects = {copy};
    config.channels = {two, four};
    return config;
}

// The spectrum's peak band: 1000 Hz within 100 Hz, input above -35 dB, output more than 5 dB above input.
bool peakAtTheEqualizer(const QJsonObject &spectrum)
{
    const QJsonArray frequencies = spectrum.value(QLatin1String("frequencies")).toArray();
    const QJsonArray input = spectrum.value(QLatin1String("inputDb")).toArray();
    const QJsonArray output = spectrum.value(QLatin1String("outputDb")).toArray();
    // The sizes are checked before any indexing, since the search below relies on all three arrays
    // having 96 bands that line up by index. The effect id travels as a decimal string.
    if (!spectrum.value(QLatin1String("available")).toBool()
        || spectrum.value(QLatin1String("effectId")).toString() != QLatin1String("7") || frequencies.size() != 96
        || input.size() != 96 || output.size() != 96)
        return false;
    // The peak is searched in the input only, and the output is then read at the same band, so
    // their difference is the gain the effect applied there. The strict comparison keeps the
    // lowest band on a tie.
    qsizetype peak = 0;
    for (qsizetype i = 1; i < 96; ++i)
        if (input.at(i).toDouble() > input.at(peak).toDouble())
            peak = i;
    // An amplitude of 0.05 is 20 * log10(0.05), about -26 dB, so the -35 dB floor leaves roughly 9
    // dB for windowing and band spread.
    return std::fabs(frequencies.at(peak).toDouble() - 1000.0) <= 100.0 && input.at(peak).toDouble() > -35.0
           && output.at(peak).toDouble() - input.at(peak).toDouble() > 5.0;
}

} // namespace

// The checks are written as local lambdas and run in one chain at the end. Each builds its own
// hosts, groups or graphs, so no state passes from one to the next.
bool WasapiAudio::selfTest()
{
    if (!effectPlaybackSelfTest())
        return false;

    // A bare host on a local emergency flag; freed (and so stopped) with its check.
    struct Bare {
        // Member order matters: the flag has to exist before the host that is built on it and must
        // outlive it, and d can only be bound once the host stands. Destruction runs in the
        // reverse order.
        std::atomic<bool> emergency{false};
        WasapiAudio host{emergency};
        Data &d = host.data();
    };

    // An input group of one lane, as a plan builds it for a device at 48 kHz.
    auto oneLane = [](Data::InputGroup &group) -> Data::InputLane & {
        // Building the vector with its count constructs the lane in place, and the assignment
        // takes over the whole buffer, so no lane has to be copied or moved. The returned
        // reference holds until group.lanes is replaced.
        group.lanes = std::vector<Data::InputLane>(1);
        group.lanes[0].converter.configure(48000, 48000);
        return group.lanes[0];
    };
    // The right peak gets half the left one's value, so both start nonzero and distinct, and a
    // reset that clears only one of them shows up.
    auto fill = [](Data::InputLane &lane, float value) {
        lane.block.fill(value);
        lane.peaks[0].store(value);
        lane.peaks[1].store(value / 2);
    };

    auto lanes = [&] {
        Data::InputGroup group;
        Data::InputLane &lane = oneLane(group);
        fill(lane, 0.25f);
        std::fill(lane.block.begin(), lane.block.begin() + 512, 0.0f);
        lane.peaks[0].store(0.0f);
        lane.peaks[1].store(0.0f);
        CONTRACT(lane.peaks[0].load() == 0.0f && lane.peaks[1].load() == 0.0f);
        CONTRACT(lane.block[0] == 0.0f && lane.block[511] == 0.0f);
        // Filled again after the clearing by hand, so the zeros checked next can only come from
        // the reset itself.
        fill(lane, 0.25f);
        // The epoch handed in becomes the group's generation. The reset must also drop the priming
        // and put the correction ratio back to 1.0, so that nothing learned before the epoch
        // steers the samples after it.
        private_audio::resetInputGroupAtEpoch(group, 2);
        CONTRACT(lane.peaks[0].load() == 0.0f && lane.peaks[1].load() == 0.0f);
        // The last of 2048 samples: a reset that cleared only the part of the block in use would
        // leave 0.25 here.
        CONTRACT(lane.block[2047] == 0.0f);
        CONTRACT(!group.primed && group.ratio == 1.0 && group.generation == 2);
        return true;
    };

    // Asking for the bindings that are already installed, here none, must succeed without building
    // or publishing a new plan. The host is made to look running by hand; no producer thread
    // exists.
    auto emptyBindings = [] {
        Bare bare;
        Data &d = bare.d;
        std::shared_ptr<SessionGraph> graph = SessionGraph::prepare(Config{}, 48000, 1024, nullptr);
        CONTRACT(graph);
        // Installed as the producer leaves it: the graph in use, registered under the epoch it published.
        d.graph = graph.get();
        d.graphRegistry[9] = graph;
        d.formalEpoch.store(9);
        d.runningFlag.store(true);
        auto inputs = std::make_shared<Data::InputPlan>();
        auto outputs = std::make_shared<Data::OutputPlan>();
        // The maps own the plans, while the current pointers and serials below say which one the
        // producer is using. Pointer, serial and map key have to name the same plan.
        d.inputPlans[10] = inputs;
        d.outputPlans[11] = outputs;
        d.inputPlanSerial = 10;
        d.outputPlanSerial = 11;
        d.currentInputPlan = inputs.get();
        d.currentOutputPlan = outputs.get();
        d.currentInputSerial.store(10);
        d.currentOutputSerial.store(11);
        // Taken before the calls: a plan that was built and then thrown away would still show as a
        // moved counter, even with the plan serial unchanged.
        const std::uint64_t serials = d.serialCounter;
        QString error;
        CONTRACT(bare.host.setInputBindings({}, error));
        CONTRACT(d.inputPlanSerial == 10 && d.serialCounter == serials);
        CONTRACT(bare.host.setBindings({}, error, nullptr, nullptr));
        CONTRACT(d.outputPlanSerial == 11 && d.serialCounter == serials);
        // The hand-made state is taken down before the host is destroyed: the running flag and the
        // epoch go first, then the registry entry, so the epoch never names a graph that has left
        // the registry.
        d.runningFlag.store(false);
        d.formalEpoch.store(0);
        d.graphRegistry.erase(9);
        d.graph = nullptr;
        return true;
    };

    // The analysis thread started and stopped as the host's start and stop do.
    auto startAnalysis = [](Data &d) {
        // Cleared before the thread is created, so the new thread cannot find the true left by an
        // earlier stop.
        d.analysisStop.store(false);
        d.analysis = std::thread([&d] { d.analyze(); });
    };
    auto stopAnalysis = [](Data &d) {
        // The flag is raised before the join, which would otherwise wait for a loop that was never
        // told to end. The joinable test makes a second stop harmless.
        d.analysisStop.store(true);
        if (d.analysis.joinable())
            d.analysis.join();
    };
    // One block of the sine as source 1, its analysis stamped for effect 7 as the render stamps it.
    auto render = [](SessionGraph &graph, Data &d, Sine &sine, std::vector<float> &block, std::size_t frames,
                     std::uint64_t sequence, AnalysisBlock &analysis, private_audio::AnalysisRingBlock &record) {
        // block must hold at least 2 * frames floats; the sine moves on by exactly that many
        // frames, so successive records join without a jump.
        sine.next(block.data(), frames);
        const session::SourceBlock sources[] = {{1, block.data(), false}, {3, nullptr, false}};
        if (!graph.process(sources, 2, frames, {}, &analysis) || analysis.frames != frames)
            return false;
        // The whole block goes into the record's first segment, and the second is marked empty.
        record.firstFrames = analysis.frames;
        record.first[0] = analysis.input;
        record.first[1] = analysis.output;
        record.secondFrames = 0;
        record.sequence = sequence;
        // Stamped with the generation current at this moment, so that the record counts as
        // belonging to the present inspection and not to an earlier one.
        record.generation = std::uint64_t(d.inspectionGeneration);
        record.effectId = 7;
        return true;
    };

    // Feeds the analysis at the pace of a device: 240 frames are 5 ms at 48 kHz, and each turn
    // sleeps 5 ms. The spectrum must appear within 120 turns, which is 28,800 frames or 0.6 s of
    // sound.
    auto cadence = [&] {
        Bare bare;
        Data &d = bare.d;
        std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(analysisConfig(), 48000, 256, nullptr);
        CONTRACT(graph);
        graph->inspectEffect(7);
        d.graph = graph.get();
        startAnalysis(d);
        Sine sine;
        std::vector<float> block(2 * 240);
        bool rendered = true, available = false;
        auto analysis = std::make_unique<AnalysisBlock>();
        auto record = std::make_unique<private_audio::AnalysisRingBlock>();
        for (std::uint64_t n = 1; n <= 120 && !available; ++n) {
            // render() stands left of the && so that it still runs after an earlier failure and
            // the sine keeps advancing; the result is judged once the thread is stopped.
            rendered = render(*graph, d, sine, block, 240, n, *analysis, *record) && rendered;
            // A full ring is counted as a drop and does not fail the check by itself; the count
            // appears in the printed line.
            if (!d.analysisBlocks.push(*record))
                d.analysisDrops.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            available = bare.host.spectrum().value(QLatin1String("available")).toBool();
        }
        // Joined before the checks that follow, so a return from one of them leaves no analysis
        // thread running while the locals are freed.
        stopAnalysis(d);
        std::printf("HAL_CADENCE_FFT frames=%zu available=%d dropped=%llu\n", std::size_t(240), available ? 1 : 0,
                    static_cast<unsigned long long>(d.analysisDrops.load()));
        CONTRACT(peakAtTheEqualizer(bare.host.spectrum()));
        CONTRACT(rendered);
        // The graph is declared after the host and so is freed before it; the host's raw pointer
        // is cleared first so that it does not dangle in between.
        d.graph = nullptr;
        return true;
    };

    // A spectrum shown before a privacy change must not stay readable after it, nor come back when
    // the inspected effect is chosen again. The first half earns a valid spectrum, the second
    // mutes the microphone and asks again.
    auto privacyAnalysis = [&] {
        Bare bare;
        Data &d = bare.d;
        std::shared_ptr<SessionGraph> graph = SessionGraph::prepare(analysisConfig(), 48000, 1024, nullptr);
        CONTRACT(graph);
        graph->inspectEffect(7);
        bare.host.inspectEffect(7);
        // Registered, so that the spectrum judges whether its newest window is still the inspected effect's.
        d.graph = graph.get();
        d.graphRegistry[1] = graph;
        startAnalysis(d);
        Sine sine;
        std::vector<float> block(2 * 1024);
        auto analysis = std::make_unique<AnalysisBlock>();
        auto record = std::make_unique<private_audio::AnalysisRingBlock>();
        bool queued = true, rendered = true;
        // Two blocks of 1024 make 2048 frames, and no more follow, so the spectrum has to become
        // available from these alone.
        for (std::uint64_t n = 1; n <= 2; ++n) {
            rendered = render(*graph, d, sine, block, 1024, n, *analysis, *record) && rendered;
            queued = d.analysisBlocks.push(*record) && queued;
        }
        bool available = false;
        // Polls for up to 100 turns of 5 ms, half a second at most, and ends early once the
        // spectrum is there.
        for (int k = 0; k < 100 && !available; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            available = bare.host.spectrum().value(QLatin1String("available")).toBool();
        }
        stopAnalysis(d);
        CONTRACT(rendered && queued);
        CONTRACT(peakAtTheEqualizer(bare.host.spectrum()));
        Settings settings;
        settings.micMuted = false;
        settings.emergency = false;
        // Configured with the unmuted settings first, so that the command below brings a real
        // change from unmuted to muted.
        d.mixer = std::make_unique<Mixer>(48000);
        d.mixer->configure(settings);
        Data::Command command;
        command.kind = Data::Command::Configure;
        // The command carries the host's current session token and the first sequence number, so
        // that it counts as part of this session.
        command.sessionToken = d.sessionToken.load();
        command.sequence = 1;
        command.settings = settings;
        command.settings.micMuted = true;
        CONTRACT(d.commands.push(command));
        // Applied on the calling thread in the producer's place. The analysis thread is already
        // joined, so nothing can publish a new window between the command and the check.
        d.applyCommands();
        CONTRACT(!bare.host.spectrum().value(QLatin1String("available")).toBool());
        // Effect 7 comes last on purpose: switching away and back to the effect that had the
        // spectrum must not revive the old window.
        for (std::uint64_t effect : {8, 7}) {
            bare.host.inspectEffect(effect);
            CONTRACT(!bare.host.spectrum().value(QLatin1String("available")).toBool());
        }
        d.graphRegistry.erase(1);
        d.graph = nullptr;
        return true;
    };

    auto privacyReset = [&] {
        Data::InputGroup group;
        Data::InputLane &lane = oneLane(group);
        std::vector<float> out(2 * 256);
        // Loads the converter with a constant 0.3. The check for a sample above 0.2 proves that
        // real signal went through it, without which the silence expected later would prove
        // nothing.
        lane.converter.read(
            [](float &left, float &right) {
                left = right = 0.3f;
                return true;
            },
            out.data(), 256, 1.0);
        CONTRACT(*std::max_element(out.begin(), out.end()) > 0.2f);
        lane.block.fill(0.3f);
        private_audio::resetInputGroupAtEpoch(group, 3);
        CONTRACT(std::all_of(lane.block.begin(), lane.block.end(), [](float v) { return v == 0.0f; }));
        // After the reset the converter is fed only zeros, so any nonzero output sample could come
        // only from history that survived. The full 256 frames must still be delivered, so that a
        // short read does not pass for silence.
        const std::size_t read = lane.converter.read(
            [](float &left, float &right) {
                left = right = 0.0f;
                return true;
            },
            out.data(), 256, 1.0);
        CONTRACT(read == 256);
        CONTRACT(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
        std::printf("INPUT_GROUP_PRIVACY_RESET actual production reset erases old FIR/sample history and resets "
                    "priming/correction at the native epoch\n");
        return true;
    };

    // True when the public status shows both session flags as false. A key that is absent reads as
    // false too.
    auto sessionFlags = [](Bare &bare) {
        const QJsonObject status = bare.host.status();
        return !status.value(QLatin1String("sessionOnly")).toBool()
               && !status.value(QLatin1String("sessionRoutingReady")).toBool();
    };
    // No session was ever started here: the flags are set by hand, and stop() must clear them all
    // the same.
    auto stopClears = [&] {
        Bare bare;
        Data &d = bare.d;
        d.sharedGraphEntry = true;
        d.sessionRoutingReady.store(true);
        bare.host.stop();
        CONTRACT(!d.sharedGraphEntry && !d.sessionRoutingReady.load() && !bare.host.running());
        CONTRACT(sessionFlags(bare));
        return true;
    };

    // A mode outside the enumeration must be refused with an error text before any state is
    // touched, so a session already running stays as it was.
    auto invalidMode = [&] {
        Bare bare;
        Data &d = bare.d;
        d.runningFlag.store(true);
        d.sharedGraphEntry = true;
        d.sessionRoutingReady.store(true);
        QString error;
        CONTRACT(!bare.host.startSession(Settings{}, error, static_cast<Mode>(-1)) && !error.isEmpty());
        CONTRACT(d.runningFlag.load() && d.sharedGraphEntry && d.sessionRoutingReady.load());
        // Takes back the hand-set running state before the host is destroyed.
        bare.host.stop();
        return true;
    };

    // The routes are source 1 to channel 10 to mixes 20 and 21, and source 2 to channel 11 to mix
    // 22. The first part asks the reachability function about them, the second renders the same
    // configuration through a graph.
    auto previewCopies = [&] {
        Config config;
        config.sources = {{1, false}, {2, false}};
        session::Channel ten, eleven;
        ten.nodeId = 10;
        ten.sourceIds = {1};
        eleven.nodeId = 11;
        eleven.sourceIds = {2};
        config.channels = {ten, eleven};
        for (std::uint64_t mix : {20, 21, 22}) {
            session::Mix m;
            m.nodeId = mix;
            config.mixes.push_back(m);
        }
        // Each row is send, channel, mix.
        const std::uint64_t routes[][3] = {{30, 10, 20}, {31, 10, 21}, {32, 11, 22}};
        for (const auto &route : routes) {
            session::Send send;
            send.nodeId = route[0];
            send.channelId = route[1];
            send.mixId = route[2];
            config.sends.push_back(send);
        }
        CONTRACT(copiedSourceReachesPreview(config, 1, 20, 0) && copiedSourceReachesPreview(config, 1, 21, 0));
        CONTRACT(!copiedSourceReachesPreview(config, 1, 22, 0));
        // From here one link of the route is broken at a time and restored before the next: send
        // mute, send gain, channel mute, mix mute. Each refusal thus has a single cause.
        config.sends[0].muted = true;
        CONTRACT(!copiedSourceReachesPreview(config, 1, 20, 0));
        config.sends[0].muted = false;
        config.sends[0].linearGain = 0.0f;
        CONTRACT(!copiedSourceReachesPreview(config, 1, 20, 0));
        config.sends[0].linearGain = 1.0f;
        config.channels[0].muted = true;
        CONTRACT(!copiedSourceReachesPreview(config, 1, 20, 0));
        config.channels[0].muted = false;
        config.mixes[0].muted = true;
        CONTRACT(!copiedSourceReachesPreview(config, 1, 20, 0));
        config.mixes[0].muted = false;
        session::Effect gain;
        gain.id = 40;
        gain.type = session::EffectType::Gain;
        config.channels[0].effects = {gain};
        // With effect 40 named, the answer follows the channel that holds the effect and not the
        // mix: source 1 feeds channel 10 and counts as reaching the preview although mix 22 is fed
        // by channel 11. Source 2 does not, even with mix 20 named.
        CONTRACT(copiedSourceReachesPreview(config, 1, 22, 40));
        CONTRACT(!copiedSourceReachesPreview(config, 2, 20, 40));

        std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, 48000, 1024, nullptr);
        CONTRACT(graph);
        // Different levels tell the sources apart: source 1 plays at 0.2 and source 2 at 0.1, so a
        // sample above 0.1 in mix 21 has to carry source 1.
        std::vector<float> fifth(2 * 256, 0.2f), tenth(2 * 256, 0.1f);
        const session::SourceBlock sources[] = {{1, fifth.data(), false}, {2, tenth.data(), false}};
        CONTRACT(graph->process(sources, 2, 256, {}, nullptr));
        const float *mix21 = graph->mixOutput(21);
        CONTRACT(mix21);
        // A copy, so that later mixOutput calls can be compared with what the first one returned.
        // Asking again, or asking for mix 20 in between, must change neither the samples nor the
        // pointer.
        const std::vector<float> first(mix21, mix21 + 512);
        CONTRACT(std::all_of(first.begin(), first.end(), [](float v) { return std::isfinite(v); }));
        CONTRACT(std::equal(first.begin(), first.end(), graph->mixOutput(21)));
        CONTRACT(first[511] > 0.1f);
        CONTRACT(graph->mixOutput(20));
        CONTRACT(std::equal(first.begin(), first.end(), graph->mixOutput(21)));
        CONTRACT(graph->mixOutput(21) == mix21 && graph->mixOutput(20) == graph->mixOutput(20));
        // With the channel's gain at zero the effect's preview is still reached, while the mix's
        // preview is not.
        config.channels[0].linearGain = 0.0f;
        CONTRACT(copiedSourceReachesPreview(config, 1, 22, 40));
        CONTRACT(!copiedSourceReachesPreview(config, 1, 20, 0));
        config.channels[0].linearGain = 1.0f;
        session::SafetyState muted;
        // The block right after an audible one must be exactly zero from its first sample, with no
        // fade, while process() still reports success.
        muted.outputMuted = true;
        CONTRACT(graph->process(sources, 2, 256, muted, nullptr));
        const float *silent = graph->mixOutput(21);
        CONTRACT(std::all_of(silent, silent + 512, [](float v) { return v == 0.0f; }));
        return true;
    };

    auto rings = [] {
        // Both counts at 2 and stale values in both slots before the first push.
        FixedQueue<std::int32_t, 2> small;
        std::int32_t value = 0;
        // Two pushes fill the ring to its capacity and two pops empty it again.
        CONTRACT(small.push(7) && small.push(8) && small.pop(value) && small.pop(value));
        for (std::int32_t k = 0; k < 10000; ++k) {
            CONTRACT(small.push(k));
            CONTRACT(small.pop(value) && value == k);
        }
        // Capacities are powers of two; 16 is the nearest to an odd-sized ring that wraps at every turn.
        FixedQueue<std::int32_t, 16> shared;
        std::atomic<bool> correct{true};
        // A side that finds the ring full (or empty) tries again for a while before it yields: on a core shared
        // with other load every yield hands that load a whole time slice, and yielding at once made the 6,250
        // turns of the ring take half a minute. Retrying catches the other side while it runs on its own core;
        // the yield still lets it run when both share one.
        const auto backOff = [](int &failures) {
            // The 100,000th failure in a row yields and starts the count afresh; a success resets
            // it as well, on both sides.
            if (++failures < 100000) // well under one time slice of spinning
                return;
            failures = 0;
            std::this_thread::yield();
        };
        std::thread consumer([&] {
            // This form names the calling thread, so it has to run inside the thread itself.
            pthread_setname_np("parv-selftest");
            std::int32_t expected = 0, v = 0;
            int failures = 0;
            while (expected <= 99999) {
                if (!shared.pop(v)) {
                    backOff(failures);
                    continue;
                }
                failures = 0;
                // A wrong value is only noted and the loop goes on. Leaving early would stop the
                // draining, and the pushing side would then spin forever on a full ring before it
                // ever reached the join.
                if (v != expected)
                    correct.store(false);
                ++expected;
            }
        });
        for (std::int32_t k = 0; k <= 99999; ++k) {
            int failures = 0;
            while (!shared.push(k))
                backOff(failures);
        }
        // The join comes before the flag is read, so the verdict covers all 100,000 values.
        consumer.join();
        CONTRACT(correct.load());
        return true;
    };

    // 64 whole periods fit into 2048 points, so the energy falls into bin 64 and its mirror, with
    // nothing leaking into bin 63. An unscaled transform gives a unit sine the magnitude 2048 / 2
    // = 1024.
    auto transform = [] {
        auto points = std::make_unique<std::array<std::complex<double>, 2048>>();
        for (std::size_t n = 0; n < 2048; ++n)
            (*points)[n] = std::sin(2.0 * std::numbers::pi * 64.0 * double(n) / 2048.0);
        fft(*points);
        CONTRACT(std::fabs(std::abs((*points)[64]) - 1024.0) < 1e-6);
        CONTRACT(std::abs((*points)[63]) < 1e-6);
        return true;
    };

    auto previewGain = [&] {
        Bare bare;
        Data &d = bare.d;
        const QJsonObject status = bare.host.status();
        CONTRACT(status.value(QLatin1String("inputs")).isArray() && status.value(QLatin1String("outputs")).isArray());
        d.previewGainTarget.store(0.25f);
        // Values just outside 0 to 1 and the three that are not finite. NaN needs its own case
        // because it compares false with both limits, so a test for too small or too large would
        // let it through.
        for (float gain : {-0.1f, 1.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()}) {
            QString error;
            CONTRACT(!bare.host.setPreviewGain(gain, error) && !error.isEmpty());
            // A refused gain must leave the earlier target in place and not clamp it or set it to
            // zero.
            CONTRACT(d.previewGainTarget.load() == 0.25f);
        }
        QString error;
        // On this bare host even a valid mode must be refused with an error text and leave nothing
        // running.
        CONTRACT(!bare.host.startSession(Settings{}, error, Mode::Shared) && !error.isEmpty());
        CONTRACT(!bare.host.running());
        bare.host.stop();
        CONTRACT(sessionFlags(bare));
        // stop() keeps the target and brings the applied gain level with it, so a later run starts
        // at the chosen gain without a ramp from an old one.
        CONTRACT(d.previewGainTarget.load() == 0.25f && d.appliedPreviewGain == 0.25f);
        // Zero is a real choice and must be kept like any other, not taken for a gain that was
        // never set.
        d.previewGainTarget.store(0.0f);
        bare.host.stop();
        CONTRACT(d.previewGainTarget.load() == 0.0f && d.appliedPreviewGain == 0.0f);
        return true;
    };

    // Each check runs only when the one before it passed.
    try {
        return lanes() && emptyBindings() && cadence() && privacyAnalysis() && privacyReset() && stopClears()
               && invalidMode() && previewCopies() && rings() && transform() && previewGain();
    } catch (const std::system_error &) {
        // A thread the contract needs could not be created: a failure like any other.
        std::fprintf(stderr, "native audio ownership contract failed at %d\n", __LINE__);
        return false;
    }
}

} // namespace parv::engine
