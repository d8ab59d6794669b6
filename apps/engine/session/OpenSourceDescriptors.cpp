/*
 * Turns each open-source effect kind into one JSON descriptor with its parameters, their order,
 * ranges, defaults and display hints. Reverb is described from a table of rows, denoise from
 * literals in the code, and the other kinds by asking an LspDescriptorLibrary index by index; all
 * three paths fill the same Table. The builder then lays the product's defaults over that Table,
 * keeps the originals beside them, and wraps the result with name, version and flags. The lookup
 * at the end builds every listed kind on first use and serves copies from then on.
 */
#include "session/OpenSourceDescriptors.h"

#include "effects/ReverbParameters.h"
#include "session/EffectKinds.h"
#include "session/LspDescriptorLibrary.h"
#include "session/LspDisplayNames.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace parv::engine {
namespace {

// Matched against what the library's kind() returns for a parameter. Boolean and Enumeration
// decide the JSON type, the two gains decide the conversion, and a code outside these four is
// handled like Other: a plain linear number.
enum KindCode { Other = 0, Boolean = 1, Enumeration = 2, AmplitudeGain = 3, PowerGain = 4 };
constexpr std::int32_t LogarithmicFlag = 0x10;
constexpr std::int32_t IntegerFlag = 0x20;

// The kinds that the cached lookup builds. A kind left out here gets an empty descriptor from
// openSourceEffectDescriptor, even if the builder could describe it.
const QStringList &kindOrder()
{
    static const QStringList order{"oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor",
                                   "oss.deesser", "oss.reverb",   "oss.limiter",   "oss.matcher"};
    return order;
}

// Graph and display controls of the LSP modules stay in the descriptor but are not shown.
bool visible(const QString &kind, const QString &key)
{
    // The matcher is judged by this one key alone; the name patterns below are for the other
    // kinds.
    if (kind == u"oss.matcher")
        return key == u"blend";
    // The suffix tests need the whole "v_l" or "v_r": autogain's "vgrow_l" ends in "w_l" and so
    // stays visible.
    if (key.startsWith(u"show") || key == u"pause" || key == u"clear" || key == u"zoom" || key.startsWith(u"hue_")
        || key == u"inspect" || key.endsWith(u"v_l") || key.endsWith(u"v_r"))
        return false;
    return true;
}

// One set of parameters held three ways. QJsonObject sorts its keys, so the order of adding
// survives only in the array. Add each key once: a second add would replace the object entries but
// list the key twice in the order.
struct Table {
    QJsonObject parameters;
    QJsonObject defaults;
    QJsonArray order;

