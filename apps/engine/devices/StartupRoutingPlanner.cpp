// The start-up routing planner: a request's routing intent applied to a working copy of the saved bindings,
// checked, then resolved against the devices present. Main thread; pure.

#include "devices/StartupRouting.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>

namespace parv::engine {

namespace routing {

// Turns a start request into the bindings to open. planStartupRouting checks the saved state,
// reads the request's intent, picks the roles that intent sets, edits a working copy role by role,
// checks the copy's shape again and passes it to resolveAvailable. The lookups at the top search
// JSON arrays by id and give false or an empty value when nothing matches. Every step that can
// fail returns false with its message in error and the planner stops there, so the first failure
// decides what is reported. The saved state is only read.
bool present(const QJsonObject &object, const QString &arrayKey, const QString &id, const QString &kind)
{
    for (const QJsonValue &value : object.value(arrayKey).toArray()) {
        const QJsonObject entry = value.toObject();
        // The default kind is a null string and matches an entry of whatever kind. An empty but
        // non-null string would be compared like any other kind.
        if (entry.value(QLatin1String("id")) == QJsonValue(id)
            && (kind.isNull() || entry.value(QLatin1String("kind")) == QJsonValue(kind)))
            return true;
    }
    return false;
}

// A missing key or a value that is not an array reads as an empty array, so both give an empty
// object, just like an unknown id.
QJsonObject device(const QJsonObject &object, const QString &arrayKey, const QString &id)
{
    for (const QJsonValue &value : object.value(arrayKey).toArray())
        if (value.toObject().value(QLatin1String("id")) == QJsonValue(id))
            return value.toObject();
    return {};
}

QString microphoneSource(const StartupRoutingState &state)
{
    const QJsonObject &session = state.session;
    // Only a document with "channels" is asked for its flagged microphone. Without that key the
    // fixed id below decides alone.
    if (session.contains(QLatin1String("channels"))) {
        const QString primary = macPrimaryMicrophoneSource(session);
        if (!primary.isEmpty())
            return primary;
        // A document that flags its microphones but names none unambiguously has none.
        for (const QJsonValue &value : session.value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            // The presence of the "microphone" key is enough, even with the value false. One such
            // device source rules out the fallback to "source-mic".
            if (source.value(QLatin1String("kind")) == QJsonValue(QLatin1String("device"))
                && source.contains(QLatin1String("microphone")))
                return {};
        }
    }
    // The fallback id counts only when the document has it as a "device" source, so a source of
    // another kind under this id gives an empty result.
    const QString mic = QStringLiteral("source-mic");
    return present(session, QStringLiteral("sources"), mic, QStringLiteral("device")) ? mic : QString();
}

// Empty both when the document has no microphone source and when that source has no binding.
// setInput calls microphoneSource itself first to tell the two cases apart.
QJsonObject selectedInput(const StartupRoutingState &state)
{
    const QString source = microphoneSource(state);
    if (source.isEmpty())
        return {};
    for (const QJsonValue &value : state.inputs)
        if (value.toObject().value(QLatin1String("sourceId")) == QJsonValue(source))
            return value.toObject();
    return {};
}

// Looks for the binding that has both the fixed id and the mix id. The result is empty when the
// document lacks the mix, even if a binding for it is still saved.
QJsonObject selectedOutput(const StartupRoutingState &state, bool monitor)
{
    const QString mixId = monitor ? QStringLiteral("mix-monitor") : QStringLiteral("mix-live");
    const QString bindingId = monitor ? QStringLiteral("binding-monitor") : QStringLiteral("binding-live");
    if (!present(state.session, QStringLiteral("mixes"), mixId))
        return {};
    for (const QJsonValue &value : state.outputs) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QLatin1String("id")) == QJsonValue(bindingId)
            && binding.value(QLatin1String("mixId")) == QJsonValue(mixId))
            return binding;
    }
    // The live output may be saved under another id: {"id": "a", "mixId": "mix-live"} is found
    // here. The monitor gets no such fallback, because "binding-monitor" is the id by which the
    // shape check recognises it.
    if (!monitor)
        for (const QJsonValue &value : state.outputs)
            if (value.toObject().value(QLatin1String("mixId")) == QJsonValue(mixId))
                return value.toObject();
    return {};
}

} // namespace routing

