// The feedback check through loop-back endpoints: no mix may reach itself through an output that records
// back into a bound input, no loop-back device may be the local monitor, and no endpoint the inventory
// blocks may be routed. Pure over its arguments and a private copy of the inventory, except that a blocked
// live device asks for a device check under real discovery. Main thread.
//
// The virtual endpoint transport never runs on this platform, so virtual slots report no recording
// endpoint and add no return path.

#include "runtime/Runtime.h"

#include "devices/DeviceCheck.h"
#include "devices/DeviceInventory.h"
#include "parv/Identifiers.h"
#include "runtime/CoreState.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <array>

namespace parv::engine {

namespace {

// These are device UIDs as the inventory's nativeId holds them. Bindings carry endpoint ids
// instead, so the two are compared only after endpointIdForUid or decodedUid has converted one
// side.
const QString cableUid = QString::fromLatin1(ids::VbCableDeviceUid);
const QString legacyLiveUid = QString::fromLatin1(ids::LegacyLiveDeviceUid);
const QString driverLiveUid = QString::fromLatin1(ids::LiveDeviceUid);

// Returns every match instead of the first, because callers read the count: anything other than
// exactly one entry is ambiguous and is neither refreshed, healed nor followed as a return path. A
// missing direction reads as an empty array and gives an empty list.
QList<QJsonObject> entriesWithId(const QJsonObject &inventory, const char *direction, const QString &endpointId)
{
    QList<QJsonObject> entries;
    for (const QJsonValue &value : inventory.value(QLatin1String(direction)).toArray())
        if (value.toObject().value(QLatin1String("id")).toString() == endpointId)
            entries.append(value.toObject());
    return entries;
}

// True when an output entry names its own UID as its recording endpoint, so what is played into
// the device can be captured from the same device.
bool recordsItself(const QJsonObject &inventory, const QString &uid)
{
    for (const QJsonValue &value : inventory.value(QLatin1String("outputs")).toArray()) {
        const QJsonObject output = value.toObject();
        if (output.value(QLatin1String("nativeId")).toString() == uid
            && output.value(QLatin1String("recordingEndpointNativeId")).toString() == uid)
            return true;
    }
    return false;
}

// The aggregate is built on the cable: both record the same audio.
QString loopbackKey(const QJsonObject &inventory, const QString &uid)
{
    // Both devices must be listed as recording themselves, otherwise each UID stays its own key.
    // With both listed, an output into the legacy live device and an input bound to the cable
    // share the cable's key, so the return path between them is found.
    if (uid == legacyLiveUid && recordsItself(inventory, cableUid) && recordsItself(inventory, legacyLiveUid))
        return cableUid;
    return uid;
}

// An id that does not decode gives an empty string, which the loop search skips instead of
// comparing.
QString decodedUid(const QString &endpointId)
{
    QByteArray uid;
    return uidForEndpointId(endpointId, uid) ? QString::fromUtf8(uid) : QString();
}

// Works on one inventory copy for a whole validation. blocked() may replace entries in it at most
// once, and later lookups must go through inventory() to see the result.
class FeedbackCheck
{
public:
    // core: under real discovery, the state a blocked live device asks a device check of; null otherwise.
    FeedbackCheck(QJsonObject inventory, CoreState *core) : inventory_(std::move(inventory)), core_(core) {}

    // One blocked entry among several with the same id is enough to block. An id without an entry
    // counts as not blocked here.
    bool blocked(const QString &endpointId, const char *direction)
    {
        const QList<QJsonObject> entries = entriesWithId(inventory_, direction, endpointId);
        bool isBlocked = false;
        for (const QJsonObject &entry : entries)
            isBlocked = isBlocked || entry.value(QLatin1String("routingBlocked")).toBool();
        // A second look needs one unambiguous entry and is spent once per check. After it, the
        // entry's own flag is the final answer.
        if (!isBlocked || entries.size() != 1 || refreshed_)
            return isBlocked;
        const QString uid = entries.first().value(QLatin1String("nativeId")).toString();
        // Only the two live devices may be looked at again, and only under the id derived from
        // their UID. An entry whose id and nativeId disagree stays blocked.
        if ((uid != legacyLiveUid && uid != driverLiveUid) || endpointId != endpointIdForUid(uid.toUtf8()))
            return true;
        // Under real discovery only a background device check may look again; it stays blocked for now.
        if (core_) {
            requestDeviceCheck(*core_);
            return true;
        }
        // A second look at the live device: a fresh inventory may show it usable again.
        refreshed_ = true;
        // refreshed_ is set before the repeated call, so that call returns at the test above and
        // the recursion is one level deep.
        heal(deviceInventoryWithFacts(nullptr));
        return blocked(endpointId, direction);
    }

