// Automatic endpoints: devices the engine picks by itself only when the choice is unambiguous, the session's
// microphone source, and whether a re-plan only adds default outputs whose device arrived. Main thread; pure.

#include "devices/StartupRouting.h"

#include "base/LiveDevice.h"

#include <QSet>

namespace parv::engine {

namespace routing {

namespace {

// A missing key or a value that is not an array gives an empty list, so callers need no check of
// their own.
QJsonArray list(const QJsonObject &inventory, const char *key)
{
    return inventory.value(QLatin1String(key)).toArray();
}

// The one entry of the list carrying the id, or empty when none or several do.
QJsonObject unique(const QJsonArray &devices, const QString &id)
{
    QJsonObject found;
    int count = 0;
    for (const QJsonValue &value : devices)
        if (value.toObject().value(QLatin1String("id")) == QJsonValue(id)) {
            found = value.toObject();
            ++count;
        }
    return count == 1 ? found : QJsonObject();
}

// The two flags default in opposite ways: a device without "virtual" is refused, while one without
// "routingBlocked" passes.
bool usableVirtual(const QJsonObject &device)
{
    return device.value(QLatin1String("virtual")) == QJsonValue(true)
        && device.value(QLatin1String("routingBlocked")) != QJsonValue(true);
}

// Both parts are required: the device must claim the engine format, and that format must have 2 to
// 32 channels.
bool formatReady(const QJsonObject &device)
{
    return device.value(QLatin1String("supportsEngineFormat")) == QJsonValue(true)
        && integer(device.value(QLatin1String("engineFormat")).toObject().value(QLatin1String("channels")), 2, 32);
}

} // namespace

// Filters the list down to devices that could serve the role, then picks one only if there is no
// doubt. A sole candidate wins even when it is not the default; among several, the one marked
// default wins. Three candidates with no default, or with two, give an empty string.
QString automaticEndpoint(const QJsonObject &inventory, const QString &listKey, const QString &role, int leastChannels,
                          bool exactRole)
{
    QStringList candidates;
    QStringList defaults;
    for (const QJsonValue &value : inventory.value(listKey).toArray()) {
        const QJsonObject d = value.toObject();
        const QString id = d.value(QLatin1String("id")).toString();
        const QString deviceRole = d.value(QLatin1String("deviceRole")).toString();
        // Unknown facts count differently: an unknown role or format support rules a device out,
        // but an unknown jack state does not, and only a jack known to be unplugged does.
        // Line-level devices stand in for the role unless exactRole is set. Virtual devices and
        // those with a recording endpoint are left out.
        const bool candidate = !id.isEmpty() && d.value(QLatin1String("roleKnown")) == QJsonValue(true)
            && (deviceRole == role || (!exactRole && deviceRole == QLatin1String("line-level")))
            && d.value(QLatin1String("supportsEngineFormat")) == QJsonValue(true)
            && (d.value(QLatin1String("jackKnown")) != QJsonValue(true)
                || d.value(QLatin1String("jackConnected")) == QJsonValue(true))
            && d.value(QLatin1String("virtual")) != QJsonValue(true)
            && d.value(QLatin1String("recordingEndpointNativeId")).toString().isEmpty()
            && d.value(QLatin1String("routingBlocked")) != QJsonValue(true)
            && integer(d.value(QLatin1String("engineFormat")).toObject().value(QLatin1String("channels")),
                               leastChannels, 32);
        if (!candidate)
            continue;
        candidates.append(id);
        // Defaults are collected from candidates only, so a system default that failed the filter
        // cannot decide the choice.
        if (d.value(QLatin1String("isDefault")) == QJsonValue(true))
            defaults.append(id);
    }
    if (candidates.size() == 1)
        return candidates.front();
    return defaults.size() == 1 ? defaults.front() : QString();
}

// One channel is enough for a microphone, and a line-level input may serve as one.
QString automaticMicrophone(const QJsonObject &inventory)
{
    return automaticEndpoint(inventory, QStringLiteral("inputs"), QStringLiteral("microphone"), 1, false);
}

// Real headphones are tried alone first, so a line-level output cannot make a single pair
// ambiguous. The wider pass also runs when the first was undecided: with two headphones, neither
// default, and a line-level default output, the line-level one is returned.
QString automaticMonitor(const QJsonObject &inventory)
{
    const QString headphones =
        automaticEndpoint(inventory, QStringLiteral("outputs"), QStringLiteral("headphones"), 2, true);
    return headphones.isEmpty()
        ? automaticEndpoint(inventory, QStringLiteral("outputs"), QStringLiteral("headphones"), 2, false)
        : headphones;
}

// Inventory ids of these devices are the base64 text of their UID, the same form
// automaticLiveEndpoint compares.
QString liveDeviceEndpoint()
{
    return QString::fromLatin1(QByteArray(platform::mac::NativeLiveDeviceUid).toBase64());
}

QString automaticLiveEndpoint(const QJsonObject &inventory)
{
    const QJsonArray inputs = list(inventory, "inputs");
    const QJsonArray outputs = list(inventory, "outputs");
    // The order is a preference: the native device is taken when both of its sides qualify, and
    // the other UID is tried only after that.
    for (const char *uidText : {platform::mac::NativeLiveDeviceUid, platform::mac::LiveDeviceUid}) {
        const QString uid = QString::fromLatin1(uidText);
        const QString id = QString::fromLatin1(QByteArray(uidText).toBase64());
        const QJsonObject input = unique(inputs, id);
        const QJsonObject output = unique(outputs, id);
        const bool inputOk = !input.isEmpty() && input.value(QLatin1String("nativeId")) == QJsonValue(uid)
            && usableVirtual(input);
        // The output must name the same UID as its recording endpoint, which ties it to the input
        // checked above. The format is checked on this side only.
        const bool outputOk = !output.isEmpty() && output.value(QLatin1String("nativeId")) == QJsonValue(uid)
            && output.value(QLatin1String("recordingEndpointNativeId")) == QJsonValue(uid) && usableVirtual(output)
            && formatReady(output);
        if (inputOk && outputOk)
            return id;
    }
    // Fallback when neither UID qualifies: an output listed under this fixed id, which needs a
    // native id but no matching input.
    const QString slot = QStringLiteral("parv-endpoint:live");
    const QJsonObject virtualLive = unique(outputs, slot);
    if (!virtualLive.isEmpty() && usableVirtual(virtualLive)
        && !virtualLive.value(QLatin1String("nativeId")).toString().isEmpty() && formatReady(virtualLive))
        return slot;
    return {};
}

} // namespace routing

QString macPrimaryMicrophoneSource(const QJsonObject &document)
{
    // Sources that no channel uses are ignored below, so an unrouted microphone can neither win
    // nor make the choice ambiguous.
    QSet<QString> routed;
    for (const QJsonValue &channel : document.value(QLatin1String("channels")).toArray())
        for (const QJsonValue &id : channel.toObject().value(QLatin1String("sourceIds")).toArray())
            routed.insert(id.toString());
    QStringList flagged;
    for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        const QString id = source.value(QLatin1String("id")).toString();
        if (!routed.contains(id) || source.value(QLatin1String("kind")).toString() != QLatin1String("device"))
            continue;
        // This id wins at once, even over flagged sources already collected, and needs no
        // microphone flag itself.
        if (id == QLatin1String("source-mic"))
            return id;
        // A source listed twice counts once, so a repeated entry does not turn a clear choice into
        // an ambiguous one.
        if (source.value(QLatin1String("microphone")).toBool() && !flagged.contains(id))
            flagged.append(id);
    }
    return flagged.size() == 1 ? flagged.front() : QString();
}

