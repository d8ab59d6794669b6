// The "pro.rirezAvede" module: formats, the state round trip and its refusals with their texts, block
// refusals and how long their status stays, processor faults, the timing it reports, and the real-time
// rule for process (refused events included) and reset.

#include "effects/pro/RirezAvedeModule.h"
#include "effects/pro/SmartVoiceCodec.h"

#include <parv/testing/RealtimeGuard.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using parv::engine::RirezAvedeModule;
namespace modules = parv::modules;

namespace {

// Drives the module as a host would: prepare a format, restore settings from JSON bytes, process
// interleaved stereo blocks and read the outcome from a snapshot. Restore is refused until prepare
// has succeeded, and switches such as enabled can no longer change once a block has run. The tests
// separate three kinds of failure by what they leave behind: a refused state changes nothing, a
// refused block marks the status until reset, and a processor fault silences or stops the audio
// until new settings or a new prepare clear it.
modules::Format stereo48(std::uint64_t maxFrames = 512)
{
    return {48000, 2, maxFrames};
}

// The braces pick the vector's range constructor, since the iterators cannot convert to bytes
// themselves.
std::vector<std::uint8_t> bytesOf(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return {text.begin(), text.end()};
}

// Starts from the complete encoded defaults because a state with a field missing is refused; each
// edit then changes just what its test is about.
std::vector<std::uint8_t> stateWith(void (*edit)(QJsonObject &))
{
    QJsonObject o = parv::pro::encodeSettings(parv::pro::Settings{});
    edit(o);
    return bytesOf(o);
}

// Interleaved stereo, so each frame takes two floats. The output starts at -9, which the generated
// input cannot reach, so an untouched buffer can be told from a silent one.
struct Buffers {
    std::vector<float> in, out;
    explicit Buffers(std::size_t frames, float value = 0.25f) : in(2 * frames), out(2 * frames, -9.0f)
    {
        for (std::size_t n = 0; n < in.size(); ++n)
            in[n] = value * std::sin(0.01f * float(n));
    }
    // The block points into the vectors, so this object must outlive it. Frames and capacity are
    // both the buffer's full length; tests shorten them where needed.
    modules::Block block(std::uint64_t position = 0)
    {
        return {in.data(), nullptr, out.data(), in.size() / 2, in.size() / 2, position};
    }
};

// A failed ASSERT returns from this helper only. The test is marked as failed but carries on.
void prepare(RirezAvedeModule &m)
{
    std::string error;
    ASSERT_TRUE(m.prepare(stereo48(), error)) << error;
}

} // namespace

