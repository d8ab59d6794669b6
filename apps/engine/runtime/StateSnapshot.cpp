// The state object of every "state" packet, as a table of blocks. Main thread.
// A new block is one row here, and one row in the block table of the state packet tests.

#include "runtime/Runtime.h"

#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/EffectTelemetry.h"
#include "devices/DeviceCheck.h"
#include "devices/DeviceRecovery.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionState.h"
#include "runtime/StateBlocks.h"
#include "runtime/StateRows.h"
#include "runtime/TelemetryBlocks.h"
#include "session/ObjectText.h"
#include "session/SessionModel.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace parv::engine {

namespace {

// Defines the state object as a constant table, where each row pairs a function that writes some
// keys with a way to tell whether they changed: a counter or a list of inputs. Live rows also have
// a function that writes text directly. snapshot() runs all build functions in table order, and
// stateBlocks() hands out the same table to callers that want to skip unchanged rows. A row's
// inputs must cover everything its build function shows, or a change goes unnoticed. neverChanges
// is the counter for keys that are fixed for the life of the process.
quint64 neverChanges(const Runtime &)
{
    return 0;
}

// One body serves as both the build function and the text function of the "audio" row, with
// QJsonObject or ObjectText as the target. The two forms therefore cannot drift apart in their
// keys.
template <typename Object>
void addAudioState(const Runtime &runtime, Object &state)
{
    const CoreState &core = runtime.coreState();
    static const char *const kLevels[] = {"mic", "music", "effects", "system", "monitor", "live"};
    Object levels;
    // The names are matched to levelSummary by position, from "mic" at index 0 to "live" at index
    // 5. Reordering one without the other would put levels under the wrong names.
    for (std::size_t i = 0; i < std::size(kLevels); ++i)
        levels.insert(QLatin1String(kLevels[i]), double(core.levelSummary[i]));
    state.insert(QStringLiteral("levels"), levels);
    state.insert(QStringLiteral("audioIo"), core.audioStatus);
    KeptText<QJsonObject> *kept = nullptr;
    // Only the text form has a place to keep the spectrum's written text. With QJsonObject this
    // branch is not compiled in and kept stays null.
    if constexpr (std::is_same_v<Object, ObjectText>)
        kept = &effectCurves(core).spectrum;
    insertKept(state, QStringLiteral("spectrum"), core.spectrum, core.spectrum, kept);
    state.insert(QStringLiteral("inputId"), core.inputId);
    state.insert(QStringLiteral("monitorId"), core.monitorId);
    state.insert(QStringLiteral("outputId"), core.outputId);
}

// The columns are name, build, changes, inputs and text. A row without a counter puts nullptr in
// the third place, so that its inputs function lands in the fourth; columns left off at the end
// are null by default. All rows write into one object, so two rows must not use the same top-level
// key, or the later one replaces the earlier.
const StateBlock kStateBlocks[] = {
    // First: the first snapshot asks the discovery switch before anything else.
    {"capabilities", addCapabilityState, capabilityChanges},
    {"protocol",
     [](const Runtime &, QJsonObject &state) {
         state.insert(QStringLiteral("protocolVersion"), 2);
         state.insert(QStringLiteral("mixerSchemaVersion"), 5);
         state.insert(QStringLiteral("enginePid"), qint64(QCoreApplication::applicationPid()));
         // The fixed keys share this row with the versions and the process id because its counter
         // stands still. A value that can change during the run must not be added here, since an
         // unforced broadcast would not send it again.
         addConstantState(state);
     },
     neverChanges},
    // The document is shared, not copied: compared with the last one it costs a pointer test.
    {"session",
     [](const Runtime &runtime, QJsonObject &state) {
         const SessionState &session = runtime.sessionState();
         state.insert(QStringLiteral("session"), session.model.document());
         // Sent as a double, which holds whole numbers exactly up to 2^53.
         state.insert(QStringLiteral("sessionRevision"), double(session.revision));
         state.insert(QStringLiteral("busCount"), sessionBusCount(session.model.document()));
         state.insert(QStringLiteral("sessionHistory"),
                      QJsonObject{{QStringLiteral("canUndo"), !session.undoStack.empty()},
                                  {QStringLiteral("canRedo"), !session.redoStack.empty()}});
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const SessionState &session = runtime.sessionState();
         // Only the emptiness of the two stacks is compared, because canUndo and canRedo are all
         // the row shows of them. busCount needs no input of its own, as it is counted from the
         // document.
         inputs << session.model.document() << session.revision << session.undoStack.empty() << session.redoStack.empty();
     }},
    {"status",
     [](const Runtime &runtime, QJsonObject &state) {
         const CoreState &core = runtime.coreState();
         // Running only once the start is confirmed: its routing is committed.
         state.insert(QStringLiteral("running"), core.running && !runtime.deviceStartRoutingPending());
         state.insert(QStringLiteral("error"), core.statusError);
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const CoreState &core = runtime.coreState();
         // The shown "running" combines the first two values. When a start is confirmed, the
         // pending flag drops while core.running stays true, so the flag must be an input for
         // "running" to turn true in the state.
         inputs << core.running << runtime.deviceStartRoutingPending() << core.statusError;
     }},
    // What the native poll copies out of the running audio host, and the endpoints the session opened. Live:
    // written straight as text for the packet.
    {"audio", addAudioState<QJsonObject>, nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const CoreState &core = runtime.coreState();
         // The 6 matches the entries of kLevels in addAudioState. A further level has to be added
         // in both places, or its changes alone would not cause a rebuild.
         for (std::size_t i = 0; i < 6; ++i)
             inputs << double(core.levelSummary[i]);
         inputs << core.audioStatus << core.spectrum << core.inputId << core.monitorId << core.outputId;
     },
     addAudioState<ObjectText>},
    // The run-safety word, the lifecycle and the device work: small, built and compared every time.
    {"audioSafety", addAudioSafetyState, nullptr, audioSafetyInputs},
    // The host's monitor flags read fresh, the bindings, the inventory and the transport.
    {"outputSafety", addOutputSafetyState, nullptr, outputSafetyInputs},
    {"virtualEndpoint", addVirtualEndpointState, nullptr, virtualEndpointInputs},
    {"audioMode",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("audioMode"), runtime.coreState().audioMode);
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) { inputs << runtime.coreState().audioMode; }},
    {"devices",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("devices"), runtime.coreState().deviceCache);
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) { inputs << runtime.coreState().deviceCache; }},
    {"deviceDiscovery",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("deviceDiscovery"), runtime.deviceDiscoverySnapshot());
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const CoreState &core = runtime.coreState();
         inputs << core.inventoryComplete << core.realDiscovery << core.deviceCheckPending
                << core.deviceCheck->discoveryError << core.deviceCheck->discoveryWarning;
     }},
    {"captures", [](const Runtime &runtime, QJsonObject &state) { runtime.insertBuiltInCaptures(state); }, nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         // Both values of the flag go into one list, so a change on either side rebuilds the whole
         // row.
         runtime.builtInCaptureInputs(false, inputs);
         runtime.builtInCaptureInputs(true, inputs);
     }},
    {"externalSources",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("externalSources"), runtime.externalSourcesSnapshot());
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) { inputs << runtime.coreState().externalSources; }},
    // Its inputs (routing, document, devices, running session) have many owners: they are watched.
    {"startupRouting",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("startupRouting"), runtime.startupRouting());
     },
     [](const Runtime &runtime) { return runtime.startupRoutingChanges(); }},
    // Chosen, opened and live: "online" follows the status copy of every native poll.
    {"bindings",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("sessionBindings"), runtime.sessionBindings());
         state.insert(QStringLiteral("sourceBindings"), runtime.sourceBindings());
         state.insert(QStringLiteral("previewSelection"), runtime.previewSelection());
     },
     nullptr, bindingInputs},
    // Every new report takes the next sequence number.
    {"deviceAutoSwitch",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("deviceAutoSwitch"), runtime.coreState().deviceAutoSwitch);
     },
     [](const Runtime &runtime) { return runtime.coreState().deviceAutoSwitchSequence; }},
    {"autoRecovery",
     [](const Runtime &runtime, QJsonObject &state) {
         state.insert(QStringLiteral("autoRecovery"), runtime.deviceRecoverySnapshot());
         state.insert(QStringLiteral("micRecoveryPending"), runtime.micRecoveryPending());
     },
     nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const Runtime::DeviceRecovery *recovery = runtime.coreState().deviceRecovery.get();
         // The pointer itself is an input, so the creation or removal of the recovery object
         // counts as a change. Its fields are added only while it exists, which makes the list two
         // values long without it and five with it.
         inputs << static_cast<const void *>(recovery) << runtime.micRecoveryPending();
         if (recovery)
             inputs << recovery->status << recovery->attempts << recovery->message;
     }},
    // Made again only when the plug-in worker's presence or the document changes; else the same shared object.
    {"effectCatalog", addEffectCatalogState, nullptr, effectCatalogInputs},
    {"settings", [](const Runtime &runtime, QJsonObject &state) { runtime.addSettingsState(state); },
     [](const Runtime &runtime) { return runtime.coreState().settingsChanges; }},
    // The stored scenes change with the runtime's own writes; a background or outside write shows within a second.
    {"scenes", [](const Runtime &runtime, QJsonObject &state) { runtime.addSceneState(state); }, nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const CoreState &core = runtime.coreState();
         // The scene name is listed separately from the write counter, so a switch of scene shows
         // at once even if nothing has been stored yet.
         inputs << core.activeScene << core.storeWrites << fileLookSecond();
     }},
    {"plugins",
     [](const Runtime &runtime, QJsonObject &state) { state.insert(QStringLiteral("plugins"), runtime.pluginSnapshot()); },
     nullptr, [](const Runtime &runtime, BlockInputs &inputs) { runtime.pluginSnapshotInputs(inputs); }},
    {"tuning",
     [](const Runtime &runtime, QJsonObject &state) { state.insert(QStringLiteral("tuning"), runtime.tuningSnapshot()); },
     [](const Runtime &runtime) { return runtime.tuningSnapshotChanges(); }},
    // Sound-effect clips: preparation records, voices and slot routes.
    {"effectClips", [](const Runtime &runtime, QJsonObject &state) { runtime.addEffectState(state); }, nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         const CoreState &core = runtime.coreState();
         for (const QJsonObject &record : core.effectClips.preparations)
             inputs << record;
         // loadsActive and the cache size follow the preparation records, and the size comes
         // before the source keys, so a clip added or removed changes the list even before its key
         // is compared.
         inputs << core.effectClips.loadsActive << core.effectClips.cache.size();
         for (const EffectCache &clip : core.effectClips.cache)
             inputs << clip.sourceKey;
         // Voices and routes are parallel arrays: the same slot index names the voice and the
         // route that belongs to it. All eight slots are listed, active or not, so each value
         // keeps its meaning by position.
         for (std::size_t slot = 0; slot < 8; ++slot) {
             const EffectVoice &voice = core.effectVoices[slot];
             const Runtime::EffectRoute &route = core.effectRoutes[slot];
             // The two sizes go in before the ids to mark where channels end and sends begin.
             // Channels {1, 2} with sends {3} give 2, 1, 1, 2, 3, while channels {1} with sends
             // {2, 3} give 1, 2, 1, 2, 3. Without the sizes both would read 1, 2, 3 and moving an
             // id from one list to the other would be missed.
             inputs << voice.active << voice.id << voice.preview << route.active << route.source
                    << route.channels.size() << route.sends.size();
             for (const std::uint64_t id : route.channels)
                 inputs << id;
             for (const std::uint64_t id : route.sends)
                 inputs << id;
         }
     }},
    {"obs",
     [](const Runtime &runtime, QJsonObject &state) {
         // The counter read below sits beside obs in the services, not inside it. Code that
         // changes what this snapshot shows has to advance obsChanges too, or the row is skipped.
         state.insert(QStringLiteral("obs"), runtime.services().obs.snapshot());
     },
     [](const Runtime &runtime) { return runtime.services().obsChanges; }},
    {"resources",
     [](const Runtime &runtime, QJsonObject &state) {
         // The same rule holds here: resourceChanges has to move with whatever the resources
         // snapshot shows.
         state.insert(QStringLiteral("resources"), runtime.services().resources.snapshot());
     },
     [](const Runtime &runtime) { return runtime.services().resourceChanges; }},
    // Live: written straight as text for the packet.
    {"sessionMeters", addSessionMetersState, nullptr, sessionMetersInputs, writeSessionMetersState},
    {"busMeters", addBusMetersState, busMetersChanges, nullptr, writeBusMetersState},
    {"effectTelemetry", addEffectTelemetryState, effectTelemetryChanges, nullptr, writeEffectTelemetryState},
    {"duckTelemetry", addDuckTelemetryState, duckTelemetryChanges, nullptr, writeDuckTelemetryState},
    {"effectAudition", addEffectAuditionState, nullptr,
     [](const Runtime &runtime, BlockInputs &inputs) {
         inputs << runtime.coreState().auditionEffectId << runtime.coreState().auditionMode;
     }},
};

} // namespace