// True only if the new plan keeps each binding in use unchanged and adds nothing but the default
// live or monitor output. With one binding in use and two planned, the second must pass the checks
// below; an equal or smaller plan is refused at once.
bool pendingDefaultOutputsArrived(const StartupRoutingPlan &plan, const QJsonArray &inUse, const QJsonObject &inventory)
{
    const QString live = routing::automaticLiveEndpoint(inventory);
    const QString monitor = routing::automaticMonitor(inventory);
    if (plan.outputs.size() <= inUse.size())
        return false;
    // Bindings are compared as whole values, so a changed channel or endpoint counts as a removal
    // and refuses.
    for (const QJsonValue &binding : inUse)
        if (!plan.outputs.contains(binding))
            return false;
    QSet<QString> mixesInUse;
    for (const QJsonValue &binding : inUse)
        mixesInUse.insert(binding.toObject().value(QLatin1String("mixId")).toString());

    for (const QJsonValue &value : plan.outputs) {
        if (inUse.contains(value))
            continue;
        const QJsonObject binding = value.toObject();
        const QString id = binding.value(QLatin1String("id")).toString();
        const QString mixId = binding.value(QLatin1String("mixId")).toString();
        // An added output may not feed a mix that is already playing somewhere; that would change
        // an existing route's mix, not fill an empty one.
        if (mixesInUse.contains(mixId))
            return false;
        // The live binding must appear unchanged among the preferred outputs and point at the
        // endpoint found just now.
        const bool pendingLive = !live.isEmpty() && plan.preferredOutputs.contains(value)
            && id == QLatin1String("binding-live") && mixId == QLatin1String("mix-live")
            && binding.value(QLatin1String("endpointId")) == QJsonValue(live);
        // A preferred monitor binding may still hold the pending-headphones placeholder. The
        // arrived monitor is filled into a copy, and the whole result must equal the planned
        // binding, so any other difference refuses.
        bool pendingMonitor = false;
        if (!monitor.isEmpty() && id == QLatin1String("binding-monitor") && mixId == QLatin1String("mix-monitor"))
            for (const QJsonValue &preferred : plan.preferredOutputs) {
                QJsonObject resolved = preferred.toObject();
                if (resolved.value(QLatin1String("endpointId")) == QJsonValue(QLatin1String(routing::PendingHeadphones)))
                    resolved.insert(QStringLiteral("endpointId"), monitor);
                pendingMonitor = pendingMonitor || resolved == binding;
            }
        if (!pendingLive && !pendingMonitor)
            return false;
        // Only the plain stereo layout, channels 0 and 1, counts as a default output.
        if (binding.value(QLatin1String("left")) != QJsonValue(0) || binding.value(QLatin1String("right")) != QJsonValue(1))
            return false;
    }
    return true;
}

} // namespace parv::engine
