/*
 * Tests the two gates between a native audio module and the engine. NativeModuleInstance::prepare
 * turns a processor into an instance or gives one error text, and modules::processChecked runs a
 * block or zeroes its output and returns false. A scripted processor stands in for the module: a
 * test sets its behaviour in a Script, makes the call and reads the call counts back from the same
 * Script. Preparation outcomes and refused blocks each come from a table, and the Checked fixture
 * supplies the prepared module and marked buffers for the block tests.
 */
#include "effects/NativeModuleInstance.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

using namespace parv;
using modules::Block;
using modules::Events;
using modules::Format;
using modules::ParameterEvent;
using modules::Snapshot;
using session::NativeModuleInstance;

namespace {

// What the scripted module does, and what was done to it; outlives the module it scripts.
struct Script {
    bool prepareOk = true;
    std::string prepareReason;
    bool restoreOk = true;
    std::string restoreReason;
    std::function<void()> onPrepare; // may throw
    Snapshot snapshot;
    bool processOk = true;
    float written = 0.25f;
    std::int64_t nanAt = -1; // output index left as NaN

    // Kept here and not in the module, since the tests must read them after the module has been
    // handed over or destroyed.
    int prepares = 0;
    int restores = 0;
    int processes = 0;
    bool destroyed = false;
};

// Carries out the Script and records each prepare, process and restore in it. It holds a
// reference, so the Script has to be declared before the module.
class ScriptedModule final : public modules::Processor {
public:
    explicit ScriptedModule(Script &script) : script_(script) {}
    // Lets a test see that a refused processor was really released.
    ~ScriptedModule() override { script_.destroyed = true; }

    // The call is counted and the channel count stored before onPrepare runs, so a throwing
    // preparation is recorded as well.
    bool prepare(Format const &format, std::string &error) override
    {
        ++script_.prepares;
        channels_ = format.channels;
        if (script_.onPrepare)
            script_.onPrepare();
        // The error is written on failure alone. With no reason scripted it ends up empty, which
        // is how a module that fails silently is played.
        if (!script_.prepareOk)
            error = script_.prepareReason;
        return script_.prepareOk;
    }
    // Writes the output even when it is going to report failure, so that a test can tell whether
    // the caller wiped it.
    bool process(Block const &block, Events) override
    {
        ++script_.processes;
        const auto samples = block.frames * static_cast<std::uint64_t>(channels_);
        for (std::uint64_t i = 0; i < samples; ++i)
            block.output[i] = script_.written;
        // The index counts interleaved samples, not frames: 63 is the right channel of frame 31.
        if (script_.nanAt >= 0)
            block.output[script_.nanAt] = std::numeric_limits<float>::quiet_NaN();
        return script_.processOk;
    }
    void reset() override {}
    Snapshot snapshot() const override { return script_.snapshot; }
    std::vector<std::uint8_t> serialize() const override { return {}; }
    // Ignores the bytes; what counts is whether it is called and how the scripted result is passed
    // on.
    bool restore(std::vector<std::uint8_t> const &, std::string &error) override
    {
        ++script_.restores;
        if (!script_.restoreOk)
            error = script_.restoreReason;
        return script_.restoreOk;
    }

private:
    Script &script_;
    std::int32_t channels_ = 2;
};

Format stereo(std::uint64_t maxFrames = 256) { return {48000, 2, maxFrames}; }

// A case gets a module that succeeds, a stereo format and a state of three bytes, and changes just
// what it is about, so the outcome can be traced to that change.
struct PrepareCase {
    const char *name;
    std::function<void(Script &, Format &, std::vector<std::uint8_t> &)> arrange;
    const char *error; // empty: an instance is made
};

// GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const PrepareCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores here and needs unique names, so the
// names in the table must keep to that.
std::string caseName(const ::testing::TestParamInfo<PrepareCase> &info) { return info.param.name; }

class NativePreparation : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(NativePreparation, GivesAnInstanceOrOneReason)
{
    Script script;
    Format format = stereo();
    std::vector<std::uint8_t> state{1, 2, 3};
    GetParam().arrange(script, format, state);

    // The old text must be gone afterwards: success has to clear it and failure has to replace it.
    std::string error = "stale";
    auto instance = NativeModuleInstance::prepare(std::make_unique<ScriptedModule>(script), format, error, state);

