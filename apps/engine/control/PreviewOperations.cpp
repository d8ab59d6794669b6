// "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode": small values of the preview monitor and
// the device layer, set without touching any binding list. Each success broadcasts (forced) before its
// reply; a failed step changes nothing. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "control/PreviewArguments.h"
#include "base/Reply.h"
#include "runtime/CoreState.h"

#include <QSettings>

#include <cmath>

namespace parv::engine {

namespace {

const QString kGainKey = QStringLiteral("devices/previewGainV1");
const QString kMutedKey = QStringLiteral("devices/previewMutedV1");

// An extra or misspelt key makes the whole request malformed instead of being ignored.
bool exactKey(const QJsonObject &args, const QString &key)
{
    return args.size() == 1 && args.contains(key);
}

} // namespace

std::optional<float> previewGainArgument(const QJsonObject &args)
{
    if (!exactKey(args, QStringLiteral("gainDb")))
        return std::nullopt;
    const QJsonValue value = args.value(QStringLiteral("gainDb"));
    if (value.isNull())
        return 0.0f; // silence: exactly 0, never a tiny level
    if (!value.isDouble())
        return std::nullopt;
    const double db = value.toDouble();
    // Both ends of the range are accepted, so 0 dB passes and any positive gain is refused.
    if (!std::isfinite(db) || db < -60.0 || db > 0.0)
        return std::nullopt;
    // Amplitude scale: 0 dB gives 1.0, -20 dB gives 0.1 and -60 dB gives 0.001.
    return float(std::pow(10.0, db / 20.0));
}

std::optional<bool> previewMutedArgument(const QJsonObject &args)
{
    if (!exactKey(args, QStringLiteral("muted")) || !args.value(QStringLiteral("muted")).isBool())
        return std::nullopt;
    return args.value(QStringLiteral("muted")).toBool();
}

std::optional<bool> copyMonitorArgument(const QJsonObject &args)
{
    if (!exactKey(args, QStringLiteral("policy")))
        return std::nullopt;
    // A value that isn't a string reads as empty, matches neither policy and ends as malformed.
    const QString policy = args.value(QStringLiteral("policy")).toString();
    if (policy == QLatin1String("allow-copy"))
        return true;
    if (policy == QLatin1String("protect"))
        return false;
    return std::nullopt;
}

// Both modes count as well formed here. Whether the platform offers one is decided in
// previewCommand, which can then answer with a different message.
std::optional<QString> audioModeArgument(const QJsonObject &args)
{
    if (!exactKey(args, QStringLiteral("mode")))
        return std::nullopt;
    const QString mode = args.value(QStringLiteral("mode")).toString();
    if (mode == QLatin1String("shared") || mode == QLatin1String("exclusive-low-latency"))
        return mode;
    return std::nullopt;
}

QJsonObject Runtime::previewCommand(const QString &op, const QJsonObject &args)
{
    CoreState &core = *core_;
    if (op == QLatin1String("previewGain") || op == QLatin1String("previewMute")) {
        // Starts from the current pair, so a request changes one value and carries the other over
        // unchanged.
        float gain = core.previewGain;
        bool muted = core.previewMuted;
        if (op == QLatin1String("previewGain")) {
            const std::optional<float> next = previewGainArgument(args);
            if (!next)
                return reply(false, QStringLiteral("耳机衰减需为 -60 至 0 dB 或静音"));
            gain = *next;
        } else {
            const std::optional<bool> next = previewMutedArgument(args);
            if (!next)
                return reply(false, QStringLiteral("耳机静音开关无效"));
            muted = *next;
        }
        QString error;
        // Mute reaches the host as gain 0, while the chosen level is kept apart. With a gain of
        // 0.5, muting sends 0 and unmuting sends 0.5 again. Without a host the values are only
        // stored.
        if (core.audioHost && !core.audioHost->setPreviewGain(muted ? 0.0f : gain, error))
            return reply(false, error);
        // Reached only once the host, if there is one, has accepted the level, so memory and
        // settings never hold a refused value.
        core.previewGain = gain;
        core.previewMuted = muted;
        // A level, not routing: stored directly, without the routing marker or a sync.
        core.store->setValue(kGainKey, gain);
        core.store->setValue(kMutedKey, muted);
        broadcast(true);
        return reply(true, QString());
    }
    if (op == QLatin1String("monitorCopyPolicy")) {
        const std::optional<bool> allowed = copyMonitorArgument(args);
        if (!allowed)
            return reply(false, QStringLiteral("请选择保护本机监听或明确允许重复监听"));
        // The policy is passed to the running host and not stored here, so there must be a host to
        // take it.
        if (!core.audioHost || !core.running)
            return reply(false, QStringLiteral("请先启动原生音频后选择当前采集的监听策略"));
        QString error;
        if (!core.audioHost->setCopyMonitorAllowed(*allowed, error))
            return reply(false, error);
        broadcast(true);
        return reply(true, QString());
    }
    // "audioMode"
    const std::optional<QString> mode = audioModeArgument(args);
    if (!mode)
        return reply(false, QStringLiteral("请选择共享或独占低延迟模式"));
    // The mode can change only while audio is stopped. The argument check comes first, so a
    // malformed request is reported as such even during a run.
    if (core.running)
        return reply(false, QStringLiteral("请先停止音频，再更换设备模式"));
    // Only "shared" gets past this point; the exclusive mode is well formed but refused.
    if (*mode != QLatin1String("shared"))
        return reply(false, QStringLiteral("当前平台不支持 WASAPI 独占模式"));
    QString error;
    // Written before the value in memory changes, so a failed write leaves the old mode in force
    // and nothing is broadcast.
    if (!writeRoutingSettings({{QStringLiteral("devices/audioMode"), *mode}}, error))
        return reply(false, error);
    core.audioMode = *mode;
    broadcast(true);
    return reply(true, QString());
}

} // namespace parv::engine
