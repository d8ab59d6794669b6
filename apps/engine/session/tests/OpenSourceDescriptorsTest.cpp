/*
 * Tests how effect descriptors are put together from a descriptor library, translation tables and
 * product defaults, and how parameter objects are checked against them. The first tests use a fake
 * library whose callbacks read a shared port list, a count and a failure index. Since that state
 * is static, each of them calls resetFake before building anything. The later tests ask for
 * descriptors by kind alone, which brings in the fixed tables and the linked library, and pin the
 * figures a change there would move.
 */
#include "session/EffectDefaults.h"
#include "session/LspDescriptorLibrary.h"
#include "session/OpenSourceDescriptors.h"
#include "session/OpenSourceParameters.h"
#include "session/tests/QtPrinters.h"

#include "parv_lsp.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace parv::engine;

namespace {

// A small module type in the library's shape: a graph switch first, the bypass input in the middle.
struct FakePort {
    // Its text pointers refer to string literals, so copying the record out is enough.
    LspParameterRecord record;
    // Kept beside the record because the library hands it out through a callback of its own.
    int kind;
    // May contain a null entry, to imitate a library that has no text for an item.
    std::vector<const char *> items;
};

std::vector<FakePort> &fakePorts()
{
    static std::vector<FakePort> ports;
    return ports;
}
// The port index whose record cannot be read; -1 matches no index.
int failAt = -1;
// Held apart from the list's size so that a test can report zero ports while the list is still
// full.
std::uint32_t fakeCount = 0;

// Restores the port list, the count and the failure index. A port's position is its index in the
// library, and the event ids expected below are these indices, so inserting a port in the middle
// shifts the ids of those after it.
void resetFake()
{
    std::vector<FakePort> &ports = fakePorts();
    ports.clear();
    auto port = [&](const char *id, const char *name, int unit, int flags, float mn, float mx, float def, float step,
                    int kind, std::vector<const char *> items = {}) {
        LspParameterRecord r;
        r.id = id;
        r.name = name;
        r.unit = unit;
        r.flags = flags;
        r.minimum = mn;
        r.maximum = mx;
        r.defaultValue = def;
        r.step = step;
        // Derived from the list, so a list holding one null pointer still counts as one item.
        r.itemCount = std::uint32_t(items.size());
        ports.push_back({r, kind, items});
    };
    // The default lies exactly halfway, to settle which way a boolean is rounded.
    port("showpmx", "Show overlay", 1, 0, 0, 1, 0.5f, 0, 1);
    // The range is given as 0 to 0 on purpose: the expected maximum of 3 can then only come from
    // the four items.
    port("mode", "Operating mode", 39, 0, 0, 0, 0, 1, 2, {"IIR", "FIR", "FFT", "SPM"});
    port("th", "Threshold", 25, 0x10, 0.0001f, 1, 1, 0.0592537f, 3);
    port("boost", "Gain boost", 1, 0, 0, 1, 1, 0, 1);
    // Index 4, in the middle, so that leaving it out makes a visible gap: "boost" is 3 and "lk" is
    // 5.
    port("bypass", "Bypass", 1, 0, 0, 1, 0, 0, 1);
    port("lk", "Lookahead", 23, 0, 0.1f, 20, 5, 0, 0);
    port("ovs", "Oversampling", 0, 0x20, 0, 8, 1, 1, 0);
    port("hpf_s", "HPF slope", 17, 0, 0, 4, 1, 0, 0);
    port("pw", "Power", 26, 0, 0, 4, 1, 0, 4);
    // No name, no unit text and a null item: the port for missing texts.
    port("zz_3", nullptr, 0, 0, 0, 1, 0, 0, 0, {nullptr});
    port("g_v_l", "Graph left", 1, 0, 0, 1, 1, 0, 1);
    port("blend", "Blend", 3, 0, 0, 1, 0.5f, 0, 0);
    fakeCount = std::uint32_t(ports.size());
    failAt = -1;
}

// The callbacks capture nothing and read the state above at each call, so one constant library
// serves every test and sees what resetFake or a test last set. They ignore the effect type they
// are given, so all kinds get the same ports.
const LspDescriptorLibrary &fakeLibrary()
{
    static const LspDescriptorLibrary library{
        [](const char *) { return fakeCount; },
        [](const char *, std::int32_t index, LspParameterRecord &record) {
            // Fails for the chosen index and for one beyond the list, as a library would for a
            // port it cannot describe.
            if (index == failAt || std::uint32_t(index) >= fakePorts().size())
                return false;
            record = fakePorts()[std::size_t(index)].record;
            return true;
        },
        [](const char *, std::int32_t index) { return fakePorts()[std::size_t(index)].kind; },
        [](const char *, std::int32_t index, std::uint32_t item) -> const char * {
            const auto &items = fakePorts()[std::size_t(index)].items;
            // Past the end the answer is null, the same as for an item without text.
            return item < items.size() ? items[item] : nullptr;
        },
        [](std::uint32_t unit) -> const char * {
            switch (unit) {
            case 17: return "oct";
            case 23: return "ms";
            // Two unit codes share one text, yet "th" expects an amplitude conversion and "pw" a
            // power conversion. The builder therefore has to go by the code and not by the text.
            case 25:
            case 26: return "G";
            default: return nullptr;
            }
        },
    };
    return library;
}

// A missing parameter gives an empty object, whose values are Undefined. Comparing them with a
// QJsonValue then fails the check instead of crashing.
QJsonObject parameter(const QJsonObject &descriptor, const char *key)
{
    return descriptor.value("parameters").toObject().value(key).toObject();
}

} // namespace