    EXPECT_EQ(error, GetParam().error);
    if (error.empty()) {
        ASSERT_TRUE(instance);
        // After success the instance owns the processor, which must therefore still be alive.
        EXPECT_FALSE(script.destroyed);
        EXPECT_EQ(instance->format.sampleRate, format.sampleRate);
        EXPECT_EQ(instance->prepared.latencyFrames, script.snapshot.latencyFrames);
        EXPECT_EQ(instance->prepared.tailFrames, script.snapshot.tailFrames);
        EXPECT_EQ(instance->prepared.tailInfinite, script.snapshot.tailInfinite);
        // Saved state is restored exactly once, and an empty state does not reach the module at
        // all.
        EXPECT_EQ(script.restores, state.empty() ? 0 : 1);
    } else {
        EXPECT_FALSE(instance);
        EXPECT_TRUE(script.destroyed); // nothing half-published
    }
}

// Limits are tested on both sides: a latency of 192000 frames passes and 192001 is refused, and a
// block size of 1024 passes in mono96k while 1025 is refused. A failure with no text of its own
// gets a general message, because an empty error stands for success.
INSTANTIATE_TEST_SUITE_P(Outcomes, NativePreparation, ::testing::Values(
    PrepareCase{"prepared", [](Script &, Format &, auto &) {}, ""},
    PrepareCase{"emptyStateSkipsRestore", [](Script &s, Format &, auto &state) {
                    state.clear();
                    // A restore would now fail, so success proves that it was skipped.
                    s.restoreOk = false;
                }, ""},
    PrepareCase{"mono96k", [](Script &, Format &f, auto &) { f = {96000, 1, 1024}; }, ""},
    PrepareCase{"rate32000", [](Script &, Format &f, auto &) { f.sampleRate = 32000; },
                "Invalid native module or format"},
    PrepareCase{"threeChannels", [](Script &, Format &f, auto &) { f.channels = 3; },
                "Invalid native module or format"},
    PrepareCase{"maxFrames0", [](Script &, Format &f, auto &) { f.maxFrames = 0; },
                "Invalid native module or format"},
    PrepareCase{"maxFrames1025", [](Script &, Format &f, auto &) { f.maxFrames = 1025; },
                "Invalid native module or format"},
    PrepareCase{"prepareFailsSilently", [](Script &s, Format &, auto &) { s.prepareOk = false; },
                "Native module preparation failed"},
    PrepareCase{"prepareReasonKept", [](Script &s, Format &, auto &) {
                    s.prepareOk = false;
                    s.prepareReason = "unit missing";
                }, "unit missing"},
    PrepareCase{"restoreFailsSilently", [](Script &s, Format &, auto &) { s.restoreOk = false; },
                "Native module state restore failed"},
    PrepareCase{"restoreReasonKept", [](Script &s, Format &, auto &) {
                    s.restoreOk = false;
                    s.restoreReason = "Invalid LSP state";
                }, "Invalid LSP state"},
    PrepareCase{"standardException", [](Script &s, Format &, auto &) {
                    // The text of a standard exception becomes the error, and no exception may
                    // leave prepare.
                    s.onPrepare = [] { throw std::runtime_error("out of voices"); };
                }, "out of voices"},
    PrepareCase{"otherException", [](Script &s, Format &, auto &) { s.onPrepare = [] { throw 7; }; },
                "Native module preparation threw an exception"},
    PrepareCase{"emptyExceptionText", [](Script &s, Format &, auto &) {
                    // An exception with empty text would look like success, so it gets the same
                    // message as one of an unknown type.
                    s.onPrepare = [] { throw std::runtime_error(""); };
                }, "Native module preparation threw an exception"},
    PrepareCase{"status", [](Script &s, Format &, auto &) { s.snapshot.status = 1; },
                "Invalid prepared native module timing or status"},
    PrepareCase{"latency192000", [](Script &s, Format &, auto &) { s.snapshot.latencyFrames = 192000; }, ""},
    PrepareCase{"latency192001", [](Script &s, Format &, auto &) { s.snapshot.latencyFrames = 192001; },
                "Invalid prepared native module timing or status"},
    PrepareCase{"tail44547221", [](Script &s, Format &, auto &) { s.snapshot.tailFrames = 44547221; }, ""},
    PrepareCase{"tail44547222", [](Script &s, Format &, auto &) { s.snapshot.tailFrames = 44547222; },
                "Invalid prepared native module timing or status"},
    PrepareCase{"infiniteTailIgnoresFrames", [](Script &s, Format &, auto &) {
                    // The frame count is far above the limit of 44547221, but it is not checked
                    // once the tail is marked infinite, and it is passed on unchanged.
                    s.snapshot.tailInfinite = true;
                    s.snapshot.tailFrames = 0xffffffffu;
                }, ""}),
    caseName);

TEST(NativePreparationNull, RefusesAMissingProcessor)
{
    std::string error;
    // A missing processor is refused with the same text as a bad format.
    EXPECT_FALSE(NativeModuleInstance::prepare(nullptr, stereo(), error, {}));
    EXPECT_EQ(error, "Invalid native module or format");
}

// A prepared stereo module with buffers of 64 frames, output pre-filled with a marker.
struct Checked : ::testing::Test {
    Script script;
    // Has to follow script, which it refers to.
    ScriptedModule module{script};
    Format format = stereo(64);
    std::array<float, 128> input{};
    std::array<float, 128> output{};
    // One more than the 64 events a block may carry, so that the events65 case has real entries
    // behind its count.
    std::array<ParameterEvent, 65> events{};
    // Uses 32 of the 64 frames, so that the second half of the output can show that nothing is
    // written past the block.
    Block block{input.data(), nullptr, output.data(), 32, 64, 0};

