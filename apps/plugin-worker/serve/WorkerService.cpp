// Main thread of serve mode: the control pump, the command dispatch, pause and resume with the audio
// thread's hold handshake, and the reply sender.

#include "serve/WorkerService.h"

#include "serve/ControlSocket.h"
#include "thread/ThreadQos.h"

#include <QApplication>
#include <QJsonDocument>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace parv::plugin {

using namespace protocol;

namespace {

// Bounds one pump() run so that a busy socket cannot starve the event loop; what is left waits for
// the next tick. A request whose bytes are all queued takes one step for the header and one for
// the payload, so 128 steps serve about 64 of them.
constexpr int PumpSteps = 128;
constexpr std::int64_t ReplyDeadlineMs = 15000;
constexpr std::int64_t HoldDeadlineMs = 2000;

QString const GeneralRefusal = QStringLiteral("插件控制操作被拒绝，未确认完成");

// Accepts a JSON number without a fraction inside the closed range: with 8000 to 96000, 44100
// passes and 44100.5 fails because its floor is 44100. Strings and null fail at the first test, so
// callers may cast the value to an integer afterwards.
bool integralIn(QJsonValue const &value, double low, double high)
{
    if (!value.isDouble())
        return false;
    double const number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number && number >= low && number <= high;
}

void sleepMs(int milliseconds)
{
    ::usleep(useconds_t(milliseconds) * 1000);
}

} // namespace

