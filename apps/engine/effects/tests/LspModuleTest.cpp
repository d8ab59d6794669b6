// The LSP native module: preparation outcomes, sample-accurate events against a bare unit,
// refusals that leave the unit untouched, parameter changes that fail safely, curves, and the
// real-time rule for process and reset.

#include "LspModuleFixtures.h"

#include "effects/RealtimeParameter.h"
#include "effects/NativeModuleInstance.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <limits>

using namespace parv;
using namespace parv::opensource;
using namespace parv::opensource::test;
using modules::Block;
using modules::Events;
using modules::Format;
using modules::ParameterEvent;

namespace {

// Drives the module through preparation, event-split processing, refusals, parameter changes,
// reset and curves, mostly by comparing it with a reference that takes the same input: a bare
// unit, an untouched twin or a fresh module. A module has to be prepared before it processes or
// accepts changes. Its snapshot then tells what happened: status is 0 after a good block, 1 when
// unprepared, 2 for a block it cannot split and 3 for a refused event, while endPosition and
// lastSerial show whether anything moved. Output is compared for exact equality, so both sides
// must start with the same history.
float parameter(LspModule const &module, std::string const &id)
{
    for (auto const &[name, value] : module.parameters())
        if (name == id)
            return value;
    ADD_FAILURE() << "no parameter " << id;
    // NaN equals nothing, so a comparison against the result fails as well as the lookup itself.
    return std::numeric_limits<float>::quiet_NaN();
}

// The block only points into the two vectors, so they must outlive it and hold frames times
// channels floats. There is no side input, and the frame count fills both length fields.
Block blockOf(std::vector<float> const &in, std::vector<float> &out, std::uint64_t frames, std::uint64_t position = 0)
{
    return Block{in.data(), nullptr, out.data(), frames, frames, position};
}

// An empty expected text stands for success, so each row checks the return value and the exact
// error together.
TEST(LspModuleTest, PreparationOutcomes)
{
    struct Case {
        std::string type;
        Format format;
        LspModule::Parameters parameters;
        std::string error; // empty: prepared
    };
    // The format rows sit on the edges: 1 and 1024 frames are accepted, 0 and 1025 refused; one
    // and two channels are accepted, three refused. The row that names cr twice shows that a
    // repeated id is refused rather than the last value winning.
    const Case cases[] = {
        {"oss.compressor", {48000, 2, 256}, {}, ""},
        {"oss.limiter", {96000, 1, 1024}, {{"th", 0.5f}}, ""},
        {"oss.equalizer", {44100, 2, 1}, {{"mode", 1.0f}}, ""},
        {"oss.compressor", {32000, 2, 256}, {}, "Unsupported LSP format"},
        {"oss.compressor", {48000, 3, 256}, {}, "Unsupported LSP format"},
        {"oss.compressor", {48000, 2, 1025}, {}, "Unsupported LSP format"},
        {"oss.compressor", {48000, 2, 0}, {}, "Unsupported LSP format"},
        {"oss.nope", {48000, 2, 256}, {}, "LSP processor could not be prepared: oss.nope"},
        {"oss.compressor", {48000, 2, 256}, {{"cr", 1000.0f}}, "Invalid initial LSP parameter: cr"},
        {"oss.compressor", {48000, 2, 256}, {{"cr", 4.0f}, {"at", 5.0f}, {"cr", 2.0f}},
            "Invalid initial LSP parameter: cr"},
        {"oss.compressor", {48000, 2, 256}, {{"nope", 1.0f}}, "Invalid initial LSP parameter: nope"},
        {"oss.compressor", {48000, 2, 256}, {{"at", std::numeric_limits<float>::quiet_NaN()}},
            "Invalid initial LSP parameter: at"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.format.sampleRate) + "/" + std::to_string(c.format.channels) + "/"
            + std::to_string(c.format.maxFrames));
        // The constructor takes even a bad type or value without complaint; the verdict comes from
        // prepare.
        LspModule module(c.type, c.parameters, {});
        std::string error;
        EXPECT_EQ(module.prepare(c.format, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            // Accepted values must read back exactly as given, without rounding.
            for (auto const &[id, value] : c.parameters)
                EXPECT_EQ(parameter(module, id), value) << id;
        }
    }
}

// The latency frozen into the instance at preparation must equal that of a bare unit with the same
// setting.
TEST(LspModuleTest, InstancePreparationFreezesTheUnitsTiming)
{
    std::string error;
    auto instance = session::NativeModuleInstance::prepare(
        std::make_unique<LspModule>("oss.limiter", LspModule::Parameters{{"lk", 5.0f}}, std::vector<std::uint8_t>{}),
        {48000, 2, 256}, error, {});
    ASSERT_TRUE(instance) << error;
    // The bare unit gets the same lk and runs one silent block before its latency is read. Input
    // and output share one buffer of 512 floats, 256 stereo frames.
    Unit bare(parv_lsp_create("oss.limiter", 48000, 256));
    parv_lsp_set(bare.get(), "lk", 5.0f);
    std::vector<float> silence(512, 0.0f);
    parv_lsp_process(bare.get(), silence.data(), nullptr, silence.data(), 256);
    // Checked first so that the equality below cannot pass as 0 against 0.
    EXPECT_GT(instance->prepared.latencyFrames, 0u);
    EXPECT_EQ(instance->prepared.latencyFrames, parv_lsp_latency(bare.get()));
    EXPECT_EQ(instance->prepared.status, 0);
    EXPECT_GE(instance->prepared.timingRevision, 1u);

    // Unprepared, the module reports status 1 and refuses to run.
    LspModule idle("oss.limiter", {}, {});
    std::vector<float> in(512, 0.1f), out(512, 0.0f);
    EXPECT_FALSE(idle.process(blockOf(in, out, 256), {}));
    EXPECT_EQ(idle.snapshot().status, 1);
}

// Events split the block: the output equals a bare unit that processes up to the event's frame,
// takes the value and processes the rest. A mono module gives the mean of the unit's two channels.
TEST(LspModuleTest, EventsLandOnTheirFrameAgainstABareUnit)
{
    const LspModule::Parameters initial{{"cr", 8.0f}, {"al", 0.1f}, {"at", 1.0f}};
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        auto module = prepared("oss.compressor", initial, {48000, channels, 256});
        Unit bare(parv_lsp_create("oss.compressor", 48000, 256));
        // The reference takes the same initial values by id, then one silent block and a reset, so
        // that it starts the programme with its settings taken up and its history cleared.
        for (auto const &[id, value] : initial)
            parv_lsp_set(bare.get(), id.c_str(), value);
        std::vector<float> primer(512, 0.0f);
        ASSERT_EQ(parv_lsp_process(bare.get(), primer.data(), nullptr, primer.data(), 256), 1);
        ASSERT_EQ(parv_lsp_reset(bare.get()), 1);

        // Events name a control by its index in the unit's table, while the bare unit is set by
        // id, so the indices are looked up here and turned back into ids in the loop below.
        const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
        const std::uint32_t ratio = parameterIndex("oss.compressor", "cr");
        const std::vector<float> in = programme(3 * 256, channels);
        // The bare unit works on two channels. For a mono module both sides get the same sample:
        // frame 5 goes from in[5] to stereoIn[10] and stereoIn[11].
        std::vector<float> stereoIn(2 * 3 * 256);
        for (std::size_t i = 0; i < 3 * 256; ++i)
            for (int c = 0; c < 2; ++c)
                stereoIn[2 * i + c] = in[i * channels + (channels == 2 ? c : 0)];

        // The three blocks cover an event in the middle, no events, and the edges: frame 0 with
        // nothing before it, two events on frame 17 where the later value holds, and frame 255
        // with a single frame left.
        const std::vector<ParameterEvent> events[3] = {
            {{gOut, 100, 0.5, 7}},
            {},
            {{ratio, 0, 2.0, 8}, {gOut, 17, 2.0, 9}, {gOut, 17, 1.5, 10}, {gOut, 255, 0.25, 11}},
        };
        for (std::size_t b = 0; b < 3; ++b) {
            std::vector<float> out(256 * channels);
            const std::vector<float> blockIn(in.begin() + b * 256 * channels, in.begin() + (b + 1) * 256 * channels);
            ASSERT_TRUE(module->process(blockOf(blockIn, out, 256, 256 * b), {events[b].data(), events[b].size()}));

            std::vector<float> expected(512);
            float const *src = stereoIn.data() + 512 * b;
            std::uint32_t at = 0;
            for (ParameterEvent const &e : events[b]) {
                // Skips runs of no length. In the third block the unit processes 17 frames, then
                // 238, then 1; the events at frame 0 and the second at 17 only set a value.
                if (e.frame > at)
                    parv_lsp_process(bare.get(), src + 2 * at, nullptr, expected.data() + 2 * at, e.frame - at);
                at = e.frame;
                parv_lsp_parameter_info info{};
                parv_lsp_parameter(bare.get(), e.id, &info);
                parv_lsp_set(bare.get(), info.id, float(e.value));
            }
            // Runs what is left after the last event; without events at is still 0 and this is the
            // whole block.
            parv_lsp_process(bare.get(), src + 2 * at, nullptr, expected.data() + 2 * at, 256 - at);
            for (std::size_t i = 0; i < 256; ++i) {
                const float want = channels == 2 ? expected[2 * i] : (expected[2 * i] + expected[2 * i + 1]) * 0.5f;
                // Exact equality holds only if each split falls on the right frame, as a value
                // taken one frame early or late alters the samples around it.
                ASSERT_EQ(out[i * channels], want) << "block " << b << " frame " << i;
                if (channels == 2) {
                    ASSERT_EQ(out[2 * i + 1], expected[2 * i + 1]) << "block " << b << " frame " << i;
                }
            }
        }
        const modules::Snapshot s = module->snapshot();
        // The serial is that of the last event applied, and the position counts the frames of all
        // three blocks.
        EXPECT_EQ(s.lastSerial, 11u);
        EXPECT_EQ(s.endPosition, 3u * 256u);
        EXPECT_EQ(s.status, 0);
        // The last block covers frames 512 to 767 and the burst lasts up to frame 599 with an
        // amplitude of 0.5 x 1.6 = 0.8, so the peak passes 0.5 even if only that block counts.
        EXPECT_GT(s.inputPeak, 0.5f);
        EXPECT_GT(s.outputPeak, 0.0f);
        EXPECT_EQ(parameter(*module, "g_out"), 0.25f);
    }
}

