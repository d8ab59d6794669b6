// Following the macOS default microphone: the primary microphone's binding moves to a new default input
// only when a device arrival (within 10 s) or the old default's disappearance explains the change. The
// input topology is kept in the runtime and in the store, so arrivals seen just before a restart count
// after it. Main thread.

#include "devices/DeviceCheck.h"

#include "devices/StartupRouting.h"
#include "time/PlatformClock.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"

#include <QJsonArray>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

namespace parv::engine {

namespace {

const QString kTopologyKey = QStringLiteral("devices/macMicrophoneTopologyV1");
// Length of an arrival's window; the deadline millisecond itself still counts.
constexpr qint64 kArrivalMs = 10000;

// A missing format or channel count reads as 0 and fails. A jack rules the device out only when
// its state is known and it is disconnected.
bool usableDefault(const QJsonObject &device)
{
    return device.value(QLatin1String("supportsEngineFormat")).toBool()
           && device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt() >= 1
           && !(device.value(QLatin1String("jackKnown")).toBool() && !device.value(QLatin1String("jackConnected")).toBool());
}

// The present physical inputs and the default one; false when the inventory is ambiguous.
bool readInputs(const QJsonObject &inventory, QStringList &present, QString &defaultInput)
{
    for (const QJsonValue &value : inventory.value(QLatin1String("inputs")).toArray()) {
        const QJsonObject device = value.toObject();
        const QString id = device.value(QLatin1String("id")).toString();
        if (id.isEmpty() || device.value(QLatin1String("virtual")).toBool()
            || device.value(QLatin1String("routingBlocked")).toBool())
            continue;
        // A repeated id makes the inventory ambiguous. The caller then gives up, so the partly
        // filled outputs are never used.
        if (present.contains(id))
            return false;
        present.append(id);
        if (device.value(QLatin1String("defaultPhysicalInput")).toBool()) {
            if (!defaultInput.isEmpty() || !usableDefault(device))
                return false;
            defaultInput = id;
        }
    }
    // Sorted so that a mere change of enumeration order does not make the stored record look
    // different.
    present.sort(Qt::CaseSensitive);
    return true;
}

// Moves the microphone source's channel-0 binding from one device to the other. running: a binding
// already on the new device counts as moved.
bool moveMicrophone(QJsonArray &bindings, bool running, const QString &source, const QString &from, const QString &to)
{
    const auto channel = [](const QJsonObject &binding, const char *side) {
        // A missing channel reads as -1, so it cannot pass for channel 0.
        return binding.value(QLatin1String(side)).toInt(-1);
    };
    int found = -1;
    // The loop runs on after the source's first binding is found, because a later binding may
    // already hold the target channel.
    for (qsizetype i = 0; i < bindings.size(); ++i) {
        const QJsonObject binding = bindings.at(i).toObject();
        const bool mine = binding.value(QLatin1String("sourceId")).toString() == source;
        if (!mine && binding.value(QLatin1String("endpointId")).toString() == to
            && (channel(binding, "left") == 0 || channel(binding, "right") == 0))
            return false; // channel 0 of the new device is taken
        if (mine && found < 0)
            found = int(i);
    }
    if (found < 0)
        return false;
    QJsonObject binding = bindings.at(found).toObject();
    // Only a binding with both sides on channel 0 is moved; any other channel choice stays as it
    // is.
    if (channel(binding, "left") != 0 || channel(binding, "right") != 0)
        return false;
    const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
    // In the saved bindings, being on the new device already means there is nothing to move, and
    // the caller drops the switch.
    if (endpoint == to)
        return running;
    if (endpoint != from)
        return false;
    binding.insert(QStringLiteral("endpointId"), to);
    bindings.replace(found, binding);
    return true;
}

} // namespace

// Each call is one pass over the cached inventory: update the arrivals, detect a changed default,
// then try the pending switch. The switch lives in the follow state, so a pass that returns early
// leaves it for a later one.
void Runtime::followMacDefaultMicrophone()
{
    CoreState &core = *core_;
    MicrophoneFollowState &follow = core.deviceCheck->microphone;
    QSettings &store = *core.store;

    QStringList present;
    QString defaultInput;
    if (!readInputs(core.deviceCache, present, defaultInput))
        return;
    const qint64 now = platform::wallClockMilliseconds();

    if (!follow.topologyLoaded) {
        const QVariantMap stored = store.value(kTopologyKey).toMap();
        follow.knownMicrophones = stored.value(QStringLiteral("present")).toStringList();
        follow.knownDefaultMicrophone = stored.value(QStringLiteral("default")).toString();
        follow.topologyLoaded = true;
        const QVariantMap arrivals = stored.value(QStringLiteral("arrivals")).toMap();
        for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
            const qint64 deadline = it.value().toLongLong();
            // A stored deadline counts only if it lies within one window from now, so a wall-clock
            // step cannot stretch it. With now = 50000, 58000 is kept, while 49000 and 61000 are
            // dropped.
            if (now <= deadline && deadline <= now + kArrivalMs && follow.knownMicrophones.contains(it.key()))
                follow.arrivals.insert(it.key(), deadline);
        }
        // Without a usable record the present topology becomes the baseline; otherwise every input
        // would look newly arrived on a first run.
        if (follow.knownDefaultMicrophone.isEmpty() || !follow.knownMicrophones.contains(follow.knownDefaultMicrophone)) {
            follow.knownMicrophones = present;
            follow.knownDefaultMicrophone = defaultInput;
        }
    }

