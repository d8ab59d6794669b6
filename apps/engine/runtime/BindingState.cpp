// The state's "sessionBindings", "sourceBindings" and "previewSelection": what the user chose, what the
// running session opened in its place, and whether each path is live now. Main thread; changes nothing.
//
// "online" reads the audio host's status copy, so it may lag the host by one native poll.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/VirtualSlot.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <cmath>

namespace parv::engine {

namespace {

// A missing key comes back as Undefined, not Null: toString() then gives an empty string, toBool()
// gives false, and two missing fields compare equal in the matches below.
QJsonValue field(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key));
}

QJsonObject pairOf(const QJsonObject &binding)
{
    // Inserting an Undefined value into a QJsonObject stores nothing, so a field the binding lacks
    // is left out of the pair, and a binding lacking all three gives an empty object.
    return QJsonObject{{QStringLiteral("endpointId"), field(binding, "endpointId")},
                       {QStringLiteral("left"), field(binding, "left")},
                       {QStringLiteral("right"), field(binding, "right")}};
}

// The pair of the first local monitor binding; empty when there is none.
QJsonObject monitorPair(const QJsonArray &bindings)
{
    for (const QJsonValue &value : bindings) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QLatin1String("id")).toString() == QLatin1String("binding-monitor"))
            return pairOf(binding);
    }
    return {};
}

// The stored binding, or the first active one of the same key that the running session opened differently,
// with the chosen endpoint as "preferredEndpointId".
QJsonObject effectiveBinding(const QJsonObject &stored, const QJsonArray &active, const char *key, bool running)
{
    // While stopped the active list is ignored, and no "preferredEndpointId" is added.
    if (!running)
        return stored;
    for (const QJsonValue &value : active) {
        const QJsonObject opened = value.toObject();
        // An active entry equal to the stored one is passed over, not accepted, so the search goes
        // on: with stored A and active entries A, B under the same key, B is returned. If no entry
        // differs, the loop ends and the stored binding stands.
        if (field(opened, key) != field(stored, key) || opened == stored)
            continue;
        QJsonObject effective = opened;
        effective.insert(QStringLiteral("preferredEndpointId"), field(stored, "endpointId"));
        return effective;
    }
    return stored;
}

bool documentHasMix(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        if (mix.toObject().value(QLatin1String("id")).toString() == id)
            return true;
    return false;
}

} // namespace

// Starts from the saved preview output, or from the monitor binding's pair when none is saved,
// then swaps in what the running session opened if that differs. Liveness, mix and gain are added
// to whichever pair won. The linear gain is shown in decibels: 0.8 gives 20 * log10(0.8), about
// -1.94, and 0 gives null.
QJsonObject Runtime::previewSelection() const
{
    const CoreState &core = *core_;
    QJsonObject selection = core.savedPreviewOutput.isEmpty() ? monitorPair(core.savedOutputBindings)
                                                              : core.savedPreviewOutput;
    if (core.running) {
        QJsonObject opened = core.appliedPreview.isEmpty() ? monitorPair(core.appliedOutputBindings) : core.appliedPreview;
        // Whole objects are compared, so a difference in any field, not just the endpoint,
        // replaces the selection.
        if (!opened.isEmpty() && opened != selection) {
            opened.insert(QStringLiteral("preferredEndpointId"), field(selection, "endpointId"));
            selection = opened;
        }
    }
    bool online = false;
    // There is no early exit: if several monitor outputs match, the last one decides.
    for (const QJsonValue &value : core.audioStatus.value(QLatin1String("outputs")).toArray()) {
        const QJsonObject output = value.toObject();
        if (field(output, "monitor").toBool() && field(output, "deviceId") == field(selection, "endpointId")
            && field(output, "left") == field(selection, "left"))
            online = core.running && field(output, "connected").toBool();
    }
    selection.insert(QStringLiteral("online"), online);
    // The live mix is named only while the document still has it; otherwise the saved preview mix
    // is reported even with previewLive set.
    const bool live = core.settings.previewLive && documentHasMix(session_->model.document(), QStringLiteral("mix-live"));
    selection.insert(QStringLiteral("mixId"), live ? QStringLiteral("mix-live") : core.savedPreviewMix);
    selection.insert(QStringLiteral("followsMonitor"), core.savedPreviewOutput.isEmpty());
    // NaN is not above 0 either.
    selection.insert(QStringLiteral("gainDb"),
                     core.previewGain > 0.0f ? QJsonValue(20.0 * std::log10(double(core.previewGain))) : QJsonValue());
    selection.insert(QStringLiteral("muted"), core.previewMuted);
    return selection;
}

