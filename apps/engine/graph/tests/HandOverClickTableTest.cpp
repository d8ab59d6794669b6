// An edit installs a rebuilt graph between two blocks; the listener must hear neither a click nor a gap.
// One row per kind of edit, each rendered with a sine and with spoken words: around the switch the
// largest sample step stays within 1.1 times the larger of the two steady renders' steps, the sine never
// drops out, mixes the edit does not reach equal the unswitched render, and the hand-over neither
// allocates, frees, locks nor waits. Without the hand-over (or without its proof) the bound breaks.

#include "GraphBuilders.h"
#include "HandOverRenderFixture.h"

#include "effects/tests/SpectralMeasures.h"

#include <gtest/gtest.h>

#include <numbers>
#include <string>

namespace parv::session::handover {
namespace {

constexpr std::uint64_t kSerial = 7;
constexpr std::uint64_t kMainMix = 301, kOtherMix = 302, kAddedMix = 303;
constexpr std::uint64_t kDelayEffect = 1101, kStereo = 1201, kSoftClip = 1202, kDenoise = 1203, kPlugin = 1204,
                        kModule = 1205, kChanger = 1206;
const std::vector<std::uint64_t> kMixes = {kMainMix, kOtherMix};

using testing::effectOf;

// Sources 1 and 2 on channels 101 and 102; both channels into mix 301 (built-in limiter), channel 101
// alone into mix 302 (LSP limiter). Mix 302 is the path an edit of channel 102 does not reach.
void base(Config &c)
{
    c = Config{};
    c.sources = {{1, false}, {2, false}};
    c.channels.resize(2);
    c.channels[0].nodeId = 101;
    c.channels[0].sourceIds = {1};
    c.channels[1].nodeId = 102;
    c.channels[1].sourceIds = {2};
    c.mixes.resize(2);
    c.mixes[0].nodeId = kMainMix;
    c.mixes[1].nodeId = kOtherMix;
    c.mixes[1].openSourceDynamics = true;
    auto send = [&](std::uint64_t id, std::uint64_t channel, std::uint64_t mix) {
        Send s;
        s.nodeId = id;
        s.channelId = channel;
        s.mixId = mix;
        c.sends.push_back(s);
    };
    send(201, 101, kMainMix);
    send(202, 102, kMainMix);
    send(203, 101, kOtherMix);
}

// The base with a module of steady latency on channel 101, so that delay lines and send compensation run.
void withDelay(Config &c, Instances &i)
{
    base(c);
    Effect delay = effectOf(kDelayEffect, EffectType::NativeModule);
    delay.native = i.delayModule;
    c.channels[0].effects = {delay};
}

Effect stereo(float outputDb)
{
    Effect e = effectOf(kStereo, EffectType::Stereo);
    e.stereo.outputDb = outputDb;
    return e;
}

Effect changer(std::uint32_t mode)
{
    Effect e = effectOf(kChanger, EffectType::VoiceChanger);
    e.voiceChanger.mode = mode;
    e.voiceChanger.semitones = 3.0f;
    e.voiceChanger.ringHz = 90.0f;
    e.voiceChanger.ringMix = 0.3f;
    return e;
}

// Channel 102 of the plain base runs one effect, bypassed or not.
ConfigEdit toggled(EffectType type, std::uint64_t id, bool bypass)
{
    return [=](Config &c, Instances &i) {
        base(c);
        Effect e = effectOf(id, type, bypass);
        if (type == EffectType::Vst3) {
            e.plugin = i.plugin;
            e.latencyFrames = std::int32_t(i.plugin->latencyFrames());
        }
        if (type == EffectType::NativeModule)
            e.native = i.toggledModule;
        c.channels[1].effects = {e};
    };
}

ConfigEdit delayedWith(std::function<void(Config &)> edit)
{
    return [edit](Config &c, Instances &i) {
        withDelay(c, i);
        edit(c);
    };
}

struct Row {
    std::string name;
    ConfigEdit before, after;
    std::optional<DenoiseTransitionProof> proof; // none: the one-argument hand-over
    std::vector<std::uint64_t> untouched;        // mixes that must equal the unswitched render
    Shape oldShape{}, newShape{};
};

DenoiseTransitionProof denoiseProof() { return {0, 0, kSerial, kDenoise, false, false}; }
DenoiseTransitionProof vstProof() { return {kSerial, kPlugin, 0, 0, false, false}; }
DenoiseTransitionProof builtinProof() { return {0, 0, kSerial, kModule, true, false}; }

std::vector<Row> rows()
{
    auto nothing = [](Config &) {};
    return {
        {"zero_latency_effect_added_on_other_channel", delayedWith(nothing),
         delayedWith([](Config &c) { c.channels[1].effects = {stereo(0.0f)}; }), std::nullopt, {kOtherMix}},
        {"mix_added", delayedWith(nothing),
         delayedWith([](Config &c) {
             c.mixes.emplace_back();
             c.mixes.back().nodeId = kAddedMix;
             Send s;
             s.nodeId = 204;
             s.channelId = 102;
             s.mixId = kAddedMix;
             c.sends.push_back(s);
         }),
         std::nullopt, {kMainMix, kOtherMix}},
        {"parameter_changed", delayedWith([](Config &c) { c.channels[1].effects = {stereo(0.0f)}; }),
         delayedWith([](Config &c) { c.channels[1].effects = {stereo(-4.0f)}; }), std::nullopt, {kOtherMix}},
        {"gain_changed_by_rebuild", delayedWith(nothing), delayedWith([](Config &c) { c.channels[1].linearGain = 0.5f; }),
         std::nullopt, {kOtherMix}},
        {"builtin_stage_moved",
         delayedWith([](Config &c) { c.channels[1].effects = {stereo(0.0f), effectOf(kSoftClip, EffectType::SoftClip)}; }),
         delayedWith([](Config &c) { c.channels[1].effects = {effectOf(kSoftClip, EffectType::SoftClip), stereo(0.0f)}; }),
         std::nullopt, {kOtherMix}},
        {"denoise_toggled", toggled(EffectType::Denoise, kDenoise, false), toggled(EffectType::Denoise, kDenoise, true),
         denoiseProof(), {kOtherMix}},
        {"plugin_toggled", toggled(EffectType::Vst3, kPlugin, false), toggled(EffectType::Vst3, kPlugin, true), vstProof(),
         {kOtherMix}},
        {"native_module_toggled", toggled(EffectType::NativeModule, kModule, false),
         toggled(EffectType::NativeModule, kModule, true), builtinProof(), {kOtherMix}},
        {"lsp_protection_toggled", delayedWith(nothing),
         delayedWith([](Config &c) { c.mixes[1].protectionEnabled = false; }), std::nullopt, {kMainMix}},
        {"voice_changer_mode_changed", delayedWith([](Config &c) { c.channels[1].effects = {changer(0)}; }),
         delayedWith([](Config &c) { c.channels[1].effects = {changer(1)}; }), std::nullopt, {kOtherMix}},
        {"rebuild_at_larger_max_frames", delayedWith(nothing), delayedWith(nothing), std::nullopt,
         {kMainMix, kOtherMix}, {256, 240}, {1024, 480}},
    };
}

enum class Input { Sine, Speech };

struct Signal {
    std::vector<float> mono;
    std::size_t switchFrame = 0;
};

// Frames are a multiple of 960 so blocks of 240 and 480 both end on the switch and on the last frame.
const Signal &signalOf(Input input)
{
    static const Signal sine = [] {
        Signal s;
        s.mono.resize(48000);
        for (std::size_t n = 0; n < s.mono.size(); ++n)
            s.mono[n] = float(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * double(n) / kRate));
        s.switchFrame = 24000;
        return s;
    }();
    static const Signal speech = [] {
        Signal s;
        s.mono = parv::effects::testing::speak("The mix keeps running while the session changes under it.");
        s.mono.resize(s.mono.size() / 960 * 960);
        for (float &x : s.mono)
            x *= 0.5f; // -12 dBFS peaks, so two routes stay under the limiters' ceiling
        // Switch in the loudest stretch of speech, where a gap is plainest.
        double best = -1.0;
        for (std::size_t at = 14400; at + 24000 <= s.mono.size(); at += 960) {
            double energy = 0.0;
            for (std::size_t n = at - 960; n < at + 960; ++n)
                energy += double(s.mono[n]) * s.mono[n];
            if (energy > best) {
                best = energy;
                s.switchFrame = at;
            }
        }
        return s;
    }();
    return input == Input::Sine ? sine : speech;
}

struct Outcome {
    Render before, after, switched;
    Switch seen;
};

Outcome renderRow(const Row &row, const Signal &signal, bool adopt,
                  const std::optional<DenoiseTransitionProof> &proof)
{
    Outcome o;
    o.before = renderAlone(row.before, row.oldShape, signal.mono, kMixes);
    o.after = renderAlone(row.after, row.newShape, signal.mono, kMixes);
    o.switched = renderSwitched(row.before, row.after, row.oldShape, row.newShape, signal.mono, signal.switchFrame,
                                kMixes, adopt, proof, kSerial, &o.seen);
    return o;
}

struct Window {
    std::size_t from = 0, to = 0;
};

// From one block before the switch to the mix's latency plus two fades after it.
Window windowOf(const Row &row, const Outcome &o, const Signal &signal, std::uint64_t mix)
{
    const std::size_t latency = std::size_t(std::max(o.switched.latency.at(mix), 0));
    return {signal.switchFrame - row.oldShape.block, signal.switchFrame + latency + 2 * kFadeFrames};
}

struct Steps {
    float switched = 0.0f, steady = 0.0f;
};

Steps stepsOf(const Outcome &o, Window w, std::uint64_t mix)
{
    return {largestStep(o.switched.mixes.at(mix), w.from, w.to),
            std::max(largestStep(o.before.mixes.at(mix), w.from, w.to), largestStep(o.after.mixes.at(mix), w.from, w.to))};
}

using Param = std::tuple<std::size_t, Input>;

class HandOverClickTable : public ::testing::TestWithParam<Param> {};

TEST_P(HandOverClickTable, SwitchHasNoClickOrGap)
{
    const Row row = rows()[std::get<0>(GetParam())];
    const Input input = std::get<1>(GetParam());
    const Signal &signal = signalOf(input);
    ASSERT_GE(signal.mono.size(), 48000u) << "espeak-ng and sox are needed";
    const Outcome o = renderRow(row, signal, true, row.proof);
    EXPECT_TRUE(o.before.accepted && o.after.accepted && o.switched.accepted);
    EXPECT_TRUE(o.seen.realtimeClean) << "hand-over: " << o.seen.allocations << " allocations, " << o.seen.frees
                                      << " frees, " << o.seen.locks << " locks, " << o.seen.waits << " waits";
    for (std::uint64_t mix : kMixes) {
        SCOPED_TRACE("mix " + std::to_string(mix));
        const Window w = windowOf(row, o, signal, mix);
        const Steps steps = stepsOf(o, w, mix);
        EXPECT_LE(steps.switched, 1.1f * steps.steady) << "click or gap in frames " << w.from << ".." << w.to;
        if (input == Input::Sine) {
            // Every stretch of 20 ms (longer than the beat of a shifted copy against the sine) keeps at least
            // half of the quieter steady render's level.
            constexpr std::size_t kStretch = 960;
            for (std::size_t at = w.from; at + kStretch <= w.to; ++at) {
                const float quieter = std::min(windowPeak(o.before.mixes.at(mix), at, at + kStretch),
                                               windowPeak(o.after.mixes.at(mix), at, at + kStretch));
                ASSERT_GE(windowPeak(o.switched.mixes.at(mix), at, at + kStretch), 0.5f * quieter)
                    << "drop-out at " << at;
            }
        }
        if (std::find(row.untouched.begin(), row.untouched.end(), mix) != row.untouched.end())
            EXPECT_LE(largestDifference(o.switched.mixes.at(mix), o.before.mixes.at(mix), 0, signal.mono.size()), 1e-6f)
                << "a path the edit does not reach changed";
    }
}

std::string rowName(const ::testing::TestParamInfo<Param> &info)
{
    return rows()[std::get<0>(info.param)].name + (std::get<1>(info.param) == Input::Sine ? "_sine" : "_speech");
}

INSTANTIATE_TEST_SUITE_P(Edits, HandOverClickTable,
                         ::testing::Combine(::testing::Range<std::size_t>(0, rows().size()),
                                            ::testing::Values(Input::Sine, Input::Speech)),
                         rowName);

// Controls that the bound can fail: an edit installed without the hand-over (the fresh graph refills its
// delay lines and limiter look-ahead), and the plug-in toggle handed over without its proof (the toggled
// stage jumps in time). A suppressor or native-module toggle without its proof now holds the bound: the other
// routes keep their own history and crossfade to their new delays; installed without the hand-over it breaks.
TEST(HandOverClickTableControl, WithoutHandOverOrProofTheBoundBreaks)
{
    struct Control {
        std::string row;
        bool adopt;
    };
    const std::vector<Control> controls = {{"zero_latency_effect_added_on_other_channel", false},
                                           {"denoise_toggled", false},
                                           {"plugin_toggled", true},
                                           {"native_module_toggled", false}};
    const Signal &signal = signalOf(Input::Sine);
    for (const Control &control : controls) {
        SCOPED_TRACE(control.row);
        const std::vector<Row> all = rows();
        const auto row = std::find_if(all.begin(), all.end(), [&](const Row &r) { return r.name == control.row; });
        ASSERT_NE(row, all.end());
        const Outcome o = renderRow(*row, signal, control.adopt, std::nullopt);
        bool broken = false;
        for (std::uint64_t mix : kMixes) {
            const Steps steps = stepsOf(o, windowOf(*row, o, signal, mix), mix);
            broken = broken || steps.switched > 1.1f * steps.steady;
        }
        EXPECT_TRUE(broken);
    }
}

} // namespace
} // namespace parv::session::handover
