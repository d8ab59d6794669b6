#pragma once

// Serve mode's service: the hosted plug-in, the audio thread that moves packets between the shared block
// and the plug-in, and the control-frame reader and writer that the main thread's pump drives.

#include "host/WorkerPlugin.h"

#include <parv/plugins/Protocol.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

class QApplication;

namespace parv::plugin {

namespace protocol = ::parv::plugins::protocol;

// Written once by the audio thread before `ready`.
struct SchedulingRecord {
    std::int32_t beforeGetResult = -1;
    std::int32_t beforeClass = 0;
    std::int32_t beforeRelativePriority = 0;
    std::int32_t setResult = -1;
    std::int32_t afterGetResult = -1;
    std::int32_t afterClass = 0;
    std::int32_t afterRelativePriority = 0;
    std::uint64_t threadId = 0;
};

class WorkerService {
public:
    WorkerService(QApplication &application, int controlFd, protocol::SharedAudio &shared);
    ~WorkerService();
    WorkerService(WorkerService const &) = delete;
    WorkerService &operator=(WorkerService const &) = delete;

    bool pause(QString &error);
    bool resume(QString &error);
    QJsonObject updateInfo();
    // One run of the control pump; ends the event loop with an exit code when the worker must end. The 1 ms
    // tick calls it: once the socket was found empty, a tick leaves the socket alone until socketReadable.
    void pump();
    // The read notifier saw the socket readable (bytes, or the engine's end gone): the run that follows reads.
    void socketReadable();
    // False when the pump asked the event loop to end.
    bool running() const { return !finished_; }

private:
    void audioLoop() noexcept;
    void quit(int code);
    // Performs one complete request; the reply payload or the failure text.
    bool dispatch(protocol::Command command, QByteArray const &payload, QByteArray &reply, QString &error);
    bool perform(protocol::Command command, QByteArray const &payload, QByteArray &reply, QString &error);
    bool sendReply(std::uint64_t sequence, bool success, QByteArray const &payload);
    protocol::WorkerState state() const;
    bool setState(protocol::WorkerState expected, protocol::WorkerState next);
    void setFaulted();

    QApplication &application_;
    int fd_;
    protocol::SharedAudio &shared_;
    WorkerPlugin plugin_;
    SchedulingRecord scheduling_;
    std::atomic<bool> ready_{false};
    std::int32_t controlGetResult_ = -1;
    std::int32_t controlClass_ = 0;
    std::int32_t controlRelativePriority_ = 0;
    std::atomic<std::uint64_t> flushRequested_{0};
    std::atomic<std::uint64_t> flushApplied_{0};
    std::atomic<bool> flushFailed_{false};
    bool opened_ = false;
    bool snapshotBusy_ = false;
    bool quitAfterReply_ = false;
    bool finished_ = false;
    bool pumping_ = false;
    bool socketDrained_ = false; // the last look found nothing queued and the notifier has not fired since
    unsigned char header_[sizeof(protocol::FrameHeader)] = {};
    std::size_t headerBytes_ = 0;
    QByteArray payload_;
    std::size_t payloadBytes_ = 0;
    std::uint64_t lastSequence_ = 0;
    std::thread audioThread_;
};

} // namespace parv::plugin