TEST(OpenSourceDescriptors, LibraryKindFollowsTheStaticDescriptors)
{
    resetFake();
    const QJsonObject d = buildOpenSourceEffectDescriptor("oss.limiter", fakeLibrary());
    // keys() is sorted, so this list is alphabetical and checks the exact set of keys, not the
    // order of their insertion.
    EXPECT_EQ(d.keys(), (QStringList{"available", "contractVersion", "defaultProfileVersion", "defaults", "name",
                                     "parameterOrder", "parameters", "presets", "productEntry", "tier", "type",
                                     "typeId", "upstreamDefaults", "version"}));
    EXPECT_EQ(d.value("name"), QJsonValue("限幅"));
    EXPECT_EQ(d.value("version"), QJsonValue("1.2.35"));
    EXPECT_EQ(d.value("productEntry"), QJsonValue(true));
    EXPECT_EQ(d.value("tier"), QJsonValue("free"));
    EXPECT_EQ(d.value("presets"), QJsonValue(QJsonArray()));

    // The bypass input takes no place but uses up its index.
    EXPECT_EQ(d.value("parameterOrder").toArray(),
              (QJsonArray{"showpmx", "mode", "th", "boost", "lk", "ovs", "hpf_s", "pw", "zz_3", "g_v_l", "blend"}));
    EXPECT_FALSE(d.value("parameters").toObject().contains("bypass"));
    EXPECT_EQ(parameter(d, "boost").value("eventId"), QJsonValue(3));
    EXPECT_EQ(parameter(d, "lk").value("eventId"), QJsonValue(5));

    const QJsonObject show = parameter(d, "showpmx");
    EXPECT_EQ(show.value("type"), QJsonValue("boolean"));
    EXPECT_EQ(show.value("default"), QJsonValue(false)); // exactly 0.5 is off
    EXPECT_EQ(show.value("visible"), QJsonValue(false));
    // The port itself gives a step of 0; the descriptor replaces it with a usable one.
    EXPECT_EQ(show.value("step"), QJsonValue(0.01));
    EXPECT_EQ(show.keys().size(), 16);

    const QJsonObject mode = parameter(d, "mode");
    EXPECT_EQ(mode.value("type"), QJsonValue("integer"));
    // Four items numbered from 0 give 3, whatever maximum the port reports.
    EXPECT_EQ(mode.value("max"), QJsonValue(3));
    // The translated items must keep the library's order, because a value of the parameter is a
    // position in both lists.
    EXPECT_EQ(mode.value("items"), QJsonValue(QJsonArray{"最小相位滤波", "线性相位滤波", "频域卷积", "频谱处理"}));
    EXPECT_EQ(mode.value("upstreamItems"), QJsonValue(QJsonArray{"IIR", "FIR", "FFT", "SPM"}));
    EXPECT_EQ(mode.value("name"), QJsonValue("处理模式"));
    EXPECT_EQ(mode.value("upstreamName"), QJsonValue("Operating mode"));

    const QJsonObject th = parameter(d, "th");
    EXPECT_EQ(th.value("unit"), QJsonValue("G"));
    EXPECT_EQ(th.value("displayUnit"), QJsonValue("dB"));
    EXPECT_EQ(th.value("conversion"), QJsonValue("amplitude-db"));
    EXPECT_EQ(th.value("logarithmic"), QJsonValue(true));
    EXPECT_EQ(th.value("min"), QJsonValue(double(0.0001f))); // the library's float, widened
    EXPECT_EQ(th.value("step"), QJsonValue(double(0.0592537f)));
    EXPECT_EQ(th.value("upstreamDefault"), QJsonValue(1));
    // The product's own default replaces the library's 1, which stays available as
    // upstreamDefault. The number is -1 dB as an amplitude: 10^(-1/20) = 0.89125.
    EXPECT_EQ(th.value("default"), QJsonValue(0.8912509381337456));
    EXPECT_EQ(d.value("defaults").toObject().value("th"), QJsonValue(0.8912509381337456));
    EXPECT_EQ(d.value("upstreamDefaults").toObject().value("th"), QJsonValue(1));
    // A patched boolean stays a boolean; patch keys without a parameter ("alr", "rt") are ignored.
    EXPECT_EQ(parameter(d, "boost").value("default"), QJsonValue(false));
    EXPECT_EQ(parameter(d, "boost").value("upstreamDefault"), QJsonValue(true));
    // Patched as well: the port's default is 5.
    EXPECT_EQ(parameter(d, "lk").value("default"), QJsonValue(2));
    EXPECT_FALSE(d.value("defaults").toObject().contains("alr"));

    EXPECT_EQ(parameter(d, "ovs").value("type"), QJsonValue("integer"));
    EXPECT_EQ(parameter(d, "hpf_s").value("displayUnit"), QJsonValue("倍频程"));
    EXPECT_EQ(parameter(d, "hpf_s").value("name"), QJsonValue("高通斜率"));
    EXPECT_EQ(parameter(d, "pw").value("conversion"), QJsonValue("power-db"));
    EXPECT_EQ(parameter(d, "pw").value("displayUnit"), QJsonValue("dB"));
    // Null texts from the library become empty strings; an unknown key keeps the library's (empty) name.
    EXPECT_EQ(parameter(d, "zz_3").value("upstreamItems"), QJsonValue(QJsonArray{""}));
    EXPECT_EQ(parameter(d, "zz_3").value("name"), QJsonValue(""));
    EXPECT_EQ(parameter(d, "zz_3").value("unit"), QJsonValue(""));
    EXPECT_EQ(parameter(d, "g_v_l").value("visible"), QJsonValue(false));
    EXPECT_EQ(parameter(d, "blend").value("visible"), QJsonValue(true));
}

