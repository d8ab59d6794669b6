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

inline void controlOnSimulatedMachine(engine::Runtime &runtime, QLocalSocket &controller)
{
    engine::CoreState &core = runtime.coreState();
    core.realDiscovery = true;
    core.deviceCache = simulatedInventory();
    core.inventoryComplete = true;
    engine::ControlState &control = runtime.controlState();
    control.controller = &controller;
    control.ownerGeneration = 1;
}

} // namespace parv::testing
