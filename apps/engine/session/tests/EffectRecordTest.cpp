/*
 * Checks the Effect record and the mapping from kind names to effect types. The record tests look
 * at the values of a freshly constructed Effect, then at what a copy shares with its source:
 * plugin and native module handles are shared by reference count, while parameter events get
 * storage of their own. The kind tests feed names to moduleType, which reports success through its
 * return value and writes the type through its second argument. A stub plug-in stands in where the
 * record needs a handle to hold.
 */
#include "graph/tests/SilentModule.h"
#include "effects/NativeModuleInstance.h"
#include "plugins/IsolatedPlugin.h"
#include "session/Effect.h"
#include "session/EffectKinds.h"

#include <QString>
#include <gtest/gtest.h>

#include <type_traits>

using parv::session::Effect;
using parv::session::EffectType;

namespace {

// Supplies the whole plug-in interface with constant answers, so that a shared pointer to it can
// be made without starting a plug-in. It is here to be counted, not to be run.
struct FakePlugin final : parv::plugins::IsolatedPlugin {
    std::int32_t sampleRate() const override { return 48000; }
    std::uint32_t maxBurstFrames() const override { return 256; }
    bool sidechainEnabled() const override { return false; }
    std::uint32_t latencyFrames() const override { return 0; }
    std::uint32_t tailFrames() const override { return 0; }
    std::uint64_t streamGeneration() const override { return 1; }
    bool dryFallbackAllowed() const override { return true; }
    parv::plugins::PluginStatus status() const override { return parv::plugins::PluginStatus::Ready; }
    parv::plugins::RenderResult renderState(std::int64_t) const override { return parv::plugins::kRenderOk; }
    // Reports success without writing to the output buffer, so a test that reads rendered audio
    // cannot use this stub.
    parv::plugins::RenderResult render(float const *, float const *, float *, std::uint32_t, std::uint64_t) override
    {
        return parv::plugins::kRenderOk;
    }
    void invalidateHistory() override {}
    parv::plugins::PluginSnapshot snapshot() const override { return {}; }
};

} // namespace

// Pins the enum to four bytes; a different underlying type stops the build here.
static_assert(sizeof(EffectType) == 4);
// A member that cannot be copied, such as a std::unique_ptr, would take away the copying that the
// tests below rely on.
static_assert(std::is_copy_constructible_v<Effect> && std::is_copy_assignable_v<Effect>);

TEST(EffectRecord, DefaultConstructedRecordHoldsItsDefaults)
{
    // Being const without an initialiser, this line also guards the member defaults: unless the
    // class has a constructor of its own, a plain member that loses its default value makes it
    // fail to compile.
    Effect const e;
    EXPECT_EQ(e.type, EffectType::Voice);
    EXPECT_FALSE(e.bypass);
    EXPECT_EQ(e.gain, 1.0f);
    EXPECT_FALSE(e.linearPhase);
    EXPECT_FALSE(e.gateEnabled);
    EXPECT_EQ(e.id, 0u);
    EXPECT_EQ(e.sidechainChannel, 0u);
    EXPECT_EQ(e.sourceEffect, 0u);
    EXPECT_EQ(e.latencyFrames, 0);
    EXPECT_EQ(e.tailFrames, 0);
    EXPECT_FALSE(e.plugin);
    EXPECT_FALSE(e.native);
    EXPECT_TRUE(e.parameterEvents.empty());
    // The comparison is exact, so the literal has to be a float: 0.3 as a double is a different
    // value from 0.3f.
    EXPECT_EQ(e.voiceOptions.reverbModRateHz, 0.3f);
    EXPECT_TRUE(e.voiceOptions.deessRelative);
    EXPECT_FALSE(e.morph.enabled);
    EXPECT_FALSE(e.correction.enabled);
    EXPECT_EQ(e.resonance.nodeCount, 6u);
    EXPECT_EQ(e.softClip.oversample, 4u);
}

