// Output bindings and the local monitor output, validated against the session document and the device
// inventory and kept as the saved output routing; the start-up restore of that routing. Main thread.
//
// There is no audio host yet: bindings are validated and saved, never installed, and nothing is planned.

#include "runtime/Runtime.h"

#include "audio/LiveDevice.h"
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
    return recordsItself(outputs, cable) && recordsItself(outputs, aggregate) ? cable : endpointId;
}

} // namespace

int Runtime::inventoryChannels(const QString &endpointId, bool input) const
{
    if (!core_->inventoryComplete)
        return 0;
    for (const QJsonValue &value : core_->deviceCache.value(input ? QLatin1String("inputs") : QLatin1String("outputs")).toArray()) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")).toString() == endpointId)
            return device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt();
    }
    return 0;
}

bool Runtime::configureBindings(const QJsonArray &bindings, QString &error, const QJsonObject *preview,
                                const QString &previewMix)
{
    CoreState &core = *core_;
    const QJsonObject &document = session_->model.document();
    const QJsonArray migrated = migrateNativeLiveBindings(bindings, core.deviceCache);
    const QJsonObject previewObject = preview ? *preview : core.savedPreviewOutput;
    if (migrated.size() > 32) {
        error = QStringLiteral("输出绑定数量超限");
        return false;
    }
    QString mix = previewMix.isEmpty() ? core.savedPreviewMix : previewMix;
    if (!hasMix(document, mix))
        mix = hasMix(document, QStringLiteral("mix-monitor")) ? QStringLiteral("mix-monitor") : QString();

    if (!previewObject.isEmpty()
        && (previewObject.keys() != QStringList{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")}
            || !nonEmptyString(previewObject.value(QLatin1String("endpointId")))
            || previewObject.value(QLatin1String("endpointId")).toString().startsWith(QLatin1String("parv-endpoint:"))
            || !validPair(previewObject.value(QLatin1String("left")), previewObject.value(QLatin1String("right"))))) {
        error = QStringLiteral("监听需要有效的本机输出声道对");
        return false;
    }

    QSet<QString> ids;
    QSet<QString> pairs;
    int records = 0;
    bool monitorClassified = false;
    for (const QJsonValue &value : migrated) {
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
        const QString pair = deviceKey(endpoint, core.deviceCache) + QLatin1Char(':') + QString::number(left);
        if (ids.contains(id) || pairs.contains(pair)) {
            error = QStringLiteral("同一输出声道对只能绑定一个混音组");
            return false;
        }
        ids.insert(id);
        pairs.insert(pair);

        bool monitor = false;
        if (previewObject.isEmpty()) {
            monitor = id == QLatin1String("binding-monitor");
        } else if (endpoint == previewObject.value(QLatin1String("endpointId")).toString()
                   && left == previewObject.value(QLatin1String("left")).toInt()) {
            if (id != QLatin1String("binding-monitor")) {
                error = QStringLiteral("监听声道对已用于正式输出，请明确替换已有绑定");
                return false;
            }
            monitor = true;
        }
        monitorClassified = monitorClassified || monitor;
        const QString bindingMix = monitor ? mix : binding.value(QLatin1String("mixId")).toString();
        if (!hasMix(document, bindingMix))
            continue;
        if (slotIds.contains(endpoint)) {
            if (monitor || left != 0) {
                error = QStringLiteral("虚拟端点只接收正式混音的第一声道对，不能作为本机监听");
                return false;
            }
            continue;
        }
        if (endpoint.startsWith(QLatin1String("parv-endpoint:"))) {
            error = QStringLiteral("未知虚拟输出槽");
            return false;
        }
        const int channels = inventoryChannels(endpoint, false);
        if (channels == 0)
            continue;
        if (binding.value(QLatin1String("right")).toInt() >= channels) {
            error = QStringLiteral("所选输出没有该声道对");
            return false;
        }
        ++records;
    }
    if (!monitorClassified && !previewObject.isEmpty() && !mix.isEmpty()) {
        const int channels = inventoryChannels(previewObject.value(QLatin1String("endpointId")).toString(), false);
        if (channels > 0) {
            if (previewObject.value(QLatin1String("right")).toInt() >= channels) {
                error = QStringLiteral("监听设备没有该声道对");
                return false;
            }
            ++records;
        }
    }
    if (records > 32) {
        error = QStringLiteral("监听与正式输出合计超过绑定上限");
        return false;
    }
    if (!validateEndpointFeedback(core.savedInputBindings, migrated, session_->model, error, &previewObject))
        return false;

    if (core.savedOutputBindings != migrated || core.savedPreviewOutput != previewObject || core.savedPreviewMix != mix) {
        advanceRoutingRevision();
        core.routingInitialized = true;
    }
    core.savedOutputBindings = migrated;
    core.savedPreviewOutput = previewObject;
    core.savedPreviewMix = mix;
    return true;
}

void Runtime::restoreOutputRouting()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    // 13. Output bindings.
    if (store.contains(QStringLiteral("devices/bindingsV1"))) {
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
        if (value.typeId() == QMetaType::QString && (mix.isEmpty() || hasMix(session_->model.document(), mix)))
            core.savedPreviewMix = mix;
        else
            invalidateRouting(QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"));
    }
}

void Runtime::storeNativeLiveMigration()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    const QString key = QStringLiteral("devices/bindingsV1");
    if (!core.routingValid || !store.contains(key))
        return;
    const QByteArray stored = store.value(key).toByteArray();
    const QJsonArray storedArray = QJsonDocument::fromJson(stored).array();
    if (storedArray == core.savedOutputBindings)
        return;
    SettingsValues values{{key, QJsonDocument(core.savedOutputBindings).toJson(QJsonDocument::Compact)}};
    if (!store.contains(QStringLiteral("devices/nativeLiveMigrationBackupV1")))
        values.insert(QStringLiteral("devices/nativeLiveMigrationBackupV1"), stored);
    QString error;
    if (!writeRoutingSettings(values, error))
        invalidateRouting(error);
}

} // namespace parv::engine
