// The capturable-source list and the process probe: two static views of capture beside the captured source.
// sources may run on a pool thread; the probe blocks its caller for up to about 63 s.

#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/LoopbackCapture.h"
#include "time/PlatformClock.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace parv::engine {

namespace {

// The first matching case wins, so the order ranks the causes. The first three go with "supported"
// false in processObject; the two session cases are only advice, and such an entry can still be
// captured. Null when a session is playing and nothing stands in the way.
QString reasonFor(const platform::CaptureProcess &p, bool processSupported, bool hasIdentity)
{
    if (!p.supported)
        return QStringLiteral("不能采集 Parv 或其父进程树");
    if (!processSupported)
        return QStringLiteral("当前系统不支持按应用采集，可选择设备输入");
    if (!hasIdentity)
        return QStringLiteral("无法核对完整应用路径，进程可能已退出或没有查询权限");
    if (!p.audioSession)
        return QStringLiteral("已识别运行进程，当前未枚举到音频会话；仍可按进程采集，请确认播放器已开始播放");
    if (!p.activeSession)
        return QStringLiteral("枚举到的音频会话暂未播放");
    return {};
}

QJsonObject processObject(const platform::CaptureProcess &p, bool processSupported)
{
    // Both the path and the instance id are needed; with either one missing, the entry is sent
    // without an identity and as unsupported.
    const bool hasIdentity = !p.identity.isEmpty() && p.instanceId != 0;
    // Pids fit a JSON double exactly. The instance id goes out as hexadecimal text, because a
    // double holds whole numbers exactly only up to 2^53; resolveIdentity parses it back in base
    // 16. An applicationPid of 0 falls back to the process's own pid.
    return QJsonObject{
        {QStringLiteral("pid"), double(p.pid)},
        {QStringLiteral("name"), p.name},
        {QStringLiteral("app"), p.app},
        {QStringLiteral("identity"), hasIdentity ? platform::normalizedApplicationIdentity(p.identity) : QString()},
        {QStringLiteral("instanceId"), p.instanceId ? QString::number(p.instanceId, 16) : QString()},
        {QStringLiteral("recognized"), p.recognized},
        {QStringLiteral("guiApplication"), p.guiApplication},
        {QStringLiteral("audioSession"), p.audioSession},
        {QStringLiteral("activeSession"), p.activeSession},
        {QStringLiteral("running"), true},
        {QStringLiteral("quiet"), !p.activeSession},
        {QStringLiteral("helper"), p.helper},
        {QStringLiteral("applicationPid"), double(p.applicationPid ? p.applicationPid : p.pid)},
        {QStringLiteral("sessionPid"), double(p.sessionPid)},
        {QStringLiteral("supported"), processSupported && p.supported && hasIdentity},
        {QStringLiteral("reason"), reasonFor(p, processSupported, hasIdentity)},
    };
}

// What the probe's capture delivered; written by its capture thread, read after the capture stopped.
struct Statistics {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> nonZeroFrames{0};
    std::atomic<float> peak{0.0f};

    // Measures one block into locals and publishes the totals once at the end, so the atomics are
    // touched per block and not per frame. Returns true whatever the block holds.
    static bool receive(void *context, const float *frames, std::size_t count)
    {
        auto &record = *static_cast<Statistics *>(context);
        float blockPeak = 0.0f;
        std::uint64_t loud = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // std::max keeps the left magnitude when only the right one is not a number.
            const float m = std::max(std::fabs(frames[2 * i]), std::fabs(frames[2 * i + 1]));
            // A frame whose magnitude is infinite or not a number would spoil the peak, so it is
            // left out of peak and loud. It still counts in frames, which adds the whole block.
            if (!std::isfinite(m))
                continue;
            // A frame counts once if its larger channel is above 1e-7: (0, 0.5) adds 1, (1e-8, 0)
            // adds nothing.
            loud += m > 1e-7f ? 1 : 0;
            blockPeak = std::max(blockPeak, m);
        }
        // One writer: the load and exchange cannot race another update. Relaxed: read after the stop's join.
        record.peak.exchange(std::max(record.peak.load(std::memory_order_relaxed), blockPeak),
                             std::memory_order_relaxed);
        record.nonZeroFrames.fetch_add(loud, std::memory_order_relaxed);
        record.frames.fetch_add(count, std::memory_order_relaxed);
        return true;
    }
};

constexpr std::int64_t Millisecond = 1'000'000;

} // namespace

QJsonObject ExternalMusic::sources()
{
    // The endpoint id travels as Base64 of its UTF-8 bytes, which is plain ASCII, so fromLatin1
    // loses nothing. Whoever takes an id from this list must decode it the same way.
    QJsonArray devices;
    for (const platform::CaptureEndpoint &endpoint : platform::LoopbackCapture::endpoints())
        devices.append(QJsonObject{{QStringLiteral("id"), QString::fromLatin1(endpoint.id.toUtf8().toBase64())},
            {QStringLiteral("name"), endpoint.name}});
    const bool processSupported = platform::LoopbackCapture::processSupported();
    QJsonArray processes;
    for (const platform::CaptureProcess &p : platform::LoopbackCapture::processes()) {
        // A process with none of these three marks is left out altogether, so resolveIdentity
        // cannot find it in this list. One that passes but cannot be captured is still listed,
        // with its reason.
        if (p.recognized || p.audioSession || p.guiApplication)
            processes.append(processObject(p, processSupported));
    }
    const bool managed = platform::LoopbackCapture::processPlaybackManaged();
    return QJsonObject{
        {QStringLiteral("devices"), devices},
        {QStringLiteral("processes"), processes},
        {QStringLiteral("processSupported"), processSupported},
        {QStringLiteral("sessionDetection"), QStringLiteral("best-effort")},
        {QStringLiteral("captureSemantics"),
            managed ? QStringLiteral("selected-process-takeover") : QStringLiteral("copy-only")},
        {QStringLiteral("originalPlaybackManaged"), managed},
        {QStringLiteral("appInputRouted"), false},
    };
}

