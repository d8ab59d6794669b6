/*
 * Captures two seconds from one input device and returns peak, RMS, frame counts and errors as
 * JSON. The probe settles the device, its format and the microphone permission in turn, and a
 * failed step returns before capture starts. The source then writes into a capture ring, which a
 * timer drains into the meter. The call blocks its caller for that time, yet its local event loop
 * goes on delivering the thread's other events.
 */
#include "devices/InputProbe.h"

#include "audio/Capture.h"
#include "base/DiscoveryMode.h"
#include "devices/DeviceInventory.h"
#include "media/AudioSource.h"
#include "media/MediaDevices.h"
#include "privacy/MicrophonePermission.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace parv::engine {

namespace {

constexpr int CaptureMs = 2000;
constexpr int PumpMs = 5;
constexpr int ReadFrames = 1024;

struct ProbeMeter {
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    std::uint64_t nonZeroFrames = 0;
    std::uint64_t frames = 0;
    int audioError = 0;
    bool overflow = false;
    qint64 elapsedMs = 0;
};

QAudioFormat qtFormat(const platform::MediaFormat &format)
{
    QAudioFormat qt;
    qt.setSampleRate(format.sampleRate);
    qt.setChannelCount(format.channelCount);
    qt.setSampleFormat(QAudioFormat::SampleFormat(int(format.sampleFormat))); // the same numbering
    return qt;
}

// Every format other than UInt8 and Int16 counts as 4 bytes.
int bytesPerSample(platform::SampleFormat format)
{
    return format == platform::SampleFormat::UInt8 ? 1 : format == platform::SampleFormat::Int16 ? 2 : 4;
}

// Everything the ring holds now, as 48 kHz stereo float frames, 1024 at a time.
void meterRing(Capture &ring, ProbeMeter &meter)
{
    float block[2 * ReadFrames] = {}; // 8192 bytes
    for (;;) {
        const std::size_t got = ring.readStereo(block, ReadFrames, false);
        if (got == 0)
            return;
        for (std::size_t i = 0; i < got; ++i) {
            const float left = block[2 * i];
            const float right = block[2 * i + 1];
            meter.peak = std::max({meter.peak, std::fabs(left), std::fabs(right)});
            meter.sumOfSquares += double(left) * double(left) + double(right) * double(right);
            // A frame is left out only if both samples are exactly zero, so faint noise still
            // shows up in this count.
            meter.nonZeroFrames += (left != 0.0f || right != 0.0f) ? 1 : 0;
            ++meter.frames;
        }
    }
}

// Two seconds of the device into the capture ring, metered every 5 ms by a local event loop.
ProbeMeter captureAndMeter(const platform::MediaDevice &device, const platform::MediaFormat &format)
{
    ProbeMeter meter;
    Capture ring(qtFormat(format));
    platform::AudioSource source(device, format);
    // 1024 frames in bytes: stereo float gives 2 * 4 * 1024 = 8192.
    source.setBufferSize(qsizetype(format.channelCount) * bytesPerSample(format.sampleFormat) * ReadFrames);
    QEventLoop loop;
    QTimer pump;
    pump.setInterval(PumpMs);
    QTimer deadline; // precise: a coarse timer may end the capture 5 % early
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.setSingleShot(true);
    QObject::connect(&pump, &QTimer::timeout, [&] { meterRing(ring, meter); });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A stop without an error is ignored; an error ends the wait before the two seconds are up.
    source.setStateCallback([&](platform::AudioState state) {
        if (state == platform::AudioState::StoppedState && source.error() != platform::AudioError::NoError) {
            meter.audioError = int(source.error());
            loop.quit();
        }
    });

    QElapsedTimer elapsed;
    elapsed.start();
    source.start(&ring);
    // An error raised inside start comes before loop.exec, where quit has no effect, so it is read
    // here and the loop is not entered.
    meter.audioError = int(source.error());
    if (meter.audioError == 0) {
        pump.start();
        deadline.start(CaptureMs);
        loop.exec();
    }
    pump.stop();
    // The source stops before the last drain, so that drain is not chasing new input.
    source.stop();
    meterRing(ring, meter); // what arrived after the last pump
    meter.overflow = ring.overflowed.load();
    meter.elapsedMs = elapsed.elapsed();
    return meter;
}

} // namespace

