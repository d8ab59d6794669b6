// The LSP module's state blob: round trips for every kind, a matcher's profiles, each malformed
// shape refused with one text while the running unit carries on, and a bounded run of mutated
// blobs (PARV_LSP_STATE_MUTATIONS sets a longer run by hand).

#include "LspModuleFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <random>

using namespace parv;
using namespace parv::opensource;
using namespace parv::opensource::test;

namespace {

// Checks how a module's state leaves through serialize and comes back through restore or the
// constructor. Good blobs come from serialize or from writeBlob over a BlobLayout; bad ones are
// made by editing the layout before it is written or the bytes afterwards. A refused restore has
// to leave the module's parameters as they were, and runsABlock then shows that the unit still
// processes. Refusals over the blob's content share the text held here, while a parameter value
// outside its port gives the rebuild's own reason.
constexpr const char *kInvalid = "Invalid LSP state/type/parameter";

// Runs one block and reports whether the module is healthy.
bool runsABlock(LspModule &module)
{
    // 256 stereo frames make 512 interleaved floats, the size of out. The snapshot is read after
    // process has returned true, so both the call and the status it leaves must be good.
    const std::vector<float> in = programme(256, 2);
    std::vector<float> out(512);
    return module.process({in.data(), nullptr, out.data(), 256, 256, 0}, {}) && module.snapshot().status == 0;
}

// Takes each kind along three paths: restore into a module that holds defaults, the blob as
// constructor state, and restore into a module of another kind, which has to refuse it.
TEST(LspModuleStateTest, RoundTripKeepsEveryParameterOfEachKind)
{
    struct Kind {
        std::string type;
        LspModule::Parameters values;
        std::pair<std::string, float> onTop; // an initial parameter given beside the state
    };
    // The matcher row names blend twice, 25 in the state and 60 beside it, so it shows the order
    // of application: the initial parameter is laid over the state and 60 wins.
    const Kind kinds[] = {
        {"oss.autogain", {{"level", -20.0f}}, {"drift", 3.0f}},
        {"oss.equalizer", {{"mode", 1.0f}, {"f_2", 1234.0f}, {"g_2", 2.0f}}, {"g_out", 0.5f}},
        {"oss.compressor", {{"cr", 7.0f}, {"at", 3.0f}}, {"g_out", 0.5f}},
        {"oss.deesser", {{"thresh", 0.1f}}, {"g_out", 0.5f}},
        {"oss.limiter", {{"th", 0.5f}, {"lk", 4.0f}}, {"g_out", 0.5f}},
        {"oss.matcher", {{"blend", 25.0f}}, {"blend", 60.0f}},
    };
    for (auto const &[type, values, onTop] : kinds) {
        SCOPED_TRACE(type);
        auto source = prepared(type, values);
        const std::vector<std::uint8_t> blob = source->serialize();
        // The lower bound must be an assert, since the checks below read the first four bytes. The
        // upper bound is 3 x 1048576, the same limit that the "above 3 MiB" case passes by one
        // byte.
        ASSERT_GE(blob.size(), 8u);
        ASSERT_LE(blob.size(), 3145728u);
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 3), "PLS");
        EXPECT_EQ(blob[3], 2);

        // The target starts from defaults, so values equal to the source's can only have come out
        // of the blob. Serializing again must then give the same bytes.
        auto target = prepared(type);
        std::string error;
        ASSERT_TRUE(target->restore(blob, error)) << error;
        EXPECT_EQ(target->parameters(), source->parameters());
        EXPECT_EQ(target->serialize(), blob);
        EXPECT_TRUE(runsABlock(*target));

        // The same blob as the initial state of a new module, with one parameter on top.
        auto restored = prepared(type, {onTop}, kStereo, blob);
        // The expected list starts from the source's values and changes one entry in place, so the
        // comparison also covers the order of the parameters.
        auto expected = source->parameters();
        for (auto &[id, value] : expected)
            if (id == onTop.first)
                value = onTop.second;
        EXPECT_EQ(restored->parameters(), expected);

