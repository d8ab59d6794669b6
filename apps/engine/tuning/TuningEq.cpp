/*
 * Writes smart tuning's low, mid and high corrections into an effect chain, and takes a microphone
 * channel's tuned parameters back to their defaults. Applying first picks the equalizer form from
 * the chain's effect types, then scans the chain for a single equalizer it may tune, and finally
 * replaces that one or inserts a new one. Resetting loads the document through the session model,
 * edits a copy and loads the result again before handing it out. Both paths ask mayTuneEq before
 * touching an existing equalizer and pass the rewritten effect through ownTuningEq. No state is
 * kept between calls; the chain and the working document are local copies.
 */
#include "tuning/TuningEq.h"

#include "session/EffectDefaults.h"
#include "session/EffectKinds.h"
#include "session/EqOwnership.h"
#include "session/OpenSourceDescriptors.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cmath>
#include <optional>

namespace parv::engine {
namespace {

QString typeOf(QJsonValue const &effect) { return effect.toObject().value(u"type").toString(); }

bool oneOf(QString const &type, std::initializer_list<const char16_t *> kinds)
{
    for (const char16_t *kind : kinds)
        if (type == QStringView(kind))
            return true;
    return false;
}

// Where a new equalizer goes: before the first effect of the given kinds, else at the end.
qsizetype insertionPoint(QJsonArray const &chain, std::initializer_list<const char16_t *> before)
{
    // In gain, compressor, reverb with "compressor" among the kinds the answer is 1. The size
    // returned when nothing matches is a valid insert position, so callers need no special case.
    for (qsizetype i = 0; i < chain.size(); ++i)
        if (oneOf(typeOf(chain.at(i)), before))
            return i;
    return chain.size();
}

QJsonArray repeated(QJsonValue const &value, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

// Position of the one tunable equalizer of `kind`, -1 for none; nullopt when the chain must stay as it is.
using Scan = std::optional<qsizetype>;

// Keeps two negative answers apart: -1 lets the caller insert a new equalizer, nullopt forbids any
// change. This scan works from an allow list, so a type that neither moduleType nor the short list
// knows also blocks the tuning.
Scan scanEightBand(QJsonArray const &chain)
{
    qsizetype found = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QString type = typeOf(chain.at(i));
        session::EffectType mapped;
        if (type == u"free.equalizer8") {
            // A second equalizer of this kind, or one that mayTuneEq refuses, blocks the whole
            // chain rather than being skipped; otherwise a new equalizer would be stacked on top
            // of it.
            if (found >= 0 || !mayTuneEq(chain.at(i).toObject()))
                return std::nullopt;
            found = i;
        } else if (oneOf(type, {u"voice", u"equalizer", u"adaptiveeq", u"resonance", u"vst3", u"pro.rirezAvede"})) {
            return std::nullopt;
        } else if (!moduleType(type, mapped)
                   && !oneOf(type, {u"gain", u"free.input", u"free.stereo_position", u"free.voice_delay"})) {
            return std::nullopt;
        }
    }
    return found;
}

// Same answers as the eight-band scan, but unlisted types are let through here. An enabled matcher
// blocks the tuning; a disabled one, or one without an "enabled" field, falls through all branches
// and is ignored.
Scan scanLsp(QJsonArray const &chain)
{
    qsizetype found = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QJsonObject effect = chain.at(i).toObject();
        const QString type = typeOf(effect);
        if (type == u"oss.matcher" && effect.value(u"enabled").toBool()) {
            return std::nullopt;
        } else if (type == u"oss.equalizer") {
            if (found >= 0 || !mayTuneEq(effect))
                return std::nullopt;
            found = i;
        } else if (oneOf(type, {u"vst3", u"equalizer", u"free.equalizer8", u"voice", u"adaptiveeq"})) {
            return std::nullopt;
        }
    }
    return found;
}

// The key chooses which column is compared, "type" or "typeId". Availability must be the JSON
// value true; a missing field or a number does not count. With no match the row is empty, and so
// are the defaults read from it, which is what callers test.
QJsonObject catalogueRow(QString const &key, QString const &type, bool mustBeAvailable)
{
    for (const QJsonValue &row : SessionModel::effectCatalog().value(u"effects").toArray()) {
        const QJsonObject r = row.toObject();
        if (r.value(key).toString() == type && (!mustBeAvailable || r.value(u"available") == QJsonValue(true)))
            return r;
    }
    return {};
}

} // namespace

