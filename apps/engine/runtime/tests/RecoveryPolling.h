#pragma once

// For tests that watch a runtime recover by itself: turns it as its event loop and the native poll would, and
// keeps every distinct "autoRecovery" report seen on the way. Header only: any engine test program can include it.

#include "runtime/Runtime.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace parv::testing {

class RecoveryPolling {
public:
    QJsonObject report() { return runtime->deviceRecoverySnapshot(); }
    QString status() { return report().value("status").toString(); }

    void step()
    {
        runtime->pollNative();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void poll(std::chrono::milliseconds span)
    {
        const auto until = std::chrono::steady_clock::now() + span;
        do {
            step();
        } while (std::chrono::steady_clock::now() < until);
    }
    // Polls until done or the time is up; every distinct report on the way is kept.
    bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            step();
            const QJsonObject now = report();
            if (seen.isEmpty() || seen.last() != now)
                seen.append(now);
        }
        return true;
    }

    std::unique_ptr<engine::Runtime> runtime;
    QList<QJsonObject> seen;
};

} // namespace parv::testing
