/*
 * Checks the metadata text a plug-in worker reports and reshapes it into JSON for the document,
 * saved states and the run journal. readParameterMetadata limits and parses the text, then hands
 * the object to parameterObservations, which accepts or refuses the snapshot as a whole.
 * parametersConfirmed and storedValues read the same "parameters" array without those checks, so
 * they suit metadata that was examined before or needs only a loose reading. Parameter maps are
 * keyed by the id in decimal text.
 */
#include "plugins/PluginMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cmath>

namespace parv::engine {

namespace {

// 2 MiB (2 x 1024 x 1024), tested before parsing so that an oversized text costs no parse.
constexpr std::size_t kMaxMetadataBytes = 2097152;
constexpr qsizetype kMaxParameters = 16384;

bool unitNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    return std::isfinite(v) && v >= 0.0 && v <= 1.0;
}

bool parameterId(const QJsonValue &value, double &id)
{
    if (!value.isDouble())
        return false;
    id = value.toDouble();
    // Whole numbers of the unsigned 32-bit range only: 4294967295 passes, 7.5 and -1 do not. A
    // double holds all of them exactly. id is written even when the answer is false.
    return std::isfinite(id) && id >= 0.0 && id <= 4294967295.0 && std::floor(id) == id;
}

bool hardFault(plugins::PluginStatus status)
{
    using plugins::PluginStatus;
    return status == PluginStatus::Crashed || status == PluginStatus::ProtocolError
           || status == PluginStatus::ProcessingError || status == PluginStatus::DeadlineOverload;
}

} // namespace

bool parameterRevision(const QJsonValue &value, std::uint64_t &revision)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    bool ok = false;
    const qulonglong number = text.toULongLong(&ok);
    // Printing the number back and comparing refuses every other spelling: "007" and "+7" both
    // print as "7" and fail, "0" passes. A number beyond 64 bits already fails in the conversion.
    if (!ok || QString::number(number) != text)
        return false;
    revision = number;
    return true;
}

std::uint64_t parameterRevision(const QJsonObject &metadata)
{
    std::uint64_t revision = 0;
    // A result of 0 can mean a missing or malformed revision as well as a reported "0".
    return parameterRevision(metadata.value(QLatin1String("parameterRevision")), revision) ? revision : 0;
}

bool parameterObservations(const QJsonObject &metadata, QJsonObject &values, QString &error,
                           const QJsonValue &requested)
{
    // Parsed only to prove the revision is well formed; the number itself is not handed out.
    std::uint64_t revision = 0;
    const QJsonValue parameters = metadata.value(QLatin1String("parameters"));
    if (!parameterRevision(metadata.value(QLatin1String("parameterRevision")), revision) || !parameters.isArray()
        || parameters.toArray().size() > kMaxParameters) {
        error = QStringLiteral("插件参数快照或版本无效，请重新读取插件状态");
        return false;
    }
    const bool anyParameter = requested.isUndefined();
    // With no parameter requested there is nothing to find, so the match counts as made from the
    // start.
    bool matched = anyParameter;
    QSet<double> seen;
    QJsonObject observed;
    for (const QJsonValue &item : parameters.toArray()) {
        if (!item.isObject()) {
            error = QStringLiteral("插件参数条目无效，未应用该快照");
            return false;
        }
        const QJsonObject entry = item.toObject();
        double id = 0;
        const QJsonValue readOnlyValue = entry.value(QLatin1String("readOnly"));
        const QJsonValue validValue = entry.value(QLatin1String("valueValid"));
        // An id that appears twice refuses the whole snapshot, as there would be no telling which
        // value holds. "pending" must be a boolean, but either value is accepted.
        if (!parameterId(entry.value(QLatin1String("id")), id) || seen.contains(id) || !readOnlyValue.isBool()
            || !validValue.isBool() || entry.value(QLatin1String("valueSource")) != QJsonValue(QStringLiteral("controller"))
            || !entry.value(QLatin1String("pending")).isBool()) {
            error = QStringLiteral("插件参数标识或读取结果无效，未应用该快照");
            return false;
        }
        seen.insert(id);
        const bool readOnly = readOnlyValue.toBool();
        const bool valid = validValue.toBool();
        const QJsonValue value = entry.value(QLatin1String("value"));
        // A read-only parameter may lack a valid value, a writable one may not, and a value marked
        // valid must lie in 0 to 1. So read-only with valueValid false and value 3 passes, while
        // writable with valueValid true and value 1.2 fails.
        if ((!readOnly && !valid) || (valid && !unitNumber(value))) {
            error = QStringLiteral("插件参数值不可用或超出 0～1 范围，未应用该快照");
            return false;
        }
        if (entry.contains(QLatin1String("requestedValue")) && !unitNumber(entry.value(QLatin1String("requestedValue")))) {
            error = QStringLiteral("请求的插件参数值无效，未应用更改");
            return false;
        }
        // The integer conversion gives plain digits as the key; printing the double could turn a
        // large id into exponent form.
        if (!readOnly)
            observed.insert(QString::number(quint64(id)), value);
        // The ids are compared as JSON values, so a request for the string "7" does not match the
        // number 7.
        if (!anyParameter && entry.value(QLatin1String("id")) == requested && valid && !readOnly)
            matched = true;
    }
    if (!matched) {
        error = QStringLiteral("所选插件参数不存在或为只读，未应用更改");
        return false;
    }
    // Assigned only after every entry passed, so a refused snapshot leaves the caller's map
    // untouched.
    values = observed;
    return true;
}

