// Static descriptors of every type: counts, spot values of the limiter, kinds, items, units, and
// the shape the engine's descriptor builder relies on (which parameters it will show).

#include "parv_lsp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The engine hides graph and display controls; everything else of a type is shown.
bool shown(const std::string& type, const std::string& key)
{
    // Only "blend" is shown for the matcher, which is why its row in the count test expects 1
    // shown parameter out of 105.
    if (type == "oss.matcher")
        return key == "blend";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that never scans the rest of the key.
    auto starts = [&](const char* p) { return key.rfind(p, 0) == 0; };
    // The length check must come first: for a key shorter than the suffix, the unsigned
    // subtraction would wrap to a huge offset and compare() would throw.
    auto ends = [&](const char* s) {
        const size_t n = std::strlen(s);
        return key.size() >= n && key.compare(key.size() - n, n, s) == 0;
    };
    // "showpmx" falls to the prefix rule and is hidden, while "vgrow_l" stays shown because it
    // ends in "w_l", not "v_l". A change to any of these patterns moves the shownCount values in
    // the count test below.
    return !(starts("show") || key == "pause" || key == "clear" || key == "zoom" || starts("hue_") ||
        key == "inspect" || ends("v_l") || ends("v_r"));
}

// Parameters are addressed by position, so an id is found by walking from 0 until the library
// refuses an index. An unknown type is refused at once. The result is then -1, which the
// descriptor calls refuse in turn.
int indexOf(const char* type, const char* id)
{
    parv_lsp_parameter_info info{};
    for (int32_t i = 0; parv_lsp_descriptor_parameter(type, i, &info); ++i)
        if (std::strcmp(info.id, id) == 0)
            return i;
    return -1;
}

// Looks a parameter up by id and returns a copy of its record. The check is an EXPECT because the
// fatal ASSERT macros cannot be used in a function that returns a value. After a miss the test
// therefore goes on with the zeroed record, since index -1 is refused and nothing is written.
parv_lsp_parameter_info param(const char* type, const char* id)
{
    parv_lsp_parameter_info info{};
    const int i = indexOf(type, id);
    EXPECT_GE(i, 0) << type << " " << id;
    parv_lsp_descriptor_parameter(type, i, &info);
    return info;
}

} // namespace