    void SetUp() override
    {
        std::string error;
        // Called directly, without an instance, because processChecked works on the bare module
        // and the module needs its channel count.
        ASSERT_TRUE(module.prepare(format, error));
        output.fill(9.0f);
        // The frame offsets run from 0 to 31 and then start again, so a view of up to 32 events is
        // in order and event 32 would step back to frame 0.
        for (std::size_t i = 0; i < events.size(); ++i)
            events[i] = {0, static_cast<std::uint32_t>(i % 32), 0.5, i + 1};
        for (std::size_t i = 0; i < 32; ++i)
            events[i].frame = static_cast<std::uint32_t>(i); // ordered for a 32-frame block
    }

    // Zeroed over the checked frames; the rest of the buffer untouched.
    void expectZeroed(std::uint64_t frames)
    {
        // Frames become samples by doubling: for 32 frames, samples 0 to 63 must be 0 and 64 to
        // 127 must still hold the marker.
        for (std::size_t i = 0; i < output.size(); ++i)
            ASSERT_EQ(output[i], i < frames * 2 ? 0.0f : 9.0f) << "sample " << i;
    }
};

TEST_F(Checked, RunsAValidBlockAndKeepsItsOutput)
{
    EXPECT_TRUE(modules::processChecked(module, format, block, {events.data(), 4}));
    // A null event pointer is fine as long as the count is 0.
    EXPECT_TRUE(modules::processChecked(module, format, block, {nullptr, 0}));
    // A block that fills both its capacity and the format's maximum is still valid. The 64 - 33 =
    // 31 events sit on frames 0 to 30, so they stay in order.
    block.frames = 64;
    EXPECT_TRUE(modules::processChecked(module, format, block, {events.data(), 64 - 33}));
    EXPECT_EQ(script.processes, 3);
    EXPECT_EQ(output[0], 0.25f);
    EXPECT_EQ(output[127], 0.25f);
}

// One change that makes a valid call invalid. It may touch the format, the block, the view of the
// events or the events themselves.
struct Refusal {
    const char *name;
    std::function<void(Format &, Block &, Events &, std::array<ParameterEvent, 65> &)> arrange;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Checked is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CheckedRefusal : public Checked, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckedRefusal, ZeroesTheOutputWithoutCallingTheModule)
{
    // Two events on frames 0 and 1, which is why the cases edit entries 0 and 1: a change further
    // on would lie outside the view.
    Events view{events.data(), 2};
    GetParam().arrange(format, block, view, events);
    // A refused block may claim more than it has, so no more than the smallest of the three limits
    // is cleared: 17 frames with a maximum of 16 clear 16, and 32 frames with a capacity of 31
    // clear 31.
    const std::uint64_t zeroed = std::min({block.frames, block.capacity, format.maxFrames});
    EXPECT_FALSE(modules::processChecked(module, format, block, view));
    EXPECT_EQ(script.processes, 0);
    // Left out for the null output, where there is nothing to clear, and for three channels, as
    // expectZeroed counts two samples per frame.
    if (block.output == output.data() && format.channels == 2)
        expectZeroed(zeroed);
}

// Offsets must lie inside the block: eventAtFrames uses 32, one past the last frame of a 32-frame
// block. Offsets may not go backwards either, as 5 followed by 4 does.
INSTANTIATE_TEST_SUITE_P(Table, CheckedRefusal, ::testing::Values(
    Refusal{"events65", [](Format &, Block &, Events &v, auto &) { v.count = 65; }},
    Refusal{"eventNaN", [](Format &, Block &, Events &, auto &e) {
                e[1].value = std::numeric_limits<double>::quiet_NaN();
            }},
    Refusal{"eventInfinite", [](Format &, Block &, Events &, auto &e) {
                e[0].value = std::numeric_limits<double>::infinity();
            }},
    Refusal{"eventAtFrames", [](Format &, Block &, Events &, auto &e) { e[1].frame = 32; }},
    Refusal{"eventsOutOfOrder", [](Format &, Block &, Events &, auto &e) { e[0].frame = 5; e[1].frame = 4; }},
    Refusal{"nullEventsWithCount", [](Format &, Block &, Events &v, auto &) { v.data = nullptr; }},
    Refusal{"zeroFrames", [](Format &, Block &b, Events &v, auto &) { b.frames = 0; v.count = 0; }},
    Refusal{"framesAboveMax", [](Format &f, Block &b, Events &, auto &) { f.maxFrames = 16; b.frames = 17; }},
    Refusal{"capacityBelowFrames", [](Format &, Block &b, Events &, auto &) { b.capacity = 31; }},
    Refusal{"nullInput", [](Format &, Block &b, Events &, auto &) { b.input = nullptr; }},
    Refusal{"nullOutput", [](Format &, Block &b, Events &, auto &) { b.output = nullptr; }},
    Refusal{"rate32000", [](Format &f, Block &, Events &, auto &) { f.sampleRate = 32000; }},
    Refusal{"threeChannels", [](Format &f, Block &, Events &, auto &) { f.channels = 3; }},
    Refusal{"maxFrames1025", [](Format &f, Block &, Events &, auto &) { f.maxFrames = 1025; }}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(Checked, AModuleFailureOrOneNaNZeroesTheWholeBlock)
{
    script.nanAt = 63; // last sample of the 32-frame block
    // The 63 good samples before the NaN must go as well, so a partly valid block does not get
    // through.
    EXPECT_FALSE(modules::processChecked(module, format, block, {nullptr, 0}));
    expectZeroed(32);

    script.nanAt = -1;
    script.processOk = false;
    // Puts the marker back, so that the zeros found next belong to this call and not to the one
    // before.
    output.fill(9.0f);
    EXPECT_FALSE(modules::processChecked(module, format, block, {nullptr, 0}));
    expectZeroed(32);

    script.processOk = true;
    // Infinity is treated like NaN, even though the module reports success.
    script.written = std::numeric_limits<float>::infinity();
    output.fill(9.0f);
    EXPECT_FALSE(modules::processChecked(module, format, block, {nullptr, 0}));
    expectZeroed(32);
    // The module ran all three times, unlike in the refusals above, where the block is turned down
    // before the call.
    EXPECT_EQ(script.processes, 3);
}

TEST_F(Checked, NeitherAllocatesNorLocks)
{
    // Both start out opposite to the expected result, so the calls themselves have to set them.
    bool ran = false;
    bool refused = true;
    {
        // The scope keeps the guard to the two calls and its own check; the results are examined
        // after it has ended.
        parv::testing::RealtimeGuard guard;
        ran = modules::processChecked(module, format, block, {events.data(), 32});
        // The second call takes the path that rejects and zeroes the output, which has to be as
        // free of allocations and locks as the normal one.
        script.nanAt = 0;
        refused = modules::processChecked(module, format, block, {nullptr, 0});
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(refused);
}

} // namespace
