// The C interface on a handle: formats, null safety, parameters, processing, meters, curves,
// file paths and reset, driven through a test-only module.

#include "TestModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <string>
#include <vector>

using namespace parv::lsp;
using namespace parv::lsp::test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Interleaved frames, left first: frame i sits at 2i and 2i + 1, so 129 frames take 258 floats.
std::vector<float> stereo(uint32_t frames, float left, float right)
{
    std::vector<float> v(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; ++i) {
        v[2 * i] = left;
        v[2 * i + 1] = right;
    }
    return v;
}

// The unlikely start value makes a get that reports success without writing anything show up in
// the caller's comparison.
float value(const parv_lsp_handle* h, const char* id)
{
    float v = -12345.0f;
    EXPECT_EQ(parv_lsp_get(h, id, &v), 1) << id;
    return v;
}

} // namespace

TEST(LspLibrary, TypeTableListsSixTypesAndAcceptsTheUnlistedDuck)
{
    EXPECT_EQ(parv_lsp_api_version(), 1);
    EXPECT_EQ(parv_lsp_type_count(), 6);
    const char* expected[] = {"oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser", "oss.limiter",
        "oss.matcher"};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_STREQ(parv_lsp_type_id(i), expected[i]);
    // One past the last index and the largest unsigned value both give null instead of reading
    // beyond the table.
    EXPECT_EQ(parv_lsp_type_id(6), nullptr);
    EXPECT_EQ(parv_lsp_type_id(0xffffffffu), nullptr);
    // This type is missing from the six listed above, yet its descriptors are found by name.
    EXPECT_GT(parv_lsp_descriptor_count("oss.duck"), 0u);
}

TEST(LspLibrary, CreateRefusesUnknownTypesAndUnsupportedFormats)
{
    struct Case {
        const char* type;
        uint32_t rate;
        uint32_t block;
    };
    // Each row spoils one thing only: the identifier (null, empty, wrong case, trailing space,
    // another name), the rate, or the block length, with 0 and 1025 lying just outside the
    // accepted 1 to 1024.
    const Case refused[] = {
        {nullptr, 48000, 256},
        {"", 48000, 256},
        {"OSS.LIMITER", 48000, 256},
        {"oss.limiter ", 48000, 256},
        {"limiter_stereo", 48000, 256},
        {"oss.limiter", 32000, 256},
        {"oss.limiter", 192000, 256},
        {"oss.limiter", 0, 256},
        {"oss.limiter", 48000, 0},
        {"oss.limiter", 48000, 1025},
    };
    for (const Case& c : refused) {
        parv_lsp_handle* h = parv_lsp_create(c.type, c.rate, c.block);
        EXPECT_EQ(h, nullptr) << (c.type ? c.type : "(null)") << " " << c.rate << " " << c.block;
        // Destroying null does nothing, so this line needs no check and still frees the handle if
        // the expectation above fails.
        parv_lsp_destroy(h);
    }
}

TEST(LspLibrary, HostAcceptsEveryRateAndBlockLimit)
{
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        // The two ends of the accepted block range; a one-frame block must process like any other.
        for (uint32_t block : {1u, 1024u}) {
            TestHandle t(block, rate);
            ASSERT_NE(t.handle, nullptr) << rate << " " << block;
            EXPECT_EQ(t.module->rate_, rate);
            EXPECT_EQ(t.module->maxBlock_, block);
            // Created active with its defaults applied once.
            EXPECT_EQ(t.module->updates, 1);
            std::vector<float> io = stereo(block, 0.5f, 0.5f);
            EXPECT_EQ(parv_lsp_process(t.handle, io.data(), nullptr, io.data(), block), 1);
        }
    }
}

