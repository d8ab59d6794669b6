#pragma once

// Under real discovery a runtime's device inventory comes from its first background device check, about
// 20 ms after the event loop first turns; until then device-dependent operations answer
// "device_inventory_pending". A test that needs the devices waits here after building its runtime.
// Header only: any engine test program can include it.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace parv::testing {

// Turns the event loop until the runtime applied an inventory; false after the time-out.
inline bool waitForFirstInventory(engine::Runtime &runtime, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!runtime.coreState().inventoryComplete) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

} // namespace parv::testing
