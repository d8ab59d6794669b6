// Applying an accepted inventory: store it, run the one-time native-live binding migration, follow the
// default microphone and, while audio runs, plan the saved routing again to decide whether the running
// session must be recovered. Main thread.

#include "devices/DeviceCheck.h"

#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QJsonDocument>
#include <QSettings>

#include <algorithm>

namespace parv::engine {

namespace {

const QString kBindingsKey = QStringLiteral("devices/bindingsV1");
const QString kBackupKey = QStringLiteral("devices/nativeLiveMigrationBackupV1");

// An empty array gives false, which the caller reads as no session object being in use on that
// side.
bool anyNamesSessionObject(const QJsonArray &bindings, bool input, const QJsonObject &document)
{
    return std::any_of(bindings.begin(), bindings.end(), [&](const QJsonValue &binding) {
        return bindingNamesSessionObject(binding.toObject(), input, document);
    });
}

// An unknown jack state does not rule a device out; only a jack known to be unplugged does.
bool deviceUsableFor(const QJsonObject &device, const QJsonObject &binding)
{
    if (device.value(QLatin1String("jackKnown")).toBool() && !device.value(QLatin1String("jackConnected")).toBool())
        return false;
    const int channels = device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt();
    // Left and right are channel indexes from zero, so the count must exceed the larger one: left
    // 0 and right 1 need two channels, and a mono device fails because 1 > 1 is false.
    return channels > std::max(binding.value(QLatin1String("left")).toInt(), binding.value(QLatin1String("right")).toInt());
}

} // namespace

bool bindingNamesSessionObject(const QJsonObject &binding, bool input, const QJsonObject &document)
{
    const QString id = binding.value(input ? QLatin1String("sourceId") : QLatin1String("mixId")).toString();
    // The two directions differ: an output binding without a mix id still counts as in use, while
    // an input binding without a source id does not.
    if (id.isEmpty())
        return !input;
    const QJsonArray objects = document.value(input ? QLatin1String("sources") : QLatin1String("mixes")).toArray();
    return std::any_of(objects.begin(), objects.end(), [&](const QJsonValue &object) {
        return object.isObject() && object.toObject().value(QLatin1String("id")).toString() == id;
    });
}

// True when no binding in use lacks a usable device, hence also for an empty array. Bindings whose
// source or mix has left the session are skipped, so losing their device does not matter.
bool bindingsUsable(const QJsonArray &bindings, bool input, const QJsonObject &document, const QJsonObject &inventory)
{
    const QJsonArray devices = inventory.value(input ? QLatin1String("inputs") : QLatin1String("outputs")).toArray();
    for (const QJsonValue &value : bindings) {
        const QJsonObject binding = value.toObject();
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        // Virtual endpoints are not in the inventory.
        if (!bindingNamesSessionObject(binding, input, document) || endpoint.startsWith(QLatin1String("parv-endpoint:")))
            continue;
        // Id and usability are tested together, so a device that is listed but unplugged, or has
        // too few channels, counts as missing.
        const bool found = std::any_of(devices.begin(), devices.end(), [&](const QJsonValue &device) {
            const QJsonObject object = device.toObject();
            return object.value(QLatin1String("id")).toString() == endpoint && deviceUsableFor(object, binding);
        });
        if (!found)
            return false;
    }
    return true;
}

void Runtime::applyDeviceInventory(const QJsonObject &inventory)
{
    CoreState &core = *core_;
    DeviceCheckState &check = *core.deviceCheck;
    core.deviceCache = inventory;
    const QJsonObject &document = session_->model.document();

    // Saved live bindings move to the driver's live device once per runtime, only from a trusted routing
    // while audio is stopped; the stored bytes are kept once as the backup.
    if (std::exchange(check.nativeLiveMigrationPending, false) && core.routingValid && !core.running) {
        // The pending flag is already cleared by the condition above, whichever of its other parts
        // fails, so an inventory applied while audio runs uses up the attempt too.
        const QJsonArray saved = core.savedOutputBindings;
        const QJsonArray migrated = migrateNativeLiveBindings(saved, core.deviceCache);
        QString error;
        // The migrated outputs are checked for feedback against the saved inputs before anything
        // is changed or written.
        if (!validateEndpointFeedback(core.savedInputBindings, migrated, session_->model, error)) {
            invalidateRouting(error);
        } else if (migrated != saved) {
            QSettings &store = *core.store;
            const QByteArray stored = store.value(kBindingsKey).toByteArray();
            // The store must still hold what memory holds; otherwise writing the migrated bindings
            // would overwrite a change made elsewhere.
            if (QJsonDocument::fromJson(stored).array() != saved) {
                invalidateRouting(QStringLiteral("保存的直播绑定已改变，未执行后台迁移"));
            } else if (!configureBindings(migrated, error, nullptr, QString())) {
                invalidateRouting(error);
            } else {
                SettingsValues values{
                    {kBindingsKey, QJsonDocument(core.savedOutputBindings).toJson(QJsonDocument::Compact)}};
                // An existing backup is never replaced, so it keeps the bytes from before the
                // first migration. It is written in the same call as the new bindings.
                if (!store.contains(kBackupKey))
                    values.insert(kBackupKey, stored);
                if (!writeRoutingSettings(values, error)) {
                    // Memory goes back to the bindings from before the migration, since the new
                    // ones were not confirmed as stored.
                    core.savedOutputBindings = saved;
                    invalidateRouting(error);
                }
            }
        }
    }

    // Comes before the early return, so the default microphone is followed whether or not audio
    // runs.
    followMacDefaultMicrophone();
    if (!core.running)
        return; // the caller broadcasts

    StartupRoutingPlan plan;
    QString error;
    // A failed plan does not end the check: it rules out the two reasons based on new devices, and
    // the usability test below can still ask for recovery.
    const bool ok = planStartupRouting(startupRoutingState(), QJsonObject(), core.deviceCache, plan, error);
    const bool runningNamesSource = anyNamesSessionObject(core.appliedInputBindings, true, document);
    const bool planNamesSource = ok && anyNamesSessionObject(plan.inputs, true, document);
    // Inputs and preview must equal the applied ones, so this reason covers only a plan whose
    // difference lies in the outputs.
    const bool waitedOutputsArrived = ok && plan.inputs == core.appliedInputBindings
                                      && plan.preview == core.appliedPreview
                                      && pendingDefaultOutputsArrived(plan, core.appliedOutputBindings, core.deviceCache);
    // The first reason is a source gaining a device: the running session feeds no session source,
    // but the new plan would feed at least one.
    bool recover = (ok && !runningNamesSource && planNamesSource) || waitedOutputsArrived;
    if (!recover) {
        // An empty preview has to be skipped: it would pass as an output binding in use with an
        // empty endpoint id, match no device and force a recovery each time.
        recover = !bindingsUsable(core.appliedInputBindings, true, document, core.deviceCache)
                  || !bindingsUsable(core.appliedOutputBindings, false, document, core.deviceCache)
                  || (!core.appliedPreview.isEmpty()
                      && !bindingsUsable(QJsonArray{core.appliedPreview}, false, document, core.deviceCache));
    }
    if (!recover) {
        broadcast(false);
        return;
    }
    // Arming must precede fail(): it needs audio to be running still, and it records the epoch
    // that the coming fault will have, for example 5 when the current epoch is 4 and no fault is
    // latched.
    if (armDeviceRecovery(nullptr, false, false)) {
        fail(waitedOutputsArrived ? QStringLiteral("等待中的输出设备已连接，正在安全恢复")
                                  : QStringLiteral("正在使用的设备已断开，将按当前设备状态安全恢复"),
             true);
        return;
    }
    // Recovery was refused, so this function does not stop the running session and only reports
    // the new state.
    broadcast(false);
}

} // namespace parv::engine