        // The limiter's own blob needs a different partner, hence the compressor for that row and
        // the limiter for the rest.
        auto other = prepared(type == "oss.limiter" ? "oss.compressor" : "oss.limiter");
        const auto otherBefore = other->parameters();
        EXPECT_FALSE(other->restore(blob, error));
        EXPECT_EQ(error, kInvalid);
        EXPECT_EQ(other->parameters(), otherBefore);
    }
}

// A matcher's learned profiles travel in the blob; a version 1 blob restores the parameters alone.
TEST(LspModuleStateTest, MatcherProfilesTravelInTheBlob)
{
    // The middle slot stays empty and one header word differs between the outer two, so the blob
    // mixes filled and empty slots and the two profiles are not identical.
    BlobLayout layout = layoutOf("oss.matcher");
    layout.profiles = {smallProfile(), BlobProfile{}, smallProfile()};
    layout.profiles[2].header[5] = 96000;

    auto matcher = prepared(layout.type);
    const auto before = matcher->snapshot().lastSerial;
    std::string error;
    ASSERT_TRUE(matcher->restore(writeBlob(layout), error)) << error;
    // A successful restore moves the serial on by exactly one, however many parameters and
    // profiles it brings.
    EXPECT_EQ(matcher->snapshot().lastSerial, before + 1);
    const std::vector<std::uint8_t> blob = matcher->serialize();
    const std::vector<std::uint32_t> counts = profileCounts(blob);
    ASSERT_EQ(counts.size(), 3u);
    // Only filled or empty is asked of each slot here; the count of 258 floats that went in is not
    // required to come back.
    EXPECT_GT(counts[0], 0u);
    EXPECT_EQ(counts[1], 0u);
    EXPECT_GT(counts[2], 0u);

    // They survive a parameter change and a second round trip.
    ASSERT_TRUE(matcher->setParameters({{"blend", 70.0f}}, error)) << error;
    auto copy = prepared(layout.type);
    ASSERT_TRUE(copy->restore(matcher->serialize(), error)) << error;
    EXPECT_EQ(profileCounts(copy->serialize()), counts);
    EXPECT_TRUE(runsABlock(*copy));

    // With version 1 writeBlob stops after the records, so the profiles still held in the layout
    // never reach the bytes. The module then serializes three slots with a count of 0.
    layout.version = 1;
    auto plain = prepared(layout.type);
    ASSERT_TRUE(plain->restore(writeBlob(layout), error)) << error;
    EXPECT_EQ(profileCounts(plain->serialize()), (std::vector<std::uint32_t>{0, 0, 0}));
    auto compressor = prepared("oss.compressor");
    ASSERT_TRUE(compressor->restore(writeBlob(layoutOf("oss.compressor", 1)), error))
        << error;
}

