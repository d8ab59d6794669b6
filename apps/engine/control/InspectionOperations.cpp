// "effectInspect", "effectAudition" and "duckInspect": which effect, audition and duck the user watches, and
// which plug-in views are open. The runtime keeps each selection (graph ids go to the audio host, 0 for none)
// and hands it to every new host and graph, so a selection outlives audio starts, stops and rebuilds. Every
// refusal changes no selection. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/EffectKinds.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <cmath>

namespace parv::engine {

namespace {

// Counted in UTF-16 units, as QString::size() does.
constexpr qsizetype kMaxIdLength = 96;

// With distinct names in keys, an equal count plus the presence of each one rules out extra
// arguments.
bool exactKeys(const QJsonObject &args, std::initializer_list<const char *> keys)
{
    if (args.size() != qsizetype(keys.size()))
        return false;
    for (const char *key : keys)
        if (!args.contains(QLatin1String(key)))
            return false;
    return true;
}

// An empty string passes; each caller decides what it means.
bool shortString(const QJsonValue &value)
{
    return value.isString() && value.toString().size() <= kMaxIdLength;
}

std::uint64_t graphIdOf(const QString &id)
{
    return id.isEmpty() ? 0 : SessionModel::graphId(id);
}

// Whether an audition mode may listen to an effect of this type.
bool auditionAccepts(int mode, const QString &type)
{
    // Modes 1 and 2 are tied to particular effect types, while 3 to 5 share one wider rule. There
    // kind only receives moduleType's output and is not read.
    switch (mode) {
    case 1:
        return type == u"denoise" || type == u"resonance";
    case 2:
        return type == u"deesser";
    case 3:
    case 4:
    case 5: {
        session::EffectType kind{};
        return moduleType(type, kind) || type.startsWith(QLatin1String("free."));
    }
    default:
        return false;
    }
}

// A document without a "mixes" array reads as an empty one, so the answer is false.
bool documentHasMix(const QJsonObject &document, const QString &mixId)
{
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        if (mix.toObject().value(QLatin1String("id")).toString() == mixId)
            return true;
    return false;
}

// The pair of ids must match within one send. No other field of the send, such as a level, is
// looked at.
bool documentHasSend(const QJsonObject &document, const QString &mixId, const QString &channelId)
{
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        if (send.value(QLatin1String("mixId")).toString() == mixId
            && send.value(QLatin1String("channelId")).toString() == channelId)
            return true;
    }
    return false;
}

} // namespace