TEST(OpenSourceDescriptors, MatcherShowsOnlyItsBlend)
{
    resetFake();
    const QJsonObject d = buildOpenSourceEffectDescriptor("oss.matcher", fakeLibrary());
    EXPECT_EQ(d.value("productEntry"), QJsonValue(false));
    EXPECT_EQ(d.value("name"), QJsonValue("参考音色匹配"));
    const QJsonObject parameters = d.value("parameters").toObject();
    // Counting over all eleven parameters catches one that is shown by mistake, which the two
    // single checks below would miss.
    int shown = 0;
    for (const QJsonValue &p : parameters)
        shown += p.toObject().value("visible").toBool() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(parameter(d, "blend").value("visible"), QJsonValue(true));
    EXPECT_EQ(parameter(d, "lk").value("visible"), QJsonValue(false));
}

TEST(OpenSourceDescriptors, LibraryFailuresGiveEmptyOrBareDescriptors)
{
    resetFake();
    failAt = 4; // even the bypass input must be readable
    // A single unreadable port empties the whole descriptor; it is not enough to leave that port
    // out.
    EXPECT_TRUE(buildOpenSourceEffectDescriptor("oss.compressor", fakeLibrary()).isEmpty());

    resetFake();
    // The ports are still in the list, so this also shows that the builder goes by the reported
    // count.
    fakeCount = 0; // a type the library does not know
    const QJsonObject bare = buildOpenSourceEffectDescriptor("oss.compressor", fakeLibrary());
    // All 14 keys are present, as in a full descriptor, with the parameter parts empty. This tells
    // a library without ports from a failed read, which gives no keys at all.
    EXPECT_EQ(bare.size(), 14);
    EXPECT_TRUE(bare.value("parameters").toObject().isEmpty());
    EXPECT_TRUE(bare.value("parameterOrder").toArray().isEmpty());
    EXPECT_TRUE(bare.value("defaults").toObject().isEmpty());
    EXPECT_TRUE(bare.value("upstreamDefaults").toObject().isEmpty());

    // With the library working again, the refusals below depend on the kind alone: the prefix is
    // required and case matters.
    resetFake();
    for (const char *kind : {"compressor", "oss.duck", "OSS.COMPRESSOR", ""})
        EXPECT_TRUE(buildOpenSourceEffectDescriptor(kind, fakeLibrary()).isEmpty()) << kind;
}