    // Dropping absent devices here lets one that is unplugged and plugged in again get a fresh
    // deadline below.
    for (auto it = follow.arrivals.begin(); it != follow.arrivals.end();) {
        if (!present.contains(it.key()) || it.value() < now)
            it = follow.arrivals.erase(it);
        else
            ++it;
    }
    // Compares with the previous topology, so it must run before knownMicrophones is replaced.
    for (const QString &id : present) {
        if (!follow.knownMicrophones.contains(id))
            follow.arrivals.insert(id, now + kArrivalMs);
    }
    follow.knownMicrophones = present;
    // The last known default is kept, so the next default to appear is compared with it.
    if (defaultInput.isEmpty())
        return;

    if (defaultInput != follow.knownDefaultMicrophone) {
        const QString old = follow.knownDefaultMicrophone;
        follow.knownDefaultMicrophone = defaultInput;
        follow.switchFrom.clear();
        follow.switchTo.clear();
        follow.switchRetries = 0;
        // Removing the arrival uses it up: it explains one change of default only. If the new
        // default was long present and the old one still is, the change is recorded but no binding
        // moves.
        const bool arrived = follow.arrivals.remove(defaultInput) > 0;
        if (!old.isEmpty() && (arrived || !present.contains(old))) {
            follow.switchFrom = old;
            follow.switchTo = defaultInput;
        }
    }

    const auto persist = [&] {
        // Nothing is stored while a switch is pending. The store keeps the old default, so a
        // restart in between detects the change again.
        if (follow.knownDefaultMicrophone.isEmpty() || !follow.switchTo.isEmpty())
            return;
        QVariantMap arrivals;
        for (auto it = follow.arrivals.begin(); it != follow.arrivals.end(); ++it)
            arrivals.insert(it.key(), QVariant::fromValue<qint64>(it.value()));
        const QVariantMap record{{QStringLiteral("present"), follow.knownMicrophones},
                                 {QStringLiteral("default"), follow.knownDefaultMicrophone},
                                 {QStringLiteral("arrivals"), arrivals}};
        if (store.value(kTopologyKey).toMap() != record)
            store.setValue(kTopologyKey, record);
    };
    // The switch must be cleared first, since persist does nothing while switchTo is set.
    const auto clearAndPersist = [&] {
        follow.switchFrom.clear();
        follow.switchTo.clear();
        follow.switchRetries = 0;
        persist();
    };

    if (follow.switchTo.isEmpty()) {
        persist();
        return;
    }
    if (deviceRecoveryActive())
        return; // the switch waits for the recovery
    // Dropping the switch also stores the new default, so this change is not tried again.
    if (!core.routingValid || !core.routingInitialized) {
        clearAndPersist();
        return;
    }
    const QString source = macPrimaryMicrophoneSource(session_->model.document());
    if (source.isEmpty()) {
        clearAndPersist();
        return;
    }
    // Both lists are copies, so a refused move in either one leaves the core's bindings untouched.
    QJsonArray saved = core.savedInputBindings;
    QJsonArray running = core.appliedInputBindings;
    const bool hostRuns = core.running && core.audioHost;
    if (!moveMicrophone(saved, false, source, follow.switchFrom, follow.switchTo)
        || (hostRuns && !moveMicrophone(running, true, source, follow.switchFrom, follow.switchTo))) {
        clearAndPersist();
        return;
    }
    QString error;
    if (configureInputs(saved, error, hostRuns ? &running : nullptr)) {
        core.inputId = follow.switchTo;
        QString persistError;
        // A failed save is only reported; the switch has already taken effect and counts as done.
        if (!persistInputBindings(core.activeScene, persistError))
            core.statusError = persistError;
        clearAndPersist();
        return;
    }
    if (follow.switchRetries <= 2) {
        // 100, 200, then 400 ms: another device check, whose applied inventory tries the switch again.
        const int delay = 100 << follow.switchRetries++;
        QTimer::singleShot(delay, this, [this] { scheduleDeviceCheck(); });
    } else if (!error.isEmpty()) {
        // Reached once three retries are used up. The switch stays pending, so a later pass tries
        // it again without a timer from here.
        core.statusError = error;
    }
}

} // namespace parv::engine
