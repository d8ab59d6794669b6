// Endpoint availability: a working routing state becomes a plan that opens only devices ready now, offline
// preferred devices replaced by unambiguous automatic ones or left out, every substitution recorded. Devices
// are matched by endpoint id only, never by name or system default. Main thread; pure.

#include "devices/StartupRouting.h"

#include <QHash>
#include <QMap>
#include <QSet>

namespace parv::engine::routing {

namespace {

const QString kMic = QStringLiteral("source-mic");
// The one output that may move to other headphones when its device is offline; other offline
// outputs with a mix are left out of the plan instead.
const QString kMonitorBinding = QStringLiteral("binding-monitor");

bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

// One change record; "sourceId" and "bindingId" only when the binding has those keys.
QJsonObject change(const char *role, const QJsonObject &binding, const QString &to, const char *reason)
{
    // An empty `to` means the binding was left out. The old endpoint is read from the binding, so
    // callers pass it as saved, before movedTo rewrites the id.
    QJsonObject record{{QStringLiteral("role"), QLatin1String(role)},
                       {QStringLiteral("fromEndpointId"), binding.value(QLatin1String("endpointId"))},
                       {QStringLiteral("toEndpointId"), to},
                       {QStringLiteral("reason"), QLatin1String(reason)}};
    if (binding.contains(QLatin1String("sourceId")))
        record.insert(QStringLiteral("sourceId"), binding.value(QLatin1String("sourceId")));
    if (binding.contains(QLatin1String("id")))
        record.insert(QStringLiteral("bindingId"), binding.value(QLatin1String("id")));
    return record;
}

// The report runs this for every state packet: ids are looked up in sets built once per call, not by
// scanning the document and the inventory for every binding.
struct SessionIndex {
    explicit SessionIndex(const QJsonObject &session)
    {
        for (const QJsonValue &value : session.value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            if (source.value(QLatin1String("kind")) == QJsonValue(QLatin1String("device"))
                && source.value(QLatin1String("id")).isString())
                deviceSources.insert(source.value(QLatin1String("id")).toString());
        }
        for (const QJsonValue &value : session.value(QLatin1String("mixes")).toArray())
            if (value.toObject().value(QLatin1String("id")).isString())
                mixes.insert(value.toObject().value(QLatin1String("id")).toString());
    }
    bool deviceSource(const QJsonObject &binding) const
    {
        const QJsonValue id = binding.value(QLatin1String("sourceId"));
        return id.isString() && deviceSources.contains(id.toString());
    }
    bool mixPresent(const QJsonObject &binding) const
    {
        const QJsonValue id = binding.value(QLatin1String("mixId"));
        return id.isString() && mixes.contains(id.toString());
    }
    QSet<QString> deviceSources;
    QSet<QString> mixes;
};

// One inventory list by device id; an id listed twice is kept apart, since such a device is never ready.
struct DeviceList {
    DeviceList(const QJsonObject &inventory, bool input)
    {
        for (const QJsonValue &value : inventory.value(input ? QLatin1String("inputs") : QLatin1String("outputs")).toArray()) {
            const QJsonValue id = value.toObject().value(QLatin1String("id"));
            if (!id.isString())
                continue;
            // The test comes before the insert, which would otherwise make every id look repeated.
            // The later entry wins in byId, but ready refuses a repeated id before it looks there.
            if (byId.contains(id.toString()))
                repeated.insert(id.toString());
            byId.insert(id.toString(), value.toObject());
        }
    }
    QHash<QString, QJsonObject> byId;
    QSet<QString> repeated;
};

struct Inventory {
    explicit Inventory(const QJsonObject &inventory) : inputs(inventory, true), outputs(inventory, false) {}
    const DeviceList &of(bool input) const { return input ? inputs : outputs; }
    DeviceList inputs;
    DeviceList outputs;
};

// Tells whether a binding can be opened now: its id is listed exactly once, the device is not
// blocked or known to be unplugged, and both channels exist. With engineFormat the device must
// also be marked as supporting the engine format.
bool ready(const QJsonObject &binding, const DeviceList &devices, bool engineFormat)
{
    // An empty binding stands for a route that is not set, such as no independent monitor, and has
    // nothing to open.
    if (binding.isEmpty())
        return true;
    const QJsonValue endpoint = binding.value(QLatin1String("endpointId"));
    if (!endpoint.isString() || devices.repeated.contains(endpoint.toString()))
        return false;
    const auto found = devices.byId.constFind(endpoint.toString());
    if (found == devices.byId.cend())
        return false;
    const QJsonObject &device = *found;
    if (device.value(QLatin1String("routingBlocked")) == QJsonValue(true))
        return false;
    // An unknown jack state does not block the device; only a jack that is known and not reported
    // connected does.
    if (device.value(QLatin1String("jackKnown")) == QJsonValue(true)
        && device.value(QLatin1String("jackConnected")) != QJsonValue(true))
        return false;
    if (engineFormat && device.value(QLatin1String("supportsEngineFormat")) != QJsonValue(true))
        return false;
    // A virtual device counts as stereo whatever its preferred format says. Any other device
    // without a channel count gets 0, so no binding on it passes.
    const int channels = device.value(QLatin1String("virtual")) == QJsonValue(true)
        ? 2
        : device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt(0);
    // Missing channels become -1 and fail. On a one-channel device left 0, right 0 passes, while
    // left 0, right 1 fails because 1 < 1 is false.
    const int left = binding.value(QLatin1String("left")).toInt(-1);
    const int right = binding.value(QLatin1String("right")).toInt(-1);
    return left >= 0 && right >= 0 && left < channels && right < channels;
}

// Stops at the first binding that cannot be opened and leaves the reason in error. Bindings whose
// device source or mix is not in the session are skipped; the preview is tested last and passes
// when empty.
bool readyRoutes(const StartupRoutingState &state, const SessionIndex &session, const Inventory &inventory,
                 QString &error, bool automatic)
{
    const auto check = [&](const QJsonObject &binding, bool input) {
        if (ready(binding, inventory.of(input), automatic))
            return true;
        // The second test leaves out the format: if it passes, the format alone failed, and the
        // message says to wait for it or start by hand. Otherwise the device or channel itself is
        // unavailable.
        error = automatic && ready(binding, inventory.of(input), false)
            ? QStringLiteral("自动启动等待所选设备格式确认，可手动尝试原设备")
            : QStringLiteral("保存的设备标识或声道当前不可用，未改用默认或同名设备");
        return false;
    };
    for (const QJsonValue &value : state.inputs)
        if (session.deviceSource(value.toObject()) && !check(value.toObject(), true))
            return false;
    for (const QJsonValue &value : state.outputs)
        if (session.mixPresent(value.toObject()) && !check(value.toObject(), false))
            return false;
    return check(state.preview, false);
}

// The binding on another device, from its channel 0 (to `right`).
QJsonObject movedTo(QJsonObject binding, const QString &endpoint, int right)
{
    // The binding is a copy, so the caller's saved one is unchanged and its id, source and mix
    // carry over. Callers pass right 0 for a microphone, 1 for a stereo output.
    binding.insert(QStringLiteral("endpointId"), endpoint);
    binding.insert(QStringLiteral("left"), 0);
    binding.insert(QStringLiteral("right"), right);
    return binding;
}

// The source is heard: an unmuted channel carries it and an enabled, unmuted send takes that channel.
bool audible(const QJsonObject &session, const QString &sourceId)
{
    const QJsonArray sends = session.value(QLatin1String("sends")).toArray();
    for (const QJsonValue &value : session.value(QLatin1String("channels")).toArray()) {
        const QJsonObject channel = value.toObject();
        if (channel.value(QLatin1String("muted")) == QJsonValue(true)
            || !channel.value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId)))
            continue;
        for (const QJsonValue &sendValue : sends) {
            const QJsonObject send = sendValue.toObject();
            // Missing keys lean towards heard: a send without "enabled" counts as enabled, and a
            // missing "muted" counts as unmuted, here and for the channel above.
            if (send.value(QLatin1String("channelId")) == channel.value(QLatin1String("id"))
                && send.value(QLatin1String("enabled")) != QJsonValue(false)
                && send.value(QLatin1String("muted")) != QJsonValue(true))
                return true;
        }
    }
    return false;
}