// Each branch checks the whole request first, then asks the host where it can refuse, and stores
// the selection only after that. Keep that order when adding a step, or a refused request would
// leave the stored state and the host apart.
QJsonObject Runtime::inspectionCommand(const QString &op, const QJsonObject &args)
{
    CoreState &core = *core_;
    const QJsonObject &document = session_->model.document();
    WasapiAudio *host = core.audioHost.get();

    if (op == u"effectInspect") {
        const QJsonValue idValue = args.value(QLatin1String("id"));
        const QString id = idValue.toString();
        // The presence of "pluginView" makes this a request to open or close a view. It returns
        // before the inspected effect, its spectrum or the audition is touched.
        if (args.contains(QLatin1String("pluginView"))) {
            const QJsonValue view = args.value(QLatin1String("pluginView"));
            if (args.size() != 2 || !view.isBool() || !idValue.isString() || id.isEmpty() || id.size() > kMaxIdLength)
                return reply(false, QStringLiteral("插件检查参数无效"));
            // Opening needs an existing vst3 instance. Closing skips the lookup, so a view can
            // still be closed after its effect has left the document.
            if (view.toBool()) {
                if (findSessionEffect(document, id).value(QLatin1String("type")).toString() != u"vst3")
                    return reply(false, QStringLiteral("插件实例不存在"));
                core.pluginViewIds.insert(id);
            } else {
                core.pluginViewIds.remove(id);
            }
            return reply(true, QString());
        }
        // An empty id is valid and clears the inspection; any other id must name an effect in the
        // document.
        if (!exactKeys(args, {"id"}) || !shortString(idValue) || (!id.isEmpty() && findSessionEffect(document, id).isEmpty()))
            return reply(false, QStringLiteral("效果器实例不存在或检查参数无效"));
        // Inspecting the same id again keeps the running audition and the spectrum, but still
        // passes the id to the host below.
        if (id != core.inspectedEffectId) {
            // An audition runs only on the inspected effect: it ends first, or nothing changes.
            if (!core.auditionEffectId.isEmpty()) {
                QString error;
                // Returning here leaves both the old audition and the old inspected effect in
                // place, so they still belong together.
                if (host && !host->auditionEffect(0, session::AuditionMode::Off, error))
                    return reply(false, error);
                core.auditionEffectId.clear();
                core.auditionMode = 0;
            }
            // The readings belong to the previous effect and must not appear under the new one.
            core.spectrum = {};
        }
        core.inspectedEffectId = id;
        if (host)
            host->inspectEffect(graphIdOf(id));
        return reply(true, QString());
    }

    if (op == u"effectAudition") {
        const QJsonValue idValue = args.value(QLatin1String("id"));
        const QJsonValue modeValue = args.value(QLatin1String("mode"));
        const QString id = idValue.toString();
        // A missing or non-numeric mode becomes -1, which the range check refuses.
        const double mode = modeValue.isDouble() ? modeValue.toDouble() : -1.0;
        // The last test ties mode 0 to an empty id: mode 0 with an id is refused, and so is mode 3
        // without one. A mode of 2.5 fails the floor comparison.
        if (!exactKeys(args, {"id", "mode"}) || !shortString(idValue) || !std::isfinite(mode) || mode < 0.0
            || mode > 5.0 || mode != std::floor(mode) || (mode == 0.0) != id.isEmpty())
            return reply(false, QStringLiteral("试听参数无效"));
        // Switching off skips these conditions, so an audition can be ended while the microphone
        // is muted or the audio is stopped.
        if (mode > 0.0) {
            const QJsonObject effect = findSessionEffect(document, id);
            const QString type = effect.value(QLatin1String("type")).toString();
            if (!auditionAccepts(int(mode), type) || id != core.inspectedEffectId)
                return reply(false, QStringLiteral("此实例不支持该试听模式或编辑器未打开"));
            // Comparing with a JSON true means that a missing "enabled" field counts as switched
            // off.
            if (mode == 5.0 && type == u"voicechanger" && effect.value(QLatin1String("enabled")) != QJsonValue(true))
                return reply(false, QStringLiteral("请先启用变声，再试听效果"));
            if (core.settings.micMuted || core.settings.emergency)
                return reply(false, QStringLiteral("静音锁定期间不能开启效果试听"));
            if (!host || !core.running)
                return reply(false, QStringLiteral("请先启动音频并绑定本机监听输出"));
            if (!previewSelection().value(QLatin1String("online")).toBool())
                return reply(false, QStringLiteral("没有已连接的本机监听输出"));
        }
        QString error;
        // Without a host only mode 0 gets this far, and it just clears the stored audition. With
        // one, the host must accept before anything is stored.
        if (host && !host->auditionEffect(graphIdOf(id), session::AuditionMode(int(mode)), error))
            return reply(false, error);
        core.auditionEffectId = id;
        core.auditionMode = int(mode);
        return reply(true, QString());
    }

    // "duckInspect"
    const QJsonValue mixValue = args.value(QLatin1String("mixId"));
    const QJsonValue targetValue = args.value(QLatin1String("targetChannelId"));
    const QString mixId = mixValue.toString();
    const QString targetId = targetValue.toString();
    // Both empty clear the selection; a target needs a send from that channel into the mix.
    const bool named = (mixId.isEmpty() && targetId.isEmpty())
                       || (!mixId.isEmpty() && documentHasMix(document, mixId)
                           && (targetId.isEmpty() || documentHasSend(document, mixId, targetId)));
    // A value that isn't a string reads as empty in named, so a mixId of 5 could pass as a cleared
    // selection; shortString refuses it here. A target without a mix fails named.
    if (!exactKeys(args, {"mixId", "targetChannelId"}) || !shortString(mixValue) || !shortString(targetValue) || !named)
        return reply(false, QStringLiteral("闪避混音或目标发送不存在"));
    core.duckMixId = mixId;
    core.duckTargetChannelId = targetId;
    if (host)
        host->inspectDuck(graphIdOf(mixId), graphIdOf(targetId));
    return reply(true, QString());
}

// Empty selections are sent as 0 rather than skipped, which also clears whatever the host held
// before.
void Runtime::handInspectionSelections()
{
    CoreState &core = *core_;
    if (!core.audioHost)
        return;
    core.audioHost->inspectEffect(graphIdOf(core.inspectedEffectId));
    core.audioHost->inspectDuck(graphIdOf(core.duckMixId), graphIdOf(core.duckTargetChannelId));
}

} // namespace parv::engine