TEST(OpenSourceDescriptors, ReverbComesFromItsParameterTable)
{
    // Uses no fake library and so needs no resetFake.
    const QJsonObject d = openSourceEffectDescriptor("oss.reverb");
    EXPECT_EQ(d.value("version"), QJsonValue("369e906"));
    EXPECT_EQ(d.value("name"), QJsonValue("混响"));
    // There is no bypass input here, so event ids equal the places in this list: "wet" 1, "rt20"
    // 3, "highDampRate" 9.
    EXPECT_EQ(d.value("parameterOrder").toArray(),
              (QJsonArray{"dry", "wet", "roomMs", "rt20", "early", "detune", "lowCutHz", "highCutHz", "lowDampRate",
                          "highDampRate"}));
    // The complete record is compared, so an added field fails the test too.
    const QJsonObject expectedWet{{"name", "混响"},     {"type", "number"},         {"min", 0},
                                  {"max", 4},          {"default", 0.5},           {"upstreamDefault", 0.5},
                                  {"unit", "gain"},    {"displayUnit", "dB"},      {"conversion", "amplitude-db"},
                                  {"eventId", 1},      {"step", 0.01},             {"logarithmic", false},
                                  {"visible", true}};
    EXPECT_EQ(parameter(d, "wet"), expectedWet);
    const QJsonObject rt20 = parameter(d, "rt20");
    // U+2212 is the true minus sign, not a hyphen. The escape keeps the difference visible, as the
    // two look alike in an editor.
    EXPECT_EQ(rt20.value("name"), QJsonValue(QString::fromUtf8("衰减至 \u221220 dB")));
    EXPECT_EQ(rt20.value("logarithmic"), QJsonValue(true));
    EXPECT_EQ(rt20.value("eventId"), QJsonValue(3));
    EXPECT_EQ(parameter(d, "early").value("displayUnit"), QJsonValue(""));
    EXPECT_EQ(parameter(d, "highDampRate").value("eventId"), QJsonValue(9));
    EXPECT_EQ(d.value("defaults").toObject().value("highCutHz"), QJsonValue(12000));
    // No product patch exists for the reverb, so both sets of defaults are the same.
    EXPECT_EQ(d.value("defaults"), d.value("upstreamDefaults"));
}

TEST(OpenSourceDescriptors, NoiseSuppressionHasTwoFixedParameters)
{
    const QJsonObject d = openSourceEffectDescriptor("oss.denoise");
    EXPECT_EQ(d.value("version"), QJsonValue("0.1"));
    EXPECT_EQ(d.value("parameterOrder").toArray(), (QJsonArray{"strength", "residualAttenuationDb"}));
    const QJsonObject strength = parameter(d, "strength");
    // Eleven fields against the reverb's thirteen: eventId and logarithmic are the two that are
    // absent, as the next lines confirm.
    EXPECT_EQ(strength.size(), 11);
    EXPECT_FALSE(strength.contains("eventId"));
    EXPECT_FALSE(strength.contains("logarithmic"));
    EXPECT_EQ(strength.value("displayUnit"), QJsonValue("%"));
    EXPECT_EQ(strength.value("conversion"), QJsonValue("percent-ratio"));
    EXPECT_EQ(parameter(d, "residualAttenuationDb").value("step"), QJsonValue(1));
    EXPECT_EQ(d.value("defaults").toObject(), (QJsonObject{{"strength", 1}, {"residualAttenuationDb", 0}}));
    // The kind's default parameter object is the descriptor's defaults.
    EXPECT_EQ(moduleDefaults("oss.denoise"), d.value("defaults").toObject());
}