// Identifies a pair by endpoint and left channel only: left 2 on endpoint X gives X:2, which does
// not clash with the X:0 a moved monitor takes.
QString pairKey(const QString &endpoint, const QJsonObject &binding)
{
    return endpoint + QLatin1Char(':') + QString::number(binding.value(QLatin1String("left")).toInt(0));
}

QString nameOf(const QJsonObject &inventory, const char *list, const QString &id)
{
    if (id.isEmpty())
        return {};
    return device(inventory, QString::fromLatin1(list), id).value(QLatin1String("name")).toString();
}

void removeId(QJsonArray &outputs, const QJsonValue &id)
{
    // Goes backwards so that a removal does not shift entries still to be visited.
    for (qsizetype i = outputs.size() - 1; i >= 0; --i)
        if (outputs.at(i).toObject().value(QLatin1String("id")) == id)
            outputs.removeAt(i);
}

} // namespace

bool endpointReady(const QJsonObject &binding, const QJsonObject &inventory, bool input, bool engineFormat)
{
    return ready(binding, DeviceList(inventory, input), engineFormat);
}

bool routesReady(const StartupRoutingState &state, const QJsonObject &inventory, QString &error, bool automatic)
{
    return readyRoutes(state, SessionIndex(state.session), Inventory(inventory), error, automatic);
}