    const QJsonObject &inventory() const { return inventory_; }

private:
    // Takes over fresh entries device by device. A device qualifies only if its input and output
    // each appear once, both are usable and the output records into itself; otherwise both old
    // entries stay, and with them the old blocked flag.
    void heal(const QJsonObject &fresh)
    {
        // A blocked cable does not start a refresh itself, but it is updated along with the live
        // devices because loopbackKey reads its output entry.
        for (const QString &uid : {legacyLiveUid, driverLiveUid, cableUid}) {
            const QString id = endpointIdForUid(uid.toUtf8());
            const QList<QJsonObject> inputs = entriesWithId(fresh, "inputs", id);
            const QList<QJsonObject> outputs = entriesWithId(fresh, "outputs", id);
            if (inputs.size() != 1 || outputs.size() != 1)
                continue;
            const auto usable = [&uid](const QJsonObject &e) {
                return e.value(QLatin1String("nativeId")).toString() == uid && e.value(QLatin1String("virtual")).toBool()
                       && !e.value(QLatin1String("routingBlocked")).toBool();
            };
            if (!usable(inputs.first()) || !usable(outputs.first())
                || outputs.first().value(QLatin1String("recordingEndpointNativeId")).toString() != uid)
                continue;
            replace("inputs", id, uid, inputs.first());
            replace("outputs", id, uid, outputs.first());
        }
    }

    // Swaps entries that match by both id and UID and appends nothing, so a device absent from the
    // old inventory remains absent. The array is a copy and must be inserted back.
    void replace(const char *direction, const QString &id, const QString &uid, const QJsonObject &entry)
    {
        QJsonArray entries = inventory_.value(QLatin1String(direction)).toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const QJsonObject old = entries.at(i).toObject();
            if (old.value(QLatin1String("id")).toString() == id && old.value(QLatin1String("nativeId")).toString() == uid)
                entries.replace(i, entry);
        }
        inventory_.insert(QLatin1String(direction), entries);
    }

    QJsonObject inventory_;
    CoreState *core_;
    bool refreshed_ = false;
};

} // namespace