TEST(EffectRecord, CopiesShareHandlesAndCopyEventsDeeply)
{
    auto plugin = std::make_shared<FakePlugin>();
    auto native = parv::testing::preparedSilentModule();
    Effect original;
    original.plugin = plugin;
    original.native = native;
    original.parameterEvents = {{1, 0, 0.5, 7}, {2, 3, -1.0, 8}};
    // One count belongs to the local pointer and one to the record. The same sum holds for the
    // native module below, which also shows that its factory keeps no handle.
    EXPECT_EQ(plugin.use_count(), 2);
    {
        // The inner scope ends the copy's life before the last two checks, which expect its
        // handles to be released.
        Effect copy = original;
        EXPECT_EQ(plugin.use_count(), 3);
        EXPECT_EQ(native.use_count(), 3);
        ASSERT_EQ(copy.parameterEvents.size(), 2u);
        // Different addresses prove that the event lists do not share storage. The write below
        // confirms it from the other side: the copy's first value becomes 9.0 and the original
        // keeps 0.5.
        EXPECT_NE(copy.parameterEvents.data(), original.parameterEvents.data());
        EXPECT_EQ(copy.parameterEvents[1].frame, 3u);
        EXPECT_EQ(copy.parameterEvents[1].serial, 8u);
        copy.parameterEvents[0].value = 9.0;
        EXPECT_EQ(original.parameterEvents[0].value, 0.5);
    }
    EXPECT_EQ(plugin.use_count(), 2);
    EXPECT_EQ(native.use_count(), 2);
}

TEST(EffectKinds, ModuleTypeMapsEveryKnownKind)
{
    struct Case { const char *kind; EffectType type; };
    // A prefixed name and its plain form can be different types: oss.equalizer is a NativeModule,
    // equalizer is an Equalizer. The exception is oss.denoise, which maps to the same type as
    // denoise.
    Case const cases[] = {
        {"oss.denoise", EffectType::Denoise},       {"denoise", EffectType::Denoise},
        {"oss.limiter", EffectType::NativeModule},  {"oss.autogain", EffectType::NativeModule},
        {"oss.equalizer", EffectType::NativeModule}, {"oss.compressor", EffectType::NativeModule},
        {"oss.deesser", EffectType::NativeModule},  {"oss.reverb", EffectType::NativeModule},
        {"oss.matcher", EffectType::NativeModule},  {"vst3", EffectType::Vst3},
        {"expander", EffectType::Expander},         {"equalizer", EffectType::Equalizer},
        {"compressor", EffectType::Compressor},     {"deesser", EffectType::Deesser},
        {"reverb", EffectType::Reverb},             {"stereo", EffectType::Stereo},
        {"softclip", EffectType::SoftClip},         {"adaptiveeq", EffectType::AdaptiveEq},
        {"voicechanger", EffectType::VoiceChanger}, {"transform", EffectType::Transform},
        {"pitch", EffectType::Pitch},               {"resonance", EffectType::Resonance},
    };
    for (auto const &c : cases) {
        // Gain is not the expected type of any row, so a call that returns true without writing
        // the type still fails the comparison.
        EffectType type = EffectType::Gain;
        EXPECT_TRUE(parv::engine::moduleType(QString::fromLatin1(c.kind), type)) << c.kind;
        EXPECT_EQ(type, c.type) << c.kind;
    }
}

TEST(EffectKinds, UnknownKindsLeaveTheTypeAlone)
{
    for (const char *kind : {"voice", "gain", "oss.duck", "", "Equalizer", "free.input", "pro.rirezAvede",
                             "OSS.DENOISE"}) {
        // Starts from Reverb because none of these names could plausibly yield it. Starting from
        // Gain or Voice would hide a wrong write for "gain" or "voice".
        EffectType type = EffectType::Reverb;
        EXPECT_FALSE(parv::engine::moduleType(QString::fromLatin1(kind), type)) << kind;
        EXPECT_EQ(type, EffectType::Reverb) << kind;
    }
    // The prefix alone is not enough: oss.duck has it and is refused, and so is a known name in
    // capitals.
    EXPECT_FALSE(parv::engine::isOpenSourceEffect("oss.duck"));
    EXPECT_FALSE(parv::engine::isOpenSourceEffect("OSS.DENOISE"));
    EXPECT_TRUE(parv::engine::isOpenSourceEffect("oss.matcher"));
}