TEST(LspLibrary, HostRefusesModulesWithWrongAudioPortsOrFailingInit)
{
    // One table lacks an input and the other has an output too many, so neither fits the
    // two-channel blocks that the interface passes.
    const auto oneInput = std::to_array<PortMeta>({ports::audioIn("in_l", "L"), ports::audioOut("out_l", "L"),
        ports::audioOut("out_r", "R"), ports::bypass(), ports::end()});
    const auto threeOutputs = std::to_array<PortMeta>({ports::audioIn("in_l", "L"), ports::audioIn("in_r", "R"),
        ports::audioOut("out_l", "L"), ports::audioOut("out_r", "R"), ports::audioOut("out_c", "C"),
        ports::end()});
    for (const PortMeta* table : {oneInput.data(), threeOutputs.data()}) {
        const PluginMeta meta{"bad", table};
        // The module is moved into create, so each round needs a new one.
        auto module = std::make_unique<TestModule>();
        EXPECT_EQ(Headless::create(meta, std::move(module), 48000, 64), nullptr);
    }
    // The port table is the good one here, so the refusal can only come from the failing init, and
    // in the last check from the null module.
    auto failing = std::make_unique<TestModule>();
    failing->initResult = false;
    EXPECT_EQ(Headless::create(kTestMeta, std::move(failing), 48000, 64), nullptr);
    EXPECT_EQ(Headless::create(kTestMeta, nullptr, 48000, 64), nullptr);
}

TEST(LspLibrary, EveryFunctionToleratesNullHandlesAndPointers)
{
    parv_lsp_parameter_info info{};
    parv_lsp_profile_header header{};
    // The presets are there to be left alone: the failing get on a null handle must not write its
    // result, which the comparison with 7 confirms.
    float f = 7.0f;
    uint32_t b = 9, n = 9;
    std::vector<float> io(8, 0.0f);
    parv_lsp_destroy(nullptr);
    EXPECT_EQ(parv_lsp_parameter_count(nullptr), 0u);
    EXPECT_EQ(parv_lsp_parameter(nullptr, 0, &info), 0);
    EXPECT_EQ(parv_lsp_parameter_item(nullptr, 0, 0), nullptr);
    EXPECT_EQ(parv_lsp_set(nullptr, "gain", 1.0f), 0);
    EXPECT_EQ(parv_lsp_get(nullptr, "gain", &f), 0);
    EXPECT_EQ(parv_lsp_validate(nullptr, "gain", 1.0f), 0);
    EXPECT_EQ(parv_lsp_process(nullptr, io.data(), nullptr, io.data(), 4), 0);
    EXPECT_EQ(parv_lsp_latency(nullptr), 0u);
    EXPECT_EQ(parv_lsp_tail(nullptr), 0);
    EXPECT_EQ(parv_lsp_reset(nullptr), 0);
    EXPECT_EQ(parv_lsp_set_path(nullptr, "file", "/tmp/x"), 0);
    EXPECT_EQ(parv_lsp_mesh(nullptr, "graph", nullptr, 0, &b, &n), 0u);
    EXPECT_EQ(parv_lsp_profile_get(nullptr, 0, &header, nullptr, 0), 0u);
    EXPECT_EQ(parv_lsp_profile_set(nullptr, 0, &header, io.data(), 1), 0);
    EXPECT_EQ(f, 7.0f);

    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    // From here the handle is valid and one pointer at a time is null, so that the check of each
    // argument is exercised by itself.
    EXPECT_EQ(parv_lsp_parameter(t.handle, 0, nullptr), 0);
    EXPECT_EQ(parv_lsp_set(t.handle, nullptr, 1.0f), 0);
    EXPECT_EQ(parv_lsp_get(t.handle, nullptr, &f), 0);
    EXPECT_EQ(parv_lsp_get(t.handle, "gain", nullptr), 0);
    EXPECT_EQ(parv_lsp_validate(t.handle, nullptr, 1.0f), 0);
    EXPECT_EQ(parv_lsp_process(t.handle, nullptr, nullptr, io.data(), 4), 0);
    EXPECT_EQ(parv_lsp_process(t.handle, io.data(), nullptr, nullptr, 4), 0);
    EXPECT_EQ(parv_lsp_set_path(t.handle, nullptr, "/tmp/x"), 0);
    EXPECT_EQ(parv_lsp_set_path(t.handle, "file", nullptr), 0);
    EXPECT_EQ(parv_lsp_mesh(t.handle, nullptr, nullptr, 0, &b, &n), 0u);
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", nullptr, 0, nullptr, &n), 0u);
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", nullptr, 0, &b, nullptr), 0u);
    // Neither refused process call got as far as the module.
    EXPECT_EQ(t.module->blocks, 0);
}

