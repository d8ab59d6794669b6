// Output bindings and the local monitor output, validated against the session document and the device
// inventory and kept as the saved output routing; the start-up restore of that routing. Main thread.
//
// While audio runs the bindings are planned against the devices present and installed in the audio host.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "base/LiveDevice.h"
#include "audio/WasapiAudio.h"
#include "devices/StartupRouting.h"
#include "devices/DeviceInventory.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"
#include "runtime/StoredJson.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSettings>

#include <cmath>

namespace parv::engine {

namespace {

// The position in this list is the slot number behind the bits of slotMask and the entries of
// slotMixes, so the order must stay: "parv-endpoint:mix3" is index 2 and bit value 4.
const QStringList slotIds{QStringLiteral("parv-endpoint:live"), QStringLiteral("parv-endpoint:mix2"),
                          QStringLiteral("parv-endpoint:mix3"), QStringLiteral("parv-endpoint:mix4"),
                          QStringLiteral("parv-endpoint:mix5")};

// An even left channel from 0 and right = left + 1 below 32, both numbers.
bool validPair(const QJsonValue &left, const QJsonValue &right)
{
    if (!left.isDouble() || !right.isDouble())
        return false;
    const double l = left.toDouble();
    const double r = right.toDouble();
    // The range and whole-number tests come first, so the int cast sees only small whole numbers.
    // 2 and 3 pass, 1 and 2 fail on parity, and 30 and 31 are the last valid pair.
    return l >= 0 && r < 32 && l == std::floor(l) && r == l + 1 && int(l) % 2 == 0;
}

bool nonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

bool hasMix(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        if (mix.toObject().value(QLatin1String("id")).toString() == id)
            return true;
    return false;
}

// The virtual slot bindings of an array whose mix the document has, as endpoint and mix.
QSet<QString> slotBindings(const QJsonArray &bindings, const QJsonObject &document)
{
    QSet<QString> found;
    for (const QJsonValue &value : bindings) {
        const QJsonObject binding = value.toObject();
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        const QString mix = binding.value(QLatin1String("mixId")).toString();
        if (slotIds.contains(endpoint) && hasMix(document, mix))
            found.insert(endpoint + QLatin1Char('\n') + mix);
    }
    return found;
}

// An absent device gives false, so deviceKey uses this as its presence check too.
bool recordsItself(const QJsonArray &outputs, const QString &uid)
{
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        if (output.value(QLatin1String("nativeId")).toString() == uid
            && output.value(QLatin1String("recordingEndpointNativeId")).toString() == uid)
            return true;
    }
    return false;
}

// The device whose channels a binding's pair uses. The legacy live aggregate is built on VB-Cable: while
// both are present, a pair on either is the cable's pair.
QString deviceKey(const QString &endpointId, const QJsonObject &inventory)
{
    const QString cable = QLatin1String(platform::mac::VbCableDeviceUid);
    const QString aggregate = QLatin1String(platform::mac::LiveDeviceUid);
    QByteArray uid;
    if (!uidForEndpointId(endpointId, uid) || (uid != cable.toUtf8() && uid != aggregate.toUtf8()))
        return endpointId;
    const QJsonArray outputs = inventory.value(QLatin1String("outputs")).toArray();
    // With both devices present, left channel 0 on either one leads to the same pair key, so
    // configureBindings refuses the second binding. Otherwise each endpoint keeps its own key.
    return recordsItself(outputs, cable) && recordsItself(outputs, aggregate) ? cable : endpointId;
}

// Installs the records and the virtual slot mixes in the running host (audio running only).
bool installBindings(Runtime &runtime, WasapiAudio &host, const std::vector<WasapiAudio::OutputBinding> &records,
                     std::uint32_t slotMask, std::array<std::uint64_t, 5> slotMixes, const QJsonArray &outputs,
                     const QJsonObject &preview, QString &error)
{
    CoreState &core = runtime.coreState();
    EndpointTransport &transport = runtime.audioEndpoint();
    // Read once before anything is started: it tells whether the transport was already up, which
    // decides below whether a failure stops it again and whether the changed slots need flushing.
    const bool ready = transport.ready();
    // Without a service no slot plays: slot bindings saved while audio was stopped are kept, unplayed.
    if (!ready && !EndpointTransport::servicePresent())
        slotMask = 0;
    if (slotMask != 0 && !ready) {
        // The host is left without a transport and slot mixes while the slots start; setBindings
        // below hands the transport over.
        if (!host.setVirtualBindings(nullptr, {}, error)) {
            runtime.fail(error, false);
            return false;
        }
        if (!transport.startMixSlots(slotMask, error))
            return false;
    }
    // Requested slots must be ready even on a transport that was already up. On failure a
    // transport started by this call is stopped again, while one that was up before keeps running.
    for (std::uint32_t slot = 0; slot < 5; ++slot) {
        if ((slotMask >> slot & 1u) && !transport.slotReady(EndpointTransport::SlotId(slot))) {
            error = QStringLiteral("当前驱动未提供所选虚拟输出槽；请使用签名的五槽驱动");
            if (!ready)
                transport.requestStop();
            return false;
        }
    }
    // A slot that is not online gets mix 0 and so counts as unbound in the comparison below,
    // though the request itself is not refused.
    for (std::size_t slot = 0; slot < slotMixes.size(); ++slot)
        if (!runtime.virtualSlotOnline(int(slot)))
            slotMixes[slot] = 0;
    // When the transport was already up, the host has not been touched yet at this point, so a
    // refusal leaves the playing routes as they were.
    if (!runtime.validateEndpointFeedback(core.savedInputBindings, outputs, runtime.sessionState().model, error, &preview)) {
        if (slotMask != 0 && !ready)
            transport.requestStop();
        return false;
    }
    // If the second slot alone moves from one mix to another, changed becomes 2 and cleared holds
    // 0 for that slot; the other slots keep their mix and are not interrupted by the flush.
    std::uint32_t changed = 0;
    std::array<std::uint64_t, 5> cleared = core.virtualSlotMixes;
    for (std::size_t slot = 0; slot < slotMixes.size(); ++slot) {
        if (slotMixes[slot] != core.virtualSlotMixes[slot]) {
            changed |= 1u << slot;
            cleared[slot] = 0;
        }
    }
    if (changed != 0 && ready) {
        // The changed slots go quiet before their old audio is cleared, so none of it reaches the new mix.
        if (!host.setVirtualBindings(&transport, cleared, error)) {
            runtime.fail(error, false);
            return false;
        }
        // A transport that can reset single slots flushes just the changed ones. Without that,
        // only a change of slot 0 alone on protocol 1 is covered, by a flush of the whole
        // transport; other changes count as not flushed.
        const bool flushed = transport.supportsSlotReset() ? transport.flushSlots(changed)
                             : changed == 1u && transport.snapshot().value(QLatin1String("protocol")).toInt() == 1
                                 ? transport.flush()
                                 : false;
        if (!flushed) {
            error = QStringLiteral("变更槽的旧音频清空失败，已静音受影响槽；其它输出继续运行");
            runtime.fail(error, false);
            return false;
        }
    }
    // The transport is asked again whether it is ready, because the slots may have been started
    // after the first reading.
    if (!host.setBindings(records, error, transport.ready() ? &transport : nullptr, &slotMixes)) {
        // The cleared mixes may already be installed, so the previous ones are put back. A
        // separate string keeps the original error for the caller even if this restoring fails
        // too.
        QString restoreError;
        if (transport.ready() && !host.setVirtualBindings(&transport, core.virtualSlotMixes, restoreError))
            runtime.fail(restoreError, false);
        return false;
    }
    // Recorded only once the host has accepted the bindings, since the next call finds its changed
    // slots by comparing with these values.
    core.virtualSlotMixes = slotMixes;
    core.liveSlotBound = slotMixes[0] != 0;
    return true;
}

} // namespace