TEST(RirezAvedeModule, PrepareAcceptsOnlyStereoAtTheSupportedRates)
{
    // Each format breaks one condition: mono, an unsupported rate, no frames at all, and 1025
    // frames where 1024 is still accepted below.
    const modules::Format formats[] = {{48000, 1, 512}, {32000, 2, 512}, {48000, 2, 0}, {48000, 2, 1025}};
    for (const auto &f : formats) {
        RirezAvedeModule m;
        std::string error;
        EXPECT_FALSE(m.prepare(f, error));
        EXPECT_EQ(error, "Rirez Avede requires stereo 44.1/48/96 kHz");
    }
    for (int rate : {44100, 48000, 96000}) {
        RirezAvedeModule m;
        // Filled beforehand to show that a successful prepare empties the text.
        std::string error = "stale";
        EXPECT_TRUE(m.prepare({rate, 2, 1024}, error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(m.snapshot().status, 0);
        EXPECT_EQ(m.snapshot().latencyFrames, 0u);
    }
    RirezAvedeModule unprepared;
    std::string error;
    EXPECT_FALSE(unprepared.restore(unprepared.serialize(), error));
    EXPECT_EQ(error, "Rirez Avede not prepared");
}

TEST(RirezAvedeModule, DefaultsPassAudioUnchanged)
{
    RirezAvedeModule m;
    prepare(m);
    Buffers b(480);
    // The end position is the block's start plus its length, 960 + 480 = 1440.
    ASSERT_TRUE(m.process(b.block(960), {}));
    EXPECT_EQ(b.out, b.in);
    const auto snap = m.snapshot();
    EXPECT_EQ(snap.endPosition, 1440u);
    EXPECT_EQ(snap.latencyFrames, 0u);
    EXPECT_EQ(snap.status, 0);
    EXPECT_EQ(snap.inputPeak, 0.0f) << "a disabled processor measures nothing";
}

TEST(RirezAvedeModule, StateRoundTripsAndRefusalsKeepTheOldSettings)
{
    RirezAvedeModule source;
    prepare(source);
    std::string error;
    const auto changed = stateWith([](QJsonObject &o) {
        o["enabled"] = true;
        o["tone"] = 0.5;
        o["multibandEnabled"] = true;
        o["multibandCount"] = 4;
        // toObject returns a copy, so the edited morph has to be stored back or the change would
        // be lost.
        QJsonObject morph = o["morph"].toObject();
        morph["enabled"] = true;
        morph["semitones"] = 3.0;
        o["morph"] = morph;
    });
    ASSERT_TRUE(source.restore(changed, error)) << error;
    EXPECT_GT(source.snapshot().latencyFrames, 0u) << "the transform's latency is reported";

    RirezAvedeModule copy;
    prepare(copy);
    ASSERT_TRUE(copy.restore(source.serialize(), error)) << error;
    EXPECT_EQ(copy.serialize(), source.serialize());
    EXPECT_EQ(copy.snapshot().latencyFrames, source.snapshot().latencyFrames);
    EXPECT_EQ(copy.snapshot().tailFrames, source.snapshot().tailFrames);
    // A second prepare keeps the restored settings, and the timing it reports is theirs.
    ASSERT_TRUE(copy.prepare(stereo48(), error));
    EXPECT_EQ(copy.snapshot().latencyFrames, source.snapshot().latencyFrames);
    EXPECT_EQ(copy.snapshot().tailFrames, source.snapshot().tailFrames);

    // Refusals come in stages, each with its own text: bytes that do not parse, JSON that is not
    // an object, a missing field, a value out of range, and a stage whose resource is not there.
    struct Case {
        std::vector<std::uint8_t> state;
        std::string error;
    } const cases[] = {
        {{'{', 'x'}, "Invalid Rirez Avede state"},
        {{'[', ']'}, "Invalid Rirez Avede state"},
        {stateWith([](QJsonObject &o) { o.remove("tone"); }), "智能人声配置版本或字段无效"},
        {stateWith([](QJsonObject &o) { o["tone"] = 2.0; }), "智能人声参数类型、范围或音阶无效"},
        {stateWith([](QJsonObject &o) { o["convolutionEnabled"] = true; }),
         "Rirez Avede model or IR has no approved production resource"},
        {stateWith([](QJsonObject &o) { o["denoiseEnabled"] = true; }),
         "Rirez Avede model or IR has no approved production resource"},
    };
    for (const auto &c : cases) {
        const auto before = copy.serialize();
        EXPECT_FALSE(copy.restore(c.state, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(copy.serialize(), before);
        // A state refused at these stages leaves the status at 0, so blocks go on as before.
        // Settings refused by the processor itself are different, as the fault test shows.
        EXPECT_EQ(copy.snapshot().status, 0);
    }
}

TEST(RirezAvedeModule, RefusedBlocksLeaveTheOutputAndStayRefusedUntilReset)
{
    const modules::ParameterEvent event{0, 0, 1.0, 1};
    struct Case {
        const char *name;
        // Takes the block by value, so the edit works on a copy and the valid original can be
        // processed afterwards.
        modules::Block (*edit)(modules::Block);
        modules::Events events;
    } const cases[] = {
        {"one event", [](modules::Block b) { return b; }, {&event, 1}},
        {"no frames", [](modules::Block b) { b.frames = 0; return b; }, {}},
        {"beyond the maximum", [](modules::Block b) { b.frames = b.capacity = 513; return b; }, {}},
        {"short output", [](modules::Block b) { b.capacity = b.frames - 1; return b; }, {}},
        {"no input", [](modules::Block b) { b.input = nullptr; return b; }, {}},
        {"no output", [](modules::Block b) { b.output = nullptr; return b; }, {}},
    };
    for (auto c : cases) {
        RirezAvedeModule m;
        prepare(m);
        // 600 frames of storage keep the 513-frame case inside the buffer; it exceeds only the 512
        // agreed in prepare.
        Buffers b(600);
        modules::Block block = b.block();
        block.frames = block.capacity = 256;
        EXPECT_FALSE(m.process(c.edit(block), c.events)) << c.name;
        EXPECT_EQ(m.snapshot().status, RirezAvedeModule::kBlockRefused) << c.name;
        EXPECT_EQ(b.out[0], -9.0f) << c.name;
        // A valid block is processed right after a refusal, yet the status keeps the refusal. A
        // host can therefore read it later, and a true result does not mean a status of 0.
        EXPECT_TRUE(m.process(block, {})) << c.name;
        EXPECT_EQ(m.snapshot().status, RirezAvedeModule::kBlockRefused) << c.name << ": stays until reset";
        m.reset();
        EXPECT_EQ(m.snapshot().status, 0);
        EXPECT_EQ(m.snapshot().endPosition, 0u);
    }
}

TEST(RirezAvedeModule, ProcessorFaultsReportStatusFive)
{
    std::string error;
    // An out-of-range sample latches the processor; only a new prepare recovers.
    RirezAvedeModule m;
    prepare(m);
    ASSERT_TRUE(m.restore(stateWith([](QJsonObject &o) { o["enabled"] = true; }), error));
    Buffers hot(64, 0.25f);
    // Index 10 is the left sample of frame 5, and index 20 read below belongs to frame 10. Zero
    // there instead of -9 shows that a faulting block is written as silence, unlike a refused
    // block.
    hot.in[10] = 65.0f;
    EXPECT_FALSE(m.process(hot.block(), {}));
    EXPECT_EQ(m.snapshot().status, RirezAvedeModule::kProcessorFault);
    EXPECT_EQ(hot.out[20], 0.0f);
    ASSERT_TRUE(m.prepare(stereo48(), error));
    Buffers calm(64);
    EXPECT_TRUE(m.process(calm.block(), {}));
    EXPECT_EQ(m.snapshot().status, 0);

    // Settings the processor refuses once running (switching it off) fault the next blocks.
    EXPECT_FALSE(m.restore(stateWith([](QJsonObject &o) { o["enabled"] = false; }), error));
    EXPECT_EQ(error, "Rirez Avede processor rejected settings");
    EXPECT_TRUE(m.settings().enabled);
    EXPECT_FALSE(m.process(calm.block(), {}));
    EXPECT_EQ(m.snapshot().status, RirezAvedeModule::kProcessorFault);
    EXPECT_TRUE(m.restore(stateWith([](QJsonObject &o) {
        o["enabled"] = true;
        o["tone"] = -0.5;
    }), error));
    EXPECT_TRUE(m.process(calm.block(), {}));
    EXPECT_EQ(m.snapshot().status, 0);
}

TEST(RirezAvedeModule, ProcessAndResetStayRealtimeSafe)
{
    RirezAvedeModule m;
    prepare(m);
    std::string error;
    ASSERT_TRUE(m.restore(stateWith([](QJsonObject &o) {
        o["enabled"] = true;
        o["multibandEnabled"] = true;
    }), error));
    Buffers b(512);
    const modules::ParameterEvent event{0, 3, 1.0, 1};
    // Starts after prepare and restore, which are not held to the real-time rule here.
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(m.process(b.block(512u * i), {}));
    // The refusal path runs on the audio thread too, so it is exercised under the guard along with
    // the twenty full blocks.
    EXPECT_FALSE(m.process(b.block(), {&event, 1}));
    m.reset();
    const auto snap = m.snapshot();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    // Read after reset, so the peak survives it. A value above zero also shows that the guarded
    // blocks carried sound.
    EXPECT_GT(snap.outputPeak, 0.0f);
}