TEST(LspLibrary, NoExceptionOfAModuleLeavesTheLibrary)
{
    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    t.module->withProfiles = true;
    // A profile is stored while the module still works, which shows that the header and the 129
    // values are acceptable. The later refusal with the same data therefore comes from the fault.
    parv_lsp_profile_header header{1, 1, 8, 2, 48000, 100, 0x3f800000u, 0};
    std::vector<float> profile(129, 0.5f);
    ASSERT_EQ(parv_lsp_profile_set(t.handle, 0, &header, profile.data(), 129), 1);
    t.module->faulty = true;
    ASSERT_EQ(parv_lsp_set(t.handle, "gain", 2.0f), 1); // the next block updates the settings
    std::vector<float> io = stereo(16, 0.5f, 0.5f);
    // The outer check catches an exception that crosses the C interface, the inner one the failure
    // result that must come back in its place.
    EXPECT_NO_THROW(EXPECT_EQ(parv_lsp_process(t.handle, io.data(), nullptr, io.data(), 16), 0));
    EXPECT_NO_THROW(EXPECT_EQ(parv_lsp_reset(t.handle), 0));
    EXPECT_NO_THROW(EXPECT_EQ(parv_lsp_profile_set(t.handle, 1, &header, profile.data(), 129), 0));
    parv_lsp_profile_header out{};
    EXPECT_NO_THROW(EXPECT_EQ(parv_lsp_profile_get(t.handle, 0, &out, nullptr, 0), 0u));
    // Destroying still frees the handle (a throw out of it would end the program).
    parv_lsp_handle* h = std::exchange(t.handle, nullptr);
    // The exchange left the helper holding null, so it no longer refers to the handle freed here.
    parv_lsp_destroy(h);
}

TEST(LspLibrary, ParametersListControlInputsInPortOrder)
{
    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    // bypass, gain, scmix, wave, phase, free, fault, curve, gaina
    ASSERT_EQ(parv_lsp_parameter_count(t.handle), 9u);
    parv_lsp_parameter_info info{};
    // The index counts control inputs only, so audio ports, meters, curves and paths take no
    // number: wave is the fourth control and has index 3.
    ASSERT_EQ(parv_lsp_parameter(t.handle, 0, &info), 1);
    EXPECT_STREQ(info.id, "bypass");
    EXPECT_EQ(info.unit, int32_t(kUnitBool));
    ASSERT_EQ(parv_lsp_parameter(t.handle, 3, &info), 1);
    EXPECT_STREQ(info.id, "wave");
    EXPECT_STREQ(info.name, "Wave");
    // Three items with a step of 1 use the values 0, 1 and 2, hence the maximum of 2 and "Saw" as
    // the last item. Asking for item 3, or for an item of gain, which has no list, gives null.
    EXPECT_EQ(info.item_count, 3u);
    EXPECT_EQ(info.max, 2.0f);
    EXPECT_EQ(info.step, 1.0f);
    EXPECT_STREQ(parv_lsp_parameter_item(t.handle, 3, 2), "Saw");
    EXPECT_EQ(parv_lsp_parameter_item(t.handle, 3, 3), nullptr);
    EXPECT_EQ(parv_lsp_parameter_item(t.handle, 1, 0), nullptr);
    EXPECT_EQ(parv_lsp_parameter_item(t.handle, 9, 0), nullptr);

    parv_lsp_parameter_info untouched{};
    // The marker shows that an index past the end leaves the caller's structure unwritten.
    untouched.id = "sentinel";
    EXPECT_EQ(parv_lsp_parameter(t.handle, 9, &untouched), 0);
    EXPECT_STREQ(untouched.id, "sentinel");
}

