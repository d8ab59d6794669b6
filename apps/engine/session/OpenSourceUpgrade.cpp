// The upgrade of legacy effect kinds to the open-source modules that replace them: parameters converted
// into the modules' names and units, "pitch" stages dropped, and a report of every change. Pure over the
// model's document; adopted only when the whole upgraded document decodes.

#include "session/SessionModel.h"

#include "session/EffectDefaults.h"
#include "session/OpenSourceDescriptors.h"
#include "session/OpenSourceParameters.h"
#include "session/SessionConfig.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <array>
#include <cmath>

namespace parv::engine {

namespace {

// Legacy type to module type; a type not listed passes through the upgrade untouched. No target is
// itself a key, so upgrading an already upgraded document changes nothing.
const QHash<QString, QString> &upgradeTable()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("denoise"), QStringLiteral("oss.denoise")},
        {QStringLiteral("equalizer"), QStringLiteral("oss.equalizer")},
        {QStringLiteral("free.equalizer8"), QStringLiteral("oss.equalizer")},
        {QStringLiteral("compressor"), QStringLiteral("oss.compressor")},
        {QStringLiteral("deesser"), QStringLiteral("oss.deesser")},
        {QStringLiteral("reverb"), QStringLiteral("oss.reverb")},
    };
    return table;
}

// The conversion of one legacy effect: new parameters, and which legacy keys produced which new keys.
class Conversion
{
public:
    // Starts from a full set of module defaults, so a parameter that no conversion reaches still
    // has a value.
    Conversion(const QString &type, const QJsonObject &legacy)
        : type_(type), legacy_(legacy), parameters_(moduleDefaults(type))
    {
    }

    // Writes v under the new key when finite, known and accepted by the module; else the default stays.
    void carry(const QString &legacyKey, const QString &newKey, double value)
    {
        if (!std::isfinite(value) || !parameters_.contains(newKey))
            return;
        // Rounding comes before the range check because the library's limits are widened floats
        // too. A lower limit of 0.1f widens to 0.10000000149, and a plain 0.1 would fall just
        // below it; rounded, the two are equal.
        if (type_ != QLatin1String("oss.reverb") && type_ != QLatin1String("oss.denoise"))
            value = double(float(value)); // the modules hold single precision
        // The value is tried on a copy, and the complete set is checked, so the defaults must
        // themselves be valid for anything to be carried. A value out of range is dropped, not
        // clamped.
        QJsonObject candidate = parameters_;
        candidate.insert(newKey, value);
        QString ignored;
        if (!validateOpenSourceParameters(type_, candidate, ignored))
            return;
        parameters_ = candidate;
        // Recorded only after acceptance, because the lock list and the report both rely on it.
        // One legacy key may gather several new ones.
        carried_.insert(legacyKey);
        keyMap_[legacyKey].append(newKey);
    }

    // For values whose unit is the same on both sides. An absent or non-numeric value leaves the
    // default and does not count as carried.
    void copy(const char *legacyKey, const char *newKey)
    {
        const QJsonValue value = legacy_.value(QLatin1String(legacyKey));
        if (value.isDouble())
            carry(QLatin1String(legacyKey), QLatin1String(newKey), value.toDouble());
    }

    // Decibels to linear amplitude: -20 dB becomes 10^(-20/20) = 0.1.
    void linearGain(const char *legacyKey, const char *newKey)
    {
        const QJsonValue value = legacy_.value(QLatin1String(legacyKey));
        if (value.isDouble())
            carry(QLatin1String(legacyKey), QLatin1String(newKey), std::pow(10.0, value.toDouble() / 20.0));
    }

    // Counts a legacy key as carried through newKey without a value of its own.
    void attribute(const QString &legacyKey, const QString &newKey)
    {
        carried_.insert(legacyKey);
        keyMap_[legacyKey].append(newKey);
    }

