#pragma once

// The two records a plug-in job is shared through: the job itself (made and completed on the main thread, its
// body run on the instance's control thread) and the instance's control record with its thread and its
// running and waiting job. The body writes the result fields only before it sets `done` (release); the main
// thread reads them only after it saw `done` (acquire).

#include "plugins/ControlWorker.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class QLocalSocket;

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

class PluginRunSafety;
struct PluginControl;

struct PluginJob
{
    // Written by the main thread when the job is made.
    QString kind;
    QJsonObject args;
    std::uint64_t id = 0;
    std::uint64_t sessionGeneration = 0;
    std::weak_ptr<PluginControl> control;
    std::shared_ptr<PluginControl> heldControl; // keeps a control record whose instance is not in the table

    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};

    // Results: written by the body, read after done.
    bool ok = false;
    QString error;
    QJsonObject metadata;
    QJsonValue state;
    std::uint32_t latencyFrames = 0;
    std::uint32_t tailFrames = 0;
    bool activeSnapshot = false;
    std::weak_ptr<plugins::IsolatedPlugin> plugin;
    std::uint64_t streamGeneration = 0;
    std::uint64_t parameterRevision = 0;
    std::uint32_t snapshotTailFrames = 0;
    std::shared_ptr<plugins::IsolatedPlugin> prepared;
    std::shared_ptr<PluginRunSafety> runSafety;
    bool runSafetyRefused = false;
    bool awaitingRevalidation = false;
    // When the body began and ended on its control thread: shows whether jobs of different instances overlapped.
    std::chrono::steady_clock::time_point ranFrom;
    std::chrono::steady_clock::time_point ranUntil;

    // The parked control reply (main thread).
    QPointer<QLocalSocket> replyConnection;
    QJsonValue replyId = QJsonValue(QJsonValue::Undefined);
    std::uint64_t replyOwnerGeneration = 0;
    std::uint32_t replyFaultEpoch = 0;

    bool finished() const { return done.load(std::memory_order_acquire); } // pairs with the body's release
    // The body's last act: stamps the end and publishes every result field.
    void publish()
    {
        ranUntil = std::chrono::steady_clock::now();
        done.store(true, std::memory_order_release); // pairs with finished()
    }
};

struct PluginControl
{
    std::shared_ptr<plugins::ControlWorker> worker;
    std::shared_ptr<PluginJob> running;
    std::shared_ptr<PluginJob> queued;
    // A job answered as given up while its body still ran: the thread stays taken until the body ends.
    std::shared_ptr<PluginJob> abandoned;
    std::weak_ptr<plugins::IsolatedPlugin> plugin;
    std::uint64_t mirroredRevision = 0;
    bool scanReadinessOwed = false;
    QElapsedTimer editorMirrorTimer;

    // The thread still runs a job the main thread has already answered: nothing else may be put on it.
    bool draining() const { return abandoned && !abandoned->finished(); }
    // A job runs, waits or drains: no other may start here.
    bool busy() const { return running || queued || draining(); }
    // Busy for a user's change or save: the engine's own parameter read is not, as a state read waits behind it.
    bool busyForChange() const
    {
        return queued || draining() || (running && running->kind != QLatin1String("parameterRefresh"));
    }

    PluginControl() = default;
    PluginControl(const PluginControl &) = delete;
    PluginControl &operator=(const PluginControl &) = delete;
    // Cancels its jobs and asks its plug-in, when still alive, to stop.
    ~PluginControl();
};

} // namespace parv::engine