TEST(LspLibrary, SetLimitsValidateChecksAndGetReadsAnyPort)
{
    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    struct Case {
        const char* id;
        float in;
        int setResult;
        float stored;   // value read back after set (when accepted)
        int validates;  // validate of the same input
    };
    // Set and validate differ on purpose: set brings a finite value into range and succeeds, while
    // validate accepts only what needs no change. For the cyclic phase, 370 is stored as 370 - 360
    // = 10 and -90 as 270, yet both fail validation. Values that are not finite are refused by
    // both.
    const Case cases[] = {
        {"gain", 2.0f, 1, 2.0f, 1},
        {"gain", 9.0f, 1, 4.0f, 0},      // above the maximum: lowered
        {"gain", -1.0f, 1, 0.0f, 0},     // below the minimum: raised
        {"gain", 4.0f, 1, 4.0f, 1},      // limits are inclusive
        {"phase", 370.0f, 1, 10.0f, 0},  // cyclic: wrapped into the range
        {"phase", -90.0f, 1, 270.0f, 0},
        {"free", 55.0f, 1, 55.0f, 1},    // no limits
        {"bypass", 1.0f, 1, 1.0f, 1},
        {"gain", kNaN, 0, 0, 0},
        {"gain", kInf, 0, 0, 0},
        {"gain", -kInf, 0, 0, 0},
        {"ilm", 0.5f, 0, 0, 0},          // meters, curves and paths cannot be set
        {"graph", 1.0f, 0, 0, 0},
        {"file", 1.0f, 0, 0, 0},
        {"in_l", 1.0f, 0, 0, 0},
        {"nope", 1.0f, 0, 0, 0},
        {"gai", 1.0f, 0, 0, 0},          // a prefix of real identifiers
        {"gainz", 1.0f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.in));
        float before = 0.0f;
        // Tells a port that can be read but not set, such as a meter, from an identifier that does
        // not exist; the two need different checks after a refused set.
        const bool exists = parv_lsp_get(t.handle, c.id, &before) == 1;
        EXPECT_EQ(parv_lsp_validate(t.handle, c.id, c.in), c.validates);
        EXPECT_EQ(parv_lsp_set(t.handle, c.id, c.in), c.setResult);
        float after = -1.0f;
        if (c.setResult) {
            EXPECT_EQ(value(t.handle, c.id), c.stored);
        } else if (exists) {
            EXPECT_EQ(parv_lsp_get(t.handle, c.id, &after), 1);
            // A refused set keeps the old value. The row order matters here: the gain rows with
            // infinite or not-a-number input compare against what the accepted rows before them
            // stored.
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(parv_lsp_get(t.handle, c.id, &after), 0);
            // A failed get leaves the destination as it was.
            EXPECT_EQ(after, -1.0f);
        }
    }
    // Meters and curves are readable: meters give their default until published, others theirs.
    EXPECT_EQ(value(t.handle, "glm"), 1.0f);
    EXPECT_EQ(value(t.handle, "graph"), 8.0f);
    // Of two ports sharing an identifier, the first in port order answers.
    EXPECT_EQ(parv_lsp_set(t.handle, "gain", 3.0f), 1);
    EXPECT_EQ(value(t.handle, "gain"), 3.0f);
}

TEST(LspLibrary, HandlesAreIndependent)
{
    TestHandle a, b;
    ASSERT_NE(a.handle, nullptr);
    ASSERT_NE(b.handle, nullptr);
    EXPECT_EQ(parv_lsp_set(a.handle, "gain", 2.0f), 1);
    EXPECT_EQ(value(a.handle, "gain"), 2.0f);
    // The other handle still has the default gain.
    EXPECT_EQ(value(b.handle, "gain"), 1.0f);
}

TEST(LspLibrary, SettingsReachTheModuleTogetherBeforeTheNextBlock)
{
    TestHandle t(64);
    ASSERT_NE(t.handle, nullptr);
    // The output starts at a value that the module would not produce from this input, so samples
    // left unwritten would fail the checks.
    std::vector<float> in = stereo(64, 0.25f, -0.25f), out(128, 9.0f);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 64), 1);
    EXPECT_EQ(t.module->updates, 1); // nothing changed since create
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], -0.25f);

    // Several sets between two blocks cost one update; setting the same value costs none.
    EXPECT_EQ(parv_lsp_set(t.handle, "gain", 2.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.handle, "gain", 3.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.handle, "wave", 1.0f), 1);
    // Setting a port does not call the module; the three changes wait until the next process call.
    EXPECT_EQ(t.module->updates, 1);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 64), 1);
    EXPECT_EQ(t.module->updates, 2);
    // The last of the two gains counts: 0.25 * 3 = 0.75.
    EXPECT_EQ(out[0], 0.75f);
    EXPECT_EQ(parv_lsp_latency(t.handle), 30u);
    EXPECT_EQ(parv_lsp_set(t.handle, "gain", 3.0f), 1);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 64), 1);
    EXPECT_EQ(t.module->updates, 2);

    // The module may ask for an update itself.
    t.module->askForUpdate();
    // No port changed before this block, so the additional update comes from the request alone.
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 64), 1);
    EXPECT_EQ(t.module->updates, 3);
    EXPECT_EQ(parv_lsp_tail(t.handle), 0);
}