    void add(const QString &key, const QJsonObject &parameter)
    {
        parameters.insert(key, parameter);
        defaults.insert(key, parameter.value(u"default"));
        order.append(key);
    }
};

void describeReverb(Table &table)
{
    // Event ids are row positions counted from 0, so moving a row in ReverbParameters renumbers
    // those after it.
    int eventId = 0;
    for (const auto &row : opensource::ReverbParameters) {
        const QString unit = QString::fromUtf8(row.unit);
        // Only the display turns to dB for a gain; min, max and default stay linear amplitude. The
        // slider is logarithmic only where the minimum is above zero, since a logarithmic scale
        // cannot reach 0.
        const bool gain = unit == u"gain";
        table.add(QString::fromUtf8(row.key),
                  QJsonObject{{"name", QString::fromUtf8(row.label)},
                              {"type", "number"},
                              {"min", row.minimum},
                              {"max", row.maximum},
                              {"default", row.defaultValue},
                              {"unit", unit},
                              {"displayUnit", gain ? QStringLiteral("dB") : unit},
                              {"conversion", gain ? "amplitude-db" : "linear"},
                              {"eventId", eventId++},
                              {"step", 0.01},
                              {"logarithmic", row.minimum > 0.0},
                              {"visible", true}});
    }
}

// Unlike the other kinds, these entries carry no eventId. Strength is stored as a ratio and
// displayed as a percentage, so 0.5 reads as 50 %.
void describeDenoise(Table &table)
{
    table.add("strength", QJsonObject{{"name", "处理比例"}, {"type", "number"}, {"min", 0}, {"max", 1}, {"default", 1},
                                      {"unit", ""}, {"displayUnit", "%"}, {"conversion", "percent-ratio"},
                                      {"step", 0.01}, {"visible", true}});
    table.add("residualAttenuationDb",
              QJsonObject{{"name", "间隙残余抑制"}, {"type", "number"}, {"min", 0}, {"max", 12}, {"default", 0},
                          {"unit", "dB"}, {"displayUnit", "dB"}, {"conversion", "linear"}, {"step", 1},
                          {"visible", true}});
}

// A null pointer becomes an empty string, so callers can compare and insert the result without a
// test.
QString text(const char *value) { return value ? QString::fromUtf8(value) : QString(); }

// False when the library fails to describe a parameter: the whole descriptor is then empty.
bool describeLibraryKind(const QString &kind, const LspDescriptorLibrary &library, Table &table)
{
    // Keeps the UTF-8 bytes alive for the whole loop, as each library call takes a pointer into
    // them. A count of zero is no failure: the table stays empty and true is returned.
    const QByteArray type = kind.toUtf8();
    for (std::int32_t index = 0; std::uint32_t(index) < library.count(type.constData()); ++index) {
        LspParameterRecord record;
        if (!library.parameter(type.constData(), index, record))
            return false;
        const QString key = text(record.id);
        const int code = library.kind(type.constData(), index);
        // The bypass input uses up its index but is no parameter.
        if (key == u"bypass")
            continue;

        const QString unit = text(library.unitName(std::uint32_t(record.unit)));
        QJsonArray upstreamItems;
        QJsonArray items;
        // Both lists keep the library's item order, so one position means the same choice in each.
        // The untranslated list is what the equalizer upgrade searches by name.
        for (std::uint32_t m = 0; m < record.itemCount; ++m) {
            const QString item = text(library.item(type.constData(), index, m));
            upstreamItems.append(item);
            items.append(openSourceItemName(item));
        }

        // Booleans arrive as floats and become real JSON booleans, which the parameter check
        // insists on: 1.0 gives true, 0.0 gives false.
        const QJsonValue defaultValue =
            code == Boolean ? QJsonValue(record.defaultValue > 0.5f) : QJsonValue(double(record.defaultValue));
        QString typeName = QStringLiteral("number");
        if (code == Boolean)
            typeName = QStringLiteral("boolean");
        else if (code == Enumeration || (record.flags & IntegerFlag))
            typeName = QStringLiteral("integer");
        // An enumeration's top value comes from its item count, not from the record's maximum:
        // minimum 0 with 4 items gives 3.
        const double maximum =
            code == Enumeration ? double(record.minimum) + double(record.itemCount) - 1.0 : double(record.maximum);
        QString displayUnit = (code == AmplitudeGain || code == PowerGain) ? QStringLiteral("dB") : unit;
        if (unit == u"oct")
            displayUnit = QStringLiteral("倍频程");
        const char *conversion = code == AmplitudeGain ? "amplitude-db" : code == PowerGain ? "power-db" : "linear";

        // The event id is the library's own index, not the position in the order. If bypass sat at
        // index 2, the ids would run 0, 1, 3. A step of zero or less is replaced by 0.01.
        table.add(key, QJsonObject{{"name", openSourceParameterName(key, text(record.name))},
                                   {"upstreamName", text(record.name)},
                                   {"type", typeName},
                                   {"min", double(record.minimum)},
                                   {"max", maximum},
                                   {"default", defaultValue},
                                   {"unit", unit},
                                   {"displayUnit", displayUnit},
                                   {"conversion", conversion},
                                   {"eventId", index},
                                   {"step", record.step > 0.0f ? double(record.step) : 0.01},
                                   {"logarithmic", (record.flags & LogarithmicFlag) != 0},
                                   {"visible", visible(kind, key)},
                                   {"items", items},
                                   {"upstreamItems", upstreamItems}});
    }
    return true;
}

} // namespace

