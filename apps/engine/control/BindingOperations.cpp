// "sessionBind", "sessionUnbind", "monitorSelect", "previewSelect", "sourceInputBind" and "sourceInputUnbind":
// each checks its arguments, edits copies of the routing, hands the finished copy to the runtime, persists,
// broadcasts and replies. A refused check changes nothing; a failed store write after an accepted change
// answers false while the change stays live. Main thread.

#include "runtime/Runtime.h"

#include "control/BindingEdit.h"
#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "effects/Settings.h"
#include "runtime/VirtualSlot.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QStringList>
#include <QUuid>

#include <functional>

namespace parv::engine {

namespace {

using namespace control;

// Holds references only and is built on the stack for one command, so a handler must not keep it
// beyond its return.
struct Binder
{
    Runtime &runtime;
    CoreState &core;
    // The channel count of an endpoint in the completed inventory; 0 when absent.
    std::function<int(const QString &endpointId, bool input)> channels;
};

QString text(const QJsonObject &args, const char *key)
{
    return args.value(QLatin1String(key)).toString();
}

// Demands exactly the listed keys, no more and no fewer. QJsonObject::keys() comes back sorted, so
// the list must be written in alphabetical order: "right" before "left" would refuse every
// request.
bool hasKeys(const QJsonObject &args, std::initializer_list<const char *> sorted)
{
    QStringList keys;
    for (const char *key : sorted)
        keys << QLatin1String(key);
    return args.keys() == keys;
}

// The document's source of this id, if it takes physical inputs.
bool hasDeviceSource(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        // The first source with this id decides; a later one with the same id is not looked at.
        if (text(source, "id") == id)
            return text(source, "kind") == QLatin1String("device");
    }
    return false;
}

bool hasMix(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &value : document.value(QLatin1String("mixes")).toArray())
        if (text(value.toObject(), "id") == id)
            return true;
    return false;
}

// Empty when the endpoint may take a formal output, else the refusal. The placeholders of the start-up plan
// name no inventory device and are refused as absent ones.
QString outputEndpointRefusal(const Binder &b, const QString &endpointId, bool slotAllowed)
{
    // Slots are recognised before the inventory is asked, since they are accepted on the presence
    // of the audio host and not on a channel count. The monitor passes slotAllowed as false and so
    // is refused for any slot.
    if (virtualSlot(endpointId) >= 0)
        return slotAllowed && b.core.audioHost ? QString()
                                               : QStringLiteral("虚拟槽仅用于正式输出；请先启动音频设备");
    return b.channels(endpointId, false) > 0 ? QString() : QStringLiteral("所选输出设备当前不可用");
}

// Installs the edited output bindings and the preview copy (its mix kept), then persists and broadcasts.
QJsonObject commitOutputBindings(const Binder &b, const QJsonArray &bindings, const QJsonObject &preview,
                                 const QString *monitorId)
{
    // The order matters: the runtime must accept the routing before the monitor id changes and
    // before anything is stored. When the store write fails, the new routing and monitor id are
    // already in force, and the reply carries the error without a broadcast from here.
    QString error;
    if (!b.runtime.configureBindings(bindings, error, &preview, QString()))
        return reply(false, error);
    // A null pointer leaves the monitor id alone; only monitorSelect passes one.
    if (monitorId)
        b.core.monitorId = *monitorId;
    if (!b.runtime.persistInputBindings(b.core.activeScene, error))
        return reply(false, error);
    b.runtime.broadcast(true);
    QJsonObject answer = reply(true, QString());
    // Read after the routing was installed and stored, so the answer describes the state the
    // command led to.
    answer.insert(QStringLiteral("startupRouting"), b.runtime.startupRouting());
    return answer;
}

QJsonObject commitInputBindings(const Binder &b, const QJsonArray &inputs)
{
    QString error;
    // The short circuit keeps a refused input list from being persisted; either failure leaves its
    // text in error.
    if (!b.runtime.configureInputs(inputs, error) || !b.runtime.persistInputBindings(b.core.activeScene, error))
        return reply(false, error);
    b.runtime.broadcast(true);
    return reply(true, QString());
}