// A refused event fails the whole block before any audio moves: an earlier valid event in the
// same block is not applied and the stream position stays where it was.
TEST(LspModuleTest, RefusedEventsStopTheBlockBeforeAnyAudio)
{
    struct Case {
        const char *what;
        std::string type;
        LspModule::Parameters initial;
        std::string id;
        double value;
    };
    // Each row fails for a different reason. 1e300 is finite as a double but beyond the range of a
    // float, so a test for finite doubles alone would let it through. The empty id stands for an
    // index that no control has.
    const Case cases[] = {
        {"not live", "oss.compressor", {}, "sct", 1.0},
        {"band of a non-IIR equalizer", "oss.equalizer", {{"mode", 1.0f}}, "f_0", 1000.0},
        {"outside the port", "oss.compressor", {}, "cr", 1000.0},
        {"beyond float", "oss.compressor", {}, "cr", 1e300},
        {"not a number", "oss.compressor", {}, "cr", std::numeric_limits<double>::quiet_NaN()},
        {"unknown index", "oss.compressor", {}, "", 1.0},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        auto module = prepared(c.type, c.initial);
        const std::vector<float> in = programme(256, 2);
        std::vector<float> out(512);
        // One good block first moves the position to 256, so the comparison below starts from a
        // stream that is already running.
        ASSERT_TRUE(module->process(blockOf(in, out, 256), {}));
        const modules::Snapshot before = module->snapshot();

        const std::uint32_t id = c.id.empty() ? 100000u : parameterIndex(c.type, c.id);
        // The good event comes first, on frame 0, and the bad one on frame 10. Applying events
        // while walking the block would leave g_out at 0.5, so all of them have to be checked
        // before the first takes effect.
        const ParameterEvent events[] = {{parameterIndex(c.type, "g_out"), 0, 0.5, 40}, {id, 10, c.value, 41}};
        EXPECT_FALSE(module->process(blockOf(in, out, 256, 256), {events, 2}));
        const modules::Snapshot after = module->snapshot();
        EXPECT_EQ(after.status, 3);
        EXPECT_EQ(after.endPosition, before.endPosition);
        EXPECT_EQ(after.lastSerial, before.lastSerial);
        EXPECT_EQ(parameter(*module, "g_out"), 1.0f) << "the valid first event was applied";
    }

    // The same band event is live while the equalizer runs in its IIR mode.
    auto iir = prepared("oss.equalizer", {{"mode", 0.0f}});
    const std::vector<float> in = programme(256, 2);
    std::vector<float> out(512);
    const ParameterEvent band{parameterIndex("oss.equalizer", "f_0"), 3, 1000.0, 1};
    EXPECT_TRUE(iir->process(blockOf(in, out, 256), {&band, 1}));
    EXPECT_EQ(parameter(*iir, "f_0"), 1000.0f);
}