// Runs the blocked-endpoint checks first, then compiles the document, then searches for loops
// between mixes. It returns false with the reason in error at the first failure.
bool Runtime::validateEndpointFeedback(const QJsonArray &inputs, const QJsonArray &outputs, const SessionModel &document,
                                       QString &error, const QJsonObject *preview) const
{
    FeedbackCheck check(core_->deviceCache, core_->realDiscovery ? core_.get() : nullptr);
    for (const QJsonValue &input : inputs)
        if (check.blocked(input.toObject().value(QLatin1String("endpointId")).toString(), "inputs")) {
            error = QStringLiteral("Parv 设备配置冲突，已拒绝音频路由");
            return false;
        }
    for (const QJsonValue &output : outputs)
        if (check.blocked(output.toObject().value(QLatin1String("endpointId")).toString(), "outputs")) {
            error = QStringLiteral("Parv 设备配置冲突，已拒绝音频路由");
            return false;
        }
    // A null preview means the saved one. A pointer to an empty object means no preview at all,
    // and both preview checks are then skipped.
    const QJsonObject previewOutput = preview ? *preview : core_->savedPreviewOutput;
    const QString previewEndpoint = previewOutput.value(QLatin1String("endpointId")).toString();
    if (!previewOutput.isEmpty() && check.blocked(previewEndpoint, "outputs")) {
        error = QStringLiteral("Parv 设备配置冲突，已拒绝监听路由");
        return false;
    }
    std::shared_ptr<const session::Config> compiled;
    if (!document.toGraphConfig(compiled, error))
        return false;
    const session::Config &config = *compiled;
    // Lookups from here on read the copy that blocked() may have healed, so the recording
    // endpoints match the entries that were just accepted.
    const QJsonObject &inventory = check.inventory();
    if (!previewOutput.isEmpty()) {
        for (const QJsonObject &output : entriesWithId(inventory, "outputs", previewEndpoint))
            if (!output.value(QLatin1String("recordingEndpointNativeId")).toString().isEmpty()) {
                error = QStringLiteral("系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出");
                return false;
            }
    }

    // reach[a][b] means that the sound of mix a comes back through an endpoint and is sent into
    // mix b. An id outside the indexed mixes gives -1 and adds no edge.
    constexpr std::size_t maxMixes = 5;
    std::array<std::array<bool, maxMixes>, maxMixes> reach{};
    const std::size_t mixCount = std::min(config.mixes.size(), maxMixes);
    const auto mixIndex = [&config, mixCount](std::uint64_t id) {
        for (std::size_t i = 0; i < mixCount; ++i)
            if (config.mixes[i].nodeId == id)
                return int(i);
        return -1;
    };
    for (const QJsonValue &value : outputs) {
        const QJsonObject binding = value.toObject();
        const QString endpointId = binding.value(QLatin1String("endpointId")).toString();
        if (endpointId.startsWith(QLatin1String("parv-endpoint:")))
            continue; // no transport: no slot reports a recording endpoint
        const QList<QJsonObject> devices = entriesWithId(inventory, "outputs", endpointId);
        if (devices.size() != 1)
            continue;
        const QString recording = devices.first().value(QLatin1String("recordingEndpointNativeId")).toString();
        if (recording.isEmpty())
            continue;
        // The monitor binding is refused on any output with a recording endpoint, whether or not
        // an input is bound to it.
        if (binding.value(QLatin1String("id")).toString() == QLatin1String("binding-monitor")) {
            error = QStringLiteral("系统录音线缆不能作为耳机监听，请选择实际耳机输出");
            return false;
        }
        const int from = mixIndex(SessionModel::graphId(binding.value(QLatin1String("mixId")).toString()));
        if (from < 0)
            continue;
        for (const QJsonValue &inputValue : inputs) {
            const QJsonObject input = inputValue.toObject();
            const QString uid = decodedUid(input.value(QLatin1String("endpointId")).toString());
            if (uid.isEmpty() || loopbackKey(inventory, uid) != loopbackKey(inventory, recording))
                continue;
            const std::uint64_t source = SessionModel::graphId(input.value(QLatin1String("sourceId")).toString());
            // One captured source can sit in several channels, and each send of those channels
            // adds an edge. If mix 0 plays into the cable, a source captures the cable and its
            // channel sends to mix 1, reach[0][1] is set. Only the existence of the send counts;
            // no level is read.
            for (const session::Channel &channel : config.channels) {
                if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), source) == channel.sourceIds.end())
                    continue;
                for (const session::Send &send : config.sends) {
                    const int to = send.channelId == channel.nodeId ? mixIndex(send.mixId) : -1;
                    if (to >= 0)
                        reach[std::size_t(from)][std::size_t(to)] = true;
                }
            }
        }
    }
    // Transitive closure, for which the middle mix k must be the outermost loop. With edges 0 to
    // 1, 1 to 2 and 2 to 0, k = 0 adds 2 to 1, and k = 1 then joins 2 to 1 and 1 to 2 into 2 to 2.
    for (std::size_t k = 0; k < mixCount; ++k)
        for (std::size_t a = 0; a < mixCount; ++a)
            for (std::size_t b = 0; b < mixCount; ++b)
                if (reach[a][k] && reach[k][b])
                    reach[a][b] = true;
    // A set diagonal entry is a mix that hears itself, directly or by way of other mixes.
    for (std::size_t m = 0; m < mixCount; ++m)
        if (reach[m][m]) {
            error = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
            return false;
        }
    return true;
}

} // namespace parv::engine
