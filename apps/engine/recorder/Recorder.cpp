// The recorder's controlling-thread side: construction, start, poll, pause, markers and stop.

#include "recorder/Recorder.h"

#include "recorder/RecorderData.h"
#include "recorder/RecordingFormat.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <QUuid>

namespace parv::engine {

namespace {

// Indexed by Recorder::ErrorCode, so the order must follow the enum. A new code needs an entry
// here and a higher bound in errorMessage.
const char16_t *const kMessages[] = {
    u"",
    u"磁盘写入跟不上，录音已停止并保留已接收内容",
    u"录音文件写入失败或磁盘空间不足，已保留同步的可恢复分段",
    u"录音元数据写入失败，已停止录音并保留 WAV",
    u"无法创建录音目录，请检查权限和磁盘空间",
    u"录音事件超过大小或缓冲限制，录音已停止并保留已写入内容",
};

} // namespace

QString Recorder::errorMessage(int code)
{
    if (code < 0 || code > 5)
        return QString();
    return QString::fromUtf16(kMessages[code]);
}

// Starts the recorder thread, whose event loop then serves the drain timer and the calls queued on
// worker. The timer is a child of worker, so moveToThread carries both over; it is not started
// here.
Recorder::Recorder()
    : d(std::make_unique<Data>())
{
    d->thread = std::make_unique<QThread>();
    d->thread->setObjectName(QStringLiteral("parv-recorder")); // Qt names the thread after it as it starts
    d->worker = new QObject;
    d->drainTimer = new QTimer(d->worker);
    d->drainTimer->setInterval(10);
    QObject::connect(d->drainTimer, &QTimer::timeout, d->worker, [this] { drain(); });
    d->worker->moveToThread(d->thread.get());
    QObject::connect(d->thread.get(), &QThread::finished, d->worker, &QObject::deleteLater);
    d->thread->start(QThread::InheritPriority);
}

// stop waits for a call served by the recorder thread's event loop, so it has to come before quit;
// wait then keeps Data alive until the thread has ended.
Recorder::~Recorder()
{
    if (!d->finished.load(std::memory_order_acquire))
        stop();
    d->thread->quit();
    d->thread->wait();
}

// Checks its arguments first, so a refused start changes no state. A true result means that the
// preparation is queued, not that it worked: later failures show in the error code, and audio is
// taken once poll opens acceptance.
bool Recorder::start(const QString &folder, QString &error, const QJsonObject &initialState)
{
    if (d->accepting.load() || !d->finished.load(std::memory_order_acquire)) {
        error = QStringLiteral("录音正在进行或仍在写入收尾");
        return false;
    }
    if (folder.trimmed().isEmpty() || QDir::isRelativePath(folder)) {
        error = QStringLiteral("请选择有效的绝对录音目录");
        return false;
    }
    if (QJsonDocument(initialState).toJson(QJsonDocument::Compact).size() > kMaxStateBytes) {
        error = QStringLiteral("录音初始状态超过 48 KiB，未启动录音");
        return false;
    }

    d->folder = folder;
    d->basePath = QDir(folder).filePath(recordingBaseName(QDateTime::currentDateTime(), QUuid::createUuid()));

    // A push of the previous recording that passed its acceptance check must publish before the
    // positions go back to 0, or its audio would land in this recording.
    while (d->pushesInFlight.load() != 0)
        QThread::yieldCurrentThread();
    d->audio.reset();
    d->events.reset();
    d->currentState = initialState;
    d->sessionNow.store(false);
    d->errorCode.store(NoError);
    d->stopRequested.store(false);
    d->finished.store(false);
    d->paused.store(false);
    d->ready.store(false);
    d->startPending.store(true);
    d->framesReceived.store(0, std::memory_order_relaxed);
    d->segmentDataBytes = 0;
    d->framesBeforeSegment = 0;
    d->framesWritten.store(0);
    d->segmentIndex = 0;
    d->freeSpace.store(-1);

    // The queued call publishes everything above to the recorder thread.
    QMetaObject::invokeMethod(d->worker, [this, initialState] { prepare(initialState); }, Qt::QueuedConnection);
    return true;
}

// Opens acceptance once ready is set, and returns true once for a start. The result says nothing
// about success: it is also true if the recording failed in the meantime, so the caller has to ask
// error().
bool Recorder::poll()
{
    if (!d->ready.exchange(false))
        return false;
    if (!d->stopRequested.load() && d->errorCode.load() == NoError && !d->finished.load()) {
        d->accepting.store(true);
        // A failure on another thread may land between the test and the store above, which would
        // undo its clearing of accepting. Since failOnce and fail set the code before they clear
        // accepting, this second look finds it.
        if (d->stopRequested.load() || d->errorCode.load() != NoError)
            d->accepting.store(false);
    }
    return d->startPending.exchange(false);
}

bool Recorder::pause(bool paused)
{
    if (!d->accepting.load())
        return false;
    if (d->paused.load() == paused)
        return true;
    d->paused.store(paused);
    QJsonObject line;
    line.insert(QStringLiteral("kind"), QStringLiteral("pause"));
    line.insert(QStringLiteral("action"), paused ? QStringLiteral("pause") : QStringLiteral("resume"));
    line.insert(QStringLiteral("frame"), qint64(d->framesReceived.load(std::memory_order_relaxed)));
    line.insert(QStringLiteral("at"), utcStamp());
    return queueMarker(line, true);
}

void Recorder::markState(const QJsonObject &state)
{
    if (!d->accepting.load() && !d->startPending.load())
        return;
    QJsonObject changes;
    for (auto it = state.begin(); it != state.end(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("action") || key == QLatin1String("frame") || key == QLatin1String("at"))
            continue;
        const auto current = d->currentState.constFind(key);
        // Just the differences are journalled: with a=1, b=2 known, a call with a=1, b=3 queues
        // b=3. A key missing from the call keeps its old value. The line is queued even when
        // nothing changed.
        if (current == d->currentState.constEnd() || current.value() != it.value()) {
            changes.insert(key, it.value());
            d->currentState.insert(key, it.value());
        }
    }
    QJsonObject line;
    line.insert(QStringLiteral("kind"), QStringLiteral("state"));
    // Only a string action is written: recovery refuses any other kind of action.
    const QJsonValue action = state.value(QStringLiteral("action"));
    if (action.isString())
        line.insert(QStringLiteral("action"), action);
    line.insert(QStringLiteral("state"), changes);
    line.insert(QStringLiteral("frame"), qint64(d->framesReceived.load(std::memory_order_relaxed)));
    line.insert(QStringLiteral("at"), utcStamp());
    queueMarker(line, false);
}

bool Recorder::queueMarker(const QJsonObject &marker, bool sessionNow)
{
    QByteArray line = QJsonDocument(marker).toJson(QJsonDocument::Compact);
    line.append('\n');
    // The merged state is measured too, since markState has already added the changes to it. The
    // empty ring holds four lines of the largest size (262144 / 65536). A line that doesn't fit
    // ends the recording, so the journal has no unnoticed gap.
    const bool fits = line.size() <= kMaxLineBytes
        && QJsonDocument(d->currentState).toJson(QJsonDocument::Compact).size() <= kMaxStateBytes
        && uint64_t(line.size()) <= d->events.freeRoom();
    if (!fits) {
        failOnce(EventOverflow);
        return false;
    }
    d->events.write(line.constData(), uint64_t(line.size()));
    // Set after the write, so the recorder thread finds the marker in the ring once it sees the
    // flag.
    if (sessionNow)
        d->sessionNow.store(true);
    return true;
}

void Recorder::requestStop()
{
    d->accepting.store(false);
    d->stopRequested.store(true);
}

// Blocks until the recorder thread has drained and finished, so it must not be called on that
// thread, where the blocking call would deadlock. Afterwards the writer state can be read here, as
// the self test does.
void Recorder::stop()
{
    if (d->finished.load(std::memory_order_acquire))
        return;
    requestStop();
    // Queued behind a preparation that has not run yet, so a stop right after start creates no file.
    QMetaObject::invokeMethod(
        d->worker,
        [this] {
            drain();
            // drain may have finished the recording itself; the test keeps finish from running a
            // second time.
            if (!d->finished.load())
                finish();
        },
        Qt::BlockingQueuedConnection);
}

QString Recorder::error() const
{
    return errorMessage(d->errorCode.load());
}

QString Recorder::metadataPath() const
{
    return d->basePath.isEmpty() ? QString() : d->basePath + QStringLiteral("-session.json");
}

// Codes 1, 3 and 5 never replace a code already set; every failure ends acceptance.
void Recorder::failOnce(int code)
{
    int none = NoError;
    // A RingOverflow followed by an EventOverflow stays 1. push calls this on the audio thread,
    // hence an atomic exchange and no lock.
    d->errorCode.compare_exchange_strong(none, code);
    d->accepting.store(false);
    d->stopRequested.store(true);
}

// Codes 2 and 4 replace what was set.
void Recorder::fail(int code)
{
    d->errorCode.store(code);
    d->accepting.store(false);
    d->stopRequested.store(true);
}

} // namespace parv::engine