namespace {

using namespace routing;

enum class Role { Input, Monitor, Output };

struct RoleName {
    Role role;
    const char *name;
};

// The fixed order in which roles are set, so that a call failing in two roles always reports the same one.
constexpr std::array<RoleName, 3> roleOrder{{{Role::Input, "input"}, {Role::Monitor, "monitor"}, {Role::Output, "output"}}};

// The constant false lets a caller set the message and leave in one statement, or put the call
// behind "||" as setInput does.
bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

// "automatic" becomes true only through an explicit flag in the request. It tightens the checks in
// chooseRoles, turns empty selections into placeholders and is passed on to resolveAvailable.
struct Intent {
    QString name;
    bool automatic = false;
};

// Steps 3 and 4: argument keys and the routing intent.
bool readIntent(const StartupRoutingState &state, const QJsonObject &args, Intent &intent, QString &error)
{
    static const QStringList stringKeys{QStringLiteral("input"), QStringLiteral("mode"), QStringLiteral("monitor"),
                                        QStringLiteral("output")};
    // Unknown keys are refused rather than ignored, so a misspelt role cannot pass unnoticed as a
    // missing one.
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (it.key() == QLatin1String("routing")) {
            if (!it.value().isObject())
                return fail(error, QStringLiteral("启动路由意图必须为对象"));
        } else if (!stringKeys.contains(it.key()) || !it.value().isString()) {
            return fail(error, QStringLiteral("设备启动参数无效"));
        }
    }
    // Without a "routing" object the saved state picks the intent, no revision is compared and the
    // start is not automatic. An initialized state with empty arguments therefore gives "restore".
    intent.name = state.initialized ? QStringLiteral("restore") : QStringLiteral("initialize");
    if (!args.contains(QLatin1String("routing")))
        return true;

    const QJsonObject routing = args.value(QLatin1String("routing")).toObject();
    intent.name = routing.value(QLatin1String("intent")).toString();
    const QJsonValue revision = routing.value(QLatin1String("revision"));
    // The revision is checked before the intent's name, so a request made from outdated bindings
    // is told to refresh first. With a saved revision of 7, a request carrying 6 is refused.
    // Comparing as double is exact, since revisions stay at or below 2^53 - 1.
    if (!integer(revision, 1, qint64(RevisionLimit)) || revision.toDouble() != double(state.revision))
        return fail(error, QStringLiteral("设备绑定已改变，请刷新后重新选择"));
    const bool replace = intent.name == QLatin1String("replace");
    if (!replace && intent.name != QLatin1String("restore") && intent.name != QLatin1String("initialize"))
        return fail(error, QStringLiteral("未知启动路由意图"));
    // keys() returns the keys sorted, so the expected lists must stay in alphabetical order to
    // compare equal. "automatic" is optional and is taken out before the comparison.
    QStringList keys = routing.keys();
    keys.removeAll(QStringLiteral("automatic"));
    const QStringList expected = replace
        ? QStringList{QStringLiteral("intent"), QStringLiteral("replaceRoles"), QStringLiteral("revision")}
        : QStringList{QStringLiteral("intent"), QStringLiteral("revision")};
    if (keys != expected)
        return fail(error, QStringLiteral("启动路由意图字段无效"));
    if (routing.contains(QLatin1String("automatic"))) {
        if (!routing.value(QLatin1String("automatic")).isBool())
            return fail(error, QStringLiteral("自动启动标记必须为布尔值"));
        intent.automatic = routing.value(QLatin1String("automatic")).toBool();
    }
    return true;
}

// The engine's own choice for each role, with an empty string where it has none. It is filled for
// "initialize" only.
struct Automatic {
    QString microphone;
    QString monitor;
    QString live;

    QString of(Role role) const
    {
        return role == Role::Input ? microphone : role == Role::Monitor ? monitor : live;
    }
};

// Tells an absent microphone from an undecided one: true when at least one input is not virtual,
// has no recordingEndpointNativeId and is not known to be unplugged. An input with jackKnown true
// and jackConnected false is skipped, while one without jackKnown still counts.
bool microphoneCandidate(const QJsonObject &inventory)
{
    for (const QJsonValue &value : inventory.value(QLatin1String("inputs")).toArray()) {
        const QJsonObject d = value.toObject();
        if (d.value(QLatin1String("virtual")) != QJsonValue(true)
            && d.value(QLatin1String("recordingEndpointNativeId")).toString().isEmpty()
            && (d.value(QLatin1String("jackKnown")) != QJsonValue(true)
                || d.value(QLatin1String("jackConnected")) == QJsonValue(true)))
            return true;
    }
    return false;
}