// Migrates the bindings, plans them against the present devices while audio runs, checks them and
// turns them into host records and slot mixes, then installs those. The saved routing is written
// last, so a refusal leaves it as it was. A null preview keeps the saved monitor output, and an
// empty previewMix keeps the saved monitor mix.
bool Runtime::configureBindings(const QJsonArray &bindings, QString &error, const QJsonObject *preview,
                                const QString &previewMix)
{
    CoreState &core = *core_;
    const QJsonObject &document = session_->model.document();
    const QJsonArray migrated = migrateNativeLiveBindings(bindings, core.deviceCache);
    const QJsonObject previewObject = preview ? *preview : core.savedPreviewOutput;
    // A null host stands for stopped audio in the rest of the method; the shared pointer also
    // keeps a running host alive until the end.
    const std::shared_ptr<WasapiAudio> host = core.running ? core.audioHost : nullptr;

    // No virtual endpoint service exists here, so no slot can carry audio: a running session takes no new slot
    // binding, and keeps its outputs and routing. Slot bindings saved while audio was stopped stay unplayed.
    if (host && !EndpointTransport::servicePresent() && !audioEndpoint().ready()
        && !slotBindings(core.savedOutputBindings, document).contains(slotBindings(migrated, document))) {
        error = QStringLiteral("此平台未提供虚拟端点传输");
        return false;
    }
    // While audio runs the planner resolves placeholders against the devices present.
    QJsonArray apply = migrated;
    QJsonObject applyPreview = previewObject;
    if (host) {
        StartupRoutingState state = startupRoutingState();
        // The plan's results go into apply and applyPreview only. The migrated and previewObject
        // values stay unresolved, because they are what gets saved and must still fit when other
        // devices are present.
        state.outputs = migrated;
        state.preview = previewObject;
        StartupRoutingPlan plan;
        if (!planStartupRouting(state, QJsonObject(), core.deviceCache, plan, error))
            return false;
        apply = plan.outputs;
        applyPreview = plan.preview;
    }
    if (apply.size() > 32) {
        error = QStringLiteral("输出绑定数量超限");
        return false;
    }
    QString mix = previewMix.isEmpty() ? core.savedPreviewMix : previewMix;
    // A mix the document lacks falls back to "mix-monitor", and without that one to an empty
    // string, which prevents a separate monitor record below.
    if (!hasMix(document, mix))
        mix = hasMix(document, QStringLiteral("mix-monitor")) ? QStringLiteral("mix-monitor") : QString();

    // QJsonObject::keys() is sorted, so the expected list has to be in alphabetical order, and an
    // additional field fails the comparison; the same holds for the bindings below. An empty
    // object means that no monitor output is chosen.
    if (!applyPreview.isEmpty()
        && (applyPreview.keys() != QStringList{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")}
            || !nonEmptyString(applyPreview.value(QLatin1String("endpointId")))
            || applyPreview.value(QLatin1String("endpointId")).toString().startsWith(QLatin1String("parv-endpoint:"))
            || !validPair(applyPreview.value(QLatin1String("left")), applyPreview.value(QLatin1String("right"))))) {
        error = QStringLiteral("监听需要有效的本机输出声道对");
        return false;
    }

    QSet<QString> ids;
    QSet<QString> pairs;
    std::vector<WasapiAudio::OutputBinding> records;
    std::uint32_t slotMask = 0;
    std::array<std::uint64_t, 5> slotMixes{};
    bool monitorClassified = false;
    for (const QJsonValue &value : apply) {
        if (!value.isObject()) {
            error = QStringLiteral("输出绑定必须为对象");
            return false;
        }
        const QJsonObject binding = value.toObject();
        if (binding.keys() != QStringList{QStringLiteral("endpointId"), QStringLiteral("id"), QStringLiteral("left"),
                                          QStringLiteral("mixId"), QStringLiteral("right")}
            || !nonEmptyString(binding.value(QLatin1String("id"))) || !nonEmptyString(binding.value(QLatin1String("mixId")))
            || !nonEmptyString(binding.value(QLatin1String("endpointId")))) {
            error = QStringLiteral("输出绑定字段无效");
            return false;
        }
        if (!validPair(binding.value(QLatin1String("left")), binding.value(QLatin1String("right")))) {
            error = QStringLiteral("请选择有效立体声声道对");
            return false;
        }
        const QString id = binding.value(QLatin1String("id")).toString();
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        const int left = binding.value(QLatin1String("left")).toInt();
        const int right = binding.value(QLatin1String("right")).toInt();
        // The left channel is enough to identify the pair, since validPair has fixed the right one
        // to left + 1.
        const QString pair = deviceKey(endpoint, core.deviceCache) + QLatin1Char(':') + QString::number(left);
        // A repeated binding id is refused with the same message as a channel pair that is already
        // taken.
        if (ids.contains(id) || pairs.contains(pair)) {
            error = QStringLiteral("同一输出声道对只能绑定一个混音组");
            return false;
        }
        ids.insert(id);
        pairs.insert(pair);

        const bool monitorBinding = id == QLatin1String("binding-monitor");
        // Without a preview the binding called "binding-monitor" is the monitor. With one, the
        // monitor is the binding on the preview's endpoint and left channel, which must then be
        // "binding-monitor"; on another pair that binding is treated as an ordinary output with
        // its own mix.
        bool monitor = false;
        if (applyPreview.isEmpty()) {
            monitor = monitorBinding;
        } else if (endpoint == applyPreview.value(QLatin1String("endpointId")).toString()
                   && left == applyPreview.value(QLatin1String("left")).toInt()) {
            if (!monitorBinding) {
                error = QStringLiteral("监听声道对已用于正式输出，请明确替换已有绑定");
                return false;
            }
            monitor = true;
        }
        // Noted before the skips below, so that a monitor binding whose mix or device is absent
        // does not get a second record after the loop.
        monitorClassified = monitorClassified || monitor;
        const QString bindingMix = monitor ? mix : binding.value(QLatin1String("mixId")).toString();
        // A binding to a mix the document lacks is passed over without an error: it gets no record
        // but stays in the saved routing, and its id and pair still count as taken.
        if (!hasMix(document, bindingMix))
            continue;
        if (const qsizetype slot = slotIds.indexOf(endpoint); slot >= 0) {
            if (monitor || left != 0) {
                error = QStringLiteral("虚拟端点只接收正式混音的第一声道对，不能作为本机监听");
                return false;
            }
            // Virtual slots become a mask bit and a mix id instead of a host record:
            // "parv-endpoint:mix2" is index 1, so it sets bit value 2 and slotMixes[1].
            slotMask |= 1u << slot;
            slotMixes[std::size_t(slot)] = SessionModel::graphId(bindingMix);
            continue;
        }
        if (endpoint.startsWith(QLatin1String("parv-endpoint:"))) {
            error = QStringLiteral("未知虚拟输出槽");
            return false;
        }
        // With no channels reported the binding is kept but not played. Otherwise the right
        // channel must exist: the pair 2 and 3 needs a device with at least 4 channels.
        const int channels = deviceChannels(endpoint, false);
        if (channels == 0)
            continue;
        if (right >= channels) {
            error = QStringLiteral("所选输出没有该声道对");
            return false;
        }
        // The last two flags can differ: monitor says that this record carries the monitor mix,
        // monitorBinding that it has the fixed id, which stays true when a preview has moved the
        // monitor to another pair.
        records.push_back({endpoint, SessionModel::graphId(bindingMix), left, right, monitor, monitorBinding});
    }
    // The monitor gets a record of its own when no binding stood for it. As with the bindings, a
    // device without channels is skipped rather than refused.
    if (!monitorClassified && !applyPreview.isEmpty() && !mix.isEmpty()) {
        const QString endpoint = applyPreview.value(QLatin1String("endpointId")).toString();
        const int channels = deviceChannels(endpoint, false);
        if (channels > 0) {
            const int right = applyPreview.value(QLatin1String("right")).toInt();
            if (right >= channels) {
                error = QStringLiteral("监听设备没有该声道对");
                return false;
            }
            records.push_back({endpoint, SessionModel::graphId(mix), applyPreview.value(QLatin1String("left")).toInt(),
                               right, true, true});
        }
    }
    // Counted again because the monitor may have added a record: 32 bindings and a separate
    // monitor make 33.
    if (records.size() > 32) {
        error = QStringLiteral("监听与正式输出合计超过绑定上限");
        return false;
    }
    // No capture source runs in this engine yet, so no capture can hear these outputs.
    if (!host) {
        // With audio stopped the records and slot mixes built above are dropped; the routing is
        // only checked and saved.
        if (!validateEndpointFeedback(core.savedInputBindings, apply, session_->model, error, &applyPreview))
            return false;
    } else if (!installBindings(*this, *host, records, slotMask, slotMixes, apply, applyPreview, error)) {
        return false;
    }

    // The revision advances only when a saved value differs, so configuring the same routing again
    // does not look like a change.
    if (core.savedOutputBindings != migrated || core.savedPreviewOutput != previewObject || core.savedPreviewMix != mix) {
        advanceRoutingRevision();
        core.routingInitialized = true;
    }
    core.savedOutputBindings = migrated;
    core.savedPreviewOutput = previewObject;
    core.savedPreviewMix = mix;
    if (host) {
        // The resolved form is kept beside the saved one, and only while a host has really taken
        // it.
        core.appliedOutputBindings = apply;
        core.appliedPreview = applyPreview;
    }
    return true;
}

EndpointTransport &Runtime::audioEndpoint() const
{
    // A running lease brings its own transport; the runtime's serves while none runs.
    if (EndpointTransport *leased = leasedTransport())
        return *leased;
    return *core_->endpointTransport;
}

// Online takes two signs: the transport reports the slot ready, and the cached inventory lists the
// slot's endpoint among the inputs, where recording programs would find it. The range check comes
// before the cast, so no invalid SlotId reaches the transport.
bool Runtime::virtualSlotOnline(int slot) const
{
    if (slot < 0 || slot > 4)
        return false;
    const EndpointTransport &transport = audioEndpoint();
    const auto id = EndpointTransport::SlotId(slot);
    const QString endpoint = transport.slotEndpointId(id);
    if (!transport.slotReady(id) || endpoint.isEmpty())
        return false;
    for (const QJsonValue &input : core_->deviceCache.value(QLatin1String("inputs")).toArray())
        if (input.toObject().value(QLatin1String("nativeId")).toString().compare(endpoint, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The order matters. The monitor step passes the restored bindings through configureBindings
// again, so they must come first. The mix comes last because configureBindings would replace a
// stored empty mix with "mix-monitor". A failed step invalidates the routing, and the next one
// still runs.
void Runtime::restoreOutputRouting()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    // 13. Output bindings.
    if (store.contains(QStringLiteral("devices/bindingsV1"))) {
        // Set before reading, so that stored routing counts as initialized even when it turns out
        // to be unreadable.
        core.routingInitialized = true;
        QJsonDocument json;
        QString error;
        if (!readStoredJson(store, QStringLiteral("devices/bindingsV1"), 65536, json) || !json.isArray()
            || !configureBindings(json.array(), error, nullptr, QString()))
            invalidateRouting(QStringLiteral("输出绑定读取失败，原配置未覆盖：") + error);
    }
    // 14. The local monitor output.
    if (store.contains(QStringLiteral("devices/previewOutputV1"))) {
        core.routingInitialized = true;
        QJsonDocument json;
        QString error;
        const bool read = readStoredJson(store, QStringLiteral("devices/previewOutputV1"), 8192, json);
        const QJsonObject preview = json.object();
        if (!read || !json.isObject() || !configureBindings(core.savedOutputBindings, error, &preview, QString()))
            invalidateRouting(QStringLiteral("监听设备读取失败，原配置未覆盖：") + error);
    }
    // 15. The monitor mix.
    if (store.contains(QStringLiteral("devices/previewMixV1"))) {
        const QVariant value = store.value(QStringLiteral("devices/previewMixV1"));
        const QString mix = value.toString();
        // An empty mix is a valid choice here. The type is checked because toString would also
        // convert other values, such as a number, into text.
        if (value.typeId() == QMetaType::QString && (mix.isEmpty() || hasMix(session_->model.document(), mix)))
            core.savedPreviewMix = mix;
        else
            invalidateRouting(QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"));
    }
}

// Writes migrated bindings back to the store. It relies on savedOutputBindings as restored, so it
// belongs after restoreOutputRouting, and it leaves the store alone when the routing is not valid.
void Runtime::storeNativeLiveMigration()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    const QString key = QStringLiteral("devices/bindingsV1");
    if (!core.routingValid || !store.contains(key))
        return;
    const QByteArray stored = store.value(key).toByteArray();
    // Parsed arrays are compared, so a mere difference in spacing or key order of the stored text
    // causes no write.
    const QJsonArray storedArray = QJsonDocument::fromJson(stored).array();
    if (storedArray == core.savedOutputBindings)
        return;
    SettingsValues values{{key, QJsonDocument(core.savedOutputBindings).toJson(QJsonDocument::Compact)}};
    // The backup holds the bytes as they were stored and is made once: a later migration does not
    // replace it. It goes into the same write as the new bindings.
    if (!store.contains(QStringLiteral("devices/nativeLiveMigrationBackupV1")))
        values.insert(QStringLiteral("devices/nativeLiveMigrationBackupV1"), stored);
    QString error;
    if (!writeRoutingSettings(values, error))
        invalidateRouting(error);
}

} // namespace parv::engine