// Called without the checked path (smart tuning, the state snapshot), the module itself refuses
// blocks that would overrun its buffers or cannot be split in order; it keeps running afterwards.
TEST(LspModuleTest, BlocksTheModuleCannotSplitAreRefused)
{
    // One module serves all the cases, so a refusal that left something behind would show in the
    // next row or in the good block at the end.
    auto module = prepared("oss.compressor");
    // The buffers hold 2048 frames, so the test's own memory covers even the longest block
    // offered.
    const std::vector<float> in = programme(2048, 2);
    std::vector<float> out(2 * 2048);
    const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
    const ParameterEvent outOfOrder[] = {{gOut, 20, 0.5, 1}, {gOut, 10, 0.7, 2}};
    // A block of 256 frames has frames 0 to 255, so 256 is the first one outside.
    const ParameterEvent pastTheBlock[] = {{gOut, 256, 0.5, 1}};
    std::vector<ParameterEvent> tooMany(65, ParameterEvent{gOut, 0, 0.5, 1});
    struct Case {
        const char *what;
        std::uint64_t frames;
        Events events;
        bool nullInput;
    };
    const Case cases[] = {
        {"above the prepared maximum", 257, {}, false},
        {"above the buffers", 2048, {}, false},
        {"no frames", 0, {}, false},
        {"no input", 256, {}, true},
        {"events out of order", 256, {outOfOrder, 2}, false},
        {"event past the block", 256, {pastTheBlock, 1}, false},
        {"65 events", 256, {tooMany.data(), tooMany.size()}, false},
        {"null events with a count", 256, {nullptr, 1}, false},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        Block block = blockOf(in, out, c.frames);
        if (c.nullInput)
            block.input = nullptr;
        EXPECT_FALSE(module->process(block, c.events));
        EXPECT_EQ(module->snapshot().status, 2);
        // No block has succeeded yet, so the position must still be 0 and g_out at its default of
        // 1.
        EXPECT_EQ(module->snapshot().endPosition, 0u);
        EXPECT_EQ(parameter(*module, "g_out"), 1.0f);
    }
    // With a count of 0 the event behind the pointer must not be read; this is the same event that
    // was refused above. The good block also brings the status back to 0.
    EXPECT_TRUE(module->process(blockOf(in, out, 256), {pastTheBlock, 0}));
    EXPECT_EQ(module->snapshot().status, 0);
}

