#pragma once

// Turning the main thread's event loop in a test until something holds: what posted calls, timers and
// background jobs' deliveries need. Header only: any engine test program can include it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace parv::testing {

// Turns the event loop until done() holds (checked before every turn); false after timeoutMs.
template <class Done>
bool spinEventLoopUntil(Done done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::msleep(1);
    }
    return true;
}

} // namespace parv::testing