TEST(OpenSourceDescriptors, CacheHandsOutIndependentCopies)
{
    QJsonObject first = openSourceEffectDescriptor("oss.reverb");
    // Changes the caller's object only. If the cache handed out something shared, the next request
    // would return the new name.
    first.insert("name", "changed");
    EXPECT_EQ(openSourceEffectDescriptor("oss.reverb").value("name"), QJsonValue("混响"));
    EXPECT_EQ(openSourceEffectDescriptor("oss.reverb"), openSourceEffectDescriptor("oss.reverb"));
    for (const char *kind : {"compressor", "oss.duck", "OSS.REVERB", "", "reverb"})
        EXPECT_TRUE(openSourceEffectDescriptor(kind).isEmpty()) << kind;
}

TEST(OpenSourceDescriptors, ProductPatchValues)
{
    // The gains are decibels written as amplitudes, 10^(dB/20): -1 dB here, then -18 dB for "al",
    // -24 dB for "thresh" and +1.5 dB for "g_6".
    EXPECT_EQ(voiceDefaultPatch("oss.limiter").value("th"), QJsonValue(0.8912509381337456));
    EXPECT_EQ(voiceDefaultPatch("oss.compressor").value("al"), QJsonValue(0.12589254117941673));
    EXPECT_EQ(voiceDefaultPatch("oss.deesser").value("thresh"), QJsonValue(0.06309573444801933));
    EXPECT_EQ(voiceDefaultPatch("oss.equalizer").value("g_6"), QJsonValue(1.1885022274370185));
    // The sizes catch an entry that was added or dropped, which checks on single values cannot.
    EXPECT_EQ(voiceDefaultPatch("oss.autogain").size(), 8);
    EXPECT_EQ(voiceDefaultPatch("oss.equalizer").size(), 11);
    EXPECT_EQ(voiceDefaultPatch("oss.compressor").size(), 7);
    EXPECT_EQ(voiceDefaultPatch("oss.deesser").size(), 5);
    EXPECT_EQ(voiceDefaultPatch("oss.limiter").size(), 5);
    for (const char *kind : {"oss.denoise", "oss.reverb", "oss.matcher", "compressor", ""})
        EXPECT_TRUE(voiceDefaultPatch(kind).isEmpty()) << kind;
}

TEST(OpenSourceParameterChecks, FollowTheDescriptor)
{
    // One message covers a wrong type, a value out of range, and a missing or extra field, so the
    // rows differ in their verdict and not in the text.
    const QString refused = QStringLiteral("效果器参数类型、范围或字段无效");
    const struct {
        const char *kind;
        QJsonObject parameters;
        bool ok;
    } cases[] = {
        // Documents from before the residual attenuation count it as 0.
        {"oss.denoise", {{"strength", 0.5}}, true},
        {"oss.denoise", {{"strength", 0.5}, {"residualAttenuationDb", 12}}, true},
        {"oss.denoise", {{"strength", 0.5}, {"residualAttenuationDb", 12.5}}, false},
        {"oss.denoise", {{"strength", 0}, {"residualAttenuationDb", 0}}, true},
        {"oss.denoise", {{"strength", "0.5"}}, false},
        {"oss.denoise", {{"strength", true}}, false},
        {"oss.denoise", {{"strength", 0.5}, {"residualAttenuationDb", 0}, {"extra", 1}}, false},
        {"oss.denoise", {}, false},
        {"oss.reverb", openSourceEffectDescriptor("oss.reverb").value("defaults").toObject(), true},
        {"oss.reverb", {{"dry", 1}}, false},
        {"oss.duck", {}, false},
        {"oss.duck", {{"strength", 0.5}}, false},
    };
    for (const auto &c : cases) {
        // Unlike the module registry, which empties the error on success, this check must leave it
        // alone when the parameters are accepted. The initial text makes either behaviour visible.
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(validateOpenSourceParameters(c.kind, c.parameters, error), c.ok)
            << c.kind << " " << QJsonDocument(c.parameters).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(error, c.ok ? QStringLiteral("untouched") : refused);
    }
}