// Each case builds one bad blob and offers it to a freshly prepared module of the matching kind.
// The refusal must give the shared text, change neither values nor serial, and leave a unit that
// still runs.
TEST(LspModuleStateTest, MalformedBlobsAreRefusedAndTheUnitCarriesOn)
{
    const BlobLayout compressor = layoutOf("oss.compressor");
    BlobLayout matcher = layoutOf("oss.matcher");
    matcher.profiles = {smallProfile(), BlobProfile{}, BlobProfile{}};
    using Edit = std::function<std::vector<std::uint8_t>()>;
    // The layout is taken by value, so an edit never reaches the shared compressor and matcher
    // layouts, which later cases and the checks after the loop still use.
    auto edited = [](BlobLayout layout, std::function<void(BlobLayout &)> edit) {
        // The edit changes the captured copy and that change stays, so each case may be made only
        // once: a second call of "one record too few" would drop a second record.
        return [layout, edit]() mutable {
            edit(layout);
            return writeBlob(layout);
        };
    };
    // Edits finished bytes, for shapes the writer cannot produce, such as a cut in the middle of a
    // field.
    auto bytes = [](BlobLayout const &layout, std::function<void(std::vector<std::uint8_t> &)> edit) {
        return [layout, edit] {
            std::vector<std::uint8_t> blob = writeBlob(layout);
            edit(blob);
            return blob;
        };
    };
    const std::pair<const char *, Edit> cases[] = {
        {"seven bytes", [] { return std::vector<std::uint8_t>{'P', 'L', 'S', 2, 0, 0, 0}; }},
        {"above 3 MiB", bytes(compressor, [](auto &b) { b.resize(3145729, 0); })},
        {"magic", edited(compressor, [](BlobLayout &s) { s.magic = "PLX"; })},
        {"version 3", edited(compressor, [](BlobLayout &s) { s.version = 3; })},
        {"version 0", edited(compressor, [](BlobLayout &s) { s.version = 0; })},
        {"type of another kind", edited(compressor, [](BlobLayout &s) { s.type = "oss.limiter"; })},
        {"type cut short", bytes(compressor, [](auto &b) { b.resize(10); })},
        {"one record too few", edited(compressor, [](BlobLayout &s) { s.records.pop_back(); })},
        {"record count above the records", edited(compressor, [](BlobLayout &s) { s.recordCount = std::int64_t(s.records.size()) + 1; })},
        {"duplicated id", edited(compressor, [](BlobLayout &s) { s.records[1].first = s.records[0].first; })},
        {"NaN value",
            edited(compressor, [](BlobLayout &s) { s.records[2].second = std::numeric_limits<float>::quiet_NaN(); })},
        {"infinite value",
            edited(compressor, [](BlobLayout &s) { s.records[0].second = std::numeric_limits<float>::infinity(); })},
        {"NUL inside an id", edited(compressor, [](BlobLayout &s) { s.records[0].first += std::string(1, '\0'); })},
        {"profiles on a non-matcher", edited(compressor, [](BlobLayout &s) {
             s.profileCount = 3;
             s.profiles = {BlobProfile{}, BlobProfile{}, BlobProfile{}};
         })},
        {"profile part missing", bytes(compressor, [](auto &b) { b.resize(b.size() - 4); })},
        {"one trailing byte", bytes(compressor, [](auto &b) { b.push_back(0); })},
        {"matcher with two slots", edited(matcher, [](BlobLayout &s) {
             s.profileCount = 2;
             s.profiles.pop_back();
         })},
        {"negative profile value", edited(matcher, [](BlobLayout &s) { s.profiles[0].data[7] = -0.5f; })},
        {"NaN profile value",
            edited(matcher, [](BlobLayout &s) { s.profiles[0].data[0] = std::numeric_limits<float>::quiet_NaN(); })},
        {"profile count 65539", edited(matcher, [](BlobLayout &s) {
             // Count and data agree here, and 65539 floats take about 256 KiB, far below 3 MiB.
             // The count itself has to be what is refused, not the size of the blob.
             s.profiles[0].n = 65539;
             s.profiles[0].data.assign(65539, 0.5f);
         })},
        {"profile longer than the blob", bytes(matcher, [](auto &b) { b.resize(b.size() - 12 - 4); })},
        {"profile the unit refuses", edited(matcher, [](BlobLayout &s) { s.profiles[0].header[2] = 20; })},
        {"profile of the wrong length", edited(matcher, [](BlobLayout &s) {
             // Count and data shrink together to 257, so the blob reads without a gap; only the
             // unchanged header no longer fits the length.
             s.profiles[0].n -= 1;
             s.profiles[0].data.pop_back();
         })},
    };
    for (auto const &[what, make] : cases) {
        SCOPED_TRACE(what);
        const std::vector<std::uint8_t> blob = make();
        // The type begins at byte 6, after three bytes of magic, one of version and two of length.
        // The size test comes first because the blobs of 7 and 10 bytes are too short for this
        // read; they go to a compressor.
        const bool isMatcher = blob.size() > 16 && std::string(blob.begin() + 6, blob.begin() + 11) == "oss.m";
        // The g_out of 0.7 differs from the default, so a restore that fell back to defaults would
        // show in the comparison below.
        auto module = prepared(isMatcher ? "oss.matcher" : "oss.compressor", {{"g_out", 0.7f}});
        const auto before = module->parameters();
        const auto serial = module->snapshot().lastSerial;
        std::string error;
        EXPECT_FALSE(module->restore(blob, error));
        EXPECT_EQ(error, kInvalid);
        EXPECT_EQ(module->parameters(), before);
        EXPECT_EQ(module->snapshot().lastSerial, serial);
        EXPECT_TRUE(runsABlock(*module));
    }

    // -0 is not negative; a value outside its port fails the rebuild with the rebuild's own reason.
    matcher.profiles[0].data[3] = -0.0f;
    std::string error;
    EXPECT_TRUE(prepared("oss.matcher")->restore(writeBlob(matcher), error)) << error;
    // This blob is well formed and its value finite, so it passes the checks on content and fails
    // only when the unit is rebuilt, with the text that prepare gives.
    BlobLayout outside = compressor;
    for (auto &[id, value] : outside.records)
        if (id == "cr")
            value = 1000.0f;
    EXPECT_FALSE(prepared("oss.compressor")->restore(writeBlob(outside), error));
    EXPECT_EQ(error, "Invalid initial LSP parameter: cr");

    // A module that was never prepared refuses even a valid blob, and serializes to nothing.
    LspModule idle("oss.compressor", {}, {});
    EXPECT_FALSE(idle.restore(writeBlob(compressor), error));
    EXPECT_EQ(error, kInvalid);
    EXPECT_TRUE(idle.serialize().empty());
}