// Values are in the module's own units, not in dB. Nothing checks them against the described
// range, so a new entry must lie within it and have the right type, or the defaults would fail
// parametersMatchDescriptor.
QJsonObject voiceDefaultPatch(QString const &kind)
{
    if (kind == u"oss.autogain")
        return {{"max_on", true}, {"max_amp", 6},     {"silence", -50}, {"drift", 6},
                {"vgrow_l", 2},   {"tgrow_l", 1000},  {"vgrow_s", 1},   {"tgrow_s", 250}};
    // The g_ values are linear gains: 0.8414 is 10^(-1.5/20), a cut of 1.5 dB, and 1.1885 is the
    // matching boost. The ft_ values are positions in the filter's item list and depend on the
    // library's order.
    if (kind == u"oss.equalizer")
        return {{"ft_0", 2}, {"f_0", 70},   {"q_0", 0.707}, {"ft_3", 1}, {"f_3", 250},
                {"q_3", 1},  {"g_3", 0.8413951416451951},    {"ft_6", 1}, {"f_6", 3000},
                {"q_6", 0.7}, {"g_6", 1.1885022274370185}};
    // The threshold "al" is linear too: 10^(-18/20) = 0.1259, so -18 dB.
    if (kind == u"oss.compressor")
        return {{"al", 0.12589254117941673}, {"cr", 3}, {"at", 10}, {"rt", 150},
                {"mk", 1},                   {"shpm", 1}, {"shpf", 80}};
    // Here 0.0631 is 10^(-24/20), a threshold of -24 dB.
    if (kind == u"oss.deesser")
        return {{"thresh", 0.06309573444801933}, {"att", 2}, {"rel", 80}, {"hpf_f", 4000}, {"pk1_f", 6000}};
    if (kind == u"oss.limiter")
        return {{"th", 0.8912509381337456}, {"boost", false}, {"alr", false}, {"lk", 2}, {"rt", 10}};
    return {};
}

QJsonObject buildOpenSourceEffectDescriptor(QString const &kind, LspDescriptorLibrary const &library)
{
    if (!isOpenSourceEffect(kind))
        return {};
    static const QMap<QString, QString> names{
        {"oss.denoise", "降噪"},   {"oss.autogain", "自动增益"}, {"oss.equalizer", "参数均衡"},
        {"oss.compressor", "压缩"}, {"oss.deesser", "去齿音"},   {"oss.reverb", "混响"},
        {"oss.limiter", "限幅"},   {"oss.matcher", "参考音色匹配"},
    };

    Table table;
    if (kind == u"oss.reverb")
        describeReverb(table);
    else if (kind == u"oss.denoise")
        describeDenoise(table);
    else if (!describeLibraryKind(kind, library, table))
        return {};

    // Must be taken before the patch loop, which overwrites table.defaults; this copy keeps the
    // unpatched values.
    const QJsonObject upstreamDefaults = table.defaults;
    const QJsonObject patch = voiceDefaultPatch(kind);
    // Walks the described parameters rather than the patch, so a patch key the module does not
    // have is ignored instead of creating a parameter.
    for (auto it = table.parameters.begin(); it != table.parameters.end(); ++it) {
        QJsonObject parameter = it.value().toObject();
        // Saved before "default" is replaced. Every parameter gets it, patched or not.
        parameter.insert("upstreamDefault", parameter.value(u"default"));
        if (patch.contains(it.key())) {
            parameter.insert("default", patch.value(it.key()));
            // The default stands in two places, inside the parameter and in the defaults object,
            // and both must change together.
            table.defaults.insert(it.key(), patch.value(it.key()));
        }
        // toObject() gave a copy, so the edited parameter has to be written back.
        it.value() = parameter;
    }

    QString version = QStringLiteral("1.2.35");
    if (kind == u"oss.reverb")
        version = QStringLiteral("369e906");
    else if (kind == u"oss.denoise")
        version = QStringLiteral("0.1");
    // "defaults" holds the patched values and "upstreamDefaults" the values before the patch. The
    // matcher is described like the rest but is marked as no product entry.
    return QJsonObject{{"typeId", kind},
                       {"type", kind},
                       {"name", names.value(kind)},
                       {"version", version},
                       {"contractVersion", 1},
                       {"tier", "free"},
                       {"available", true},
                       {"productEntry", kind != u"oss.matcher"},
                       {"parameters", table.parameters},
                       {"parameterOrder", table.order},
                       {"defaults", table.defaults},
                       {"upstreamDefaults", upstreamDefaults},
                       {"defaultProfileVersion", 1},
                       {"presets", QJsonArray()}};
}

QJsonObject buildOpenSourceEffectDescriptor(QString const &kind)
{
    return buildOpenSourceEffectDescriptor(kind, linkedLspDescriptorLibrary());
}

QJsonObject openSourceEffectDescriptor(QString const &kind)
{
    // Built once, all eight at once; afterwards only read, so any thread may look up without a lock.
    static const QMap<QString, QJsonObject> descriptors = [] {
        QMap<QString, QJsonObject> built;
        // A kind whose build fails is stored as an empty object and is not tried again in this
        // process.
        for (const QString &k : kindOrder())
            built.insert(k, buildOpenSourceEffectDescriptor(k));
        return built;
    }();
    // An unlisted kind yields a default-constructed, empty object.
    return descriptors.value(kind);
}

} // namespace parv::engine