void bindingInputs(const Runtime &runtime, BlockInputs &inputs)
{
    const CoreState &core = runtime.coreState();
    // Saved and applied bindings are both listed, since the row shows what was chosen as well as
    // what was opened, and either can change without the other. audioStatus is included because
    // "online" follows it.
    inputs << core.running << core.savedOutputBindings << core.appliedOutputBindings << core.savedInputBindings
           << core.appliedInputBindings << core.savedPreviewOutput << core.appliedPreview << core.savedPreviewMix
           << double(core.previewGain) << core.previewMuted << core.settings.previewLive << core.audioStatus
           << runtime.sessionState().model.document();
    // Each of the five slots gives its mix and its online flag. A slot can go on or off line while
    // its mix stays the same, so the mix alone would not be enough.
    for (int slot = 0; slot < 5; ++slot)
        inputs << core.virtualSlotMixes[std::size_t(slot)] << runtime.virtualSlotOnline(slot);
}

std::span<const StateBlock> stateBlocks()
{
    // The span points into the table, which has static storage, so callers may keep it for the
    // whole run.
    return kStateBlocks;
}

QJsonObject Runtime::snapshot() const
{
    // Every block has to be built between this call and endStateLook. A return added between them
    // would leave the look open.
    beginStateLook();
    QJsonObject state;
    // Counters and inputs are not consulted here, so the result is the full state even when no
    // block has changed. The text functions are not used either, which means that live rows also
    // need a working build function.
    for (const StateBlock &block : kStateBlocks)
        block.build(*this, state);
    endStateLook();
    return state;
}

} // namespace parv::engine