QJsonObject sessionUnbind(const Binder &b, const QJsonObject &args)
{
    // The type is checked here because text() would turn a number into an empty id.
    if (!hasKeys(args, {"id"}) || !args.value(QLatin1String("id")).isString())
        return reply(false, QStringLiteral("移除输出需要绑定标识"));
    // Works on a copy, so the saved list stays untouched if the id is unknown or the runtime
    // refuses the result.
    QJsonArray bindings = b.core.savedOutputBindings;
    if (!removeAll(bindings, QStringLiteral("id"), text(args, "id")))
        return reply(false, QStringLiteral("输出绑定不存在"));
    return commitOutputBindings(b, bindings, b.core.savedPreviewOutput, nullptr);
}

QJsonObject sessionBind(const Binder &b, const QJsonObject &args)
{
    if (!hasKeys(args, {"endpointId", "left", "mixId", "replace", "right"}))
        return reply(false, QStringLiteral("输出绑定参数无效"));
    const QString endpointId = text(args, "endpointId");
    const QString mixId = text(args, "mixId");
    // The channels stay JSON values, so that comparing them follows the same rule as the pair
    // comparison in the list edits.
    const QJsonValue left = args.value(QLatin1String("left"));
    const QJsonValue right = args.value(QLatin1String("right"));
    // toBool() would quietly read the text "true" as false, so anything but a real boolean is
    // refused instead of being taken as unconfirmed.
    if (!args.value(QLatin1String("replace")).isBool())
        return reply(false, QStringLiteral("替换输出需明确布尔确认"));
    const bool replace = args.value(QLatin1String("replace")).toBool();

    // The preview's pair: the local monitor mix may share it, any other mix takes it only when confirmed.
    QJsonObject preview = b.core.savedPreviewOutput;
    // The preview is kept apart from the output bindings, so editOutputBindings cannot see it and
    // its pair has to be compared here.
    if (!preview.isEmpty() && text(preview, "endpointId") == endpointId && preview.value(QLatin1String("left")) == left
        && mixId != QLatin1String(kMonitorMixId)) {
        // The preview has no entry in the list, so one is made up in the shape of a binding,
        // letting the controller show this conflict like any other.
        if (!replace)
            return bindingConflict(QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-preview")},
                                               {QStringLiteral("mixId"), b.core.savedPreviewMix},
                                               {QStringLiteral("endpointId"), endpointId},
                                               {QStringLiteral("left"), left},
                                               {QStringLiteral("right"), right}},
                                   QStringLiteral("该声道对用于本机监听，确认后改为正式混音输出"));
        // Only the local copy is emptied. The saved preview is given up when commitOutputBindings
        // installs this copy together with the new binding, so a refusal further down still leaves
        // the preview in place.
        preview = QJsonObject();
    }
    if (const QString refusal = outputEndpointRefusal(b, endpointId, true); !refusal.isEmpty())
        return reply(false, refusal);
    if (!hasMix(b.runtime.sessionState().model.document(), mixId))
        return reply(false, QStringLiteral("混音组不存在"));
    // A fresh id is only a proposal: if this mix already holds the pair, editOutputBindings puts
    // the stored id in its place, and the binding keeps its identity when made again.
    const QString id = QStringLiteral("binding-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const OutputBindingEdit edit =
        editOutputBindings(b.core.savedOutputBindings, {id, mixId, endpointId, left, right, replace, false});
    // Must be tested before edit.bindings is used, as the list has no meaning while a holder is
    // named. The controller can repeat the request with "replace" true to take the pair.
    if (edit.holder)
        return bindingConflict(*edit.holder, QStringLiteral("该声道对已有混音组，请明确确认替换"));
    return commitOutputBindings(b, edit.bindings, preview, nullptr);
}