// Merges each saved output binding with its opened counterpart, then marks whether it is online
// and whether the preview plays on it. The result is kept for the current look, so a second call
// within that look returns the same list without building it again.
QJsonArray Runtime::sessionBindings() const
{
    const CoreState &core = *core_;
    // The test for 0 is needed because both counters start at 0: without it, a call between looks
    // could match and return a stale or empty list.
    if (core.stateLook != 0 && core.sessionBindingsLook == core.stateLook)
        return core.lookedSessionBindings;
    const QJsonArray outputs = core.audioStatus.value(QLatin1String("outputs")).toArray();
    const bool virtualOutputFailed = core.audioStatus.value(QLatin1String("virtualOutputFailed")).toBool();
    const QJsonObject preview = previewSelection();
    QJsonArray blocks;
    for (const QJsonValue &value : core.savedOutputBindings) {
        QJsonObject binding = effectiveBinding(value.toObject(), core.appliedOutputBindings, "id", core.running);
        const QString endpoint = field(binding, "endpointId").toString();
        bool online = false;
        // A negative slot means an ordinary device endpoint. A virtual slot is online only if it
        // carries this binding's own mix; the failure flag takes all virtual slots offline
        // together.
        if (const int slot = virtualSlot(endpoint); slot >= 0) {
            online = core.running && virtualSlotOnline(slot)
                && core.virtualSlotMixes[std::size_t(slot)] == SessionModel::graphId(field(binding, "mixId").toString())
                && !virtualOutputFailed;
        } else {
            for (const QJsonValue &entry : outputs) {
                const QJsonObject output = entry.toObject();
                // Both channels must match here, so pairs that share a left channel but differ on
                // the right stay apart. The first match settles the answer, even when it is not
                // connected.
                if (field(output, "deviceId") == field(binding, "endpointId") && field(output, "left") == field(binding, "left")
                    && field(output, "right") == field(binding, "right")) {
                    online = core.running && field(output, "connected").toBool();
                    break;
                }
            }
        }
        // The right channel is not compared: a pair is named by its device and left channel.
        const bool isPreview = preview.contains(QLatin1String("endpointId"))
            && field(binding, "endpointId") == field(preview, "endpointId")
            && field(binding, "left") == field(preview, "left");
        binding.insert(QStringLiteral("online"), online);
        binding.insert(QStringLiteral("localMonitor"),
                       isPreview || field(binding, "id").toString() == QLatin1String("binding-monitor"));
        binding.insert(QStringLiteral("preview"), isPreview);
        // While the preview plays on this pair, its mix replaces the binding's own: a binding with
        // "mix-monitor" shows "mix-live" here if the preview is live, and its "mixId" stays as it
        // was.
        binding.insert(QStringLiteral("effectiveMixId"), isPreview ? field(preview, "mixId") : field(binding, "mixId"));
        blocks.append(binding);
    }
    if (core.stateLook != 0) {
        core.lookedSessionBindings = blocks;
        core.sessionBindingsLook = core.stateLook;
    }
    return blocks;
}

// Works like sessionBindings but matches opened entries by "sourceId" and keeps no copy, so each
// call builds the list afresh.
QJsonArray Runtime::sourceBindings() const
{
    const CoreState &core = *core_;
    const QJsonArray inputs = core.audioStatus.value(QLatin1String("inputs")).toArray();
    QJsonArray blocks;
    for (const QJsonValue &value : core.savedInputBindings) {
        QJsonObject binding = effectiveBinding(value.toObject(), core.appliedInputBindings, "sourceId", core.running);
        // The status copy names a source by its graph id in decimal text, so the binding's id is
        // converted once before the search. A JSON number there would read as an empty string and
        // never match.
        const QString source = QString::number(SessionModel::graphId(field(binding, "sourceId").toString()));
        bool online = false;
        for (const QJsonValue &entry : inputs) {
            const QJsonObject input = entry.toObject();
            if (field(input, "source").toString() == source && field(input, "deviceId") == field(binding, "endpointId")) {
                online = core.running && field(input, "connected").toBool();
                break;
            }
        }
        binding.insert(QStringLiteral("online"), online);
        blocks.append(binding);
    }
    return blocks;
}

} // namespace parv::engine
