// The state's "monitorSafety" and "liveOutputStatus". Main thread; the monitor-safety flags are the host's,
// read fresh, so the packet after a policy change already shows it.

#include "runtime/OutputSafetyState.h"

#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/StateRows.h"
#include "runtime/VirtualSlot.h"
#include "session/SessionModel.h"
#include "sources/LoopbackCapture.h"

namespace parv::engine {

namespace {

// A missing key or a value of another type reads as false, and as an empty string in text(), so
// incomplete objects need no checks of their own.
bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool();
}

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Shown when there is no live route. The routes built in liveOutputStatusBlock carry these same
// keys, so a reader finds them in either case; a new key belongs in both places.
QJsonObject defaultLiveStatus()
{
    return {{QStringLiteral("connected"), false},
            {QStringLiteral("transportConnected"), false},
            {QStringLiteral("state"), QStringLiteral("unbound")},
            {QStringLiteral("backend"), QStringLiteral("unbound")},
            {QStringLiteral("virtual"), false},
            {QStringLiteral("recordingEndpointEnumerated"), false},
            {QStringLiteral("recordingEndpointId"), QString()},
            {QStringLiteral("receiverVerified"), false},
            {QStringLiteral("receiverState"), QStringLiteral("not_verified")},
            {QStringLiteral("processedUs"), 0},
            {QStringLiteral("submittedFrames"), 0}};
}

} // namespace

// Adds the availability and a message for the user to the flags it is given. A block outranks the
// notice about a present copy, which in turn outranks the plain text that monitoring is on.
QJsonObject monitorSafetyBlock(QJsonObject safety, bool available, bool originalPlaybackManaged)
{
    safety.insert(QStringLiteral("available"), available);
    safety.insert(QStringLiteral("originalPlaybackManaged"), originalPlaybackManaged);
    QString reason;
    if (flag(safety, "blocked"))
        reason = QStringLiteral("本机监听已暂停（包括其他本地监听通道）：当前监听包含复制采集，原应用播放未受 Parv 控制，可能重复。"
                                "正式直播输出不变。可切换到无此音源的混音、静音此发送，或明确允许重复监听。");
    else if (flag(safety, "copyPresent"))
        reason = QStringLiteral("本机监听已开启，可通过监听卡片或快捷键关闭。");
    else
        reason = QStringLiteral("本机监听已开启。");
    // Comes last so that its text replaces the one chosen above. previewBlocked then decides
    // whether the message speaks of both monitor paths being paused or of the original headphone
    // binding alone.
    if (flag(safety, "additionalMonitorBlocked"))
        reason = flag(safety, "previewBlocked")
                     ? QStringLiteral("本机监听及原耳机绑定均已暂停（包括这两条路径其他监听通道）：应用原播放未受 Parv 控制。"
                                      "正式直播及其他输出组不变。")
                     : QStringLiteral("原耳机绑定已暂停（包括该路径其他监听通道）：独立监听已移到另一端点，原耳机路径仍含复制音源。"
                                      "当前“允许重复监听”只适用于当前监听端点；切回原耳机后可单独选择。正式直播及其他输出组不变。");
    safety.insert(QStringLiteral("reason"), reason);
    return safety;
}