TEST(LspDescriptors, EveryTypeHasItsControlInputsWithUniqueIdsAndSaneRanges)
{
    // shownCount leaves out "bypass", which is counted on its own. Autogain thus has 28 controls
    // and 27 shown, with nothing hidden, while the limiter's 33 split into 21 shown, 1 bypass and
    // 11 hidden. The 0 for "oss.duck" is never compared.
    struct Case {
        const char* type;
        uint32_t controls;
        uint32_t shownCount;
    };
    const Case cases[] = {
        {"oss.autogain", 28, 27},
        {"oss.equalizer", 101, 91},
        {"oss.compressor", 48, 32},
        {"oss.deesser", 52, 48},
        {"oss.limiter", 33, 21},
        {"oss.matcher", 105, 1},
        {"oss.duck", 51, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A wrong count ends the whole test here, since the loop below takes c.controls as its
        // bound and would otherwise ask for the wrong indices.
        ASSERT_EQ(parv_lsp_descriptor_count(c.type), c.controls);
        std::set<std::string> ids;
        uint32_t visible = 0;
        int bypassCount = 0;
        for (uint32_t i = 0; i < c.controls; ++i) {
            parv_lsp_parameter_info info{};
            ASSERT_EQ(parv_lsp_descriptor_parameter(c.type, int32_t(i), &info), 1);
            ASSERT_NE(info.id, nullptr);
            ASSERT_NE(info.name, nullptr);
            EXPECT_TRUE(ids.insert(info.id).second) << "duplicate " << info.id;
            EXPECT_LE(info.min, info.max) << info.id;
            // The default is held against the range only when both bits are set; a record with
            // just one of them is let through.
            if ((info.flags & 0x6) == 0x6) {
                EXPECT_GE(info.default_value, info.min) << info.id;
                EXPECT_LE(info.default_value, info.max) << info.id;
            }
            const int kind = parv_lsp_descriptor_kind(c.type, int32_t(i));
            // Kind 2 is a list of items whose values step by one from min, so the range and the
            // item count must agree. The limiter's "mode" has 12 items, so its max must be min +
            // 11, and the last item asked for is number 11. Every other kind must report no items.
            if (kind == 2) {
                EXPECT_GT(info.item_count, 0u) << info.id;
                EXPECT_EQ(info.max, info.min + float(info.item_count) - 1.0f) << info.id;
                EXPECT_NE(parv_lsp_descriptor_item(c.type, int32_t(i), info.item_count - 1), nullptr);
            } else {
                EXPECT_EQ(info.item_count, 0u) << info.id;
            }
            // Each type needs exactly one bypass, a kind 1 control that is off by default. The
            // continue keeps it out of the visible count.
            if (std::strcmp(info.id, "bypass") == 0) {
                ++bypassCount;
                EXPECT_EQ(kind, 1);
                EXPECT_EQ(info.default_value, 0.0f);
                continue;
            }
            // The conditional operator binds more loosely than &&, so the whole test for "not the
            // duck, and shown" decides between 1 and 0.
            visible += std::strcmp(c.type, "oss.duck") != 0 && shown(c.type, info.id) ? 1 : 0;
        }
        EXPECT_EQ(bypassCount, 1);
        if (std::strcmp(c.type, "oss.duck") != 0)
            EXPECT_EQ(visible, c.shownCount);
    }
}

TEST(LspDescriptors, LimiterSpotValues)
{
    const char* t = "oss.limiter";
    parv_lsp_parameter_info info{};
    ASSERT_EQ(parv_lsp_descriptor_parameter(t, 0, &info), 1);
    EXPECT_STREQ(info.id, "showpmx");
    EXPECT_EQ(parv_lsp_descriptor_kind(t, 0), 1);
    EXPECT_EQ(indexOf(t, "bypass"), 4);
    EXPECT_EQ(parv_lsp_descriptor_kind(t, 4), 1);

    // Items are looked up by the parameter's position, not its id. With 12 items the valid numbers
    // are 0 to 11, and asking for 12 must give null instead of reading past the list.
    const int mode = indexOf(t, "mode");
    EXPECT_EQ(parv_lsp_descriptor_kind(t, mode), 2);
    EXPECT_EQ(param(t, "mode").item_count, 12u);
    EXPECT_STREQ(parv_lsp_descriptor_item(t, mode, 0), "Herm Thin");
    EXPECT_STREQ(parv_lsp_descriptor_item(t, mode, 11), "Line Duck");
    EXPECT_EQ(parv_lsp_descriptor_item(t, mode, 12), nullptr);

    // The threshold is a linear gain, so its default of 1.0 means 0 dB. It is compared exactly
    // because 1.0 has an exact float representation.
    const parv_lsp_parameter_info th = param(t, "th");
    EXPECT_EQ(parv_lsp_descriptor_kind(t, indexOf(t, "th")), 3);
    EXPECT_STREQ(parv_lsp_unit_name(uint32_t(th.unit)), "G");
    EXPECT_EQ(double(th.default_value), 1.0);
    // The engine's product default of -1 dB lies inside the range.
    EXPECT_LT(double(th.min), 0.8912509381337456);
    EXPECT_TRUE(th.flags & 0x10); // logarithmic

    const parv_lsp_parameter_info smooth = param(t, "smooth");
    EXPECT_STREQ(parv_lsp_unit_name(uint32_t(smooth.unit)), "dB");
    EXPECT_EQ(parv_lsp_descriptor_kind(t, indexOf(t, "smooth")), 0);

    // The mix limiter selects true-peak oversampling with item 22.
    const int ovs = indexOf(t, "ovs");
    EXPECT_EQ(param(t, "ovs").max, 22.0f);
    EXPECT_STREQ(parv_lsp_descriptor_item(t, ovs, 22), "True Peak/24 bit");
    for (const char* id : {"boost", "lk", "rt", "alr", "alr_rt"})
        EXPECT_GE(indexOf(t, id), 0) << id;
}

TEST(LspDescriptors, EnginePortsExistWithTheValuesItSets)
{
    // One row for each value to check. An id may appear more than once to cover both ends of what
    // is used, as "al" of the duck does with 0.001 (-60 dB) and 1 (0 dB).
    struct Case {
        const char* type;
        const char* id;
        float value; // a value the engine sets; must lie in range
    };
    // Gains are written as linear factors: "th" at 0.25118864 is -12 dB, "thresh" at 0.06309573 is
    // -24 dB and "kn" at 0.707945764 is -3 dB. Values for item lists are item numbers, so
    // reordering a list changes what they select even though the range check still passes.
    const Case cases[] = {
        {"oss.duck", "sct", 2}, {"oss.duck", "scs", 5}, {"oss.duck", "al", 0.001f}, {"oss.duck", "al", 1},
        {"oss.duck", "cr", 4}, {"oss.duck", "at", 200}, {"oss.duck", "rt", 3000}, {"oss.duck", "hold", 2000},
        {"oss.duck", "mk", 1}, {"oss.duck", "kn", 0.707945764f}, {"oss.duck", "scm", 1}, {"oss.duck", "scr", 10},
        {"oss.duck", "shpm", 1}, {"oss.duck", "shpf", 1000},
        {"oss.limiter", "th", 0.25118864f}, {"oss.limiter", "boost", 0}, {"oss.limiter", "lk", 5},
        {"oss.limiter", "alr_rt", 1000}, {"oss.limiter", "ovs", 22},
        {"oss.matcher", "in_src", 0}, {"oss.matcher", "ref_src", 2}, {"oss.matcher", "blend", 50},
        {"oss.matcher", "profile", 1}, {"oss.matcher", "capture", 0}, {"oss.matcher", "track", 0},
        {"oss.matcher", "limit", 1}, {"oss.matcher", "match", 1}, {"oss.matcher", "amp_10", 6},
        {"oss.matcher", "red_1", -6},
        {"oss.equalizer", "mode", 3}, {"oss.equalizer", "ft_0", 2}, {"oss.equalizer", "q_0", 0.707f},
        {"oss.equalizer", "g_6", 1.1885022f},
        {"oss.compressor", "al", 0.12589254f}, {"oss.compressor", "shpm", 1}, {"oss.compressor", "rt", 150},
        {"oss.deesser", "thresh", 0.06309573f}, {"oss.deesser", "hpf_f", 4000}, {"oss.deesser", "pk1_f", 6000},
        {"oss.autogain", "max_amp", 6}, {"oss.autogain", "silence", -50}, {"oss.autogain", "vgrow_l", 2},
        {"oss.autogain", "tgrow_l", 1000}, {"oss.autogain", "tgrow_s", 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.id);
        // A missing id is reported inside param(). The zeroed record it then returns has the range
        // 0 to 0, so a row with value 0 relies on that report alone to fail.
        const parv_lsp_parameter_info info = param(c.type, c.id);
        EXPECT_GE(c.value, info.min);
        EXPECT_LE(c.value, info.max);
    }
    // These lookups tie the item numbers to their meaning, which the range checks above cannot do.
    // The duck tests set "sct" to 2 and "scs" to 5 and depend on getting "External" and "Max".
    EXPECT_STREQ(parv_lsp_descriptor_item("oss.duck", indexOf("oss.duck", "sct"), 2), "External");
    EXPECT_STREQ(parv_lsp_descriptor_item("oss.duck", indexOf("oss.duck", "scs"), 5), "Max");
    EXPECT_STREQ(parv_lsp_descriptor_item("oss.equalizer", indexOf("oss.equalizer", "ft_3"), 1), "Bell");
    EXPECT_STREQ(parv_lsp_descriptor_item("oss.autogain", indexOf("oss.autogain", "vgrow_s"), 1), "0.5 dB");
    // The bypass input comes first in the equalizer and the de-esser.
    EXPECT_EQ(indexOf("oss.equalizer", "bypass"), 0);
    EXPECT_EQ(indexOf("oss.deesser", "bypass"), 0);
}

TEST(LspDescriptors, RefusalsLeaveTheRecordUntouched)
{
    parv_lsp_parameter_info info{};
    // The sentinel shows whether a refused call wrote to the record: a call that filled in or
    // cleared the id before refusing would fail the comparison below.
    info.id = "sentinel";
    // Valid indices run from 0 to n - 1, so n itself is the first one that must be refused.
    const uint32_t n = parv_lsp_descriptor_count("oss.limiter");
    EXPECT_EQ(parv_lsp_descriptor_parameter("oss.limiter", int32_t(n), &info), 0);
    EXPECT_EQ(parv_lsp_descriptor_parameter("oss.limiter", -1, &info), 0);
    EXPECT_EQ(parv_lsp_descriptor_parameter("oss.nothing", 0, &info), 0);
    EXPECT_EQ(parv_lsp_descriptor_parameter(nullptr, 0, &info), 0);
    EXPECT_STREQ(info.id, "sentinel");
    EXPECT_EQ(parv_lsp_descriptor_parameter("oss.limiter", 0, nullptr), 0);

    // Type names must match in full and in case; the upper-case spelling counts as unknown and has
    // no parameters.
    for (const char* bad : {"", "oss.nothing", "OSS.LIMITER", "limiter_stereo"})
        EXPECT_EQ(parv_lsp_descriptor_count(bad), 0u) << bad;
    EXPECT_EQ(parv_lsp_descriptor_count(nullptr), 0u);
    // A refusal gives kind 0, the same answer a plain number such as "smooth" gets. A caller must
    // therefore check the index against the count to tell the two apart.
    EXPECT_EQ(parv_lsp_descriptor_kind("oss.limiter", int32_t(n)), 0);
    EXPECT_EQ(parv_lsp_descriptor_kind("oss.limiter", -1), 0);
    EXPECT_EQ(parv_lsp_descriptor_kind(nullptr, 0), 0);
    EXPECT_EQ(parv_lsp_descriptor_item("oss.limiter", -1, 0), nullptr);
    EXPECT_EQ(parv_lsp_descriptor_item(nullptr, 0, 0), nullptr);
    // A port without items.
    EXPECT_EQ(parv_lsp_descriptor_item("oss.limiter", indexOf("oss.limiter", "th"), 0), nullptr);
}

TEST(LspDescriptors, KindsFollowTheUnitNotTheMeaning)
{
    // A gain measured in decibels is a plain number; only the linear gain units are gains.
    const int smooth = indexOf("oss.limiter", "smooth");
    // Unit 24 is the one named "dB" in the UnitNames table, while "G" belongs to 25 and 26.
    EXPECT_EQ(param("oss.limiter", "smooth").unit, 24);
    EXPECT_EQ(parv_lsp_descriptor_kind("oss.limiter", smooth), 0);
    EXPECT_EQ(param("oss.autogain", "max_amp").unit, 24);
    EXPECT_EQ(parv_lsp_descriptor_kind("oss.autogain", indexOf("oss.autogain", "max_amp")), 0);
    EXPECT_EQ(parv_lsp_descriptor_kind("oss.equalizer", indexOf("oss.equalizer", "mode")), 2);
    EXPECT_STREQ(parv_lsp_unit_name(uint32_t(param("oss.equalizer", "insp_r").unit)), "oct");
}

TEST(LspDescriptors, UnitNames)
{
    struct Case {
        uint32_t code;
        const char* symbol;
    };
    // Codes below 3 and above 38 have no name. The largest uint32_t is included because a unit of
    // -1 turns into it in the cast callers use. Codes 25 and 26 share "G", so the name alone does
    // not identify the unit. The degree literals are split because a hex escape takes in every hex
    // digit that follows, and the C would become part of it.
    const Case cases[] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, "%"}, {7, "\""}, {11, "samp"},
        {12, "Hz"}, {17, "oct"}, {22, "s"}, {23, "ms"}, {24, "dB"}, {25, "G"}, {26, "G"}, {27, "Np"},
        {28, "LUFS"}, {29, "\xC2\xB0"}, {30, "\xC2\xB0" "C"}, {33, "\xC2\xB0" "R"}, {38, "TB"}, {39, nullptr},
        {40, nullptr}, {0xffffffffu, nullptr}};
    for (const Case& c : cases) {
        if (c.symbol)
            EXPECT_STREQ(parv_lsp_unit_name(c.code), c.symbol) << c.code;
        else
            EXPECT_EQ(parv_lsp_unit_name(c.code), nullptr) << c.code;
    }
}