// A refused change leaves the running unit as it was: it goes on producing exactly what an
// untouched twin produces.
TEST(LspModuleTest, FailedParameterChangesKeepTheUnitProcessing)
{
    const LspModule::Parameters initial{{"cr", 6.0f}, {"al", 0.05f}};
    auto module = prepared("oss.compressor", initial);
    auto twin = prepared("oss.compressor", initial);
    const std::vector<float> in = programme(4 * 256, 2);
    std::vector<float> out(512), twinOut(512);
    // Each call must pass the next block number, so that position and signal go on without a gap.
    // An assert that fails in here leaves only the lambda, and the test goes on.
    auto runBoth = [&](std::size_t b) {
        const std::vector<float> block(in.begin() + 512 * b, in.begin() + 512 * (b + 1));
        ASSERT_TRUE(module->process(blockOf(block, out, 256, 256 * b), {}));
        ASSERT_TRUE(twin->process(blockOf(block, twinOut, 256, 256 * b), {}));
        ASSERT_EQ(out, twinOut) << "block " << b;
    };
    runBoth(0);

    // One entry more than the unit has descriptors. All the entries repeat cr, yet the expected
    // text is about the count, so the count is judged before the ids.
    LspModule::Parameters tooMany(parv_lsp_descriptor_count("oss.compressor") + 1, {"cr", 2.0f});
    // In the first two rows the fault comes after good values, so a change that was applied entry
    // by entry would leave some of them behind.
    const std::pair<LspModule::Parameters, std::string> refusals[] = {
        {{{"cr", 2.0f}, {"cr", 1000.0f}}, "Invalid LSP parameter: cr"},
        {{{"at", 3.0f}, {"cr", 3.0f}, {"at", 4.0f}}, "Invalid LSP parameter: at"},
        {{{"kn", std::numeric_limits<float>::infinity()}}, "Invalid LSP parameter: kn"},
        {{{"no_such_port", 1.0f}}, "Invalid LSP parameter: no_such_port"},
        {tooMany, "Invalid LSP parameter count"},
    };
    const std::uint64_t serial = module->snapshot().lastSerial;
    for (auto const &[values, text] : refusals) {
        std::string error;
        EXPECT_FALSE(module->setParameters(values, error));
        EXPECT_EQ(error, text);
    }
    EXPECT_EQ(module->parameters(), twin->parameters());
    EXPECT_EQ(module->snapshot().lastSerial, serial);
    // Equal parameters alone would not show a lost history. Two further blocks must match the twin
    // sample for sample.
    runBoth(1);
    runBoth(2);

    // An accepted change replaces the unit: new values, a new serial, the stream restarts.
    std::string error;
    ASSERT_TRUE(module->setParameters({{"cr", 2.0f}, {"g_out", 0.5f}}, error)) << error;
    EXPECT_EQ(parameter(*module, "cr"), 2.0f);
    EXPECT_EQ(parameter(*module, "g_out"), 0.5f);
    EXPECT_EQ(parameter(*module, "al"), 0.05f) << "values not named are carried over";
    // Two values changed in one call raise the serial by one, not by two.
    EXPECT_EQ(module->snapshot().lastSerial, serial + 1);
    EXPECT_EQ(module->snapshot().endPosition, 0u);

    // An unprepared module refuses even a single good value, with the text for the count, and
    // lists no parameters.
    LspModule idle("oss.compressor", {}, {});
    EXPECT_FALSE(idle.setParameters({{"cr", 2.0f}}, error));
    EXPECT_EQ(error, "Invalid LSP parameter count");
    EXPECT_TRUE(idle.parameters().empty());
}