// Builds one route for each "mix-live" binding that is not a preview and shows the best of them at
// the top level, with the full list under "routes". It works from the reading alone, so the caller
// must have filled in the slot fields beforehand.
QJsonObject liveOutputStatusBlock(const LiveOutputReading &r)
{
    const QJsonArray outputs = r.inventory.value(QLatin1String("outputs")).toArray();
    const QJsonArray inputs = r.inventory.value(QLatin1String("inputs")).toArray();
    const QJsonArray written = r.audioStatus.value(QLatin1String("outputs")).toArray();
    QJsonObject shown = defaultLiveStatus();
    QJsonArray routes;
    for (const QJsonValue &value : r.bindings) {
        const QJsonObject binding = value.toObject();
        if (text(binding, "mixId") != u"mix-live" || flag(binding, "preview"))
            continue;
        const QString endpoint = text(binding, "endpointId");
        // A negative number means a physical output. The sign decides from here on whether facts
        // come from the inventory and the host's status or from the slot arrays.
        const int slot = virtualSlot(endpoint);
        QString recording;
        bool hasRecording = false;
        if (slot < 0) {
            for (const QJsonValue &output : outputs) {
                if (text(output.toObject(), "id") == endpoint) {
                    recording = text(output.toObject(), "recordingEndpointNativeId");
                    break;
                }
            }
            hasRecording = !recording.isEmpty();
        } else {
            recording = r.slotEndpointIds[std::size_t(slot)];
        }
        bool enumerated = false;
        if (!recording.isEmpty()) {
            // Slot endpoints are compared without regard to case, as in
            // Runtime::virtualSlotOnline, while the ids of physical devices must match exactly.
            const Qt::CaseSensitivity cs = slot < 0 ? Qt::CaseSensitive : Qt::CaseInsensitive;
            for (const QJsonValue &input : inputs) {
                if (text(input.toObject(), "nativeId").compare(recording, cs) == 0) {
                    enumerated = true;
                    break;
                }
            }
        }
        // A physical output is up when a host exists and its binding is marked online. A slot
        // needs running audio, a ready transport, the live mix on it and no virtual output
        // failure; a slot that carries another mix is therefore not up.
        const bool up = slot < 0 ? r.hostExists && flag(binding, "online")
                                 : r.running && r.slotReady[std::size_t(slot)]
                                       && r.slotMixes[std::size_t(slot)] == r.liveMix
                                       && !flag(r.audioStatus, "virtualOutputFailed");
        // A physical output without a recording endpoint needs no check.
        const bool ready = slot < 0 ? up && (enumerated || recording.isEmpty()) : up && enumerated;
        // A physical output takes the counters of the status entry with the same device and
        // channel pair, or zeros without one. A slot shows the transport's sent frames, and its
        // processedUs stays 0.
        double processedUs = 0, submittedFrames = 0;
        if (slot < 0) {
            for (const QJsonValue &entryValue : written) {
                const QJsonObject entry = entryValue.toObject();
                if (text(entry, "deviceId") == endpoint && entry.value(QLatin1String("left")) == binding.value(QLatin1String("left"))
                    && entry.value(QLatin1String("right")) == binding.value(QLatin1String("right"))) {
                    processedUs = entry.value(QLatin1String("processedUs")).toDouble();
                    submittedFrames = entry.value(QLatin1String("submittedFrames")).toDouble();
                    break;
                }
            }
        } else {
            submittedFrames = r.sentFrames;
        }
        // The state names an unavailable transport before a missing recording endpoint, so the
        // latter appears only for a route that is otherwise up.
        const QJsonObject route{
            {QStringLiteral("bindingId"), text(binding, "id")},
            {QStringLiteral("endpointId"), endpoint},
            {QStringLiteral("connected"), ready},
            {QStringLiteral("transportConnected"), ready},
            {QStringLiteral("state"), !up      ? QStringLiteral("transport_unavailable")
                                      : ready ? QStringLiteral("transport_ready")
                                              : QStringLiteral("recording_endpoint_missing")},
            {QStringLiteral("backend"), slot >= 0      ? QStringLiteral("parv-driver-service")
                                        : hasRecording ? QStringLiteral("vb-cable-coreaudio")
                                                       : QStringLiteral("system-render")},
            {QStringLiteral("recordingEndpointEnumerated"), enumerated},
            {QStringLiteral("recordingEndpointId"), recording},
            {QStringLiteral("receiverVerified"), false},
            {QStringLiteral("receiverState"), QStringLiteral("not_verified")},
            {QStringLiteral("virtual"), slot >= 0},
            {QStringLiteral("processedUs"), processedUs},
            {QStringLiteral("submittedFrames"), submittedFrames}};
        // The first live route shows unless a later one is better: connected, then an enumerated endpoint.
        const bool better = routes.isEmpty() || (ready && !flag(shown, "connected"))
                            || (ready == flag(shown, "connected") && enumerated
                                && !flag(shown, "recordingEndpointEnumerated"));
        // Take three routes: not connected, connected without an enumerated endpoint, connected
        // with one. Each replaces the one before; a fourth like the third would not. A route that
        // is not connected cannot displace a connected one.
        if (better)
            shown = route;
        // Appended after the choice, because the empty list is what marks the first route.
        routes.append(route);
    }
    shown.insert(QStringLiteral("routes"), routes);
    return shown;
}