// Step 7: the roles this intent sets.
bool chooseRoles(const StartupRoutingState &state, const QJsonObject &args, const QJsonObject &inventory,
                 const Intent &intent, const Automatic &automatic, QList<Role> &roles, QString &error)
{
    // The role list stays empty, so the planner edits nothing and the saved bindings go on to the
    // resolution as they are.
    if (intent.name == QLatin1String("restore"))
        return true;
    if (intent.name == QLatin1String("initialize")) {
        // Initializing writes all three roles, so it is refused if even one saved binding exists
        // that it could replace.
        if (!state.inputs.isEmpty() || !state.outputs.isEmpty() || !state.preview.isEmpty())
            return fail(error, QStringLiteral("未初始化状态含有保存绑定，未覆盖"));
        if (intent.automatic) {
            // An automatic first start must name exactly the devices the engine finds by itself. A
            // missing argument reads as an empty string and so matches an empty choice. With no
            // microphone candidate, monitor "hp" and no live endpoint, a request with only monitor
            // "hp" passes; without monitor and live endpoint together it fails.
            const bool unconfirmed = (automatic.microphone.isEmpty() && microphoneCandidate(inventory))
                || (automatic.monitor.isEmpty() && automatic.live.isEmpty())
                || args.value(QLatin1String("input")).toString() != automatic.microphone
                || args.value(QLatin1String("monitor")).toString() != automatic.monitor
                || args.value(QLatin1String("output")).toString() != automatic.live;
            if (unconfirmed)
                return fail(error, QStringLiteral("首次自动启动需要已确认的设备；缺失的麦克风或耳机可在连接后自动恢复"));
        }
        roles = {Role::Input, Role::Monitor, Role::Output};
        return true;
    }
    const QJsonValue listed = args.value(QLatin1String("routing")).toObject().value(QLatin1String("replaceRoles"));
    if (!listed.isArray() || listed.toArray().isEmpty())
        return fail(error, QStringLiteral("请选择要替换的设备角色"));
    QSet<QString> seen;
    for (const QJsonValue &value : listed.toArray()) {
        const QString name = value.toString();
        const auto known = std::find_if(roleOrder.begin(), roleOrder.end(),
                                        [&](const RoleName &r) { return name == QLatin1String(r.name); });
        // A role listed twice is refused like an unknown one.
        if (!value.isString() || known == roleOrder.end() || seen.contains(name))
            return fail(error, QStringLiteral("替换设备角色无效"));
        seen.insert(name);
    }
    // Roles are collected in the fixed order, not the request's: ["output", "input"] becomes
    // Input, then Output.
    for (const RoleName &r : roleOrder)
        if (seen.contains(QLatin1String(r.name)))
            roles.append(r.role);
    return true;
}

// Step 8.4: the microphone source's binding.
bool setInput(const StartupRoutingState &state, StartupRoutingState &working, const QString &selection,
              const QJsonObject &inventory, QString &error)
{
    const QString source = microphoneSource(state);
    // Without a microphone source an empty selection succeeds, as there is nothing to bind or
    // remove.
    if (source.isEmpty())
        return selection.isEmpty() || fail(error, QStringLiteral("主麦克风音源不存在"));
    const QJsonObject current = selectedInput(state);
    // Choosing the endpoint already bound keeps the whole binding, including its channels.
    // Rebuilding it would reset a saved 2 and 3 to 0 and 0.
    if (!current.isEmpty() && current.value(QLatin1String("endpointId")) == QJsonValue(selection))
        return true;
    // Counting down keeps the indexes still to be visited valid after a removal.
    for (qsizetype i = working.inputs.size() - 1; i >= 0; --i)
        if (working.inputs.at(i).toObject().value(QLatin1String("sourceId")) == QJsonValue(source))
            working.inputs.removeAt(i);
    // The old binding is already gone here, so an empty selection unbinds the microphone.
    if (selection.isEmpty())
        return true;
    // The placeholder is not a device in the inventory and needs its own exception. Another
    // endpoint must be present now to be chosen.
    if (selection != QLatin1String(PendingMicrophone) && !present(inventory, QStringLiteral("inputs"), selection))
        return fail(error, QStringLiteral("所选输入设备当前不可用"));
    // The position comes from the saved list, because the working copy has already lost the entry.
    // With [a, mic, b] it is 1, and inserting into [a, b] restores the order. A source without a
    // binding is appended.
    qsizetype at = state.inputs.size();
    for (qsizetype i = 0; i < state.inputs.size(); ++i)
        if (state.inputs.at(i).toObject().value(QLatin1String("sourceId")) == QJsonValue(source)) {
            at = i;
            break;
        }
    working.inputs.insert(std::min(at, working.inputs.size()),
                          QJsonObject{{QStringLiteral("sourceId"), source},
                                      {QStringLiteral("endpointId"), selection},
                                      {QStringLiteral("left"), 0},
                                      {QStringLiteral("right"), 0}});
    return true;
}