// Whatever bytes arrive, restore answers true or the one text and the module keeps working.
TEST(LspModuleStateTest, MutatedBlobsNeverBreakTheModule)
{
    // A longer run needs a positive number. With 0, or text that atoi reads as 0, no blob is tried
    // and the closing check compares 0 < 0 and fails.
    int iterations = 400;
    if (const char *env = std::getenv("PARV_LSP_STATE_MUTATIONS"))
        iterations = std::atoi(env);
    BlobLayout matcherLayout = layoutOf("oss.matcher");
    matcherLayout.profiles = {smallProfile(), BlobProfile{}, smallProfile()};
    const std::vector<std::uint8_t> seeds[] = {prepared("oss.compressor", {{"cr", 3.0f}})->serialize(),
        prepared("oss.equalizer", {{"f_1", 500.0f}})->serialize(), writeBlob(matcherLayout)};
    const char *types[] = {"oss.compressor", "oss.equalizer", "oss.matcher"};
    // Seeds, types and modules share one index. The modules live through the whole run, so harm
    // done by one blob can still show in a later iteration.
    std::unique_ptr<LspModule> modules[] = {prepared(types[0]), prepared(types[1]), prepared(types[2])};

    // The fixed seed gives the same mutations in each run, so a reported iteration number can be
    // reached again.
    std::mt19937 random(12);
    int accepted = 0;
    for (int i = 0; i < iterations; ++i) {
        const std::size_t which = random() % 3;
        std::vector<std::uint8_t> blob = seeds[which];
        const int edits = 1 + int(random() % 3);
        // A cut at 0 or an erase can empty the blob, and the next edit would then take a remainder
        // by zero.
        for (int e = 0; e < edits && !blob.empty(); ++e) {
            const std::size_t at = random() % blob.size();
            switch (random() % 5) {
            case 0: blob[at] ^= std::uint8_t(1u << (random() % 8)); break;
            case 1: blob[at] = std::uint8_t(random()); break;
            case 2: blob.resize(at); break;
            case 3: blob.insert(blob.begin() + std::ptrdiff_t(at), std::uint8_t(random())); break;
            default: blob.erase(blob.begin() + std::ptrdiff_t(at)); break;
            }
        }
        // Declared anew each time, so the text of an earlier refusal cannot pass for this one. Any
        // text will do, as a mutated value may fail in the rebuild with its own reason.
        std::string error;
        if (modules[which]->restore(blob, error))
            ++accepted;
        else
            ASSERT_FALSE(error.empty());
        ASSERT_TRUE(runsABlock(*modules[which])) << "iteration " << i;
        ASSERT_FALSE(modules[which]->serialize().empty());
    }
    // At least one mutation must have been refused, or the run would not have reached the refusal
    // path.
    EXPECT_LT(accepted, iterations);
}

} // namespace