QJsonObject probeInputDevice(const QString &deviceId)
{
    // Starts as a failure, so an early return only has to add its error text.
    QJsonObject result{{QStringLiteral("ok"), false}, {QStringLiteral("inputId"), deviceId},
        {QStringLiteral("outputOpened"), false}, {QStringLiteral("recorded"), false}};
    // Under isolated discovery the list is empty, so the probe ends here with the missing-device form.
    const platform::MediaDevice device =
        findDevice(discovery::isolated() ? std::vector<platform::MediaDevice>() : platform::audioInputs(), deviceId);
    if (device.isNull()) {
        result.insert(QStringLiteral("error"), QStringLiteral("指定输入设备不存在，未采集任何音频"));
        return result;
    }
    const platform::MediaFormat format = engineFormatFor(device);
    result.insert(QStringLiteral("name"), device.description);
    result.insert(QStringLiteral("format"), audioFormatJson(format));
    if (!format.isValid()) {
        result.insert(QStringLiteral("error"), QStringLiteral("输入设备不支持 44.1/48 kHz Float/Int16 格式"));
        return result;
    }
    // Without an application object the permission is not asked for and counts as denied.
    const platform::MicrophonePermission permission = QCoreApplication::instance()
        ? platform::microphonePermission()
        : platform::MicrophonePermission::Denied;
    if (permission != platform::MicrophonePermission::Granted) {
        result.insert(QStringLiteral("error"),
            permission == platform::MicrophonePermission::Denied
                ? QStringLiteral("麦克风权限未允许。请在系统设置 → 隐私与安全性 → 麦克风中允许 Parv，再返回 Parv。")
                : QStringLiteral("正在等待麦克风访问许可，请在系统提示中选择允许。"));
        return result;
    }
    // Nothing native is opened inside a regression fixture; under isolated discovery step one returned.
    if (discovery::isolated())
        qFatal("Native device access forbidden in regression fixture: %s", "Runtime::probeInput");

    const ProbeMeter meter = captureAndMeter(device, format);
    result.insert(QStringLiteral("frames"), qint64(meter.frames));
    // The rate of the frames read from the ring, whatever rate the device runs at.
    result.insert(QStringLiteral("meterSampleRate"), 48000);
    result.insert(QStringLiteral("nonZeroFrames"), qint64(meter.nonZeroFrames));
    result.insert(QStringLiteral("peak"), double(meter.peak));
    // The sum covers two samples a frame, hence the 2: two frames at 0.5 on both sides give 1.0 /
    // 4 = 0.25, so an RMS of 0.5. No frames gives 0.
    result.insert(QStringLiteral("rms"), meter.frames ? std::sqrt(meter.sumOfSquares / (2.0 * double(meter.frames))) : 0.0);
    result.insert(QStringLiteral("elapsedMs"), meter.elapsedMs);
    result.insert(QStringLiteral("audioError"), meter.audioError);
    result.insert(QStringLiteral("overflow"), meter.overflow);
    // Silence is not a failure: all-zero frames still give ok, with peak 0 and nonZeroFrames 0.
    const bool ok = meter.audioError == 0 && meter.frames > 0 && !meter.overflow;
    result.insert(QStringLiteral("ok"), ok);
    if (!ok) {
        // The first cause wins: a device error, then no frames, then overflow.
        result.insert(QStringLiteral("error"),
            meter.audioError ? QStringLiteral("输入采集失败，QtAudio 错误码：%1").arg(meter.audioError)
            : meter.frames == 0 ? QStringLiteral("设备已打开，但两秒内没有收到输入帧")
                                : QStringLiteral("诊断采集缓冲溢出"));
    }
    return result;
}

} // namespace parv::engine
