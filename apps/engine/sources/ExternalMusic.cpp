#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>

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

} // namespace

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