    const QJsonObject &legacy() const { return legacy_; }
    const QJsonObject &parameters() const { return parameters_; }
    const QString &type() const { return type_; }
    bool carried(const QString &key) const { return carried_.contains(key); }
    QStringList newKeysOf(const QString &key) const { return keyMap_.value(key); }

private:
    QString type_;
    QJsonObject legacy_;
    QJsonObject parameters_;
    QSet<QString> carried_;
    QHash<QString, QStringList> keyMap_;
};

void convertDenoise(Conversion &c)
{
    // A missing strength counts as full. Mode 1 has no parameter of its own here and scales the
    // strength instead: 0.8 becomes 0.8 * 0.7 = 0.56.
    const QJsonValue strength = c.legacy().value(QLatin1String("strength"));
    const double base = strength.isDouble() ? strength.toDouble() : 1.0;
    const double factor = c.legacy().value(QLatin1String("mode")).toInt() == 1 ? 0.7 : 1.0;
    c.carry(QStringLiteral("strength"), QStringLiteral("strength"), base * factor);
}

void convertCompressor(Conversion &c)
{
    c.linearGain("thresholdDb", "al");
    c.copy("ratio", "cr");
    c.copy("attackMs", "at");
    c.copy("releaseMs", "rt");
    c.copy("makeupGain", "mk");
    // The knee becomes a linear gain of minus half its width: 6 dB gives 10^(-6/40) = 0.708, which
    // is -3 dB.
    const QJsonValue knee = c.legacy().value(QLatin1String("kneeDb"));
    if (knee.isDouble())
        c.carry(QStringLiteral("kneeDb"), QStringLiteral("kn"), std::pow(10.0, -knee.toDouble() / 40.0));
    // From a ratio to percent: 0.5 becomes 50.
    const QJsonValue mix = c.legacy().value(QLatin1String("compressorMix"));
    if (mix.isDouble())
        c.carry(QStringLiteral("compressorMix"), QStringLiteral("cdw"), mix.toDouble() * 100.0);
    c.copy("compressorDetector", "scm");
    c.copy("compressorRmsMs", "scr");
}

void convertDeesser(Conversion &c)
{
    c.linearGain("deessThresholdDb", "thresh");
    c.copy("deessRatio", "ratio");
    c.copy("deessAttackMs", "att");
    c.copy("deessReleaseMs", "rel");
}

void convertReverb(Conversion &c)
{
    // One mix splits into two gains that add up to 1: 0.3 gives dry 0.7 and wet 0.3. Both are
    // recorded under reverbMix, so a lock on it later covers both.
    const QJsonValue mix = c.legacy().value(QLatin1String("reverbMix"));
    if (mix.isDouble()) {
        c.carry(QStringLiteral("reverbMix"), QStringLiteral("dry"), 1.0 - mix.toDouble());
        c.carry(QStringLiteral("reverbMix"), QStringLiteral("wet"), mix.toDouble());
    }
    c.copy("reverbLowCutHz", "lowCutHz");
    c.copy("reverbHighCutHz", "highCutHz");
}

double numberOr(const QJsonValue &value, double fallback)
{
    return value.isDouble() ? value.toDouble() : fallback;
}

