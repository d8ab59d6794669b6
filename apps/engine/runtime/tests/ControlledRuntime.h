#pragma once

// A runtime as the engine holds it on the simulated machine with the user interface connected: the machine
// stands for the real one (the test refreshes the inventory on every change) and a controller owns it
// ("audioRecover" answers only to one).

#include "control/ControlState.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/SimulatedInventory.h"

#include <QLocalSocket>

namespace parv::testing {

// A controller the runtime answers to ("audioRecover" answers only to one); the socket is the runtime's child.
inline void fakeController(engine::Runtime &runtime, quint64 generation = 1)
{
    engine::ControlState &control = runtime.controlState();
    control.controller = new QLocalSocket(&runtime);
    control.ownerGeneration = generation;
}

// The simulator's devices as they stand, read as a real machine's.
inline void useSimulatedInventory(engine::CoreState &core)
{
    core.realDiscovery = true;
    core.deviceCache = simulatedInventory();
    core.inventoryComplete = true;
}

inline void controlOnSimulatedMachine(engine::Runtime &runtime, QLocalSocket &controller)
{
    useSimulatedInventory(runtime.coreState());
    engine::ControlState &control = runtime.controlState();
    control.controller = &controller;
    control.ownerGeneration = 1;
}

} // namespace parv::testing
