/*
 * Checks the validation of a compiled session configuration: which error it reports, the text of
 * each error, and that the largest permitted configuration passes without allocating. The table
 * starts from one small valid configuration, applies a single edit per case and expects a
 * particular code, with the sample rate and block size as further inputs. Where an edit breaks
 * several rules at once, the expected code also fixes the order of the checks.
 */
#include "graph/tests/SilentModule.h"
#include "effects/NativeModuleInstance.h"
#include "session/SessionValidation.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace parv;
using namespace parv::session;

namespace {

// Makes an effect with default settings, so a case changes only the field it is about.
Effect effect(std::uint64_t id, EffectType type = EffectType::Gain)
{
    Effect e;
    e.id = id;
    e.type = type;
    return e;
}

// Two sources, two channels, one mix fed by both channels.
Config base()
{
    Config c;
    c.sources = {{1, true}, {2, false}};
    c.channels.resize(2);
    c.channels[0].nodeId = 10;
    c.channels[0].sourceIds = {1};
    c.channels[1].nodeId = 11;
    c.channels[1].sourceIds = {2};
    c.mixes.resize(1);
    c.mixes[0].nodeId = 20;
    c.sends.resize(2);
    c.sends[0].nodeId = 30;
    c.sends[0].channelId = 10;
    c.sends[0].mixId = 20;
    c.sends[1].nodeId = 31;
    c.sends[1].channelId = 11;
    c.sends[1].mixId = 20;
    return c;
}

// An edit to the base configuration with the code it must produce. Rate and block size have valid
// defaults, so only cases about them need to set them.
struct Case {
    const char *name;
    std::function<void(Config &)> edit;
    Error expected;
    int rate = 48000;
    std::size_t frames = 1024;
};

class SessionValidationTable : public ::testing::TestWithParam<Case> {};

TEST_P(SessionValidationTable, ReportsTheFirstFailure)
{
    Config config = base();
    GetParam().edit(config);
    // Starts as a failure code so that valid cases prove that validate writes Ok on success and
    // does not merely leave the variable alone.
    Error error = Error::InvalidBlockCapacity;
    EXPECT_EQ(validate(config, GetParam().rate, GetParam().frames, &error), GetParam().expected == Error::Ok);
    EXPECT_EQ(error, GetParam().expected);
}

// Several rows fix precedence. A rate of 7999 with zero frames reports the rate; a zero source id
// is reported although a channel still refers to the old one; a repeated send is reported as such
// although its source would also be counted twice. Others mark limits: mix gain 8 passes and
// 8.0001 fails, a ceiling of -0.1 dB passes and 0 fails. Duck levels are checked even while the
// duck is disabled, but its trigger is required only once it is enabled.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SessionValidationTable,
    ::testing::Values(
        Case{"valid", [](Config &) {}, Error::Ok},
        Case{"rateBeforeCapacity", [](Config &) {}, Error::UnsupportedSampleRate, 7999, 0},
        Case{"zeroFrames", [](Config &) {}, Error::InvalidBlockCapacity, 48000, 0},
        Case{"noMixesNoSends", [](Config &c) { c.mixes.clear(), c.sends.clear(); }, Error::Ok},
        Case{"sendWithoutMix", [](Config &c) { c.mixes.clear(); }, Error::MissingReference},
        Case{"sixMixes", [](Config &c) { c.mixes.resize(6); }, Error::CapacityExceeded},
        Case{"zeroId", [](Config &c) { c.sources[1].nodeId = 0; }, Error::ZeroId},
        Case{"effectIdOfSource", [](Config &c) { c.channels[0].effects = {effect(2)}; }, Error::DuplicateId},
        Case{"sourceTwiceInChannel", [](Config &c) { c.channels[0].sourceIds = {1, 1}; }, Error::SourceCountedTwice},
        Case{"sourceTwiceInMix", [](Config &c) { c.channels[1].sourceIds = {1}; }, Error::SourceCountedTwice},
        Case{"duplicateSend", [](Config &c) { c.sends[1].channelId = 10; }, Error::DuplicateSend},
        Case{"mixGain8", [](Config &c) { c.mixes[0].linearGain = 8.0f; }, Error::Ok},
        Case{"mixGainAbove8", [](Config &c) { c.mixes[0].linearGain = 8.0001f; }, Error::InvalidParameter},
        Case{"ceilingTenth", [](Config &c) { c.mixes[0].ceilingDb = -0.1f; }, Error::Ok},
        Case{"ceilingZero", [](Config &c) { c.mixes[0].ceilingDb = 0.0f; }, Error::InvalidParameter},
        Case{"disabledDuckThreshold", [](Config &c) { c.mixes[0].duckSettings.thresholdDb = -61; }, Error::InvalidParameter},
        Case{"enabledDuckNoTrigger", [](Config &c) { c.mixes[0].duckSettings.enabled = true; }, Error::MissingReference},
        Case{"voiceDuckOddRate", [](Config &c) {
                 c.mixes[0].duckSettings.enabled = true;
                 c.mixes[0].duckSettings.onlyVoice = true;
                 // A real trigger channel is given so that the missing reference is ruled out and
                 // only the 32000 Hz rate can fail.
                 c.mixes[0].duckSettings.triggerChannelId = 10;
             }, Error::UnsupportedSampleRate, 32000},
        Case{"triggerIsTarget", [](Config &c) {
                 c.mixes[0].duckSettings.enabled = true;
                 c.mixes[0].duckSettings.triggerChannelId = 10;
                 // Send 0 carries channel 10, the trigger itself. Ducking it would make the
                 // trigger lower its own signal.
                 c.sends[0].duckTarget = true;
             }, Error::DuckTriggerIsTarget},
        Case{"channelOriginMissing", [](Config &c) { c.channels[1].originId = 99; }, Error::MissingReference},
        Case{"channelOrigin", [](Config &c) { c.channels[1].originId = 10; }, Error::Ok},
        Case{"seventeenEffects", [](Config &c) {
                 // One more than the sixteen effects a chain may hold. The ids start at 100, clear
                 // of those in the base.
                 for (std::uint64_t i = 0; i < 17; ++i)
                     c.mixes[0].effects.push_back(effect(100 + i));
             }, Error::CapacityExceeded},
        Case{"unknownKind", [](Config &c) { c.mixes[0].effects = {effect(100, EffectType(17))}; }, Error::EffectNotImplemented},
        Case{"sidechainOnGain", [](Config &c) {
                 Effect e = effect(100);
                 // Channel 10 exists, so the refusal is about the effect kind: gain takes no
                 // sidechain.
                 e.sidechainChannel = 10;
                 c.mixes[0].effects = {e};
             }, Error::InvalidParameter},
        Case{"sidechainMissing", [](Config &c) {
                 Effect e = effect(100, EffectType::Resonance);
                 // Resonance does accept a sidechain, so here the fault is the id: the base has
                 // channels 10 and 11 only.
                 e.sidechainChannel = 12;
                 c.mixes[0].effects = {e};
             }, Error::MissingReference},
        Case{"resonanceNodeOutOfRange", [](Config &c) {
                 Effect e = effect(100, EffectType::Resonance);
                 e.resonance.nodes[0].frequencyHz = 19.0f;
                 c.mixes[0].effects = {e};
             }, Error::InvalidParameter},
        Case{"eventsOnGain", [](Config &c) {
                 Effect e = effect(100);
                 // Parameter events belong to hosted processors; a single one on a built-in gain
                 // is a mismatch.
                 e.parameterEvents.resize(1);
                 c.mixes[0].effects = {e};
             }, Error::NativeMismatch},
        Case{"nativeEventLate", [](Config &c) {
                 Effect e = effect(100, EffectType::NativeModule);
                 e.parameterEvents.resize(1);
                 e.parameterEvents[0].frame = 3;
                 c.mixes[0].effects = {e};
             }, Error::NativeMismatch},
        Case{"nativeShared", [](Config &c) {
                 Effect e = effect(100, EffectType::NativeModule);
                 // Prepared for 1024 frames, the block size the case uses by default, so the
                 // format agrees and only the sharing is left to report.
                 e.native = parv::testing::preparedSilentModule(1024);
                 Effect f = e;
                 // The copy refers to the same prepared instance. A new id keeps the duplicate id
                 // check from answering first.
                 f.id = 101;
                 c.mixes[0].effects = {e, f};
             }, Error::NativeShared},
        Case{"denoiseOddRate", [](Config &c) { c.mixes[0].effects = {effect(100, EffectType::Denoise)}; },
             Error::UnsupportedSampleRate, 32000},
        Case{"voiceDenoiseNeeds48k", [](Config &c) {
                 Effect e = effect(100, EffectType::Voice);
                 // The denoise stage inside a voice effect sets its own demand on the rate: 44100
                 // Hz is refused here.
                 e.voice.denoise = true;
                 c.mixes[0].effects = {e};
             }, Error::UnsupportedSampleRate, 44100},
        Case{"linearPhaseDynamic", [](Config &c) {
                 Effect e = effect(100, EffectType::Equalizer);
                 e.linearPhase = true;
                 // One dynamic band is enough to conflict with linear phase.
                 e.voice.eqDynamic[2] = true;
                 c.mixes[0].effects = {e};
             }, Error::InvalidParameter},
        Case{"pitchBeforeTransform", [](Config &c) {
                 // Pitch and transform may stand side by side, one of each. The next two cases
                 // break this with a gain between them and with a second transform.
                 c.mixes[0].effects = {effect(100, EffectType::Pitch), effect(101, EffectType::Transform)};
             }, Error::Ok},
        Case{"pitchApartFromTransform", [](Config &c) {
                 c.mixes[0].effects = {effect(100, EffectType::Pitch), effect(101), effect(102, EffectType::Transform)};
             }, Error::TransformPlacement},
        Case{"twoTransforms", [](Config &c) {
                 c.mixes[0].effects = {effect(100, EffectType::Transform), effect(101, EffectType::Transform)};
             }, Error::TransformPlacement},
        Case{"nanGain", [](Config &c) {
                 Effect e = effect(100);
                 // The effect is a plain gain, yet its equalizer fields are still checked: a
                 // non-finite number is refused even in settings the kind does not use.
                 e.voice.eqQ[1] = NAN;
                 c.mixes[0].effects = {e};
             }, Error::InvalidParameter},
        Case{"sinkBound", [](Config &c) {
                 // The two bindings have different ids but name the same endpoint 7 and channel 0,
                 // and one such pair can be bound only once.
                 c.sinkBindings = {{40, 20, 7, 0}, {41, 20, 7, 0}};
             }, Error::SinkAlreadyBound},
        Case{"sinkChannel128", [](Config &c) { c.sinkBindings = {{40, 20, 7, 128}}; }, Error::InvalidParameter}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(SessionValidation, NullErrorPointerOnlySuppressesTheReport)
{
    Config config = base();
    EXPECT_TRUE(validate(config, 48000, 256, nullptr));
    // Both sends now lead from channel 10 to mix 20, a duplicate that must still be refused when
    // there is nowhere to write the code.
    config.sends[1].channelId = 10;
    EXPECT_FALSE(validate(config, 48000, 256, nullptr));
}

// Ties each numeric code to its text through the array position, so inserting or reordering codes
// shows up here.
TEST(SessionValidation, ErrorMessagesAreFixed)
{
    const char *expected[] = {
        "ok",
        "session capacity exceeded",
        "zero object ID",
        "duplicate object ID",
        "missing referenced object",
        "source counted more than once in a mix",
        "duplicate channel-to-mix send",
        "output endpoint/channel pair already bound",
        "invalid or non-finite parameter",
        "effect is not implemented",
        "unsupported sample rate",
        "invalid block capacity",
        "voice transformation and pitch correction must be adjacent, at most one of each per chain",
        "linear-phase kernel cannot meet the accuracy limit for these parameters",
        "effect graph exceeds available preparation resources",
        "plugin format, sidechain or fixed latency differs from its prepared worker",
        "one plugin worker cannot process multiple effect instances in the same graph",
        "native module format or fixed timing differs from its prepared instance",
        "one native processor cannot process multiple effect instances in the same graph",
        "duck trigger channel cannot also be a target in the same mix",
        "voice changer preparation failed",
    };
    // The bound is written out: a new code needs another string, a higher bound and a new first
    // unknown value below, which is 21 now.
    for (int code = 0; code <= 20; ++code)
        EXPECT_STREQ(errorMessage(Error(code)), expected[code]) << code;
    EXPECT_STREQ(errorMessage(Error(21)), "unknown error");
    EXPECT_STREQ(errorMessage(Error(-1)), "unknown error");
}

// The largest configuration the limits allow validates.
TEST(SessionValidation, FullCapacityPasses)
{
    Config config;
    // A single counter numbers every object and effect, which keeps ids nonzero and unique: 293
    // objects and 3152 effects.
    std::uint64_t next = 1;
    for (int i = 0; i < 64; ++i)
        config.sources.push_back({next++, false});
    for (int c = 0; c < 32; ++c) {
        Channel channel;
        channel.nodeId = next++;
        // Each channel takes its own pair, 0 and 1 for the first up to 62 and 63 for the last, so
        // no source reaches a mix twice although every channel feeds every mix.
        channel.sourceIds = {config.sources[c * 2].nodeId, config.sources[c * 2 + 1].nodeId};
        for (int e = 0; e < 16; ++e)
            channel.effects.push_back(effect(next++));
        config.channels.push_back(channel);
    }
    for (int m = 0; m < 5; ++m) {
        Mix mix;
        mix.nodeId = next++;
        for (int e = 0; e < 16; ++e)
            mix.effects.push_back(effect(next++));
        config.mixes.push_back(mix);
    }
    for (int s = 0; s < 160; ++s) {
        Send send;
        send.nodeId = next++;
        // Remainder and quotient enumerate each channel and mix pair once: send 33 joins channel 1
        // to mix 1, and 160 sends cover 32 channels times 5 mixes.
        send.channelId = config.channels[s % 32].nodeId;
        send.mixId = config.mixes[s / 32].nodeId;
        for (int e = 0; e < 16; ++e)
            send.effects.push_back(effect(next++));
        config.sends.push_back(send);
    }
    for (int b = 0; b < 32; ++b)
        config.sinkBindings.push_back({next++, config.mixes[0].nodeId, 9, b});
    Error error;
    // Validation keeps its registries on the stack: it allocates nothing.
    parv::testing::RealtimeGuard guard;
    const bool valid = validate(config, 48000, 1024, &error);
    // The count is read before the expectations run, so allocations made by the test framework
    // cannot enter it.
    const std::size_t allocations = guard.allocations();
    EXPECT_TRUE(valid);
    EXPECT_EQ(error, Error::Ok);
    EXPECT_EQ(allocations, 0u);
}

} // namespace