// Works on a copy of the state and fills the plan only after the shape and readiness checks pass,
// so a false return leaves plan untouched. Inputs come first, then the pairs held by ready
// outputs, then the outputs, whose monitor may take over such a pair, and last the preview, which
// needs to know the pairs still held.
bool resolveAvailable(const StartupRoutingState &state, const QJsonObject &inventory, StartupRoutingPlan &plan,
                      QString &error, bool automatic)
{
    const QJsonObject &session = state.session;
    const SessionIndex index(session);
    const Inventory devices(inventory);
    StartupRoutingState resolved = state;
    resolved.inputs = QJsonArray();
    resolved.outputs = QJsonArray();
    QJsonArray changes;

    // 1. Inputs: ready ones stay, offline ones wait for a replacement.
    const bool channelsKnown = session.contains(QLatin1String("channels"));
    const bool micIsSourceMic = microphoneSource(state) == kMic;
    QList<QJsonObject> offline;
    for (const QJsonValue &value : state.inputs) {
        const QJsonObject binding = value.toObject();
        // A microphone still on the placeholder is skipped without a change record when the
        // session lists channels and its microphone is a different source.
        if (binding.value(QLatin1String("sourceId")) == QJsonValue(kMic)
            && binding.value(QLatin1String("endpointId")) == QJsonValue(QLatin1String(PendingMicrophone)) && channelsKnown
            && !micIsSourceMic)
            continue;
        // The engine format is not tested here, so a connected device with an unconfirmed format
        // is kept, not replaced; with automatic set, the final check then refuses the plan.
        if (!index.deviceSource(binding) || ready(binding, devices.inputs, false))
            resolved.inputs.append(binding);
        else
            offline.append(binding);
    }

    // 2. and 3. One replacement microphone, for the audible (or first) offline source, unless another device
    // source still works.
    bool working = false;
    for (const QJsonValue &value : resolved.inputs)
        working = working || index.deviceSource(value.toObject());
    const QString replacement = working ? QString() : automaticMicrophone(inventory);
    const char *dropReason = working ? "preferred-input-offline-existing-source" : "preferred-input-offline";
    // The first offline source is the fallback. With A and B offline and only B audible, B gets
    // the replacement and A is left out.
    QString chosen = offline.isEmpty() ? QString() : offline.front().value(QLatin1String("sourceId")).toString();
    for (const QJsonObject &binding : offline) {
        const QString sourceId = binding.value(QLatin1String("sourceId")).toString();
        if (audible(session, sourceId)) {
            chosen = sourceId;
            break;
        }
    }
    // 4.
    for (const QJsonObject &binding : offline) {
        // The replacement is empty when another source works or no automatic microphone was found,
        // and then every offline input is recorded as left out. A moved input uses channel 0 for
        // both sides, which a mono microphone can satisfy.
        if (binding.value(QLatin1String("sourceId")) == QJsonValue(chosen) && !replacement.isEmpty()) {
            resolved.inputs.append(movedTo(binding, replacement, 0));
            changes.append(change("input", binding, replacement, "preferred-input-offline-unique-physical"));
        } else {
            changes.append(change("input", binding, QString(), dropReason));
        }
    }

    // 5. Pairs held by ready outputs other than the monitor.
    QStringList occupied;
    QMap<QString, QJsonObject> holders;
    for (const QJsonValue &value : state.outputs) {
        const QJsonObject binding = value.toObject();
        // The monitor is skipped because it may itself move. It adds no pair of its own to
        // `occupied`, old or new, so the preview may share headphones with it.
        if (binding.value(QLatin1String("id")) == QJsonValue(kMonitorBinding)
            || !ready(binding, devices.outputs, false))
            continue;
        const QString key = pairKey(binding.value(QLatin1String("endpointId")).toString(), binding);
        occupied.append(key);
        holders.insert(key, binding);
    }

    // 6.
    const QString headphones =
        automaticEndpoint(inventory, QStringLiteral("outputs"), QStringLiteral("headphones"), 2, true);

    // 7. Outputs.
    const QString noHeadphones = QStringLiteral("没有空闲且可确认的已连接耳机输出；原设备偏好已保留");
    // Ids of outputs whose pair the monitor took. They are needed for outputs later in the list;
    // ones already appended are taken out by removeId.
    QSet<QString> displaced;
    for (const QJsonValue &value : state.outputs) {
        const QJsonObject binding = value.toObject();
        const QJsonValue id = binding.value(QLatin1String("id"));
        if (id.isString() && displaced.contains(id.toString()))
            continue;
        // An output whose mix is gone is kept as saved, even offline, since the readiness check
        // skips it.
        if (!index.mixPresent(binding) || ready(binding, devices.outputs, false)) {
            resolved.outputs.append(binding);
            continue;
        }
        if (id != QJsonValue(kMonitorBinding)) {
            changes.append(change("output", binding, QString(), "preferred-output-offline"));
            continue;
        }
        // A monitor still on the placeholder may be left out, with a record, when nothing suitable
        // is found. One saved with any other endpoint must find headphones, or the whole plan
        // fails.
        const bool placeholder =
            binding.value(QLatin1String("endpointId")) == QJsonValue(QLatin1String(PendingHeadphones));
        const QString target = placeholder ? automaticMonitor(inventory) : headphones;
        if (placeholder && target.isEmpty()) {
            changes.append(change("monitor", binding, QString(), "default-headphones-unavailable"));
            continue;
        }
        if (target.isEmpty())
            return fail(error, noHeadphones);
        const QString key = target + QStringLiteral(":0");
        // A ready output already on the target pair gives way only if it carries the same mix. Say
        // out-1 holds H:0 with mix m1: a monitor of m1 replaces it and out-1 leaves the plan,
        // while a monitor of m2 fails the plan.
        if (holders.contains(key)) {
            const QJsonObject holder = holders.value(key);
            if (holder.value(QLatin1String("mixId")) != binding.value(QLatin1String("mixId")))
                return fail(error, noHeadphones);
            displaced.insert(holder.value(QLatin1String("id")).toString());
            occupied.removeAll(key);
            removeId(resolved.outputs, holder.value(QLatin1String("id")));
        }
        resolved.outputs.append(movedTo(binding, target, 1));
        changes.append(change("monitor", binding, target, "preferred-monitor-offline"));
    }

    // 8. Independent monitor.
    if (!state.preview.isEmpty() && !ready(state.preview, devices.outputs, false)) {
        // A pair still held by another output is not shared with the preview; resolution fails
        // instead of displacing that output.
        if (headphones.isEmpty() || occupied.contains(headphones + QStringLiteral(":0")))
            return fail(error, QStringLiteral("独立监听设备离线，尚无可确认的已连接耳机输出"));
        resolved.preview = QJsonObject{{QStringLiteral("endpointId"), headphones},
                                       {QStringLiteral("left"), 0},
                                       {QStringLiteral("right"), 1}};
        changes.append(change("preview", state.preview, headphones, "preferred-preview-offline"));
    }

    // 9. and 10.
    if (!validateShape(resolved, error) || !readyRoutes(resolved, index, devices, error, automatic))
        return false;

    // 11. and 12.
    plan.inputs = resolved.inputs;
    plan.outputs = resolved.outputs;
    plan.preview = resolved.preview;
    plan.preferredInputs = state.inputs;
    plan.preferredOutputs = state.outputs;
    plan.preferredPreview = state.preview;
    plan.input = selectedInput(resolved).value(QLatin1String("endpointId")).toString();
    plan.monitor = selectedOutput(resolved, true).value(QLatin1String("endpointId")).toString();
    plan.output = selectedOutput(resolved, false).value(QLatin1String("endpointId")).toString();
    // Written only if something was changed; otherwise autoResolved keeps what the caller's plan
    // held.
    if (!changes.isEmpty()) {
        QString inputEndpoint = plan.input;
        if (inputEndpoint.isEmpty())
            for (const QJsonValue &value : resolved.inputs)
                if (index.deviceSource(value.toObject())) {
                    inputEndpoint = value.toObject().value(QLatin1String("endpointId")).toString();
                    break;
                }
        // The reported output is the one listened to: the independent monitor if set, else the
        // monitor binding.
        const QString listening = resolved.preview.isEmpty()
            ? plan.monitor
            : resolved.preview.value(QLatin1String("endpointId")).toString();
        plan.autoResolved = QJsonObject{
            {QStringLiteral("status"), QStringLiteral("planned")},
            {QStringLiteral("message"), QStringLiteral("将自动使用可用设备，离线设备卡片和偏好保留")},
            {QStringLiteral("reason"), QStringLiteral("preferred-device-unavailable")},
            {QStringLiteral("inputName"), nameOf(inventory, "inputs", inputEndpoint)},
            {QStringLiteral("outputName"), nameOf(inventory, "outputs", listening)},
            {QStringLiteral("changes"), changes},
        };
    }
    return true;
}

} // namespace parv::engine::routing