// Without a host the flags start from the "protect" policy with nothing blocked. A host that
// exists while audio is stopped still supplies its flags, but the block then says it is not
// available.
QJsonObject Runtime::monitorSafetySnapshot() const
{
    const CoreState &core = *core_;
    const QJsonObject start = core.audioHost ? core.audioHost->monitorSafety()
                                             : QJsonObject{{QStringLiteral("policy"), QStringLiteral("protect")},
                                                           {QStringLiteral("blocked"), false},
                                                           {QStringLiteral("copyPresent"), false}};
    return monitorSafetyBlock(start, core.audioHost && core.running,
                              platform::LoopbackCapture::processPlaybackManaged());
}

// Collects the runtime's values into one reading, so that the rules in liveOutputStatusBlock stay
// free of the runtime.
QJsonObject Runtime::liveOutputStatus(const QJsonArray &bindings) const
{
    const CoreState &core = *core_;
    const EndpointTransport &transport = audioEndpoint();
    LiveOutputReading r;
    r.bindings = bindings;
    r.inventory = core.deviceCache;
    r.audioStatus = core.audioStatus;
    r.hostExists = core.audioHost != nullptr;
    r.running = core.running;
    for (std::uint32_t slot = 0; slot < 5; ++slot) {
        r.slotReady[slot] = transport.slotReady(EndpointTransport::SlotId(slot));
        r.slotEndpointIds[slot] = transport.slotEndpointId(EndpointTransport::SlotId(slot));
    }
    // The transport's snapshot is asked for only when a live route is virtual.
    for (const QJsonValue &binding : bindings)
        if (virtualSlot(binding.toObject().value(QLatin1String("endpointId")).toString()) >= 0) {
            r.sentFrames = transport.snapshot().value(QLatin1String("sentFrames")).toDouble();
            break;
        }
    // These are the mixes installBindings recorded as accepted by the host, not the saved ones, so
    // a binding that is saved but unplayed does not show as up.
    r.slotMixes = core.virtualSlotMixes;
    r.liveMix = SessionModel::graphId(QStringLiteral("mix-live"));
    return liveOutputStatusBlock(r);
}

// Streams values the two blocks depend on, so that a change in them can be noticed. Whatever
// monitorSafetySnapshot or liveOutputStatus newly reads has to be reflected here, or a stale block
// could stay in the state.
void outputSafetyInputs(const Runtime &runtime, BlockInputs &inputs)
{
    const CoreState &core = runtime.coreState();
    const EndpointTransport &transport = runtime.audioEndpoint();
    // The session bindings through what they are built from.
    bindingInputs(runtime, inputs);
    // The transport's address is included because audioEndpoint can switch between a leased
    // transport and the runtime's own while the other values stay equal.
    inputs << (core.audioHost ? core.audioHost->monitorSafetyBits() : 0u) << bool(core.audioHost)
           << platform::LoopbackCapture::processPlaybackManaged() << core.deviceCache << &transport;
    for (std::uint32_t slot = 0; slot < 5; ++slot)
        inputs << transport.slotReady(EndpointTransport::SlotId(slot))
               << transport.slotEndpointId(EndpointTransport::SlotId(slot)) << core.virtualSlotMixes[slot];
    // A connected transport counts what it sends: its block is made afresh each time.
    if (transport.ready())
        inputs << ++core.transportLooks;
}

// The bindings come from sessionBindings rather than the saved routing, since the status rules
// read their "preview" and "online" flags.
void addOutputSafetyState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("monitorSafety"), runtime.monitorSafetySnapshot());
    state.insert(QStringLiteral("liveOutputStatus"), runtime.liveOutputStatus(runtime.sessionBindings()));
}

} // namespace parv::engine
