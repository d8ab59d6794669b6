#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/LoopbackCapture.h"

#include <QByteArray>
#include <QJsonArray>

#include <algorithm>

namespace parv::engine {

namespace {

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
    const bool hasIdentity = !p.identity.isEmpty() && p.instanceId != 0;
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

// The strict standard Base64 decoding of a Core Audio UID; empty on any decoding error.
QByteArray decodedUid(const QString &id)
{
    const auto decoded = QByteArray::fromBase64Encoding(id.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

ExternalMusic::ExternalMusic() : playbackManaged(platform::LoopbackCapture::processPlaybackManaged()) {}

ExternalMusic::~ExternalMusic() { stop(); }

void ExternalMusic::render(float *out, std::size_t frames)
{
    std::fill(out, out + 2 * frames, 0.0f);
    if (started && frames > 1024)
        phase.store(4, std::memory_order_relaxed); // read by snapshot only
}

void ExternalMusic::stop()
{
    started = false;
    phase.store(0, std::memory_order_relaxed);
    status = QStringLiteral("stopped");
}

ExternalMusic::Semantics ExternalMusic::semantics() const
{
    if (systemScope)
        return Semantics::DeviceTakeover;
    return processScope && playbackManaged ? Semantics::ProcessTakeover : Semantics::CopyOnly;
}

QJsonObject ExternalMusic::snapshot() const
{
    static const char *const semanticsNames[] = {"copy-only", "selected-process-takeover", "parv-device-takeover"};
    static const char *const phaseNames[] = {"stopped", "starting", "buffering", "playing", "error", "ended"};
    const bool takesOver = systemScope || (processScope && playbackManaged);
    const int p = std::clamp(phase.load(std::memory_order_relaxed), 0, 5);
    return QJsonObject{
        {QStringLiteral("captureSemantics"), QString::fromLatin1(semanticsNames[int(semantics())])},
        {QStringLiteral("admissionState"), QStringLiteral("inactive")},
        {QStringLiteral("originalPlaybackManaged"), false},
        {QStringLiteral("originalPlaybackState"), takesOver ? QStringLiteral("inactive") : QStringLiteral("unmanaged")},
        {QStringLiteral("appInputRouted"), false},
        {QStringLiteral("active"), started},
        {QStringLiteral("selected"), started},
        {QStringLiteral("status"), QString::fromLatin1(phaseNames[p])},
        {QStringLiteral("error"), QJsonValue()},
        {QStringLiteral("hint"), QString()},
        {QStringLiteral("captureState"), QStringLiteral("stopped")},
        {QStringLiteral("captureHresult"), 0},
        {QStringLiteral("captureNeedsRestart"), false},
        {QStringLiteral("captureNeedsUserAction"), false},
        {QStringLiteral("receivedFrames"), 0},
        {QStringLiteral("nonZeroFrames"), 0},
        {QStringLiteral("inputPeak"), 0.0},
        {QStringLiteral("bufferedSeconds"), 0.0},
        {QStringLiteral("capacitySeconds"), 0.1},
        {QStringLiteral("droppedFrames"), 0},
        {QStringLiteral("underruns"), double(underruns.load(std::memory_order_relaxed))},
    };
}

bool ExternalMusic::allowsOutputs(const QJsonObject &arguments, const QStringList &outputEndpointIds, QString &error)
{
    const QJsonValue device = arguments.value(QStringLiteral("deviceId"));
    if (arguments.value(QStringLiteral("mode")).toString() != QStringLiteral("system") || !device.isString()
        || device.toString().isEmpty())
        return true;
    const QByteArray uid = decodedUid(device.toString());
    if (uid.isEmpty() || uid.contains('\0')) {
        error = QStringLiteral("系统混音设备标识无效");
        return false;
    }
    const QString captured = QString::fromUtf8(uid);
    for (const QString &id : outputEndpointIds) {
        if (id.isEmpty())
            continue;
        if (QString::fromUtf8(decodedUid(id)).compare(captured, Qt::CaseInsensitive) == 0) {
            error = QStringLiteral("该设备同时用于 Parv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");
            return false;
        }
    }
    return true;
}

QJsonObject ExternalMusic::sources()
{
    QJsonArray devices;
    for (const platform::CaptureEndpoint &endpoint : platform::LoopbackCapture::endpoints())
        devices.append(QJsonObject{{QStringLiteral("id"), QString::fromLatin1(endpoint.id.toUtf8().toBase64())},
            {QStringLiteral("name"), endpoint.name}});
    const bool processSupported = platform::LoopbackCapture::processSupported();
    QJsonArray processes;
    for (const platform::CaptureProcess &p : platform::LoopbackCapture::processes()) {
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
    QJsonObject result{{QStringLiteral("ok"), false}, {QStringLiteral("pid"), double(pid)},
        {QStringLiteral("outputOpened"), false}, {QStringLiteral("recorded"), false}};
    if (!platform::LoopbackCapture::processSupported() || !platform::LoopbackCapture::safeProcess(pid)) {
        result.insert(QStringLiteral("error"), QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集"));
        return result;
    }
    // Process-tap capture is not available in this build: the capture thread never starts.
    result.insert(QStringLiteral("error"), QStringLiteral("采集线程未启动"));
    return result;
}

} // namespace parv::engine
