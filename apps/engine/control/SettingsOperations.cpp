// "set", "voicePatch" and "copyVoice": each edits a copy of the runtime's settings and applies it whole;
// a refused copy changes nothing. Main thread.
//
// Without an audio host every change, the microphone mute included, takes the applied path.

#include "runtime/Runtime.h"

#include "base/Reply.h"
#include "effects/Settings.h"
#include "session/SettingsPaths.h"

#include <QJsonObject>

namespace parv::engine {

namespace {

// The voice chain and the ducking of a bus; its levels and mutes stay.
void copyVoiceAndDuck(const BusSettings &from, BusSettings &to)
{
    to.voice = from.voice;
    to.duck = from.duck;
    to.duckThresholdDb = from.duckThresholdDb;
    to.duckAttenuationDb = from.duckAttenuationDb;
    to.duckAttackMs = from.duckAttackMs;
    to.duckHoldMs = from.duckHoldMs;
    to.duckReleaseMs = from.duckReleaseMs;
    to.duckMusic = from.duckMusic;
    to.duckSystem = from.duckSystem;
    to.duckHysteresisDb = from.duckHysteresisDb;
    to.duckSidechainHPHz = from.duckSidechainHPHz;
    to.duckDetector = from.duckDetector;
}

} // namespace

QJsonObject Runtime::setCommand(const QString &, const QJsonObject &args)
{
    const QString path = args.value(QStringLiteral("path")).toString();
    Settings next = settings();
    QString error;
    if (!set(path, args.value(QStringLiteral("value")), next, error))
        return reply(false, error);
    if (path != QLatin1String("micMuted")) {
        if (!configureSettings(next, error, path == QLatin1String("outputMuted")))
            return reply(false, error);
        startSceneSaveTimer();
        return reply(true, QString());
    }
    // A mute records the microphone path's plug-ins; an unmute first checks none of them lost its history.
    if (!next.micMuted && micRecoveryPending())
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true},
                           {QStringLiteral("pending"), true}};
    cancelMicPrivacyRecovery();
    if (next.micMuted) {
        rememberMicPrivacy();
    } else if (const QJsonObject guarded = beginMicPrivacyRecovery(); !guarded.isEmpty()) {
        return guarded;
    }
    if (!configureSettings(next, error, false))
        return reply(false, error);
    // The user's microphone choice outlives the scene; the mute stays applied even when it cannot be saved.
    if (!persistUserMicMuted())
        return reply(false, QStringLiteral("麦克风静音状态已应用，但保存失败"));
    startSceneSaveTimer();
    return reply(true, QString());
}

QJsonObject Runtime::voicePatchCommand(const QString &, const QJsonObject &args)
{
    const QString bus = args.value(QStringLiteral("bus")).toString();
    const QJsonValue values = args.value(QStringLiteral("values"));
    if (args.size() != 2 || (bus != QLatin1String("monitor") && bus != QLatin1String("live")) || !values.isObject()
        || values.toObject().isEmpty())
        return reply(false, QStringLiteral("处理参数需要 monitor/live 目标和非空 values"));

    Settings next = settings();
    const QJsonObject fields = values.toObject();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        QString error;
        if (it.key().contains(QLatin1Char('.')))
            return reply(false, QStringLiteral("非法处理参数"));
        const QString path = bus + (it.key().startsWith(QLatin1String("duck")) ? QStringLiteral(".") : QStringLiteral(".voice."))
                             + it.key();
        if (!set(path, it.value(), next, error))
            return reply(false, error.isEmpty() ? QStringLiteral("非法处理参数") : error);
    }
    QString error;
    if (!configureSettings(next, error, false))
        return reply(false, error);
    startSceneSaveTimer();
    return reply(true, QString());
}

QJsonObject Runtime::copyVoiceCommand(const QString &, const QJsonObject &args)
{
    const QString from = args.value(QStringLiteral("from")).toString();
    const QString to = args.value(QStringLiteral("to")).toString();
    Settings next = settings();
    const BusSettings *source = busNamed(next, from);
    BusSettings *target = busNamed(next, to);
    if (args.size() != 2 || !source || !target || from == to)
        return reply(false, QStringLiteral("处理链复制需要不同的 monitor/live 来源和目标"));

    copyVoiceAndDuck(*source, *target); // the copy still holds the runtime's source bus
    QString error;
    if (!configureSettings(next, error, false))
        return reply(false, error);
    startSceneSaveTimer();
    return reply(true, QString());
}

} // namespace parv::engine
