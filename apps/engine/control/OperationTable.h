#pragma once

// The operations of the control protocol: which gates each one meets and which handler serves it.
// A subsystem adds an operation by giving its entry a handler. Main thread.

#include <QJsonObject>
#include <QString>

#include <span>

namespace parv::engine {

class Runtime;

namespace control {

// Gate memberships of an operation.
enum OperationGate : unsigned {
    NeedsInventory = 1u << 0,        // refused until the first complete device inventory
    CancelsRecovery = 1u << 1,       // cancels a pending automatic device recovery
    UsesRoutingStore = 1u << 2,      // refused while the device routing state is invalid
    WaitsForCapturedScene = 1u << 3, // refused while a captured scene is being committed
    NeedsProcessCapture = 1u << 4,   // refused where application capture is unavailable
    NeedsSystemCapture = 1u << 5,    // refused where system capture is unavailable
    HandsOverToCapture = 1u << 6,    // goes through the plug-in state capture first
    ChecksEffectArguments = 1u << 7, // the sound-effect argument vocabulary applies
};

using Handler = QJsonObject (Runtime::*)(const QString &op, const QJsonObject &args);

struct Operation
{
    const char *name;
    unsigned gates;
    Handler handler; // null: the subsystem that serves it is not built yet
};

// Every named operation of the protocol.
std::span<const Operation> operations();

// The entry that serves op: an exact name, else a "plugin" or "tuning" name handed to that subsystem
// whole, else a name beginning "effect" (sound-effect argument check), else an unknown name.
Operation resolveOperation(const QString &op);

} // namespace control
} // namespace parv::engine