// Checks what can be read after processing: the limiter's reduction, the clean start after reset,
// and the compressor's curve.
TEST(LspModuleTest, ReductionResetAndCurves)
{
    auto limiter = prepared("oss.limiter", {{"th", 0.1f}});
    // All 256 frames lie inside the burst, so the tone has an amplitude of 0.9 x 1.6 = 1.44
    // throughout, far more than the limiter lets pass at this setting.
    const std::vector<float> loud = programme(256, 2, 0.9f);
    std::vector<float> out(512);
    for (int b = 0; b < 8; ++b)
        ASSERT_TRUE(limiter->process(blockOf(loud, out, 256, 256 * b), {}));
    EXPECT_GT(limiter->snapshot().reductionDb, 6.0f);

    // reset clears the history: the next block equals a fresh module's first block.
    limiter->reset();
    const modules::Snapshot s = limiter->snapshot();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.endPosition, 0u);
    EXPECT_EQ(s.reductionDb, 0.0f);
    auto fresh = prepared("oss.limiter", {{"th", 0.1f}});
    std::vector<float> a(512), b(512);
    ASSERT_TRUE(limiter->process(blockOf(loud, a, 256), {}));
    ASSERT_TRUE(fresh->process(blockOf(loud, b, 256), {}));
    EXPECT_EQ(a, b);

    // Curves are published by processing; the state snapshot runs a block before it reads them.
    auto compressor = prepared("oss.compressor");
    ASSERT_TRUE(compressor->process(blockOf(loud, out, 256), {}));
    const auto curve = compressor->mesh("ccg");
    // A curve is two rows of equal length with more than one point each. The length is asserted
    // before the rows are indexed.
    ASSERT_EQ(curve.size(), 2u);
    EXPECT_GT(curve[0].size(), 1u);
    EXPECT_EQ(curve[0].size(), curve[1].size());
    // An unknown name and an unprepared module both give an empty result rather than an error.
    EXPECT_TRUE(compressor->mesh("no_such_mesh").empty());
    EXPECT_TRUE(LspModule("oss.compressor", {}, {}).mesh("ccg").empty());
}