// Step 8.5: the monitor's or the live output's binding.
bool setOutput(const StartupRoutingState &state, StartupRoutingState &working, bool monitor, const QString &selection,
               QString &error)
{
    const QString mixId = monitor ? QStringLiteral("mix-monitor") : QStringLiteral("mix-live");
    if (!present(state.session, QStringLiteral("mixes"), mixId))
        return selection.isEmpty() || fail(error, QStringLiteral("所选设备角色的混音组不存在"));
    // The shape check would refuse this binding too, but only with its general message about
    // virtual endpoints.
    if (monitor && selection.startsWith(QLatin1String(VirtualPrefix)))
        return fail(error, QStringLiteral("监听必须使用本机播放设备"));
    const QJsonObject current = selectedOutput(state, monitor);
    // As for the input, an unchanged endpoint keeps its saved channel pair.
    if (!current.isEmpty() && current.value(QLatin1String("endpointId")) == QJsonValue(selection))
        return true;
    // A live binding found under another id keeps that id, so the loop below replaces it instead
    // of adding a second binding for the mix.
    QString bindingId = current.value(QLatin1String("id")).toString();
    if (bindingId.isEmpty())
        bindingId = monitor ? QStringLiteral("binding-monitor") : QStringLiteral("binding-live");
    qsizetype at = working.outputs.size();
    // After the loop "at" is the lowest index that held this id, or the end of the list if none
    // did.
    for (qsizetype i = working.outputs.size() - 1; i >= 0; --i)
        if (working.outputs.at(i).toObject().value(QLatin1String("id")) == QJsonValue(bindingId)) {
            working.outputs.removeAt(i);
            at = i;
        }
    // An empty selection leaves the role unbound. Unlike setInput, this does not look the endpoint
    // up in the inventory.
    if (!selection.isEmpty())
        working.outputs.insert(at, QJsonObject{{QStringLiteral("id"), bindingId},
                                               {QStringLiteral("mixId"), mixId},
                                               {QStringLiteral("endpointId"), selection},
                                               {QStringLiteral("left"), 0},
                                               {QStringLiteral("right"), 1}});
    return true;
}

// Stands in for a device that is not there yet, so the role keeps a binding instead of losing it.
QString placeholder(Role role)
{
    switch (role) {
    case Role::Input:
        return QLatin1String(PendingMicrophone);
    case Role::Monitor:
        return QLatin1String(PendingHeadphones);
    case Role::Output:
        break;
    }
    return liveDeviceEndpoint();
}

} // namespace

bool planStartupRouting(const StartupRoutingState &state, const QJsonObject &args, const QJsonObject &inventory,
                        StartupRoutingPlan &plan, QString &error)
{
    plan = StartupRoutingPlan();
    error.clear();
    if (!validateShape(state, error))
        return false;
    Intent intent;
    if (!readIntent(state, args, intent, error))
        return false;
    const bool initialize = intent.name == QLatin1String("initialize");
    // Initializing is possible once and the other intents need a confirmed routing. The default
    // intent from readIntent always fits the state, so only an explicit one can fail here.
    if (initialize && state.initialized)
        return fail(error, QStringLiteral("已有确认设备绑定，不能重新初始化"));
    if (!initialize && !state.initialized)
        return fail(error, QStringLiteral("设备绑定尚未初始化"));

    // Edits go to this copy, while setInput and setOutput still read the current binding from the
    // untouched state.
    StartupRoutingState working = state;
    Automatic automatic;
    if (initialize)
        automatic = {automaticMicrophone(inventory), automaticMonitor(inventory), automaticLiveEndpoint(inventory)};
    QList<Role> roles;
    if (!chooseRoles(state, args, inventory, intent, automatic, roles, error))
        return false;

    for (const RoleName &r : roleOrder) {
        if (!roles.contains(r.role))
            continue;
        const QLatin1String key(r.name);
        QString selection;
        bool byEngine = false;
        // A replaced role must come with its own string argument, where an empty one means unbind.
        // Only "initialize" may leave a role out and get the engine's choice.
        if (!initialize || args.contains(key)) {
            if (!args.value(key).isString())
                return fail(error, QStringLiteral("替换设备需要明确所选标识"));
            selection = args.value(key).toString();
        } else {
            selection = automatic.of(r.role);
            byEngine = true;
        }
        // An empty choice becomes a placeholder if the engine made it or the start is automatic.
        // An explicit empty string in a manual "initialize" stays empty and leaves the role
        // unbound.
        if (initialize && selection.isEmpty() && (byEngine || intent.automatic))
            selection = placeholder(r.role);
        // The same limit as in endpointText, tested early so that the message names the cause.
        if (selection.size() > 2048)
            return fail(error, QStringLiteral("设备标识过长"));
        const bool set = r.role == Role::Input ? setInput(state, working, selection, inventory, error)
                                               : setOutput(state, working, r.role == Role::Monitor, selection, error);
        if (!set)
            return false;
    }

    // The edits can create clashes the saved state did not have. A new live output always takes
    // channels 0 and 1, which another binding on the same endpoint may already hold.
    if (!validateShape(working, error))
        return false;
    return resolveAvailable(working, inventory, plan, error, intent.automatic);
}

} // namespace parv::engine