TEST(LspLibrary, ProcessChecksBlockLengthAndLeavesOutputOnRefusal)
{
    TestHandle t(128);
    ASSERT_NE(t.handle, nullptr);
    // Both buffers have room for 129 frames, one more than the handle allows, so even a block
    // accepted by mistake would stay inside them.
    std::vector<float> in = stereo(129, 0.5f, 0.5f), out(258, 7.0f);
    EXPECT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 0), 0);
    EXPECT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 129), 0);
    for (float v : out)
        ASSERT_EQ(v, 7.0f);
    EXPECT_EQ(t.module->blocks, 0);
    EXPECT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 128), 1);
    // Index 255 is the right sample of frame 127, the last one of the block.
    EXPECT_EQ(out[255], 0.5f);
    EXPECT_EQ(out[256], 7.0f); // nothing written past the block
    // Only the accepted block moves the position; the refused lengths 0 and 129 add nothing.
    EXPECT_EQ(static_cast<Headless*>(t.handle)->positionFrame(), 128u);
}

TEST(LspLibrary, ProcessRunsInPlaceAndFeedsTheSidechainOrSilence)
{
    TestHandle t(32);
    ASSERT_NE(t.handle, nullptr);
    // With the mix at 1 the sidechain is added to the main input: 0.5 + 0.125 = 0.625 on the left
    // and 0.25 + 0.0625 = 0.3125 on the right. These values are exact in binary, so the checks can
    // ask for equality.
    ASSERT_EQ(parv_lsp_set(t.handle, "scmix", 1.0f), 1);
    std::vector<float> io = stereo(32, 0.5f, 0.25f);
    std::vector<float> sc = stereo(32, 0.125f, 0.0625f);
    ASSERT_EQ(parv_lsp_process(t.handle, io.data(), sc.data(), io.data(), 32), 1);
    EXPECT_EQ(io[0], 0.625f);
    EXPECT_EQ(io[1], 0.3125f);
    // The sum runs over both channels, 0.125 + 0.0625 = 0.1875 for each frame.
    EXPECT_FLOAT_EQ(t.module->lastSidechainSum, 32 * 0.1875f);

    // Without a sidechain the sidechain inputs get silence, also after a loud block.
    std::vector<float> in = stereo(32, 0.5f, 0.25f), out(64);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 32), 1);
    EXPECT_EQ(t.module->lastSidechainSum, 0.0f);
    // The mix is still 1, so anything left over from the previous sidechain would be heard here.
    EXPECT_EQ(out[0], 0.5f);
}

TEST(LspLibrary, AnAbsentSidechainIsSilenceWhateverCameBefore)
{
    TestHandle t(64);
    ASSERT_NE(t.handle, nullptr);
    // Blocks of changing length with and without a sidechain: shorter and longer than the silence before,
    // and after loud ones.
    const struct {
        uint32_t frames;
        bool sidechain;
    } blocks[] = {{8, false}, {32, true}, {16, false}, {64, false}, {4, true}, {64, false}, {64, true}, {1, false},
                  {64, false}};
    // Made once at the longest length; shorter blocks read only its first frames.
    const std::vector<float> sc = stereo(64, 0.125f, 0.0625f);
    for (size_t b = 0; b < std::size(blocks); ++b) {
        const uint32_t frames = blocks[b].frames;
        std::vector<float> in = stereo(frames, 0.5f, 0.25f), out(2 * frames);
        ASSERT_EQ(parv_lsp_process(t.handle, in.data(), blocks[b].sidechain ? sc.data() : nullptr, out.data(), frames), 1);
        // A block of 4 frames with a sidechain sums to 0.75, and one of 64 to 12. Without one the
        // sum must be zero, however long the block is.
        EXPECT_FLOAT_EQ(t.module->lastSidechainSum, blocks[b].sidechain ? float(frames) * 0.1875f : 0.0f) << "block " << b;
    }
}