// Legacy bands are parallel arrays that may differ in length; the modules use one numbered key per
// band, such as "f_0", "g_0" and "q_0". The effect itself is passed in because the legacy on/off
// switch moves out of the parameters.
void convertEqualizer(Conversion &c, QJsonObject &effect)
{
    const QJsonObject &legacy = c.legacy();
    const QJsonArray hz = legacy.value(QLatin1String("eqHz")).toArray();
    const QJsonArray db = legacy.value(QLatin1String("eqDb")).toArray();
    const QJsonArray q = legacy.value(QLatin1String("eqQ")).toArray();
    const QJsonArray types = legacy.value(QLatin1String("eqType")).toArray();
    const QJsonArray enabled = legacy.value(QLatin1String("eqBandEnabled")).toArray();
    // Needed for the filter item lists, since the position of a filter type is known only from the
    // descriptor.
    const QJsonObject described = openSourceEffectDescriptor(c.type()).value(QLatin1String("parameters")).toObject();
    // Indexed by the legacy type number. The spelling must equal the library's untranslated item
    // names, as they are compared exactly below.
    static const std::array<const char *, 8> filterNames{"Bell", "Lo-shelf", "Hi-shelf", "Hi-pass",
                                                         "Lo-pass", "Notch", "Bandpass", "Allpass"};
    // The gain array sets the number of bands, at most 8; entries of the other arrays beyond it
    // are not read.
    const qsizetype bands = std::min<qsizetype>(db.size(), 8);
    for (qsizetype i = 0; i < bands; ++i) {
        const QString band = QString::number(i);
        if (i < hz.size())
            c.carry(QStringLiteral("eqHz"), QStringLiteral("f_") + band, numberOr(hz.at(i), 0));
        // An entry that is no number counts as 0 dB, hence a gain of 1.
        c.carry(QStringLiteral("eqDb"), QStringLiteral("g_") + band, std::pow(10.0, numberOr(db.at(i), 0) / 20.0));
        if (i < q.size())
            c.carry(QStringLiteral("eqQ"), QStringLiteral("q_") + band, numberOr(q.at(i), 0));

        // A band past the end of the enabled list is on, and one without a numeric type is a Bell.
        const bool on = i >= enabled.size() || enabled.at(i).toBool();
        const int t = i < types.size() && types.at(i).isDouble() ? types.at(i).toInt() : 0;
        // The modules have no separate band switch, so a disabled band, like one of unknown type,
        // selects the "Off" filter.
        const QString name = !on || t < 0 || t > 7 ? QStringLiteral("Off") : QLatin1String(filterNames[std::size_t(t)]);
        const QString filterKey = QStringLiteral("ft_") + band;
        const QJsonArray items = described.value(filterKey).toObject().value(QLatin1String("upstreamItems")).toArray();
        qsizetype position = -1;
        for (qsizetype at = 0; at < items.size() && position < 0; ++at)
            if (items.at(at).toString() == name)
                position = at;
        // With no item of that name the band keeps its default filter, and neither legacy key is
        // credited for it.
        if (position < 0)
            continue;
        c.carry(QStringLiteral("eqType"), filterKey, double(position));
        // The on/off state lives in the filter type, so a lock on eqBandEnabled must lead to the
        // same key.
        c.attribute(QStringLiteral("eqBandEnabled"), filterKey);
    }
    c.linearGain("outputDb", "g_out");
    // Only a literal true counts. Otherwise the default mode stays and the key, if present, ends
    // up in the report.
    if (legacy.value(QLatin1String("linearPhase")) == QJsonValue(true))
        c.carry(QStringLiteral("linearPhase"), QStringLiteral("mode"), 1);
    // Only false is moved to the effect; true or a missing value leaves the effect's own "enabled"
    // alone, so an effect already off is not switched on.
    if (legacy.value(QLatin1String("enabled")) == QJsonValue(false))
        effect.insert(QStringLiteral("enabled"), false);
}