bool parametersConfirmed(const QJsonObject &requested, const QJsonObject &metadata)
{
    QJsonObject reported;
    for (const QJsonValue &item : metadata.value(QLatin1String("parameters")).toArray()) {
        const QJsonObject entry = item.toObject();
        double id = 0;
        // Entries with an unusable id are skipped rather than refused, and the last of two entries
        // with the same id wins.
        if (parameterId(entry.value(QLatin1String("id")), id))
            reported.insert(QString::number(quint64(id)), entry.value(QLatin1String("value")));
    }
    // Driven by the requested map: extra reported parameters are ignored and an empty request is
    // confirmed at once. A missing parameter reads as undefined and fails. For a requested 0.5, a
    // reported 0.5000005 passes and 0.50001 does not.
    for (auto it = requested.begin(); it != requested.end(); ++it) {
        const QJsonValue value = reported.value(it.key());
        if (!value.isDouble() || !it.value().isDouble() || std::fabs(value.toDouble() - it.value().toDouble()) > 1e-6)
            return false;
    }
    return true;
}

QJsonObject updateArguments(const QJsonObject &document, const QString &effectId, const QJsonObject &parameters)
{
    // The order here decides which owner is found first, should an effect id occur under more than
    // one.
    static const std::pair<const char *, const char *> kOwners[] = {
        {"channels", "channel"}, {"sends", "send"}, {"mixes", "mix"}};
    for (const auto &[group, type] : kOwners)
        for (const QJsonValue &owner : document.value(QLatin1String(group)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")) == QJsonValue(effectId))
                    return {{"ownerType", QLatin1String(type)},
                            {"ownerId", owner.toObject().value(QLatin1String("id"))},
                            {"id", effectId},
                            {"patch", QJsonObject{{"parameters", parameters}}}};
    return {};
}

bool readParameterMetadata(const std::string &text, QJsonObject &metadata, QString &error,
                           const QJsonValue &requested)
{
    if (text.size() > kMaxMetadataBytes) {
        error = QStringLiteral("插件元数据超出宿主缓存上限，未应用该快照");
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("插件元数据格式无效，请重新读取插件状态");
        return false;
    }
    // Replaced before the parameter checks, so after a failed check metadata already holds the
    // refused snapshot; callers must go by the return value.
    metadata = document.object();
    // Only the verdict counts here; the extracted values are dropped.
    QJsonObject scratch;
    return parameterObservations(metadata, scratch, error, requested);
}

QJsonObject retirementEvidence(const plugins::PluginSnapshot &s)
{
    // 64-bit counters go out as text because a JSON double is exact only up to 2^53:
    // 9007199254740993 would become 9007199254740992. 32-bit values fit as numbers.
    const auto decimal = [](std::uint64_t v) { return QString::number(qulonglong(v)); };
    const auto number = [](std::uint32_t v) { return double(v); };
    // A recorded hard fault takes precedence over the present status: with faultStatus Crashed and
    // status Cancelled, "cause" names the crash and "observedStatus" the cancel.
    const plugins::PluginStatus cause = hardFault(s.faultStatus) ? s.faultStatus : s.status;
    return {{"version", 1},
            {"cause", QLatin1String(plugins::statusName(cause))},
            {"observedStatus", QLatin1String(plugins::statusName(s.status))},
            {"workerPid", number(s.workerPid)},
            {"workerExitObserved", s.workerExitObserved},
            {"workerExitCode", number(s.workerExitCode)},
            {"workerExitSignal", number(s.workerExitSignal)},
            {"sampleRate", number(s.sampleRate)},
            {"maxBurstFrames", number(s.maxBurstFrames)},
            {"quantumFrames", number(s.quantumFrames)},
            {"transportLatencyFrames", number(s.transportLatencyFrames)},
            {"streamGeneration", decimal(s.streamGeneration)},
            {"dueBlocks", decimal(s.dueBlocks)},
            {"lateBlocks", decimal(s.lateBlocks)},
            {"missedCallbacks", decimal(s.missedCallbacks)},
            {"staleBlocks", decimal(s.staleBlocks)},
            {"callbackCount", decimal(s.callbackCount)},
            {"lastCallbackGap", s.lastCallbackGap},
            {"terminationRequested", s.terminationRequested},
            {"terminationConfirmed", s.terminationConfirmed}};
}

QJsonObject storedValues(const QJsonObject &metadata)
{
    QJsonObject values;
    for (const QJsonValue &item : metadata.value(QLatin1String("parameters")).toArray()) {
        const QJsonObject entry = item.toObject();
        // An entry without "readOnly" counts as writable here, whereas parameterObservations
        // refuses it.
        if (entry.value(QLatin1String("readOnly")) != QJsonValue(true))
            values.insert(QString::number(qulonglong(entry.value(QLatin1String("id")).toDouble())),
                          entry.value(QLatin1String("value")));
    }
    return values;
}

} // namespace parv::engine