TEST(LspLibrary, MeshKeepsTheLatestCurveAcrossPublications)
{
    TestHandle t(8);
    ASSERT_NE(t.handle, nullptr);
    // The destination holds one whole curve, two buffers of five points.
    std::vector<float> in = stereo(8, 0.0f, 0.0f), out(16), dest(10);
    uint32_t buffers = 0, items = 0;
    // Each round publishes another curve, then runs a block that publishes none: the query reads the
    // round's curve after both.
    for (float base : {0.0f, 1000.0f, 2000.0f, 3000.0f}) {
        t.module->curveBase = base;
        // The value 1 makes the block publish and 0 makes it publish nothing, and the expected
        // points are the same for both.
        for (float curve : {1.0f, 0.0f}) {
            ASSERT_EQ(parv_lsp_set(t.handle, "curve", curve), 1);
            ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
            ASSERT_EQ(parv_lsp_mesh(t.handle, "graph", dest.data(), 10, &buffers, &items), 10u);
            // Integer division picks the buffer and the remainder the point: index 7 is point 2 of
            // the second buffer, so base + 102.
            for (uint32_t i = 0; i < 10; ++i)
                ASSERT_EQ(dest[i], base + float(i / 5 * 100 + i % 5)) << "base " << base << ", point " << i;
        }
    }
}

TEST(LspLibrary, InputsAreSanitisedBeforeTheModuleSeesThem)
{
    TestHandle t(4);
    ASSERT_NE(t.handle, nullptr);
    // Pairs of input and the value that the module must see. Samples are limited to a million
    // either way, infinities included, and not-a-number becomes the negative limit. Ordinary
    // samples pass unchanged.
    const float inputs[][2] = {{kNaN, -1.0e6f}, {kInf, 1.0e6f}, {-kInf, -1.0e6f}, {3.0e9f, 1.0e6f}, {0.5f, 0.5f}};
    for (const auto& c : inputs) {
        std::vector<float> in = stereo(4, c[0], 0.0f), out(8);
        ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 4), 1);
        EXPECT_EQ(t.module->lastInputFirst, c[1]);
        // The gain is at its default of 1, so the limited input appears at the output as it is.
        EXPECT_EQ(out[0], c[1]);
    }
}

TEST(LspLibrary, NonFiniteOutputZeroesTheBlockAndFails)
{
    TestHandle t(16);
    ASSERT_NE(t.handle, nullptr);
    ASSERT_EQ(parv_lsp_set(t.handle, "fault", 1.0f), 1);
    std::vector<float> in = stereo(16, 0.5f, 0.5f), out(32, 3.0f);
    EXPECT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 16), 0);
    // The whole block is cleared, not just the bad samples, and nothing of the earlier content
    // stays.
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    // Meters and position advanced all the same; the handle keeps working once the fault is gone.
    EXPECT_EQ(value(t.handle, "ilm"), 0.5f);
    EXPECT_EQ(static_cast<Headless*>(t.handle)->positionFrame(), 16u);
    ASSERT_EQ(parv_lsp_set(t.handle, "fault", 0.0f), 1);
    EXPECT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 16), 1);
    // The last right sample of the block, so the recovered output reaches to its end.
    EXPECT_EQ(out[31], 0.5f);
}

TEST(LspLibrary, OutputDenormalsAreFlushed)
{
    TestHandle t(4);
    ASSERT_NE(t.handle, nullptr);
    // A gain of zero removes the main input, which leaves only the tiny sidechain in the output.
    // At 1e-40 it lies below the smallest normal float, about 1.2e-38.
    ASSERT_EQ(parv_lsp_set(t.handle, "gain", 0.0f), 1);
    ASSERT_EQ(parv_lsp_set(t.handle, "scmix", 1.0f), 1);
    const float tiny = 1.0e-40f;
    std::vector<float> in = stereo(4, 0.5f, 0.5f), sc = stereo(4, tiny, -tiny), out(8, 1.0f);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), sc.data(), out.data(), 4), 1);
    for (float v : out)
        EXPECT_EQ(std::fpclassify(v), FP_ZERO);
}

