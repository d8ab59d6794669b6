// The four sound-effect clip operations: "effectPrepare", "effect", "effectStop" and "effectsStop". Their
// arguments are checked here in their fixed order before anything changes. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "control/EffectArguments.h"
#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sources/EffectClipAnalysis.h"
#include "sources/EffectClipState.h"
#include "sources/EffectVoiceArming.h"

#include <QFileInfo>

#include <cmath>

namespace parv::engine {

namespace {

// A value that is not a number becomes -1 and fails. 31 passes, 31.5 fails the trunc test and 32
// is out of range. The range matters because effectCommand uses an id as an index into the
// preparations.
bool integralId(const QJsonValue &value)
{
    const double x = value.toDouble(-1);
    return value.isDouble() && std::isfinite(x) && x >= 0 && x <= 31 && std::trunc(x) == x;
}

bool regularFile(const QJsonValue &path)
{
    return path.isString() && QFileInfo(path.toString()).isFile();
}

// Absent, or a finite JSON number from low to high.
bool numberOrAbsent(const QJsonObject &args, const char *key, double low, double high)
{
    // Only a missing key counts as absent. An explicit JSON null is defined but not a number, so
    // it is refused below.
    const QJsonValue value = args.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    const double x = value.toDouble();
    return value.isDouble() && std::isfinite(x) && x >= low && x <= high;
}

// The request's checks after the mix ids, in their order; empty when they pass.
QString effectRequestError(const QJsonObject &args, const CoreState &core)
{
    // The first failing check decides the message, so an emergency mute is reported even when the
    // file is missing or the audio is not running.
    if (core.settings.emergency)
        return QStringLiteral("请先解除紧急静音，再明确播放音效");
    if (!QFileInfo(args.value(QStringLiteral("path")).toString()).isFile())
        return QStringLiteral("音效文件不存在");
    if (!core.running)
        return QStringLiteral("请先启动音频设备");
    for (const char *key : {"gain", "monitor", "live"}) {
        if (!numberOrAbsent(args, key, 0, 1))
            return QStringLiteral("音效发送与增益应在 0 至 1 之间");
    }
    for (const char *key : {"fadeInMs", "fadeOutMs"}) {
        if (!numberOrAbsent(args, key, 0, 5000))
            return QStringLiteral("音效淡入淡出应在 0 至 5000 毫秒之间");
    }
    const QJsonValue start = args.value(QStringLiteral("start")), end = args.value(QStringLiteral("end"));
    // Absent bounds count as 0, and an end of 0 switches off the order test. Start 2 with end 0
    // passes, while start 2 with end 2 is refused as an empty range.
    const double s = start.toDouble(0), e = end.toDouble(0);
    if ((!start.isUndefined() && !start.isDouble()) || (!end.isUndefined() && !end.isDouble()) || !std::isfinite(s)
        || !std::isfinite(e) || s < 0 || e < 0 || (e > 0 && s >= e))
        return QStringLiteral("音效裁剪区间无效，结束为 0 表示文件末尾");
    const QJsonValue id = args.value(QStringLiteral("id"));
    if (!id.isUndefined() && !integralId(id))
        return QStringLiteral("音效标识无效");
    for (const char *key : {"preview", "loop"}) {
        const QJsonValue flag = args.value(QLatin1String(key));
        if (!flag.isUndefined() && !flag.isBool())
            return QStringLiteral("音效开关必须为布尔值");
    }
    const QJsonValue action = args.value(QStringLiteral("action"));
    // toString falls back to "restart" for a wrong type as well as for an absent value, so the
    // isString test below is what refuses a number here.
    const QString name = action.toString(QStringLiteral("restart"));
    if ((!action.isUndefined() && !action.isString())
        || (name != u"restart" && name != u"toggle" && name != u"overlap"))
        return QStringLiteral("音效触发方式无效");
    return {};
}

// Looks for a voice slot with this id and preview kind. With orHeld, a slot whose voice is no
// longer active still counts while its route is active.
bool playing(const CoreState &core, int id, bool preview, bool orHeld)
{
    for (std::size_t slot = 0; slot < 8; ++slot) {
        const EffectVoice &v = core.effectVoices[slot];
        if (v.id == id && v.preview == preview && (v.active || (orHeld && core.effectRoutes[slot].active)))
            return true;
    }
    return false;
}

void cancelLoadOf(EffectClipState &clips, int id)
{
    // Cancels only when the load in progress is for this id, so stopping one clip leaves another's
    // load alone. The function is copied before the call, so it stays alive even if the call
    // replaces or clears clips.cancelLoad.
    if (clips.loadsActive > 0 && clips.loadingId == id) {
        if (const std::function<void()> cancel = clips.cancelLoad)
            cancel();
    }
}

} // namespace

QJsonObject Runtime::effectCommand(const QString &op, const QJsonObject &args)
{
    CoreState &core = *core_;
    EffectClipState &clips = core.effectClips;

    if (op == u"effectPrepare") {
        if (!integralId(args.value(QStringLiteral("id"))) || !regularFile(args.value(QStringLiteral("path"))))
            return reply(false, QStringLiteral("音效准备需要有效标识与本地音频文件"));
        // The outcome of prepareEffect is not looked at, so a successful reply says only that the
        // arguments were accepted.
        prepareEffect(args);
        return reply(true, {});
    }

    if (op == u"effect") {
        // The mix ids are checked first, and an error there hides the other checks. Nothing is
        // changed until both have passed.
        QString error = control::checkEffectMixIds(args, session_->model.document());
        if (error.isEmpty())
            error = effectRequestError(args, core);
        if (!error.isEmpty())
            return reply(false, error);
        const QString path = args.value(QStringLiteral("path")).toString();
        // The checks above leave two cases: an absent id gives -1, and a present one is a whole
        // number from 0 to 31.
        const int id = args.value(QStringLiteral("id")).toInt(-1);
        const bool preview = args.value(QStringLiteral("preview")).toBool(false);
        // A toggle on a preview that is already active stops it and returns. Other toggles,
        // including those of clips that are not previews, go on to startEffect.
        if (id >= 0 && preview && args.value(QStringLiteral("action")).toString() == u"toggle"
            && playing(core, id, true, false)) {
            const bool ok = stopEffect(id, true, error) && flushOutputs(true, false, error, false);
            return reply(ok, ok ? QString() : error);
        }
        // Nothing is loaded from here. A clip missing from the cache is refused, and the caller
        // has to send "effectPrepare" first.
        const QString key = effectSourceKey(path);
        EffectCache *entry = findEffectClip(clips.cache, key);
        if (!entry) {
            if (id >= 0) {
                QJsonObject &r = clips.preparations[std::size_t(id)];
                // The record is touched only if it still describes this path, since the id may
                // meanwhile have been prepared with another file. The analysis goes too, because
                // it no longer belongs to a loaded clip.
                if (r.value(QStringLiteral("path")).toString() == path) {
                    r.insert(QStringLiteral("status"), QStringLiteral("unloaded"));
                    r.insert(QStringLiteral("sourceKey"), key);
                    r.insert(QStringLiteral("error"), QStringLiteral("素材未缓存或已变化，请重新准备"));
                    r.remove(QStringLiteral("analysis"));
                }
            }
            return reply(false, QStringLiteral("音效尚未预加载或素材已变化，请先准备；本次未播放"));
        }
        core.statusError.clear();
        // The clock rises by one per accepted lookup, so the clip played last carries the highest
        // number.
        entry->lastUsed = ++clips.cacheClock;
        // Both are copied out first, so the call does not depend on the entry pointer staying
        // valid.
        const auto pcm = entry->pcm;
        const auto disk = entry->diskPcm;
        if (!startEffect(pcm, args, core.statusError, disk))
            return reply(false, core.statusError);
        return reply(true, {});
    }

    if (op == u"effectStop") {
        const QJsonValue preview = args.value(QStringLiteral("preview"));
        if (!integralId(args.value(QStringLiteral("id"))) || !preview.isBool())
            return reply(false, QStringLiteral("音效停止标识无效"));
        const int id = args.value(QStringLiteral("id")).toInt();
        const bool isPreview = preview.toBool();
        // A preview stop goes to stopEffect even when no voice matches. Other stops do so only for
        // a clip that is playing or held. If it is neither, it may still be loading, and that load
        // is cancelled instead. The flush is skipped when stopEffect fails.
        if (isPreview || playing(core, id, false, true)) {
            QString error;
            const bool ok = stopEffect(id, isPreview, error) && flushOutputs(true, !isPreview, error, false);
            return reply(ok, ok ? QString() : error);
        }
        cancelLoadOf(clips, id);
        return reply(true, {});
    }

    // The steps run from the audio host inwards, and a failure returns at once with the earlier
    // steps left in place.
    if (op == u"effectsStop") {
        QString error;
        // The local shared pointer keeps the host alive through both calls. Without a host, only
        // the engine's own state is reset.
        if (const std::shared_ptr<WasapiAudio> host = core.audioHost) {
            if (!host->stopEffects(error)) {
                fail(error, false);
                return reply(false, error);
            }
            host->poll(*core.meterFrame);
        }
        // Done only after the host has accepted the stop, so a refused stop leaves the voices
        // marked as they were.
        for (EffectVoice &v : core.effectVoices) {
            v.active = false;
            v.reader.reset();
        }
        // The change is made on a copy and handed over whole. Active routes stay active but get
        // silenced controls, and inactive ones are passed on unchanged.
        EffectRoutes routes = core.effectRoutes;
        for (EffectRoute &route : routes) {
            if (route.active)
                route.controls = silencedEffectControls(route.controls);
        }
        if (!configureEffectRoutes(std::move(routes), error, {}))
            return reply(false, error);
        abortEffectPreparation();
        if (!flushOutputs(true, true, error, false))
            return reply(false, error);
        return reply(true, {});
    }

    return reply(false, QStringLiteral("不支持的操作：") + op);
}

} // namespace parv::engine