QJsonArray applyTuningEq(QJsonArray chain, SmartTuning::Result const &result, unsigned long long run)
{
    const std::array<float, 3> corrections{result.lowEqDb, result.midEqDb, result.highEqDb};
    if (!result.ok)
        return chain;
    // One bad band rejects all three, so a correction is never half applied. Exactly 3 dB passes,
    // 3.1 does not. The finite test is needed because a NaN compares false with the limit and
    // would slip through.
    for (const float c : corrections)
        if (!std::isfinite(c) || std::fabs(c) > 3.0f)
            return chain;

    // One "oss." effect is enough to choose this form: gain followed by oss.compressor takes it,
    // gain followed by compressor takes the eight-band one.
    bool lspForm = chain.isEmpty();
    for (const QJsonValue &effect : std::as_const(chain))
        lspForm = lspForm || typeOf(effect).startsWith(u"oss.");

    if (!lspForm) {
        const Scan found = scanEightBand(chain);
        if (!found)
            return chain;
        // Starts from the catalogue defaults, not from the found equalizer's values, so nothing of
        // an earlier tuning survives in the parameters.
        QJsonObject parameters = catalogueRow("type", "free.equalizer8", false).value(u"defaults").toObject();
        if (parameters.isEmpty())
            return chain;
        const double q = 0.7071067811865476; // 1/sqrt(2), the nearest double
        // Bands 0, 2 and 4 carry the low, mid and high corrections at 220, 1500 and 4500 Hz; the
        // rest are disabled at 0 dB. Corrections of 1.5, -2 and 0.5 give gains of 1.5, 0, -2, 0,
        // 0.5, 0, 0, 0. All the arrays must keep eight entries in the same band order.
        parameters.insert("eqBandEnabled", QJsonArray{true, false, true, false, true, false, false, false});
        parameters.insert("eqType", QJsonArray{1, 0, 0, 0, 2, 0, 0, 0});
        parameters.insert("eqHz", QJsonArray{220, 500, 1500, 3000, 4500, 8000, 12000, 16000});
        parameters.insert("eqDb", QJsonArray{double(corrections[0]), 0, double(corrections[1]), 0,
                                             double(corrections[2]), 0, 0, 0});
        parameters.insert("eqQ", repeated(q, 8));
        parameters.insert("eqSlope", repeated(12, 8));

        // A found equalizer keeps its id, enabled flag and position. A new one takes its id from
        // the run, so run 7 gives "tune-7-eq8".
        QJsonObject effect = *found >= 0 ? chain.at(*found).toObject()
                                         : QJsonObject{{"id", QStringLiteral("tune-%1-eq8").arg(run)},
                                                       {"type", "free.equalizer8"},
                                                       {"enabled", true}};
        effect.insert("parameters", parameters);
        effect = ownTuningEq(effect, QStringLiteral("smartTuning"), false);
        if (*found >= 0)
            chain.replace(*found, effect);
        else
            chain.insert(insertionPoint(chain, {u"compressor", u"deesser", u"reverb"}), effect);
        return chain;
    }

    const Scan found = scanLsp(chain);
    if (!found)
        return chain;
    QJsonObject parameters = moduleDefaults(QStringLiteral("oss.equalizer"));
    const QJsonObject described =
        openSourceEffectDescriptor(QStringLiteral("oss.equalizer")).value(u"parameters").toObject();
    // Only bands 0 to 2 carry the correction, so the filter type of the other five is forced to 0
    // whatever the defaults hold.
    for (int band = 3; band <= 7; ++band)
        parameters.insert(QStringLiteral("ft_%1").arg(band), 0);
    const std::array<const char *, 3> filters{"Lo-shelf", "Bell", "Hi-shelf"};
    const std::array<int, 3> frequencies{220, 1500, 4500};
    const double q = double(float(0.7071067811865476));
    for (int v = 0; v < 3; ++v) {
        const QString filterKey = QStringLiteral("ft_%1").arg(v);
        // The stored filter type is the label's position in the descriptor's own list, looked up
        // by name so that it follows the list if its order changes: "Bell" in second place is
        // stored as 1.
        const QJsonArray items = described.value(filterKey).toObject().value(u"upstreamItems").toArray();
        for (qsizetype at = 0; at < items.size(); ++at) {
            if (items.at(at).toString() == QLatin1String(filters[std::size_t(v)])) {
                parameters.insert(filterKey, at);
                break;
            }
        }
        parameters.insert(QStringLiteral("f_%1").arg(v), frequencies[std::size_t(v)]);
        // This equalizer takes a linear amplitude factor, not decibels: 0 dB becomes 1, +3 dB
        // about 1.413 and -3 dB about 0.708. The value is rounded to float precision, as the q
        // above is.
        parameters.insert(QStringLiteral("g_%1").arg(v),
                          double(float(std::pow(10.0, double(corrections[std::size_t(v)]) / 20.0))));
        parameters.insert(QStringLiteral("q_%1").arg(v), q);
    }

    QJsonObject effect = *found >= 0 ? chain.at(*found).toObject()
                                     : QJsonObject{{"id", QStringLiteral("tune-%1-lsp-eq").arg(run)},
                                                   {"type", "oss.equalizer"}};
    effect.insert("parameters", parameters);
    // Switches on an equalizer that a matcher had paused; the new record carries no pause mark.
    effect.insert("enabled", true);
    effect = ownTuningEq(effect, QStringLiteral("smartTuning"), false);
    if (*found >= 0)
        chain.replace(*found, effect);
    else
        chain.insert(insertionPoint(chain, {u"oss.compressor", u"oss.deesser", u"oss.reverb", u"oss.limiter"}), effect);
    return chain;
}