TEST(LspLibrary, PeakMetersHoldTheBlockMaximumAndPlainMetersTheLastValue)
{
    TestHandle t(8);
    ASSERT_NE(t.handle, nullptr);
    std::vector<float> loud = stereo(8, 0.9f, -0.3f), quiet = stereo(8, 0.1f, 0.2f), out(16);
    ASSERT_EQ(parv_lsp_process(t.handle, loud.data(), nullptr, out.data(), 8), 1);
    EXPECT_FLOAT_EQ(value(t.handle, "ilm"), 0.9f);
    ASSERT_EQ(parv_lsp_process(t.handle, quiet.data(), nullptr, out.data(), 8), 1);
    // The 0.2 is on the right channel, so the peak is taken over both.
    EXPECT_FLOAT_EQ(value(t.handle, "ilm"), 0.2f); // a new block starts from 0
    ASSERT_EQ(parv_lsp_set(t.handle, "gain", 2.5f), 1);
    ASSERT_EQ(parv_lsp_process(t.handle, quiet.data(), nullptr, out.data(), 8), 1);
    EXPECT_EQ(value(t.handle, "glm"), 2.5f);
}

TEST(LspLibrary, ResetClearsHistoryMetersAndPositionButKeepsSettings)
{
    TestHandle t(8);
    ASSERT_NE(t.handle, nullptr);
    // Right after create, and processing afterwards works.
    EXPECT_EQ(parv_lsp_reset(t.handle), 1);
    std::vector<float> in = stereo(8, 0.5f, 0.5f), out(16);
    ASSERT_EQ(parv_lsp_set(t.handle, "gain", 2.0f), 1);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    // Remembered so that the block after the reset can be shown to cause no update.
    const int updates = t.module->updates;

    EXPECT_EQ(parv_lsp_reset(t.handle), 1);
    // The reset straight after create is counted too.
    EXPECT_EQ(t.module->resets, 2);
    EXPECT_EQ(value(t.handle, "ilm"), 0.0f);
    // After a reset this meter reads 0, not the default of 1 that it gives before its first block.
    EXPECT_EQ(value(t.handle, "glm"), 0.0f);
    EXPECT_EQ(value(t.handle, "gain"), 2.0f);
    EXPECT_EQ(static_cast<Headless*>(t.handle)->positionFrame(), 0u);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    EXPECT_EQ(t.module->updates, updates); // a reset alone triggers no update
    EXPECT_EQ(out[0], 1.0f);

    // A module without a history reset refuses, and nothing of the handle changes.
    t.module->canReset = false;
    EXPECT_EQ(parv_lsp_reset(t.handle), 0);
    // The values are those of the block run since the last successful reset: the gain of 2 and
    // eight frames. A refused reset must not clear the meters or the position before it finds out
    // that the module cannot follow.
    EXPECT_EQ(value(t.handle, "glm"), 2.0f);
    EXPECT_EQ(static_cast<Headless*>(t.handle)->positionFrame(), 8u);
}

TEST(LspLibrary, MeshCopiesThePublishedCurveOnQuery)
{
    TestHandle t(8);
    ASSERT_NE(t.handle, nullptr);
    // The presets show that a query without a published curve writes zeros to both counts.
    uint32_t buffers = 77, items = 77;
    std::vector<float> dest(16, -1.0f);
    // Nothing published yet.
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", dest.data(), 16, &buffers, &items), 0u);
    EXPECT_EQ(buffers, 0u);
    EXPECT_EQ(items, 0u);
    EXPECT_EQ(parv_lsp_mesh(t.handle, "gain", dest.data(), 16, &buffers, &items), 0u); // not a mesh
    EXPECT_EQ(parv_lsp_mesh(t.handle, "nope", dest.data(), 16, &buffers, &items), 0u);

    ASSERT_EQ(parv_lsp_set(t.handle, "curve", 1.0f), 1);
    std::vector<float> in = stereo(8, 0.0f, 0.0f), out(16);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    // Without a destination the call only reports the size, which lets a caller allocate 2 * 5 =
    // 10 floats first.
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", nullptr, 0, &buffers, &items), 10u);
    EXPECT_EQ(buffers, 2u);
    EXPECT_EQ(items, 5u);
    // The return value is the size needed, not the number copied, so a caller has to compare it
    // with its capacity to know whether the data arrived.
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", dest.data(), 9, &buffers, &items), 10u);
    EXPECT_EQ(dest[0], -1.0f); // one float short: nothing copied
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", dest.data(), 10, &buffers, &items), 10u);
    const float expected[] = {0, 1, 2, 3, 4, 100, 101, 102, 103, 104};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(dest[i], expected[i]);
    // Room was given for ten floats, and the eleventh stays untouched.
    EXPECT_EQ(dest[10], -1.0f);

    // A curve that does not fit the copy is left unpublished; the last one that fitted stays.
    t.module->publishItems = 9;
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    // Still the ten floats of the earlier curve.
    EXPECT_EQ(parv_lsp_mesh(t.handle, "graph", nullptr, 0, &buffers, &items), 10u);
}

