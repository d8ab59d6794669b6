/*
 * Drives the reverb module through prepare, process, restore, serialize, snapshot and reset, and
 * judges it by its output samples, its reported status and its state blob. One helper builds a
 * prepared module and another feeds it a long signal in blocks, so the tests can work on whole
 * signals. Two more read and write single values in the blob, which is how the tests see the
 * parameters. A module must be prepared before it processes, and a refused call has to leave its
 * state as it was.
 */
#include "effects/ReverbModule.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using parv::modules::Block;
using parv::modules::Events;
using parv::modules::Format;
using parv::modules::ParameterEvent;
using parv::opensource::ReverbModule;
using parv::opensource::ReverbParameters;

namespace {

using Parameters = std::vector<std::pair<std::string, double>>;

// A failed prepare is recorded but does not stop the test, so the caller gets a module back either
// way.
std::unique_ptr<ReverbModule> prepared(Parameters parameters, Format format = {48000, 2, 256})
{
    auto module = std::make_unique<ReverbModule>(std::move(parameters));
    std::string error;
    EXPECT_TRUE(module->prepare(format, error)) << error;
    return module;
}

// Runs interleaved input through the module in blocks of the format's maximum; true when every block ran.
bool run(ReverbModule &module, const Format &format, const std::vector<float> &in, std::vector<float> &out)
{
    out.assign(in.size(), 0.0f);
    const std::size_t channels = std::size_t(format.channels);
    const std::size_t frames = in.size() / channels;
    for (std::size_t at = 0; at < frames; at += format.maxFrames) {
        Block block;
        block.input = in.data() + at * channels;
        block.output = out.data() + at * channels;
        // The last block is shorter when the length is no multiple of the maximum: 4000 frames in
        // blocks of 300 give thirteen full blocks and one of 100.
        block.frames = std::min<std::uint64_t>(format.maxFrames, frames - at);
        block.capacity = block.frames;
        block.position = at;
        if (!module.process(block, {}))
            return false;
    }
    return true;
}

// The blob holds a 4-byte header and then one 64-bit double per row, lowest byte first, so row 3
// begins at byte 4 + 8 * 3 = 28. Building the bits by shifts gives the same value whatever the
// host's byte order. The length is not checked here, so the blob must reach to the end of the row.
double blobValue(const std::vector<std::uint8_t> &blob, std::size_t row)
{
    std::uint64_t bits = 0;
    for (int byte = 0; byte < 8; ++byte)
        bits |= std::uint64_t(blob[4 + 8 * row + std::size_t(byte)]) << (8 * byte);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Inverse of blobValue. It moves the raw bits, so NaN and negative zero arrive in the blob
// unchanged.
void setBlobValue(std::vector<std::uint8_t> &blob, std::size_t row, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int byte = 0; byte < 8; ++byte)
        blob[4 + 8 * row + std::size_t(byte)] = std::uint8_t(bits >> (8 * byte));
}

TEST(ReverbModule, StateBlob)
{
    const std::vector<std::uint8_t> defaults = ReverbModule().serialize();
    // A header of 4 bytes plus 10 doubles of 8 bytes make 84. A wrong size has to end the test
    // here, because the reads below go up to the last of these bytes.
    ASSERT_EQ(defaults.size(), 84u);
    EXPECT_EQ(std::string(defaults.begin(), defaults.begin() + 3), "PVR");
    EXPECT_EQ(defaults[3], 1);
    for (std::size_t row = 0; row < 10; ++row)
        EXPECT_EQ(blobValue(defaults, row), ReverbParameters[row].defaultValue) << row;

    struct Case {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> edit;
        const char *error; // null: accepted
    };
    // Limits are tried from both sides: wet passes at 4.0 and fails at 4.0001. A wrong length,
    // version or magic shares one message, which differs from the one for a bad value.
    const Case cases[] = {
        {"every value at an odd place", [](auto &b) {
             const double v[] = {0.25, 3.5, 17.0, 29.5, 2.5, 0.0, 499.0, 1000.0, 9.75, 1.0};
             for (std::size_t r = 0; r < 10; ++r)
                 setBlobValue(b, r, v[r]);
         }, nullptr},
        {"wet 4", [](auto &b) { setBlobValue(b, 1, 4.0); }, nullptr},
        {"dry 0", [](auto &b) { setBlobValue(b, 0, 0.0); }, nullptr},
        {"dry and wet -0", [](auto &b) { setBlobValue(b, 0, -0.0), setBlobValue(b, 1, -0.0); }, nullptr},
        {"83 bytes", [](auto &b) { b.pop_back(); }, "Invalid reverb state version or length"},
        {"85 bytes", [](auto &b) { b.push_back(0); }, "Invalid reverb state version or length"},
        {"version 2", [](auto &b) { b[3] = 2; }, "Invalid reverb state version or length"},
        {"other magic", [](auto &b) { b[2] = 'X'; }, "Invalid reverb state version or length"},
        {"wet 4.0001", [](auto &b) { setBlobValue(b, 1, 4.0001); }, "Invalid reverb parameter"},
        {"rt20 NaN", [](auto &b) { setBlobValue(b, 3, NAN); }, "Invalid reverb parameter"},
        {"highDampRate below 1", [](auto &b) { setBlobValue(b, 9, 0.999); }, "Invalid reverb parameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> blob = defaults;
        c.edit(blob);
        // Each blob is tried before and after prepare, since restore has to work, or refuse
        // without a trace, in both stages.
        for (bool configured : {false, true}) {
            auto module = configured ? prepared({{"wet", 2.0}}) : std::make_unique<ReverbModule>();
            const auto before = module->serialize();
            std::string error;
            const bool accepted = module->restore(blob, error);
            EXPECT_EQ(accepted, c.error == nullptr);
            if (c.error) {
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(module->serialize(), before); // nothing changed
            } else {
                EXPECT_EQ(module->serialize(), blob); // bit for bit, -0 included
            }
        }
    }
}

TEST(ReverbModule, PreparationChecksFormatAndEveryInitialParameterFirst)
{
    const std::vector<std::uint8_t> defaults = ReverbModule().serialize();
    struct Case {
        const char *name;
        Parameters parameters;
        Format format;
        const char *error;
    };
    const Format standard{48000, 2, 512};
    const Case cases[] = {
        {"key in another case", {{"RT20", 2.0}}, standard, "Invalid reverb initial parameter"},
        {"repeated wet", {{"wet", 1.0}, {"wet", 2.0}}, standard, "Invalid reverb initial parameter"},
        {"high cut below its range", {{"highCutHz", 999.0}}, standard, "Invalid reverb initial parameter"},
        {"non-finite value", {{"dry", NAN}}, standard, "Invalid reverb initial parameter"},
        // A later refusal must not leave the earlier values taken.
        {"good value before a bad one", {{"wet", 2.0}, {"rt20", 99.0}}, standard, "Invalid reverb initial parameter"},
        {"rate 22050", {}, {22050, 2, 512}, "Unsupported reverb format"},
        {"three channels", {}, {48000, 3, 512}, "Unsupported reverb format"},
        {"1025 frames", {}, {48000, 2, 1025}, "Unsupported reverb format"},
        {"no frames", {}, {48000, 2, 0}, "Unsupported reverb format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor reports nothing about a bad list. The parameters are judged in prepare,
        // so that is where the error has to appear.
        ReverbModule module(c.parameters);
        std::string error;
        EXPECT_FALSE(module.prepare(c.format, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(module.serialize(), defaults);
        EXPECT_FALSE(module.process(Block{}, {})); // still unprepared
    }

    // Taken values, and the timing frozen into an instance: no latency, three times rt20 of tail.
    struct Timing {
        Parameters parameters;
        int rate;
        std::uint32_t tail;
    };
    // The expected tails are 3 * 0.5 * 44100 = 66150 and 3 * 30 * 96000 = 8640000 frames. With no
    // parameters the tail is 144000 = 3 * 48000, which means rt20 starts at 1 second.
    for (const Timing &t : {Timing{{}, 48000, 144000}, Timing{{{"rt20", 0.5}, {"wet", 2.0}}, 44100, 66150},
             Timing{{{"rt20", 30.0}}, 96000, 8640000}}) {
        std::string error;
        // The instance takes ownership of the module, so the state is read afterwards through
        // instance->processor.
        auto instance = parv::session::NativeModuleInstance::prepare(std::make_unique<ReverbModule>(t.parameters),
            Format{t.rate, 2, 1024}, error, {});
        ASSERT_TRUE(instance) << error;
        EXPECT_EQ(instance->prepared.latencyFrames, 0u);
        EXPECT_EQ(instance->prepared.tailFrames, t.tail);
        EXPECT_FALSE(instance->prepared.tailInfinite);
        const auto blob = instance->processor->serialize();
        for (const auto &[key, value] : t.parameters)
            for (std::size_t row = 0; row < 10; ++row) {
                // The row found by key is used directly in the blob, which relies on the blob
                // keeping the order of ReverbParameters.
                if (key == ReverbParameters[row].key) {
                    EXPECT_EQ(blobValue(blob, row), value) << key;
                }
            }
    }
}

// A refused block changes nothing: the module then sounds exactly like a twin that never saw it.
TEST(ReverbModule, RefusedBlocksLeaveNoTrace)
{
    const Format format{48000, 2, 256};
    // The output is filled with 7.0 as a marker, so a write past the prepared 256 frames can be
    // seen at frame 256.
    std::vector<float> in(2 * 1024), out(2 * 1024, 7.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (float &v : in)
        v = noise(random);

    struct Case {
        const char *name;
        std::uint64_t frames;
        std::vector<ParameterEvent> events;
        std::int32_t status;
    };
    // An event gives parameter row, frame, value and serial. A block of 256 frames has frames 0 to
    // 255 and the rows run from 0 to 9, so frame 256 and row 10 are the first ones refused. Status
    // 2 stands for a bad block or a badly placed event, status 3 for a bad parameter or value.
    const Case cases[] = {
        {"block above the prepared maximum", 257, {}, 2},
        {"events out of frame order", 256, {{1, 100, 1.0, 1}, {1, 50, 1.0, 2}}, 2},
        {"event past the block", 256, {{1, 256, 1.0, 1}}, 2},
        {"unknown parameter", 256, {{10, 0, 1.0, 1}}, 3},
        {"non-finite value", 256, {{3, 0, INFINITY, 1}}, 3},
        {"value out of range", 256, {{6, 0, 501.0, 1}}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto module = prepared({}, format);
        auto twin = prepared({}, format);
        // Buffers and capacity hold 1024 frames, so the block of 257 is refused for passing the
        // prepared maximum and not for lack of room.
        Block block{in.data(), nullptr, out.data(), c.frames, 1024, 0};
        EXPECT_FALSE(module->process(block, {c.events.data(), c.events.size()}));
        EXPECT_EQ(module->snapshot().status, c.status);
        EXPECT_EQ(out[2 * 256], 7.0f); // nothing written past the maximum
        std::vector<float> a, b;
        // Both modules now play the same four blocks of noise. Exact equality shows that the
        // refusal moved neither the reverb's memory nor its parameters.
        ASSERT_TRUE(run(*module, format, in, a));
        ASSERT_TRUE(run(*twin, format, in, b));
        EXPECT_EQ(a, b);
        // The accepted blocks must have cleared the status that the refusal left.
        EXPECT_EQ(module->snapshot().status, 0);
    }
}

TEST(ReverbModule, EventsApplyAtTheirFrame)
{
    const Format format{48000, 2, 512};
    auto module = prepared({{"wet", 0.0}}, format);
    std::vector<float> in(2 * 512), out(2 * 512);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = float(std::sin(0.01 * double(i)));
    // Both events fall on the same frame, and lastSerial must report the later of the two, 42.
    const ParameterEvent events[] = {{1, 100, 1.0, 41}, {8, 100, 2.0, 42}};
    // The block starts at position 4800, so its 512 frames end at 5312.
    ASSERT_TRUE(module->process({in.data(), nullptr, out.data(), 512, 512, 4800}, {events, 2}));
    for (std::size_t i = 0; i < 2 * 100; ++i)
        ASSERT_EQ(out[i], in[i]) << i; // dry 1, wet 0 until frame 100
    EXPECT_NE(out[2 * 511], in[2 * 511]);
    const auto snapshot = module->snapshot();
    EXPECT_EQ(snapshot.lastSerial, 42u);
    EXPECT_EQ(snapshot.endPosition, 5312u);
    // A value set by an event becomes part of the saved state, not only of the sound.
    EXPECT_EQ(blobValue(module->serialize(), 8), 2.0);
    // The sine runs over interleaved samples and first peaks near sample 157, where 0.01 * 157 =
    // 1.57, so the measured peak must be almost 1.
    EXPECT_GT(snapshot.inputPeak, 0.99f);
}

TEST(ReverbModule, DryOnlyPassesTheInputAndMonoIsTheMeanOfTwo)
{
    std::vector<float> stereoIn(2 * 4000), monoIn(4000);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // The same sample goes to the mono signal and to both stereo channels, so the two layouts get
    // equal input and their outputs can be compared below.
    for (std::size_t i = 0; i < monoIn.size(); ++i)
        monoIn[i] = stereoIn[2 * i] = stereoIn[2 * i + 1] = noise(random);

    for (int channels : {1, 2}) {
        const Format format{44100, channels, 300};
        auto module = prepared({{"dry", 1.0}, {"wet", 0.0}}, format);
        std::vector<float> out;
        const auto &in = channels == 1 ? monoIn : stereoIn;
        ASSERT_TRUE(run(*module, format, in, out));
        EXPECT_EQ(out, in) << channels;
    }

    auto stereo = prepared({}, {48000, 2, 128});
    auto mono = prepared({}, {48000, 1, 128});
    std::vector<float> stereoOut, monoOut;
    ASSERT_TRUE(run(*stereo, {48000, 2, 128}, stereoIn, stereoOut));
    ASSERT_TRUE(run(*mono, {48000, 1, 128}, monoIn, monoOut));
    for (std::size_t i = 0; i < monoOut.size(); ++i)
        ASSERT_EQ(monoOut[i], (stereoOut[2 * i] + stereoOut[2 * i + 1]) * 0.5f) << i;
}

// The energy decay curve (backward integral of the squared impulse response) falls 20 dB in rt20.
TEST(ReverbModule, DecayFallsTwentyDecibelsInRt20)
{
    const Format format{48000, 2, 1024};
    for (double rt20 : {0.3, 1.0, 3.0}) {
        auto module = prepared({{"dry", 0.0}, {"wet", 1.0}, {"rt20", rt20}, {"lowDampRate", 1.0}, {"highDampRate", 1.0}},
            format);
        // Four rt20 cover 80 dB of decay, so the energy cut off at the end hardly moves the curve
        // at its 20 dB point. For rt20 1.0 this gives 192000 + 4800 = 196800 frames.
        const std::size_t frames = std::size_t(4.0 * rt20 * format.sampleRate) + 4800;
        std::vector<float> in(2 * frames, 0.0f), out;
        in[0] = in[1] = 1.0f;
        ASSERT_TRUE(run(*module, format, in, out));
        // The extra entry is the zero behind the last frame, so the backward sum needs no special
        // case where it starts.
        std::vector<double> remaining(frames + 1, 0.0);
        // The decrement inside the condition lets the unsigned index handle frame 0 and then stop;
        // a test for i >= 0 would hold forever.
        for (std::size_t i = frames; i-- > 0;)
            remaining[i] = remaining[i + 1] + double(out[2 * i]) * out[2 * i] + double(out[2 * i + 1]) * out[2 * i + 1];
        std::size_t crossing = 0;
        // A hundredth of the energy is 20 dB down, as 10 * log10(0.01) = -20. The curve never
        // rises, so the first frame at or below that level is the crossing.
        while (crossing < frames && remaining[crossing] > remaining[0] * 0.01)
            ++crossing;
        const double seconds = double(crossing) / format.sampleRate;
        // The tolerance is 15 percent either way: rt20 1.0 accepts 0.85 to 1.15 seconds.
        EXPECT_NEAR(seconds, rt20, 0.15 * rt20) << "rt20 " << rt20;
    }
}

// Three rt20 after the input stops, the tail lies 60 dB below what the input made.
TEST(ReverbModule, TailEndsWithinTailFrames)
{
    for (double rt20 : {0.3, 2.0}) {
        const Format format{48000, 2, 480};
        auto module = prepared({{"rt20", rt20}}, format);
        // The input is sized from the module's own figure, 43200 frames for rt20 0.3, so the run
        // covers the burst, the whole tail and a 20 ms window behind it.
        const std::uint32_t tail = module->snapshot().tailFrames;
        const std::size_t burst = 48000, window = 960;
        std::vector<float> in(2 * (burst + tail + window), 0.0f), out;
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0.0f, 0.25f);
        for (std::size_t i = 0; i < 2 * burst; ++i)
            in[i] = noise(random);
        ASSERT_TRUE(run(*module, format, in, out));
        // Mean energy per frame with both channels added. Dividing by the length makes the
        // 9600-frame window comparable with the 960-frame one.
        auto energy = [&out](std::size_t from, std::size_t to) {
            double sum = 0.0;
            for (std::size_t i = 2 * from; i < 2 * to; ++i)
                sum += double(out[i]) * out[i];
            return sum / double(to - from);
        };
        // Only the last 0.2 s of the one-second burst count, after the reverberation has had 0.8 s
        // to build up.
        const double playing = energy(burst - 9600, burst);
        const double after = energy(burst + tail, burst + tail + window);
        // A completely silent window gives log10(0), which is minus infinity and passes.
        EXPECT_LT(10.0 * std::log10(after / playing), -60.0) << "rt20 " << rt20;
    }
}

TEST(ReverbModule, ProcessAndResetAreRealtimeSafe)
{
    const Format format{96000, 2, 1024};
    auto module = prepared({}, format);
    std::vector<float> in(2 * 1024, 0.25f), out(2 * 1024);
    const ParameterEvent events[] = {{2, 10, 150.0, 1}, {3, 500, 4.0, 2}, {5, 700, 40.0, 3}, {7, 900, 2000.0, 4}};
    // The guard starts once the module, the buffers and the events exist, so their allocations are
    // not counted. From here it covers process, reset and snapshot.
    parv::testing::RealtimeGuard guard;
    // The first block alone carries the four parameter changes; the later ones run on with the
    // changed values.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(parv::modules::processChecked(*module, format,
            {in.data(), nullptr, out.data(), 1024, 1024, std::uint64_t(i) * 1024}, {events, i == 0 ? 4u : 0u}));
    module->reset();
    module->snapshot();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations";
}

} // namespace