// realtimeParameter decides from type, id and mode alone, so no module is built here.
TEST(LspModuleTest, RealtimeParameterPolicy)
{
    struct Case {
        const char *type;
        const char *id;
        double mode;
        bool live;
    };
    // The rows pin the edges of the rule. Band controls of the equalizer are live at mode 0 but
    // not at 0.5 or 1, while its g_out is live even at 3. An unknown type still has g_in live, the
    // reverb does not, and upper case matches nothing.
    const Case cases[] = {
        {"oss.reverb", "wet", 0, true},
        {"oss.reverb", "highDampRate", 0, true},
        {"oss.reverb", "rt20", 0, false},
        {"oss.reverb", "g_in", 0, false},
        {"oss.limiter", "g_out", 0, true},
        {"oss.unknown", "g_in", 0, true},
        {"oss.unknown", "cr", 0, false},
        {"oss.compressor", "cdw", 0, true},
        {"oss.compressor", "sct", 0, false},
        {"oss.duck", "hold", 0, true},
        {"oss.deesser", "thresh", 0, true},
        {"oss.deesser", "mode", 0, false},
        {"oss.limiter", "th", 0, true},
        {"oss.limiter", "lk", 0, false},
        {"oss.matcher", "blend", 0, true},
        {"oss.matcher", "profile", 0, false},
        {"oss.autogain", "drift", 0, true},
        {"oss.equalizer", "f_3", 0, true},
        {"oss.equalizer", "q_7", 0, true},
        {"oss.equalizer", "g_2", 0, true},
        {"oss.equalizer", "g_2", 1, false},
        {"oss.equalizer", "g_out", 3, true},
        {"oss.equalizer", "f_3", 0.5, false},
        {"oss.equalizer", "ft_3", 0, false},
        {"oss.equalizer", "mode", 0, false},
        {"OSS.COMPRESSOR", "cr", 0, false},
        {"oss.compressor", "CR", 0, false},
    };
    for (Case const &c : cases)
        EXPECT_EQ(realtimeParameter(c.type, c.id, c.mode), c.live) << c.type << " " << c.id << " " << c.mode;
}

// Covers good blocks, both kinds of refusal and reset under the guard, in mono and stereo.
TEST(LspModuleTest, ProcessAndResetNeitherAllocateNorLock)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const Format format{48000, channels, 256};
        auto module = prepared("oss.compressor", {{"sct", 1.0f}}, format);
        const std::vector<float> in = programme(256, channels), side = programme(256, channels, 0.2f);
        std::vector<float> out(256 * std::size_t(channels));
        // Looking up an index creates a unit and builds strings, so events are prepared before the
        // guard begins.
        const ParameterEvent events[] = {{parameterIndex("oss.compressor", "cr"), 5, 3.0, 1},
            {parameterIndex("oss.compressor", "g_out"), 200, 0.8, 2}};
        const ParameterEvent refused{parameterIndex("oss.compressor", "sct"), 0, 0.0, 3};
        Block block{in.data(), side.data(), out.data(), 256, 256, 0};
        // 300 frames exceed both the prepared 256 and the buffers behind the pointers, so the
        // refusal has to come before any sample is touched.
        Block tooLong = block;
        tooLong.frames = 300;
        // Results are gathered here and checked after the guard's scope, so a failing check cannot
        // add its own allocations to the count.
        bool ok = true;
        {
            parv::testing::RealtimeGuard guard;
            for (int b = 0; b < 20; ++b) {
                block.position = 256u * std::uint64_t(b);
                // The call stands left of && so that it runs in each pass; with ok on the left,
                // one failure would skip all later blocks. The same block goes in once directly
                // and once through processChecked.
                ok = module->process(block, {events, 2}) && ok;
                ok = modules::processChecked(*module, format, block, {events, 2}) && ok;
            }
            ok = !module->process(block, {&refused, 1}) && ok;
            ok = !module->process(tooLong, {}) && ok;
            module->reset();
            // The refused long block left a status other than 0, so 0 here shows that reset clears
            // it.
            ok = module->snapshot().status == 0 && ok;
            // The guard's counts are read while it is still in scope.
            EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks, "
                                       << guard.waits() << " waits";
        }
        EXPECT_TRUE(ok);
    }
}

} // namespace