TEST(LspLibrary, SetPathHandsTheFileToTheModule)
{
    TestHandle t(8);
    ASSERT_NE(t.handle, nullptr);
    // With its terminator the longest accepted path takes 1024 bytes. One character more is
    // refused as a whole, not cut short.
    const std::string longest(1023, 'a');
    const std::string tooLong(1024, 'a');
    EXPECT_EQ(parv_lsp_set_path(t.handle, "file", tooLong.c_str()), 0);
    EXPECT_EQ(parv_lsp_set_path(t.handle, "gain", "/x.wav"), 0); // another role
    EXPECT_EQ(parv_lsp_set_path(t.handle, "nope", "/x.wav"), 0);
    EXPECT_EQ(parv_lsp_set_path(t.handle, "file", longest.c_str()), 1);
    std::vector<float> in = stereo(8, 0.0f, 0.0f), out(16);
    // The module takes the path while processing, so a block has to run before its copy can be
    // compared.
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    EXPECT_EQ(std::string(t.module->lastPath), longest);
    EXPECT_EQ(parv_lsp_set_path(t.handle, "file", "/ref.wav"), 1);
    ASSERT_EQ(parv_lsp_process(t.handle, in.data(), nullptr, out.data(), 8), 1);
    EXPECT_STREQ(t.module->lastPath, "/ref.wav");
}

TEST(LspLibrary, PathHandOverSkipsABusyFlagAndTakesEachRequestOnce)
{
    PathRequest r;
    EXPECT_FALSE(r.pending());
    r.submit("/a.wav");
    // The flag reads 1 when free and 0 when held. Clearing it by hand imitates a submit that is
    // still under way.
    r.spin.store(0); // the caller side holds the flag: the module does not wait
    EXPECT_FALSE(r.pending());
    r.spin.store(1);
    EXPECT_TRUE(r.pending());
    EXPECT_STREQ(r.path(), "/a.wav");
    EXPECT_TRUE(r.pending()); // still pending until accepted
    // The order on the module side is pending, path, accept, commit. Accept ends the pending
    // state, and commit then clears the accepted state, which makes the object ready for another
    // request.
    r.accept();
    EXPECT_TRUE(r.accepted());
    EXPECT_FALSE(r.pending());
    r.commit();
    EXPECT_FALSE(r.accepted());
    EXPECT_FALSE(r.pending()); // the same request is not taken twice
}

TEST(LspLibrary, PathHandOverNeverTearsAPathBetweenThreads)
{
    PathRequest r;
    std::atomic<bool> done{false};
    int taken = 0;
    bool torn = false;
    auto consume = [&] {
        if (!r.pending())
            return;
        const std::string p = r.path();
        // The two paths differ in both length and letter, so a mixture of them, or a length from
        // one with the text of the other, fails both tests.
        const bool okA = p.size() == 1000 && p.find_first_not_of('A') == std::string::npos;
        const bool okB = p.size() == 500 && p.find_first_not_of('B') == std::string::npos;
        torn = torn || !(okA || okB);
        ++taken;
        // Accept comes only after the path has been copied and examined, because the request must
        // stay in place while it is read.
        r.accept();
        r.commit();
    };
    std::thread module([&] {
        // Polls without sleeping, to make as many reads as possible coincide with a submit. The
        // counters need no lock: only this thread changes them, and the test reads them after the
        // join.
        while (!done.load())
            consume();
        consume(); // the last request, if it arrived after the final poll
    });
    const std::string a(1000, 'A'), b(500, 'B');
    // The letters alternate, so that a request overwritten during a read would replace one path by
    // the other. Even rounds send the shorter path.
    for (int i = 0; i < 2000; ++i)
        r.submit((i & 1) ? a.c_str() : b.c_str());
    // Set after the last submit, so the module thread's final call finds a request that it has not
    // taken yet.
    done = true;
    module.join();
    EXPECT_FALSE(torn);
    EXPECT_GE(taken, 1);
    // A later submit may replace one not yet taken, so fewer than 2000 is normal; more would mean
    // that a request was taken twice.
    EXPECT_LE(taken, 2000);
}