QJsonObject monitorSelect(const Binder &b, const QJsonObject &args)
{
    // The routing token is taken out of a copy so that the exact key check covers the remaining
    // arguments. Either the endpoint alone or the endpoint with "replace" is accepted; an extra
    // "left", for instance, is refused.
    QJsonObject own = args;
    own.remove(QStringLiteral("routing"));
    if (!hasKeys(own, {"endpointId"}) && !hasKeys(own, {"endpointId", "replace"}))
        return reply(false, QStringLiteral("监听选择参数无效"));
    // The token is optional: without it the selection is not checked for staleness. With it, a
    // controller that chose from an older routing revision is turned away before anything is
    // edited.
    if (args.contains(QLatin1String("routing"))
        && !routingTokenCurrent(args.value(QLatin1String("routing")), b.core.routingRevision))
        return reply(false, QStringLiteral("监听选择已过期，请刷新后重试"));
    // Undefined when the member is absent, which toBool(false) below reads as not confirmed.
    const QJsonValue replace = args.value(QLatin1String("replace"));
    if (args.contains(QLatin1String("replace")) && !replace.isBool())
        return reply(false, QStringLiteral("替换监听输出需明确布尔确认"));
    // The monitor always takes the endpoint's first pair, whatever the request says.
    const QString endpointId = text(args, "endpointId");
    if (const QString refusal = outputEndpointRefusal(b, endpointId, false); !refusal.isEmpty())
        return reply(false, refusal);
    const QString mix = QLatin1String(kMonitorMixId);
    if (!hasMix(b.runtime.sessionState().model.document(), mix))
        return reply(false, QStringLiteral("混音组不存在"));
    // Channels 0 and 1 are fixed here. With monitorSelect set, the old monitor binding is dropped
    // without confirmation, while another mix's binding on the new pair still needs "replace".
    const OutputBindingEdit edit = editOutputBindings(
        b.core.savedOutputBindings,
        {QLatin1String(kMonitorBindingId), mix, endpointId, QJsonValue(0), QJsonValue(1), replace.toBool(false), true});
    if (edit.holder)
        return bindingConflict(*edit.holder, QStringLiteral("该声道对已有混音组，请明确确认替换"));
    // The preview goes through unchanged. Passing the endpoint's address makes the commit record
    // it as the monitor id, but only once the runtime has accepted the bindings.
    return commitOutputBindings(b, edit.bindings, b.core.savedPreviewOutput, &endpointId);
}

QJsonObject previewSelect(const Binder &b, const QJsonObject &args)
{
    // The types are checked as well as the keys, because an empty endpoint has a meaning of its
    // own below and a number read through text() would pass for it.
    if (!hasKeys(args, {"endpointId", "left", "mixId", "replace", "right"})
        || !args.value(QLatin1String("endpointId")).isString() || !args.value(QLatin1String("mixId")).isString()
        || !args.value(QLatin1String("replace")).isBool())
        return reply(false, QStringLiteral("监听选择参数无效"));
    const QString endpointId = text(args, "endpointId");
    const QString mixId = text(args, "mixId");
    const QJsonValue left = args.value(QLatin1String("left"));
    const QJsonValue right = args.value(QLatin1String("right"));
    if (!hasMix(b.runtime.sessionState().model.document(), mixId))
        return reply(false, QStringLiteral("监听混音组不存在"));
    // An empty endpoint means that the preview follows the main monitor, so only a named one needs
    // output channels. Virtual slots get no special treatment here.
    if (!endpointId.isEmpty() && b.channels(endpointId, false) == 0)
        return reply(false, QStringLiteral("请选择当前存在的本机监听设备"));
    // Following the monitor leaves no pair to choose, so only 0 and 1 are accepted; 2 and 3 with
    // an empty endpoint are refused.
    if (endpointId.isEmpty() && (left != QJsonValue(0) || right != QJsonValue(1)))
        return reply(false, QStringLiteral("跟随主监听时使用其原有声道对"));

    const QJsonObject preview = endpointId.isEmpty() ? QJsonObject()
                                                     : QJsonObject{{QStringLiteral("endpointId"), endpointId},
                                                                   {QStringLiteral("left"), left},
                                                                   {QStringLiteral("right"), right}};
    // When confirmed, the formal outputs on the pair are removed from this copy, and the runtime
    // then receives the shortened list and the new preview in one call, so neither is installed
    // without the other.
    QJsonArray bindings = b.core.savedOutputBindings;
    if (!endpointId.isEmpty()) {
        if (const auto holder =
                takeFormalOutputPair(bindings, endpointId, left, args.value(QLatin1String("replace")).toBool()))
            return bindingConflict(*holder, QStringLiteral("该声道对用于正式混音输出，确认后改为本机监听"));
    }
    QString error;
    // Unlike commitOutputBindings, which passes an empty mix to keep the current one, this names
    // the mix to preview.
    if (!b.runtime.configureBindings(bindings, error, &preview, mixId))
        return reply(false, error);
    // The chosen preview pair plays the chosen mix, not a copy of the live mix.
    Settings next = b.runtime.settings();
    next.previewLive = false;
    // Runs after the routing was accepted and before anything is persisted, so the store is
    // written only when both the bindings and the settings went through.
    if (!b.runtime.configureSettings(next, error, false)) {
        b.runtime.fail(error, false);
        return reply(false, error);
    }
    if (!b.runtime.persistInputBindings(b.core.activeScene, error))
        return reply(false, error);
    b.runtime.broadcast(true);
    return reply(true, QString());
}