// Takes down the control thread's own scheduling values first, then starts the audio thread in the
// body, when the members have been initialised. The wait for ready_ gives up after 2000 sleeps of
// 1 ms, about two seconds, and construction then goes on; updateInfo() reports "ready" false until
// the record arrives.
WorkerService::WorkerService(QApplication &application, int controlFd, SharedAudio &shared)
    : application_(application), fd_(controlFd), shared_(shared)
{
    qos_class_t qosClass = 0;
    int relative = 0;
    controlGetResult_ = pthread_get_qos_class_np(pthread_self(), &qosClass, &relative);
    controlClass_ = std::int32_t(qosClass);
    controlRelativePriority_ = relative;
    audioThread_ = std::thread([this] { audioLoop(); });
    // The audio thread records its scheduling first of all; waiting for that record here makes every Open report
    // the transport the thread really has, however late a busy machine lets the thread run.
    for (int waited = 0; waited < 2000 && !ready_.load(std::memory_order_acquire); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop is set before the join, since join() returns only once audioLoop() has ended. The editor is
// closed last, with no audio thread left.
WorkerService::~WorkerService()
{
    shared_.stop.exchange(1, std::memory_order_acq_rel);
    audioThread_.join();
    plugin_.closeEditor();
}

WorkerState WorkerService::state() const
{
    return WorkerState(shared_.state.load(std::memory_order_acquire));
}

// Moves the state only if it is still the one the caller read. If the caller saw Running and
// another thread has stored Faulted since, the exchange fails and Faulted stays. Passing Faulted
// as expected is refused outright, so no transition made here leaves that state.
bool WorkerService::setState(WorkerState expected, WorkerState next)
{
    std::uint32_t current = std::uint32_t(expected);
    return expected != WorkerState::Faulted
        && shared_.state.compare_exchange_strong(current, std::uint32_t(next), std::memory_order_acq_rel);
}

void WorkerService::setFaulted()
{
    shared_.holdRequest.store(1, std::memory_order_release);
    shared_.state.exchange(std::uint32_t(WorkerState::Faulted), std::memory_order_acq_rel);
}

// Makes application.exec() return this code once control is back in the loop; the caller must
// still return by itself. finished_ turns later pump() calls into no-ops.
void WorkerService::quit(int code)
{
    finished_ = true;
    application_.exit(code);
}

// Waits for the audio thread to let go of the plug-in, then deactivates it and enters Paused. For
// an opened plug-in two answers are needed: the hold acknowledgement and the flush of pending
// parameters. A failure does not withdraw the hold request; resume() is what clears it.
bool WorkerService::pause(QString &error)
{
    std::uint64_t flushTarget = 0;
    // The flush is a numbered ticket: with the counter at 4 the target is 5, and the loop below
    // waits until flushApplied_ reads 5, so the flush of an earlier pause cannot pass for this
    // one. It is taken before the hold request, so that a thread seeing the request sees the
    // ticket too.
    if (opened_)
        flushTarget = flushRequested_.fetch_add(1, std::memory_order_acq_rel) + 1;
    shared_.holdRequest.store(1, std::memory_order_release);
    std::int64_t const start = steadyMilliseconds();
    while (!(shared_.holdAcknowledged.load(std::memory_order_acquire) != 0
        && (!opened_ || flushApplied_.load(std::memory_order_acquire) == flushTarget))) {
        if (shared_.stop.load(std::memory_order_acquire) != 0 || state() == WorkerState::Faulted) {
            error = QStringLiteral("插件在暂停期间已停止或发生故障，已保持静音");
            return false;
        }
        if (steadyMilliseconds() - start >= HoldDeadlineMs) {
            error = QStringLiteral("插件音频暂停超时，已保持静音");
            return false;
        }
        sleepMs(1);
    }
    if (opened_ && flushFailed_.load(std::memory_order_relaxed)) {
        error = QStringLiteral("待处理插件参数提交失败，未确认更改成功");
        return false;
    }
    if (state() == WorkerState::Faulted) {
        error = QStringLiteral("插件音频在暂停期间发生故障，已保持静音");
        return false;
    }
    if (opened_ && !plugin_.activate(false, error))
        return false;
    WorkerState const current = state();
    if (current == WorkerState::Faulted || !setState(current, WorkerState::Paused)) {
        error = QStringLiteral("插件音频在暂停期间发生故障，已保持静音");
        return false;
    }
    return true;
}

// Undoes pause() in reverse: the plug-in is activated and the state set to Running while the audio
// thread is still held, and only then is the hold released. Releasing it earlier could let the
// thread process an inactive plug-in. The loop at the end waits for the acknowledgement to drop
// back to 0.
bool WorkerService::resume(QString &error)
{
    if (!opened_ || shared_.holdAcknowledged.load(std::memory_order_acquire) == 0 || state() == WorkerState::Faulted) {
        error = QStringLiteral("插件尚未完成准备与暂停，已拒绝该操作");
        return false;
    }
    if (!plugin_.activate(true, error))
        return false;
    WorkerState const current = state();
    if (current == WorkerState::Faulted || !setState(current, WorkerState::Running)) {
        error = QStringLiteral("插件音频在恢复前发生故障，已保持静音");
        return false;
    }
    shared_.holdRequest.store(0, std::memory_order_release);
    std::int64_t const start = steadyMilliseconds();
    while (shared_.holdAcknowledged.load(std::memory_order_acquire) != 0) {
        if (steadyMilliseconds() - start >= HoldDeadlineMs) {
            error = QStringLiteral("插件音频恢复超时，已保持静音");
            return false;
        }
        sleepMs(1);
    }
    return true;
}

// Builds the info object for replies and also copies latency, tail, restart flags and parameter
// revision into the shared block. RestoreState calls it for that second effect alone and drops the
// object.
QJsonObject WorkerService::updateInfo()
{
    QJsonObject info = plugin_.info();
    shared_.latencyFrames.exchange(std::uint32_t(info.value("latencyFrames").toDouble()), std::memory_order_acq_rel);
    shared_.tailFrames.exchange(std::uint32_t(info.value("tailFrames").toDouble()), std::memory_order_acq_rel);
    shared_.restartFlags.exchange(std::uint32_t(info.value("restartFlags").toInteger()), std::memory_order_acq_rel);
    shared_.parameterRevision.store(plugin_.parameterRevision(), std::memory_order_release);

    // The audio thread fills scheduling_ and it may be incomplete before ready_ is set, so until
    // then a default record is used in its place.
    bool const ready = ready_.load(std::memory_order_acquire); // the record is complete once set
    SchedulingRecord const record = ready ? scheduling_ : SchedulingRecord{};
    qos_class_t qosClass = 0;
    int relative = 0;
    int const controlAfter = pthread_get_qos_class_np(pthread_self(), &qosClass, &relative);
    info.insert("macInteractiveTransport", ready && record.setResult == 0 && record.afterGetResult == 0
            && record.afterClass == std::int32_t(QOS_CLASS_USER_INTERACTIVE));
    info.insert("macAudioThreadScheduling", QJsonObject{
        {"ready", ready},
        {"beforeGetResult", record.beforeGetResult},
        {"beforeClass", record.beforeClass},
        {"beforeRelativePriority", record.beforeRelativePriority},
        {"setResult", record.setResult},
        {"afterGetResult", record.afterGetResult},
        {"afterClass", record.afterClass},
        {"afterRelativePriority", record.afterRelativePriority},
        {"audioThreadId", QString::number(record.threadId)},
        {"controlThreadId", QString::number(std::uint64_t(::syscall(SYS_gettid)))},
        {"controlBeforeGetResult", controlGetResult_},
        {"controlBeforeClass", controlClass_},
        {"controlBeforeRelativePriority", controlRelativePriority_},
        {"controlAfterGetResult", controlAfter},
        {"controlAfterClass", std::int32_t(qosClass)},
        {"controlAfterRelativePriority", relative},
    });
    return info;
}

// A payload over MaxPayload is refused before a byte is sent. After a failed send part of a frame
// may already be out and the stream cannot be realigned, which is why pump() quits when this
// returns false.
bool WorkerService::sendReply(std::uint64_t sequence, bool success, QByteArray const &payload)
{
    if (std::size_t(payload.size()) > MaxPayload)
        return false;
    FrameHeader const header = replyHeader(sequence, success, std::uint32_t(payload.size()));
    std::int64_t const deadline = steadyMilliseconds() + ReplyDeadlineMs;
    return sendAll(fd_, &header, sizeof header, deadline, shared_.stop)
        && sendAll(fd_, payload.constData(), std::size_t(payload.size()), deadline, shared_.stop);
}

// One turn of the main thread, run by the timer and by socketReadable(): mirror the plug-in's
// values into the shared block, honour the stop word, then read and answer requests. Partial
// frames stay in header_ and payload_ between runs. A plug-in call may run a nested event loop
// whose ticks land here again, so the flags turn those calls away.
void WorkerService::pump()
{
    if (pumping_ || finished_ || snapshotBusy_)
        return;
    pumping_ = true;
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{pumping_};

    if (opened_ && state() != WorkerState::Faulted) {
        plugin_.pollController();
        shared_.parameterRevision.store(plugin_.parameterRevision(), std::memory_order_release);
        std::uint32_t const flags = plugin_.restartFlags();
        shared_.restartFlags.store(flags, std::memory_order_release);
        shared_.tailFrames.store(plugin_.tailFrames(), std::memory_order_relaxed);
        // On an I/O or latency change a running plug-in is marked RestartRequested and held, and
        // resume() later lifts the hold. A Paused state is left alone.
        if (flags & (RestartIoChanged | RestartLatencyChanged)) {
            WorkerState const current = state();
            if ((current == WorkerState::Running || current == WorkerState::RestartRequested)
                && setState(current, WorkerState::RestartRequested))
                shared_.holdRequest.store(1, std::memory_order_release);
        }
    }
    if (shared_.stop.load(std::memory_order_acquire) != 0) {
        quit(ExitDone);
        return;
    }
    // An idle tick makes no system call: the notifier is level-triggered and reports each byte, and the end of
    // the engine's socket, on the loop's next wait.
    if (socketDrained_)
        return;
    std::size_t ready = 0;
    if (!available(fd_, ready)) {
        quit(ExitEngineGone);
        return;
    }
    socketDrained_ = ready == 0;
    for (int step = 0; step < PumpSteps && ready > 0; ++step) {
        // One partial read: the bytes received, 0 to retry after an interruption, -1 to end this run.
        auto receive = [this, ready](void *into, std::size_t missing) -> ssize_t {
            ssize_t const n = ::recv(fd_, into, std::min(missing, ready), MSG_DONTWAIT);
            if (n > 0)
                return n;
            if (n < 0 && errno == EINTR)
                return 0;
            // End of file or a real error ends the worker; EAGAIN merely means nothing is left for
            // now, and the partly filled frame is completed in a later run.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                quit(ExitEngineGone);
            socketDrained_ = true;
            return -1;
        };
        if (headerBytes_ < sizeof header_) {
            ssize_t const n = receive(header_ + headerBytes_, sizeof header_ - headerBytes_);
            if (n < 0)
                return;
            headerBytes_ += std::size_t(n);
            if (headerBytes_ == sizeof header_) {
                FrameHeader header;
                std::memcpy(&header, header_, sizeof header);
                // After a bad header the start of the next frame cannot be found, so the worker
                // faults and exits instead of answering.
                if (!validRequestHeader(header, lastSequence_)) {
                    setFaulted();
                    quit(ExitMalformedFrame);
                    return;
                }
                payload_.resize(qsizetype(header.length));
                payloadBytes_ = 0;
            }
        } else if (payloadBytes_ < std::size_t(payload_.size())) {
            ssize_t const n = receive(payload_.data() + payloadBytes_, std::size_t(payload_.size()) - payloadBytes_);
            if (n < 0)
                return;
            payloadBytes_ += std::size_t(n);
        }
        // Tested in the same step as the reads: a header with length 0 completes its request at
        // once, as payloadBytes_ and the payload size are both 0.
        if (headerBytes_ == sizeof header_ && payloadBytes_ == std::size_t(payload_.size())) {
            FrameHeader header;
            std::memcpy(&header, header_, sizeof header);
            QByteArray reply;
            QString error;
            bool const ok = dispatch(Command(header.command), payload_, reply, error);
            if (!ok) {
                if (error.isEmpty())
                    error = GeneralRefusal;
                reply = QByteArray::fromStdString(boundedFailureText(error.toUtf8().toStdString()));
            } else if (reply.size() > qsizetype(successReplyCap(Command(header.command)))) {
                // Never exceed what the engine accepts: answer failure instead.
                reply = QByteArray::fromStdString(boundedFailureText(GeneralRefusal.toStdString()));
            }
            bool const success = ok && reply.size() <= qsizetype(successReplyCap(Command(header.command)));
            if (!sendReply(header.sequence, success, reply)) {
                quit(ExitEngineGone);
                return;
            }
            lastSequence_ = header.sequence;
            headerBytes_ = 0;
            payload_.clear();
            payloadBytes_ = 0;
            // PauseAndQuit takes effect here, after its reply has been sent in full.
            if (quitAfterReply_) {
                quit(ExitDone);
                return;
            }
        }
        if (!available(fd_, ready)) {
            quit(ExitEngineGone);
            return;
        }
        socketDrained_ = ready == 0;
    }
}

// Clearing the flag first matters even when pump() turns the call away: a later timer tick then
// looks at the socket.
void WorkerService::socketReadable()
{
    socketDrained_ = false;
    pump();
}

// Turns exceptions from a command into a refusal with an error text, so none reaches the Qt event
// loop. A Parameter command that threw also faults the instance; for other commands the state is
// not touched here.
bool WorkerService::dispatch(Command command, QByteArray const &payload, QByteArray &reply, QString &error)
{
    try {
        return perform(command, payload, reply, error);
    } catch (std::exception const &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("插件控制发生未知异常，已安全处置");
    }
    if (command == Command::Parameter)
        setFaulted();
    return false;
}

// Runs one request; false with an empty error is answered with the general text by pump(). A
// Faulted instance refuses every command, CloseEditor and PauseAndQuit included, and before a
// successful Open nothing but Open is accepted.
bool WorkerService::perform(Command command, QByteArray const &payload, QByteArray &reply, QString &error)
{
    auto fail = [&error](QString const &text) {
        error = text;
        return false;
    };
    bool const held = shared_.holdAcknowledged.load(std::memory_order_acquire) != 0;
    if (state() == WorkerState::Faulted)
        return fail(QStringLiteral("插件实例已发生故障，请重新加载插件"));
    if (command == Command::Open) {
        if (opened_)
            return fail(QStringLiteral("插件 Worker 已初始化，未重复初始化"));
        QJsonParseError parseError{};
        QJsonDocument const document = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return fail(QStringLiteral("插件初始化 JSON 格式无效，已拒绝启动"));
        QJsonObject const open = document.object();
        QStringList keys = open.keys();
        keys.sort();
        // The sorted key list must match exactly, so a missing key and an extra one are both
        // refused.
        if (keys != QStringList{"classId", "module", "quantum", "sampleRate", "sidechain", "state"}
            || !open.value("module").isString() || !open.value("classId").isString()
            || !open.value("sidechain").isBool())
            return fail(QStringLiteral("插件初始化字段无效，已拒绝启动"));
        std::uint32_t const quantum = shared_.quantum.load(std::memory_order_acquire);
        // The quantum must equal the one already in the shared block: 512 is in range but is
        // refused when the block says 256.
        if (!integralIn(open.value("sampleRate"), 8000, 96000) || !integralIn(open.value("quantum"), 16, 512)
            || std::uint32_t(open.value("quantum").toDouble()) != quantum)
            return fail(QStringLiteral("插件采样率或传输块长度无效，已拒绝启动"));
        QJsonValue const state = open.value("state");
        if (!state.isNull() && !state.isObject())
            return fail(GeneralRefusal);
        if (!plugin_.open(open.value("module").toString(), open.value("classId").toString(),
                int(open.value("sampleRate").toDouble()), int(quantum), open.value("sidechain").toBool(), error))
            return false;
        if (state.isObject() && !plugin_.restoreState(state.toObject(), error))
            return false;
        // Set only after open and any restore have succeeded; until then other commands are
        // refused and pump() does not poll the controller.
        opened_ = true;
        WorkerState const current = this->state();
        if (current == WorkerState::Faulted || !setState(current, WorkerState::Paused))
            return fail(QStringLiteral("插件初始化期间发生音频协议错误，已拒绝启动"));
        reply = QJsonDocument(updateInfo()).toJson(QJsonDocument::Compact);
        return true;
    }
    if (!opened_)
        return fail(QStringLiteral("插件尚未初始化，已拒绝该操作"));

    switch (command) {
    case Command::Parameter: {
        // The id is in bytes 0 to 3, the offset in 4 to 7 and the value in 8 to 15, in native byte
        // order. memcpy avoids unaligned reads from the buffer.
        if (payload.size() != 16)
            return fail(QStringLiteral("插件参数帧无效，未应用更改"));
        std::uint32_t id;
        std::int32_t offset;
        double value;
        std::memcpy(&id, payload.constData(), 4);
        std::memcpy(&offset, payload.constData() + 4, 4);
        std::memcpy(&value, payload.constData() + 8, 8);
        return plugin_.parameter(id, value, offset, error);
    }
    case Command::Info:
        if (!payload.isEmpty())
            return fail(QStringLiteral("插件信息请求含有不允许的数据，已拒绝请求"));
        plugin_.pollController();
        reply = QJsonDocument(updateInfo()).toJson(QJsonDocument::Compact);
        return true;
    case Command::SaveState: {
        // held is true after pause() and also when pump() raised the hold for a restart and the
        // audio thread has acknowledged it. An empty payload is required too.
        if (!held || !payload.isEmpty())
            return fail(QStringLiteral("捕获插件状态前必须完成受限暂停，未保存过期状态"));
        QJsonObject const state = plugin_.saveState(error);
        if (!error.isEmpty())
            return false;
        reply = QJsonDocument(state).toJson(QJsonDocument::Compact);
        return true;
    }
    case Command::RestoreState: {
        if (!held)
            return fail(QStringLiteral("恢复插件状态前必须完成暂停，已拒绝操作"));
        QJsonParseError parseError{};
        QJsonDocument const document = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return fail(QStringLiteral("插件状态 JSON 格式无效，已拒绝恢复"));
        if (!plugin_.restoreState(document.object(), error))
            return false;
        updateInfo();
        return true;
    }
    case Command::OpenEditor: {
        if (payload.size() != 8)
            return fail(QStringLiteral("插件编辑器窗口归属数据无效，已拒绝打开"));
        std::uint64_t owner;
        std::memcpy(&owner, payload.constData(), 8);
        return plugin_.openEditor(owner, error);
    }
    case Command::CloseEditor:
        if (!payload.isEmpty())
            return fail(QStringLiteral("插件编辑器请求含有不允许的数据，已拒绝请求"));
        plugin_.closeEditor();
        return true;
    case Command::Pause:
        if (!payload.isEmpty())
            return fail(GeneralRefusal);
        return pause(error);
    case Command::Resume:
        if (!payload.isEmpty())
            return fail(GeneralRefusal);
        return resume(error);
    case Command::Reconfigure:
        // The plug-in stays held afterwards; Resume is a separate command.
        if (!held || !payload.isEmpty())
            return fail(QStringLiteral("重新配置插件前必须完成暂停，已拒绝操作"));
        if (!plugin_.reconfigure(error))
            return false;
        reply = QJsonDocument(updateInfo()).toJson(QJsonDocument::Compact);
        return true;
    case Command::PauseAndQuit:
        if (!pause(error))
            return false;
        quitAfterReply_ = true;
        return true;
    case Command::SnapshotActiveState: {
        // Unlike SaveState this wants a plug-in that keeps processing, so both a state other than
        // Running and a pending hold are refused.
        if (!payload.isEmpty() || snapshotBusy_ || state() != WorkerState::Running
            || shared_.holdRequest.load(std::memory_order_acquire) != 0)
            return fail(QStringLiteral("持续处理状态快照需要健康的插件处理状态，未保存过期状态"));
        snapshotBusy_ = true;
        ActiveStateHeader header{};
        QJsonObject const state = plugin_.snapshotActiveState(header, error);
        snapshotBusy_ = false;
        if (!error.isEmpty())
            return false;
        // The reply is the raw header followed directly by compact JSON, so the reader splits it
        // at sizeof header.
        reply = QByteArray(reinterpret_cast<char const *>(&header), sizeof header)
            + QJsonDocument(state).toJson(QJsonDocument::Compact);
        return true;
    }
    case Command::Open:
        break;
    }
    return fail(GeneralRefusal);
}

} // namespace parv::plugin