bool resetTuningParameters(QJsonObject const &document, QString const &channelId, QJsonObject &output,
                           QString &error)
{
    // Emptied before the input is read, so document and output must be different objects. It is
    // filled only after the last check, which keeps it empty on each failure path.
    output = QJsonObject();
    SessionModel loaded;
    if (!loaded.load(document, error))
        return false;
    QJsonObject working = loaded.document();

    QJsonArray channels = working.value(u"channels").toArray();
    qsizetype at = -1;
    for (qsizetype i = 0; i < channels.size() && at < 0; ++i)
        if (channels.at(i).toObject().value(u"id").toString() == channelId)
            at = i;
    if (at < 0) {
        error = QStringLiteral("所选麦克风通道不存在");
        return false;
    }
    QJsonObject channel = channels.at(at).toObject();

    const QJsonArray sourceIds = channel.value(u"sourceIds").toArray();
    bool microphone = false;
    // With no source, or with two or more, the flag stays false and the reset is refused.
    if (sourceIds.size() == 1) {
        for (const QJsonValue &source : working.value(u"sources").toArray()) {
            const QJsonObject s = source.toObject();
            if (s.value(u"id") == sourceIds.at(0) && s.value(u"kind").toString() == u"device"
                && s.value(u"microphone") == QJsonValue(true))
                microphone = true;
        }
    }
    if (!microphone) {
        error = QStringLiteral("请选择单一麦克风所属通道恢复智能参数默认");
        return false;
    }

    QJsonArray chain = channel.value(u"effects").toArray();
    bool compressorSeen = false;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        QJsonObject effect = chain.at(i).toObject();
        const QString type = typeOf(effect);
        if (!compressorSeen && (type == u"compressor" || type == u"oss.compressor")) {
            // Set before the lock is looked at, so a locked first compressor ends the search and a
            // later compressor is not reset in its place.
            compressorSeen = true;
            const QString key = type == u"compressor" ? QStringLiteral("thresholdDb") : QStringLiteral("al");
            if (effect.value(u"lockedParameterIds").toArray().contains(QJsonValue(key)))
                continue;
            const QJsonValue threshold = moduleDefaults(type).value(key);
            if (!threshold.isDouble() || !std::isfinite(threshold.toDouble())) {
                error = QStringLiteral("压缩器默认阈值不可用，原参数保持不变");
                return false;
            }
            // Only the threshold is replaced and the compressor's other parameters stay, whereas
            // an equalizer below gets its complete default set.
            QJsonObject parameters = effect.value(u"parameters").toObject();
            parameters.insert(key, threshold);
            effect.insert("parameters", parameters);
            chain.replace(i, effect);
        } else if ((type == u"free.equalizer8" || type == u"oss.equalizer") && mayTuneEq(effect)) {
            const QJsonObject defaults = catalogueRow("typeId", type, true).value(u"defaults").toObject();
            if (defaults.isEmpty()) {
                error = QStringLiteral("智能均衡器默认参数不可用，原参数保持不变");
                return false;
            }
            // The recorded origin is read first and handed back to ownTuningEq, so resetting does
            // not relabel the equalizer as made by smart tuning.
            const QString origin = effect.value(u"eqOwnership").toObject().value(u"origin").toString();
            effect.insert("parameters", defaults);
            chain.replace(i, ownTuningEq(effect, origin, false));
        }
    }

    // JSON containers are copied by value, so the edit has to be written back at each level, from
    // chain to channel to list to document; leaving one out would lose it.
    channel.insert("effects", chain);
    channels.replace(at, channel);
    working.insert("channels", channels);

    // The edited document must load like any other before it is given out; a refusal here leaves
    // the model's message in error.
    SessionModel result;
    if (!result.load(working, error))
        return false;
    output = result.document();
    error.clear();
    return true;
}

} // namespace parv::engine