TEST(OpenSourceDescriptors, LinkedLibraryKindsHaveTheirParameterCounts)
{
    // Counts of the linked library's parameters without the bypass input, and how many of them are
    // shown. Another release of the library may change them; the product patch and the name tables
    // then have to be compared with it as well.
    const struct {
        const char *kind;
        int parameters;
        int visible;
    } cases[] = {
        {"oss.autogain", 27, 27}, {"oss.equalizer", 100, 91}, {"oss.compressor", 47, 32},
        {"oss.deesser", 51, 48},  {"oss.limiter", 32, 21},    {"oss.matcher", 104, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Asks the library directly, so a wrong count can be traced either to the library or to
        // the building of the descriptor.
        EXPECT_EQ(parv_lsp_descriptor_count(c.kind), std::uint32_t(c.parameters + 1)); // with the bypass input
        const QJsonObject d = openSourceEffectDescriptor(c.kind);
        const QJsonObject parameters = d.value("parameters").toObject();
        EXPECT_EQ(parameters.size(), c.parameters);
        EXPECT_EQ(d.value("parameterOrder").toArray().size(), c.parameters);
        EXPECT_FALSE(parameters.contains("bypass"));
        int visible = 0;
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            // Hidden parameters are not asked for a Chinese name, so they skip the check below.
            if (!p.value("visible").toBool())
                continue;
            ++visible;
            // Every shown parameter has a Chinese name from the tables.
            const QString name = p.value("name").toString();
            // One character above U+2000 is enough, which lets names mix Chinese with Latin
            // abbreviations. A name left in plain English has none and fails.
            EXPECT_TRUE(std::any_of(name.begin(), name.end(), [](QChar ch) { return ch.unicode() > 0x2000; }))
                << it.key().toStdString() << " " << name.toStdString();
        }
        EXPECT_EQ(visible, c.visible);
        const QJsonObject patch = voiceDefaultPatch(c.kind);
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            // The fake library was allowed to lack patched keys. Here each one must exist, because
            // a key the library does not have is silently ignored and its product default would
            // never take effect.
            EXPECT_TRUE(parameters.contains(it.key())) << it.key().toStdString();
            EXPECT_EQ(d.value("defaults").toObject().value(it.key()), it.value());
        }
        // The defaults are themselves an acceptable parameter object.
        QString error;
        // Ties the two halves together: a patched default outside the library's own range would be
        // refused by the product's own check.
        EXPECT_TRUE(validateOpenSourceParameters(c.kind, d.value("defaults").toObject(), error)) << error.toStdString();
    }

    const QJsonObject limiter = openSourceEffectDescriptor("oss.limiter");
    const QJsonObject th = parameter(limiter, "th");
    EXPECT_EQ(th.value("default"), QJsonValue(0.8912509381337456));
    EXPECT_EQ(th.value("upstreamDefault"), QJsonValue(1));
    EXPECT_EQ(th.value("unit"), QJsonValue("G"));
    EXPECT_EQ(th.value("conversion"), QJsonValue("amplitude-db"));
    EXPECT_EQ(limiter.value("upstreamDefaults").toObject().value("th"), QJsonValue(1));
    // The limiter lists its bypass input fifth: event ids 0 to 3, then from 5.
    QList<int> firstIds;
    // Goes by parameterOrder because a QJsonObject iterates its keys in sorted order, not in the
    // library's.
    for (int i = 0; i < 5; ++i)
        firstIds << parameter(limiter, limiter.value("parameterOrder").toArray().at(i).toString().toUtf8())
                        .value("eventId")
                        .toInt();
    EXPECT_EQ(firstIds, (QList<int>{0, 1, 2, 3, 5}));
    EXPECT_EQ(parameter(limiter, "showpmx").value("visible"), QJsonValue(false));
    EXPECT_EQ(parameter(limiter, "mode").value("type"), QJsonValue("integer"));
    EXPECT_EQ(parameter(limiter, "mode").value("items").toArray().size(), 12);
    // Already measured in decibels, so it needs no conversion: a display unit of dB does not by
    // itself mean an amplitude value.
    EXPECT_EQ(parameter(limiter, "smooth").value("displayUnit"), QJsonValue("dB"));
    EXPECT_EQ(parameter(limiter, "smooth").value("conversion"), QJsonValue("linear"));
}