#include "ports/PortMeta.h"
#include "ports/PortTables.h"

TEST(LspDescriptors, PortTablesHaveUniqueIdsAndAHostableAudioLayout)
{
    using namespace parv::lsp;
    // This test reads the port tables directly and so also covers the audio, mesh and meter ports.
    // Ids must be unique across all roles of a type.
    for (const char* type : {"oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser", "oss.limiter",
             "oss.matcher", "oss.duck"}) {
        SCOPED_TRACE(type);
        const PluginMeta* meta = findMetadata(type);
        ASSERT_NE(meta, nullptr);
        std::set<std::string> ids;
        int inputs = 0, outputs = 0;
        // The table has no stored length; an entry with a null id ends it, and leaving that entry
        // out would send this loop past the end.
        for (const PortMeta* p = meta->ports; p->id; ++p) {
            EXPECT_TRUE(ids.insert(p->id).second) << "duplicate " << p->id;
            inputs += p->role == kRoleAudioIn ? 1 : 0;
            outputs += p->role == kRoleAudioOut ? 1 : 0;
            // A mesh port reuses the range fields for its shape, so a zero in either would
            // describe an empty mesh. The de-esser's "curve", for example, is read as 2 buffers of
            // 256 items.
            if (p->role == kRoleMesh) {
                EXPECT_GT(p->start, 0.0f) << p->id; // items
                EXPECT_GT(p->step, 0.0f) << p->id;  // buffers
            }
            if (p->role == kRoleMeter)
                EXPECT_TRUE(p->flags & kFlagOut) << p->id;
        }
        // Inputs may exceed two because a type can add a sidechain pair, but the output is a
        // stereo pair for every type.
        EXPECT_GE(inputs, 2);
        EXPECT_EQ(outputs, 2);
    }
    EXPECT_EQ(findMetadata("oss.duck")->ports[4].role, uint32_t(kRoleAudioIn)); // the sidechain pair
}
