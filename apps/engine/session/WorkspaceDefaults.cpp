/*
 * Supplies the fixed JSON objects for ducking and output protection, converts a bus's ducking
 * fields to JSON, and looks up an effect type in the catalogue.
 */
#include "session/WorkspaceDefaults.h"

#include "effects/BusSettings.h"
#include "session/SessionModel.h"

#include <QJsonArray>

namespace parv::engine {

// Has no "enabled", "triggerChannelId", "music" or "system", so writing it over the object from
// duck() leaves those four as they were. It adds "mode" and "onlyVoice", which duck() does not
// write, so the merged object has 12 + 2 = 14 keys.
QJsonObject productDuckDefaults()
{
    return QJsonObject{
        {QStringLiteral("thresholdDb"), -32},  {QStringLiteral("attenuationDb"), -6},
        {QStringLiteral("attackMs"), 25},      {QStringLiteral("holdMs"), 200},
        {QStringLiteral("releaseMs"), 400},    {QStringLiteral("hysteresisDb"), 3},
        {QStringLiteral("sidechainHPHz"), 80}, {QStringLiteral("detector"), 0},
        {QStringLiteral("mode"), 0},           {QStringLiteral("onlyVoice"), false},
    };
}

QJsonObject productProtectionDefaults()
{
    return QJsonObject{
        {QStringLiteral("enabled"), true},  {QStringLiteral("ceilingDb"), -1},
        {QStringLiteral("releaseMs"), 80},  {QStringLiteral("truePeak"), true},
        {QStringLiteral("lookaheadMs"), 2},
    };
}

// The trigger is fixed to the microphone channel and not read from the bus; a caller wanting
// another one must overwrite it.
QJsonObject duck(const BusSettings &bus)
{
    // Single-precision fields are widened to double, so -32.04119873046875 is written as such.
    return QJsonObject{
        {QStringLiteral("enabled"), bus.duck},
        {QStringLiteral("triggerChannelId"), QStringLiteral("channel-mic")},
        {QStringLiteral("thresholdDb"), double(bus.duckThresholdDb)},
        {QStringLiteral("attenuationDb"), double(bus.duckAttenuationDb)},
        {QStringLiteral("attackMs"), double(bus.duckAttackMs)},
        {QStringLiteral("holdMs"), double(bus.duckHoldMs)},
        {QStringLiteral("releaseMs"), double(bus.duckReleaseMs)},
        {QStringLiteral("music"), bus.duckMusic},
        {QStringLiteral("system"), bus.duckSystem},
        {QStringLiteral("hysteresisDb"), double(bus.duckHysteresisDb)},
        {QStringLiteral("sidechainHPHz"), double(bus.duckSidechainHPHz)},
        {QStringLiteral("detector"), bus.duckDetector},
    };
}

QJsonObject nativeDescription(const QString &type)
{
    // Other types return before the catalogue is fetched, even if it has a row for them.
    if (!type.startsWith(QLatin1String("free.")) && !type.startsWith(QLatin1String("pro.")))
        return {};
    const QJsonArray effects = SessionModel::effectCatalog().value(QLatin1String("effects")).toArray();
    for (const QJsonValue &row : effects) {
        const QJsonObject object = row.toObject();
        if (object.value(QLatin1String("typeId")).toString() == type)
            return object;
    }
    return {};
}

} // namespace parv::engine
