/*
 * Maps each operation name of the control protocol to the gates it must meet and the Runtime
 * member function that serves it. The table is the single source: operations() exposes it in
 * order, and a hash built from it on first use serves lookups by name. resolveOperation tries the
 * exact name first and then a few prefixes, so its answer is always a usable entry, even for an
 * unknown name. The gates are only recorded here; this code doesn't enforce them.
 */
#include "control/OperationTable.h"

#include "runtime/Runtime.h"

#include <QHash>

namespace parv::engine::control {

namespace {

// Short forms for the table rows. Gates are single bits joined with OR: "start" has Inv | Rec |
// Rte, which is 1 + 2 + 4 = 7, and Rec | Cap is 2 + 8 = 10. A gate is tested with a bitwise AND,
// not by comparing the whole value.
constexpr unsigned Inv = NeedsInventory;
constexpr unsigned Rec = CancelsRecovery;
constexpr unsigned Rte = UsesRoutingStore;
constexpr unsigned Cap = WaitsForCapturedScene;
constexpr unsigned Fx = ChecksEffectArguments;

// Handlers are filled in as their subsystems arrive; a null handler answers "不支持的操作：<op>".
const Operation table[] = {
    // Session document operations
    {"sessionEdit", Rec | Cap, &Runtime::sessionCommand},
    {"sessionCommit", Rec | Cap, &Runtime::sessionCommand},
    {"sessionSnapshot", 0, &Runtime::sessionCommand},
    {"sessionUndo", Rec | Cap, &Runtime::sessionCommand},
    {"sessionRedo", Rec | Cap, &Runtime::sessionCommand},
    {"preset", Rec | Rte | Cap, &Runtime::presetCommand},
    {"effectProposal", Rec | Cap, &Runtime::sessionCommand},
    {"effectAB", Rec | Cap, &Runtime::sessionCommand},
    {"sessionCapture", HandsOverToCapture, &Runtime::sessionCaptureCommand},
    {"sourceTransfer", Rec | Cap, &Runtime::sourceTransferCommand},
    {"workspaceImport", Inv, &Runtime::workspaceImportCommand},
    // Scene operations
    {"scene", Rec | Rte, &Runtime::sceneCommand},
    {"sceneReset", Rec | Rte | Cap, &Runtime::sceneResetCommand},
    {"sceneSave", Rte | HandsOverToCapture, &Runtime::sceneSaveCommand},
    // Delegated operations
    {"pluginParameter", Rec, &Runtime::pluginCommand},
    {"pluginRecover", Rec, &Runtime::pluginCommand},
    {"tuningApply", Rec, &Runtime::tuningCommand},
    {"tuningReset", Rec | Cap, &Runtime::tuningCommand},
    {"tuningCompare", 0, &Runtime::tuningCommand},
    {"resourceInstall", 0, &Runtime::resourceCommand},
    {"resourceRetry", 0, &Runtime::resourceCommand},
    {"resourceImport", 0, &Runtime::resourceCommand},
    {"resourceRemove", 0, &Runtime::resourceCommand},
    {"resourceCancel", 0, &Runtime::resourceCommand},
    {"obsConnect", 0, &Runtime::obsCommand},
    {"obsDisconnect", 0, &Runtime::obsCommand},
    {"obsRefresh", 0, &Runtime::obsCommand},
    // Binding, monitor and preview operations
    {"sessionBind", Inv | Rec | Rte, &Runtime::bindingCommand},
    {"sessionUnbind", Inv | Rec | Rte, &Runtime::bindingCommand},
    {"monitorSelect", Inv | Rec | Rte, &Runtime::bindingCommand},
    {"previewSelect", Inv | Rec | Rte, &Runtime::bindingCommand},
    {"sourceInputBind", Inv | Rec | Rte, &Runtime::bindingCommand},
    {"sourceInputUnbind", Inv | Rec | Rte, &Runtime::bindingCommand},
    // Source and device operations
    {"sourceAttach", Rec | NeedsProcessCapture, &Runtime::sourceCommand},
    {"sourceSelect", Rec | NeedsProcessCapture, &Runtime::sourceCommand},
    {"sourceDetach", Rec, &Runtime::sourceCommand},
    {"devices", 0, &Runtime::devicesCommand},
    {"externalSources", 0, &Runtime::externalSourcesCommand},
    {"externalStart", Rec | NeedsProcessCapture, &Runtime::captureCommand},
    {"externalStop", Rec, &Runtime::captureCommand},
    {"systemStart", Rec | NeedsSystemCapture, &Runtime::captureCommand},
    {"systemStop", Rec, &Runtime::captureCommand},
    // Preview level, copy policy and audio mode operations
    {"previewGain", 0, &Runtime::previewCommand},
    {"previewMute", 0, &Runtime::previewCommand},
    {"monitorCopyPolicy", Rec, &Runtime::previewCommand},
    {"audioMode", 0, &Runtime::previewCommand},
    // Audio lifecycle and safety operations
    {"start", Inv | Rec | Rte, &Runtime::startCommand},
    {"audioRecover", Inv | Rec, &Runtime::audioRecoverCommand},
    {"stop", Rec, &Runtime::stopCommand},
    {"panic", Rec, &Runtime::safetyCommand},
    {"resume", 0, &Runtime::safetyCommand},
    {"shutdown", Rec | HandsOverToCapture, &Runtime::shutdownCommand},
    // Settings and voice operations
    {"set", Rec | Rte, &Runtime::setCommand},
    {"voicePatch", Rec | Rte | Cap, &Runtime::voicePatchCommand},
    {"copyVoice", Rec | Rte | Cap, &Runtime::copyVoiceCommand},
    // Effect inspection operations
    {"effectInspect", 0, &Runtime::inspectionCommand},
    {"effectAudition", 0, &Runtime::inspectionCommand},
    {"duckInspect", 0, &Runtime::inspectionCommand},
    // Sound-effect clip operations
    {"effectPrepare", Fx, &Runtime::effectCommand},
    {"effect", Fx, &Runtime::effectCommand},
    {"effectStop", Fx, &Runtime::effectCommand},
    {"effectsStop", Fx, &Runtime::effectCommand},
};

// Built once, on the first call, and shared by later lookups. The hash keeps pointers into table,
// which stay valid because table is a constant with static storage.
const QHash<QString, const Operation *> &index()
{
    static const QHash<QString, const Operation *> byName = [] {
        QHash<QString, const Operation *> names;
        // Names must be unique in the table: insert() replaces an earlier entry of the same name,
        // so of two equal rows only the later one would be found.
        for (const Operation &operation : table)
            names.insert(QString::fromLatin1(operation.name), &operation);
        return names;
    }();
    return byName;
}

} // namespace

std::span<const Operation> operations()
{
    // The span refers to the static array itself, so callers may keep it without owning anything.
    return table;
}

// Returns a copy, because the fallback entries below are temporaries with no row in the table.
// Their name is the prefix rather than op, which is why a handler receives op as its own argument.
Operation resolveOperation(const QString &op)
{
    // The exact match must come before the prefixes. "effectInspect" and "effectProposal" would
    // otherwise be caught by "effect" and lose their handlers, and "pluginParameter" would lose
    // its CancelsRecovery gate.
    if (const Operation *named = index().value(op))
        return *named;
    // Other names of these two prefixes belong to their subsystems, which answer them whole.
    if (op.startsWith(QLatin1String("plugin")))
        return {"plugin", 0, &Runtime::pluginCommand};
    // As with "plugin", the fallback carries no gates. A "tuning" name that should cancel recovery
    // or wait for a captured scene needs its own row, as "tuningReset" has.
    if (op.startsWith(QLatin1String("tuning")))
        return {"tuning", 0, &Runtime::tuningCommand};
    // The argument check still applies to an unlisted "effect" name, but the null handler means
    // that no subsystem serves it.
    if (op.startsWith(QLatin1String("effect")))
        return {"effect", Fx, nullptr};
    // An empty name, no gates and a null handler mark an unknown operation. Callers must test the
    // handler before calling through it.
    return {"", 0, nullptr};
}

} // namespace parv::engine::control
