/*
 * Runs one loopback capture, of a process or of the whole system, into a ring buffer it owns.
 * start checks the request, stops the previous capture, builds a new ring and hands its raw
 * pointer to the capture for the receive callback. The ring also carries the admission flag, which
 * can be opened at once or later through setAdmitted. stop ends the capture before it frees the
 * ring. snapshot combines the capture state, the ring's counters and the accepted request into one
 * JSON report, while conflicts and allowsOutputs judge a request before it is started.
 */
#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/ExternalMusicBuffer.h"
#include "sources/LoopbackCapture.h"
#include "time/PlatformClock.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>

#include <algorithm>

namespace parv::engine {

namespace {

// The strict standard Base64 decoding of a Core Audio UID; empty on any decoding error.
QByteArray decodedUid(const QString &id)
{
    const auto decoded = QByteArray::fromBase64Encoding(id.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

// Whether playback of a captured process is managed is asked once here; semantics relies on this
// stored answer for the object's whole life.
ExternalMusic::ExternalMusic() : playbackManaged(platform::LoopbackCapture::processPlaybackManaged()) {}

ExternalMusic::~ExternalMusic()
{
    // The capture holds a raw pointer to the ring, so it has to end before the members are
    // destroyed, whatever their order.
    stop();
}

// Every check comes before the running capture is touched, so a refused request leaves it going.
// With deferAdmission the new ring starts closed, and a capture that fails to start is kept in an
// error state for snapshot instead of being cleared.
bool ExternalMusic::start(const QJsonObject &arguments, const QStringList &, QString &error, bool deferAdmission)
{
    static const QStringList known{QStringLiteral("mode"), QStringLiteral("pid"), QStringLiteral("deviceId"),
                                   QStringLiteral("riskAccepted"), QStringLiteral("identity"),
                                   QStringLiteral("instanceId")};
    // An unknown key is refused rather than ignored, so a misspelt one cannot silently drop a
    // check such as identity.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!known.contains(it.key())) {
            error = QStringLiteral("不支持的采集参数：") + it.key();
            return false;
        }
    }
    const QString mode = arguments.value(QStringLiteral("mode")).toString();
    QJsonObject accepted = arguments;
    platform::LoopbackConfig next;
    if (mode == QLatin1String("process")) {
        quint32 pid = 0;
        if (!pidArgument(arguments.value(QStringLiteral("pid")), pid)) {
            error = QStringLiteral("请选择有效播放器进程");
            return false;
        }
        if (!platform::LoopbackCapture::processSupported()) {
            error = QStringLiteral("当前系统版本不支持应用采集；不会自动改为系统范围采集");
            return false;
        }
        if (!platform::LoopbackCapture::safeProcess(pid)) {
            error = QStringLiteral("不能采集 Parv、自身父进程树或已退出的进程");
            return false;
        }
        // Two forms are needed: path goes to the capture as reported, while identity is compared
        // with the normalized form of what the caller sent.
        const QString path = platform::LoopbackCapture::processIdentity(pid);
        const QString identity = processIdentity(pid);
        const std::uint64_t instance = platform::LoopbackCapture::processInstanceId(pid);
        // An instance ID of 0 means the process could not be pinned down, so a PID alone is never
        // enough to start.
        if (identity.isEmpty() || instance == 0) {
            error = QStringLiteral("进程已退出或无法核对应用身份");
            return false;
        }
        // Optional, but binding when given: if the PID now belongs to another application, the
        // identities differ and the start is refused.
        if (arguments.contains(QStringLiteral("identity"))) {
            const QJsonValue asked = arguments.value(QStringLiteral("identity"));
            const QString normalized = platform::normalizedApplicationIdentity(asked.toString());
            if (!asked.isString() || !platform::validApplicationIdentity(normalized) || normalized != identity) {
                error = QStringLiteral("进程身份已变化，拒绝采集被重用的 PID");
                return false;
            }
        }
        if (arguments.contains(QStringLiteral("instanceId"))) {
            const QJsonValue asked = arguments.value(QStringLiteral("instanceId"));
            bool parsed = false;
            // The ID travels as a hexadecimal string, so "1a" is 26. A JSON number gives an empty
            // string here, fails to parse and is refused.
            const qulonglong value = asked.toString().toULongLong(&parsed, 16);
            if (!asked.isString() || !parsed || value == 0 || value != instance) {
                error = QStringLiteral("应用实例已结束或 PID 已重用，请刷新来源列表");
                return false;
            }
        }
        // The values found are stored even if the caller left them out, so snapshot reports them.
        // The instance is written in the same hexadecimal form the check above reads, so it can be
        // sent back unchanged.
        accepted.insert(QStringLiteral("identity"), identity);
        accepted.insert(QStringLiteral("instanceId"), QString::number(instance, 16));
        next.processScope = true;
        next.pid = pid;
        next.identity = path.toStdWString(); // as the process table reports it; the capture compares exactly
        next.instanceId = instance;
    } else if (mode == QLatin1String("system")) {
        if (!platform::LoopbackCapture::systemSupported()) {
            error = QStringLiteral("系统声音采集需要 macOS 14.2 或更高版本；麦克风和其他路由不受影响");
            return false;
        }
        next.systemScope = true;
    } else {
        error = QStringLiteral("采集模式应为 process 或 system");
        return false;
    }

    // Must come before the assignments below, because stop clears request and frees the ring.
    stop();
    config = next;
    request = accepted;
    // The ring has to exist before the capture starts, since receive may be called with its
    // pointer at once.
    prepareRing(!deferAdmission);
    if (capture.start(config, &ExternalMusic::receive, buffer.get())) {
        started = true;
        status = QStringLiteral("starting");
        phase.exchange(1, std::memory_order_relaxed);
        discardPending.exchange(false, std::memory_order_relaxed);
        errorText = QString();
        return true;
    }
    // The message depends on whether earlier native resources are still unconfirmed, in which case
    // only restarting the application helps.
    error = platform::LoopbackCapture::restartRequired()
                ? QStringLiteral("原生采集资源退出尚未确认，请退出并重新打开 Parv 后再采集")
                : QStringLiteral("无法启动回环采集线程");
    if (!deferAdmission) {
        stop();
        return false;
    }
    // Marking it started keeps the failed request and its error visible, with phase 4 shown as
    // "error", until stop or another start clears them. The return value is still false.
    started = true;
    status = QStringLiteral("error");
    phase.exchange(4, std::memory_order_relaxed);
    errorText = error;
    return false;
}

void ExternalMusic::prepareRing(bool admittedAtStart)
{
    // A new ring starts with fresh counters, so figures from an earlier capture cannot show up in
    // the next report.
    buffer = std::make_unique<Buffer>(RingFrames, admittedAtStart);
    // Input and output rates are both 48000.
    converter.configure(48000, 48000);
}

// Sets up the same state as a successful start, with the ring admitted at once but no capture
// behind it. The caller feeds the returned ring, and the reference is valid only until the next
// stop, start or destruction.
ExternalMusic::Buffer &ExternalMusic::startWithoutCapture()
{
    stop();
    prepareRing(true);
    started = true;
    status = QStringLiteral("starting");
    phase.exchange(1, std::memory_order_relaxed);
    return *buffer;
}

// Safe to repeat: start, startWithoutCapture and the destructor call it whether or not anything is
// running. config is left as it was, so semantics keeps answering for the last accepted request.
void ExternalMusic::stop()
{
    capture.stop(); // no receive reaches the ring after this
    started = false;
    playing = false;
    buffer.reset();
    converter.reset();
    status = QStringLiteral("stopped");
    phase.exchange(0, std::memory_order_relaxed);
    discardPending.exchange(false, std::memory_order_relaxed);
    errorText = QString();
    request = {};
    lastLeft = lastRight = gain = 0.0f;
    underruns.store(0, std::memory_order_relaxed);
}

void ExternalMusic::discard()
{
    discardPending.exchange(true, std::memory_order_relaxed); // a flag on its own: render exchanges it back
}

// Tells whether a capture for these arguments would clash with the running one. A capture that has
// ended no longer blocks anything, even though started is still set.
bool ExternalMusic::conflicts(const QJsonObject &arguments) const
{
    if (!started || capture.state() == platform::CaptureEnded)
        return false;
    const QString running = request.value(QStringLiteral("mode")).toString();
    const QString other = arguments.value(QStringLiteral("mode")).toString();
    const QString process = QStringLiteral("process");
    const QString system = QStringLiteral("system");
    // A system capture and a process capture may exist side by side; two system captures may not.
    if ((running == system && other == process) || (running == process && other == system))
        return false;
    if (running == system && other == system)
        return true;
    if (running == process && other == process) {
        // Numbers truncated to 32 bits, as a pid travels.
        const auto pidOf = [](const QJsonObject &o) {
            return quint32(qint64(o.value(QStringLiteral("pid")).toDouble(0)));
        };
        const quint32 a = pidOf(request);
        const quint32 b = pidOf(arguments);
        // Different PIDs can still clash, so the platform is asked whether the two processes
        // overlap.
        return a == b || platform::LoopbackCapture::processesOverlap(a, b);
    }
    // Reached when either mode is missing or unknown, and treated as a conflict.
    return true;
}

// The gate for a deferred start: once this is true, the caller can open the ring with setAdmitted.
// Capturing alone is not enough; a stored error code or a pending restart also keeps it closed.
bool ExternalMusic::readyForAdmission() const
{
    return started && buffer && capture.state() == platform::CaptureCapturing && capture.errorCode() == 0
           && !platform::LoopbackCapture::restartRequired();
}

void ExternalMusic::setAdmitted(bool open)
{
    if (buffer)
        buffer->admitted.store(open, std::memory_order_release); // publishes the capture state render reads after it
}

bool ExternalMusic::admitted() const
{
    // The acquire pairs with the release in setAdmitted, so whoever sees the flag open also sees
    // what was written before it. Without a ring the answer is false.
    return buffer && buffer->admitted.load(std::memory_order_acquire);
}

// Channel 0 is left, 1 is right, and any other value gives the combined peak, which snapshot asks
// for with 2.
float ExternalMusic::inputPeak(int channel) const
{
    constexpr std::int64_t Stale = 250'000'000; // 250 ms
    const int state = capture.state();
    if (!started || !buffer || state == platform::CaptureError || state == platform::CaptureEnded)
        return 0.0f;
    // Relaxed: monitoring values written by the capture thread; a reading one block old is as good.
    const std::int64_t last = buffer->lastDelivery.load(std::memory_order_relaxed);
    // A last delivery of 0 means nothing has arrived yet. The age test stops a meter from
    // freezing: if delivery ceased 300 ms ago, the stored peak may still be high but 0 is
    // returned.
    if (last == 0 || platform::steadyNanoseconds() - last > Stale)
        return 0.0f;
    if (channel == 0)
        return buffer->peakLeft.load(std::memory_order_relaxed);
    if (channel == 1)
        return buffer->peakRight.load(std::memory_order_relaxed);
    return buffer->peak.load(std::memory_order_relaxed);
}

// System scope counts as taking over the device. Process scope is a takeover only where playback
// is managed; otherwise the source is merely copied.
ExternalMusic::Semantics ExternalMusic::semantics() const
{
    if (config.systemScope && !config.processScope)
        return Semantics::DeviceTakeover;
    return config.processScope && playbackManaged ? Semantics::ProcessTakeover : Semantics::CopyOnly;
}

QJsonObject ExternalMusic::snapshot() const
{
    // Both tables are indexed by number, so their order must follow the Semantics enum and the
    // phase values. phase is clamped to 0 to 5 to keep its index inside the table.
    static const char *const semanticsNames[] = {"copy-only", "selected-process-takeover", "parv-device-takeover"};
    static const char *const phaseNames[] = {"stopped", "starting", "buffering", "playing", "error", "ended"};
    const int p = std::clamp(phase.load(std::memory_order_relaxed), 0, 5);
    const int code = capture.state();
    const bool system = semantics() == Semantics::DeviceTakeover;
    const bool takesOver = semantics() != Semantics::CopyOnly;
    // A takeover is reported as managed only while audio is being captured; before and after that
    // it appears as inactive.
    const bool managed = started && code == platform::CaptureCapturing && takesOver;
    // Counters the capture and producer threads write: monitoring values, each read once.
    const std::uint64_t received = buffer ? buffer->written.load(std::memory_order_acquire) : 0;
    const std::uint64_t loud = buffer ? buffer->nonZeroFrames.load(std::memory_order_relaxed) : 0;
    // Starts from the phase and lets the capture state override it, most serious case first. With
    // 480 frames received and none of them loud, the status keeps the phase name and only the hint
    // mentions silence.
    QString statusText = QString::fromLatin1(phaseNames[p]);
    // A null string becomes JSON null, so "no error" differs from an error with empty text.
    QJsonValue errorValue = errorText.isNull() ? QJsonValue() : QJsonValue(errorText);
    QString hint;
    if (started && code == platform::CaptureEnded) {
        statusText = QStringLiteral("ended");
        hint = system ? QStringLiteral("系统声音采集已结束，请重新启动音频")
                      : QStringLiteral("原应用实例已结束，等待按完整应用身份重新匹配");
    } else if (started && code == platform::CaptureError) {
        statusText = QStringLiteral("error");
        const QString text = system
            ? QStringLiteral("系统声音采集失败；请确认 Parv 虚拟声卡和系统音频权限可用（需要 macOS 14.2 或更高版本）")
            : QStringLiteral("回环采集失败；请检查进程、设备或权限，未扩大采集范围");
        errorValue = text;
        hint = system ? text : QString();
    } else if (started && code == platform::CaptureCapturing && received == 0) {
        statusText = QStringLiteral("waiting");
        hint = system ? QStringLiteral("等待发往 Parv 的系统声音；启动时自动接入，手动切换其他输出可直接播放")
                      : QStringLiteral("采集已连接，等待所选音源产生音频");
    } else if (received > 0 && loud == 0) {
        hint = system ? QStringLiteral("等待发往 Parv 的系统声音；选择其他系统输出可直接播放")
                      : QStringLiteral("收到的采样为静音，请检查所选音源音量");
    }
    const bool preparing = started
                           && (code == platform::CaptureStarting || code == platform::CaptureCapturing
                               || code == platform::CapturePrepared);
    // admitted wins over preparing in admissionState. active stays true for a capture in error,
    // since only an ended or unstarted one counts as inactive.
    QJsonObject state{
        {QStringLiteral("captureSemantics"), QString::fromLatin1(semanticsNames[int(semantics())])},
        {QStringLiteral("admissionState"), admitted() ? QStringLiteral("admitted")
                                           : preparing ? QStringLiteral("preparing")
                                                       : QStringLiteral("inactive")},
        {QStringLiteral("originalPlaybackManaged"), managed},
        {QStringLiteral("originalPlaybackState"),
         managed ? QStringLiteral("managed") : takesOver ? QStringLiteral("inactive") : QStringLiteral("unmanaged")},
        {QStringLiteral("appInputRouted"), false},
        {QStringLiteral("active"), started && code != platform::CaptureEnded},
        {QStringLiteral("selected"), started},
    };
    // Only keys the request holds are copied. In process mode identity and instanceId are among
    // them, because start fills them in.
    for (const char *key : {"mode", "pid", "identity", "instanceId", "deviceId"}) {
        const QString name = QString::fromLatin1(key);
        if (request.contains(name))
            state.insert(name, request.value(name));
    }
    static const QHash<int, QString> captureNames{{1, QStringLiteral("starting")}, {2, QStringLiteral("capturing")},
                                                  {4, QStringLiteral("error")},    {5, QStringLiteral("ended")},
                                                  {6, QStringLiteral("prepared")}};
    state.insert(QStringLiteral("status"), statusText);
    state.insert(QStringLiteral("error"), errorValue);
    state.insert(QStringLiteral("hint"), hint);
    // A state number without an entry in the table is reported as "stopped".
    state.insert(QStringLiteral("captureState"), captureNames.value(code, QStringLiteral("stopped")));
    state.insert(QStringLiteral("captureHresult"), capture.errorCode());
    state.insert(QStringLiteral("captureNeedsRestart"), platform::LoopbackCapture::restartRequired());
    state.insert(QStringLiteral("captureNeedsUserAction"), false);
    // JSON numbers are doubles, which hold frame counts exactly up to 2^53.
    state.insert(QStringLiteral("receivedFrames"), double(received));
    state.insert(QStringLiteral("nonZeroFrames"), double(loud));
    state.insert(QStringLiteral("inputPeak"), double(inputPeak(2)));
    // Waiting frames at 48000 per second: 2400 frames are 0.05 s.
    state.insert(QStringLiteral("bufferedSeconds"), buffer ? double(buffer->waiting()) / 48000.0 : 0.0);
    state.insert(QStringLiteral("capacitySeconds"), 0.1);
    state.insert(QStringLiteral("droppedFrames"),
                 buffer ? double(buffer->droppedFrames.load(std::memory_order_relaxed)) : 0.0);
    state.insert(QStringLiteral("underruns"), double(underruns.load(std::memory_order_relaxed)));
    return state;
}

// Guards against feedback: a system capture must not listen to a device that is also used for
// output. Requests in another mode or without a device ID pass unchecked.
bool ExternalMusic::allowsOutputs(const QJsonObject &arguments, const QStringList &outputEndpointIds, QString &error)
{
    const QJsonValue device = arguments.value(QStringLiteral("deviceId"));
    if (arguments.value(QStringLiteral("mode")).toString() != QStringLiteral("system") || !device.isString()
        || device.toString().isEmpty())
        return true;
    const QByteArray uid = decodedUid(device.toString());
    // A device ID that fails to decode is refused, because it could not be compared with the
    // outputs.
    if (uid.isEmpty() || uid.contains('\0')) {
        error = QStringLiteral("系统混音设备标识无效");
        return false;
    }
    const QString captured = QString::fromUtf8(uid);
    for (const QString &id : outputEndpointIds) {
        if (id.isEmpty())
            continue;
        // Compares decoded UIDs, as Base64 text hides differences in case: "QUI=" and "YWI="
        // decode to "AB" and "ab" and count as the same device. An output ID that fails to decode
        // becomes empty and cannot match, since captured is not empty.
        if (QString::fromUtf8(decodedUid(id)).compare(captured, Qt::CaseInsensitive) == 0) {
            error = QStringLiteral("该设备同时用于 Parv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");
            return false;
        }
    }
    return true;
}


} // namespace parv::engine