QJsonObject ExternalMusic::probeProcess(quint32 pid)
{
    // Starts out as a failure, so an early return needs to add only its error text.
    QJsonObject result{{QStringLiteral("ok"), false}, {QStringLiteral("pid"), double(pid)},
        {QStringLiteral("outputOpened"), false}, {QStringLiteral("recorded"), false}};
    if (!platform::LoopbackCapture::processSupported() || !platform::LoopbackCapture::safeProcess(pid)) {
        result.insert(QStringLiteral("error"), QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集"));
        return result;
    }
    platform::LoopbackConfig config;
    config.processScope = true;
    config.pid = pid; // whatever process has the pid now: no identity, no instance
    // Declared before the capture so that it is destroyed after it: the capture thread holds a
    // pointer to these counters.
    Statistics statistics;
    platform::LoopbackCapture capture;
    const std::int64_t begin = platform::steadyNanoseconds();
    // Whole milliseconds, rounded down, so a limit of 1999 keeps a loop going until a full 2000 ms
    // have passed.
    const auto since = [](std::int64_t from) { return (platform::steadyNanoseconds() - from) / Millisecond; };
    if (!capture.start(config, &Statistics::receive, &statistics)) {
        result.insert(QStringLiteral("error"), QStringLiteral("采集线程未启动"));
        return result;
    }
    // Waits up to 60 s for the capture to leave its starting state, handling this thread's Qt
    // events between 5 ms sleeps. Other code may therefore run on this thread during the wait.
    while (capture.state() == platform::CaptureStarting && since(begin) <= 59999) {
        QCoreApplication::processEvents();
        platform::sleepForNanoseconds(5 * Millisecond);
    }
    const bool started = capture.state() == platform::CaptureCapturing;
    if (started) {
        const std::int64_t measuring = platform::steadyNanoseconds();
        // Ends early when the capture leaves the capturing state, for example because the process
        // has gone.
        while (since(measuring) <= 1999 && capture.state() == platform::CaptureCapturing)
            platform::sleepForNanoseconds(5 * Millisecond);
    }
    // Taken before the stop, which changes the state; a start that timed out could not be told
    // from an ended one afterwards.
    const std::int32_t kept = capture.state();
    // The stop joins the capture thread, so the relaxed loads below see the final totals.
    capture.stop();
    const std::int32_t code = capture.errorCode();
    const bool stopConfirmed = capture.state() == platform::CaptureStopped;
    const std::uint64_t frames = statistics.frames.load(std::memory_order_relaxed);
    const std::uint64_t loud = statistics.nonZeroFrames.load(std::memory_order_relaxed);
    result.insert(QStringLiteral("started"), started);
    result.insert(QStringLiteral("stopConfirmed"), stopConfirmed);
    result.insert(QStringLiteral("startupTimedOut"), kept == platform::CaptureStarting);
    // Silence does not make the probe fail: a capture that started, stopped and reported no error
    // is ok even with 0 frames, and then carries a hint.
    result.insert(QStringLiteral("ok"), started && stopConfirmed && code == 0);
    result.insert(QStringLiteral("frames"), double(frames));
    result.insert(QStringLiteral("nonZeroFrames"), double(loud));
    result.insert(QStringLiteral("peak"), double(statistics.peak.load(std::memory_order_relaxed)));
    result.insert(QStringLiteral("hresult"), code);
    // Covers the start wait, the metering and the stop, so it can be well above 2000.
    result.insert(QStringLiteral("elapsedMs"), double(since(begin)));
    // An error code outranks the other outcomes. The cast to quint32 prints a negative code as its
    // 32-bit pattern, padded to eight digits: -1 gives 0xffffffff, 5 gives 0x00000005. Without a
    // code, a started capture can only get a hint, and one that never started gets a timeout or an
    // ended message by the state kept before the stop.
    if (code != 0)
        result.insert(QStringLiteral("error"),
                      QStringLiteral("进程回环失败 0x%1").arg(quint32(code), 8, 16, QLatin1Char('0')));
    else if (started && frames == 0)
        result.insert(QStringLiteral("hint"), QStringLiteral("已连接进程但未收到PCM；没有自动扩大采集范围"));
    else if (started && loud == 0)
        result.insert(QStringLiteral("hint"), QStringLiteral("实际收到的音频为静音"));
    else if (!started)
        result.insert(QStringLiteral("error"), kept == platform::CaptureStarting
                                                   ? QStringLiteral("原生采集启动超时；请检查系统音频权限，未采集或扩大范围")
                                                   : QStringLiteral("所选应用实例或音频会话已结束，未自动改采其他进程"));
    return result;
}

} // namespace parv::engine