QJsonObject sourceInputBind(const Binder &b, const QJsonObject &args)
{
    const QString sourceId = text(args, "sourceId");
    if (sourceId.isEmpty())
        return reply(false, QStringLiteral("请选择物理音源"));
    // The exact key check also guards what is stored, since the arguments themselves become the
    // binding below.
    if (!hasKeys(args, {"endpointId", "left", "right", "sourceId"}) || b.channels(text(args, "endpointId"), true) < 1)
        return reply(false, QStringLiteral("请选择当前可用的输入设备"));
    if (!hasDeviceSource(b.runtime.sessionState().model.document(), sourceId))
        return reply(false, QStringLiteral("物理音源不存在"));
    QJsonArray inputs = b.core.savedInputBindings;
    // A source has at most one input binding: whatever it had is removed before the new one is
    // appended, so binding again replaces it without asking. The result does not matter, as a
    // source without a binding is equally welcome.
    removeAll(inputs, QStringLiteral("sourceId"), sourceId);
    inputs.append(args);
    return commitInputBindings(b, inputs);
}

QJsonObject sourceInputUnbind(const Binder &b, const QJsonObject &args)
{
    const QString sourceId = text(args, "sourceId");
    if (sourceId.isEmpty())
        return reply(false, QStringLiteral("请选择物理音源"));
    if (!hasKeys(args, {"sourceId"}))
        return reply(false, QStringLiteral("解除输入参数无效"));
    QJsonArray inputs = b.core.savedInputBindings;
    // Unlike binding, unbinding needs something to remove; otherwise it answers with a refusal and
    // neither reconfigures nor persists.
    if (!removeAll(inputs, QStringLiteral("sourceId"), sourceId))
        return reply(false, QStringLiteral("输入绑定不存在"));
    return commitInputBindings(b, inputs);
}

// Maps each operation name to its handler. A new binding operation needs a row here as well as its
// function, or bindingCommand answers that it is unsupported.
const struct
{
    const char *op;
    QJsonObject (*handle)(const Binder &, const QJsonObject &);
} kHandlers[] = {
    {"sessionBind", sessionBind},         {"sessionUnbind", sessionUnbind},
    {"monitorSelect", monitorSelect},     {"previewSelect", previewSelect},
    {"sourceInputBind", sourceInputBind}, {"sourceInputUnbind", sourceInputUnbind},
};

} // namespace

QJsonObject Runtime::bindingCommand(const QString &op, const QJsonObject &args)
{
    // Under isolation the device lists are empty, so no physical endpoint has channels.
    const Binder binder{*this, *core_, [this](const QString &endpointId, bool input) {
                            // Only physical endpoints depend on this count; virtual slots are
                            // settled before it is asked, so sessionBind can still take one under
                            // isolation if the audio host exists.
                            return core_->realDiscovery ? deviceChannels(endpointId, input) : 0;
                        }};
    // Names are compared whole and case-sensitively, and the handler's reply is returned as it is.
    for (const auto &handler : kHandlers)
        if (op == QLatin1String(handler.op))
            return handler.handle(binder, args);
    return reply(false, QStringLiteral("不支持的操作：") + op);
}

} // namespace parv::engine