// Rewrites one legacy effect in place and returns its report entry.
QJsonObject upgradeEffect(QJsonObject &effect, const QString &from, const QString &to)
{
    // Holds its own copy of the legacy parameters, which is still needed for the report after
    // "parameters" is overwritten below.
    Conversion c(to, effect.value(QLatin1String("parameters")).toObject());
    // The last branch takes every type not named, which today means both equalizers. A new row in
    // upgradeTable needs its own branch here.
    if (from == QLatin1String("denoise"))
        convertDenoise(c);
    else if (from == QLatin1String("compressor"))
        convertCompressor(c);
    else if (from == QLatin1String("deesser"))
        convertDeesser(c);
    else if (from == QLatin1String("reverb"))
        convertReverb(c);
    else
        convertEqualizer(c, effect);

    effect.insert(QStringLiteral("type"), to);
    effect.insert(QStringLiteral("parameters"), c.parameters());
    effect.remove(QStringLiteral("eqOwnership"));
    // Locks follow their parameters: "reverbMix" becomes "dry" and "wet". A key that was not
    // carried stays locked only if the module has a parameter of that name; otherwise its lock
    // goes. Without a list, none is created.
    if (effect.contains(QLatin1String("lockedParameterIds"))) {
        QJsonArray locked;
        for (const QJsonValue &entry : effect.value(QLatin1String("lockedParameterIds")).toArray()) {
            const QString key = entry.toString();
            QStringList taken;
            if (c.carried(key))
                taken = c.newKeysOf(key);
            else if (c.parameters().contains(key))
                taken = {key};
            // Several legacy keys can lead to one new key, as eqType and eqBandEnabled both do to
            // "ft_0", so repeats are skipped.
            for (const QString &newKey : taken)
                if (!locked.contains(QJsonValue(newKey)))
                    locked.append(newKey);
        }
        effect.insert(QStringLiteral("lockedParameterIds"), locked);
    }
    // Lists the legacy keys with no conversion as well as those whose values were refused.
    QJsonArray dropped;
    for (const QString &key : c.legacy().keys())
        if (!c.carried(key))
            dropped.append(key);
    return QJsonObject{{QStringLiteral("id"), effect.value(QLatin1String("id"))},
                       {QStringLiteral("from"), from},
                       {QStringLiteral("to"), to},
                       {QStringLiteral("action"), QStringLiteral("replaced")},
                       {QStringLiteral("legacyParametersWithoutEquivalent"), dropped}};
}

} // namespace

bool SessionModel::upgradeOpenSource(bool &changed, QJsonArray &report, QString &error)
{
    changed = false;
    report = QJsonArray();
    error.clear();
    // All edits go to this copy, so a failure halfway leaves the model's document as it was.
    QJsonObject document = document_;
    for (const char *arrayName : {"channels", "sends", "mixes"}) {
        QJsonArray items = document.value(QLatin1String(arrayName)).toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonObject item = items.at(i).toObject();
            QJsonArray effects;
            for (const QJsonValue &value : item.value(QLatin1String("effects")).toArray()) {
                QJsonObject effect = value.toObject();
                const QString type = effect.value(QLatin1String("type")).toString();
                if (type == QLatin1String("pitch")) {
                    // Reported, then left out of the rebuilt list; the skipped append is what
                    // removes the stage.
                    report.append(QJsonObject{{QStringLiteral("id"), effect.value(QLatin1String("id"))},
                                              {QStringLiteral("from"), type},
                                              {QStringLiteral("action"), QStringLiteral("removed-pitch")}});
                    changed = true;
                    continue;
                }
                const auto upgrade = upgradeTable().constFind(type);
                if (upgrade != upgradeTable().constEnd()) {
                    // Rewrites the effect in place, so it must run before the append below. The
                    // type was read into its own string and still names the old kind for the
                    // report.
                    report.append(upgradeEffect(effect, type, upgrade.value()));
                    changed = true;
                }
                effects.append(effect);
            }
            // Qt hands out copies at each level, so effects, item and array are each written back.
            // An item that had no "effects" gains an empty list, which matters only if the
            // document is adopted.
            item.insert(QStringLiteral("effects"), effects);
            items.replace(i, item);
        }
        document.insert(QLatin1String(arrayName), items);
    }
    // Nothing to adopt, so the document is neither decoded nor replaced.
    if (!changed)
        return true;
    // Decoded only to prove that the result is readable; the configuration itself is thrown away.
    // On failure the report may still hold entries, which then describe changes that were not
    // adopted.
    session::Config scratch;
    if (!decode(document, scratch, error)) {
        changed = false;
        return false;
    }
    document_ = document;
    return true;
}

} // namespace parv::engine
