#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/LoopbackCapture.h"

#include <QByteArray>
#include <QHash>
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
    // Acquire pairs with setAdmitted: an admitted source's capture state is complete when render sees it.
    const bool open = admission.load(std::memory_order_acquire);
    std::fill(out, out + 2 * frames, 0.0f); // no capture thread delivers frames yet
    if (open && started && frames > 1024)
        phase.store(4, std::memory_order_relaxed); // read by snapshot only
}

bool ExternalMusic::start(const QJsonObject &arguments, const QStringList &, QString &error, bool keepFailure)
{
    static const QStringList known{QStringLiteral("mode"), QStringLiteral("pid"), QStringLiteral("deviceId"),
                                   QStringLiteral("riskAccepted"), QStringLiteral("identity"),
                                   QStringLiteral("instanceId")};
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!known.contains(it.key())) {
            error = QStringLiteral("不支持的采集参数：") + it.key();
            return false;
        }
    }
    const QString mode = arguments.value(QStringLiteral("mode")).toString();
    QJsonObject accepted = arguments;
    bool process = false;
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
        const QString identity = processIdentity(pid);
        const std::uint64_t instance = platform::LoopbackCapture::processInstanceId(pid);
        if (identity.isEmpty() || instance == 0) {
            error = QStringLiteral("进程已退出或无法核对应用身份");
            return false;
        }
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
            const qulonglong value = asked.toString().toULongLong(&parsed, 16);
            if (!asked.isString() || !parsed || value == 0 || value != instance) {
                error = QStringLiteral("应用实例已结束或 PID 已重用，请刷新来源列表");
                return false;
            }
        }
        accepted.insert(QStringLiteral("identity"), identity);
        accepted.insert(QStringLiteral("instanceId"), QString::number(instance, 16));
        process = true;
    } else if (mode == QLatin1String("system")) {
        if (!platform::LoopbackCapture::systemSupported()) {
            error = QStringLiteral("系统声音采集需要 macOS 14.2 或更高版本；麦克风和其他路由不受影响");
            return false;
        }
    } else {
        error = QStringLiteral("采集模式应为 process 或 system");
        return false;
    }

    stop();
    processScope = process;
    systemScope = !process;
    request = accepted;
    // The capture thread is not part of this build: every accepted start fails here.
    error = QStringLiteral("采集线程未启动");
    if (!keepFailure) {
        stop();
        return false;
    }
    started = true;
    captureCode = 4;
    status = QStringLiteral("error");
    errorText = error;
    phase.store(4, std::memory_order_relaxed); // read by snapshot only
    return false;
}

void ExternalMusic::stop()
{
    admission.store(false, std::memory_order_release);
    started = false;
    captureCode = 0;
    request = {};
    errorText = QString();
    phase.store(0, std::memory_order_relaxed);
    underruns.store(0, std::memory_order_relaxed);
    status = QStringLiteral("stopped");
}

bool ExternalMusic::conflicts(const QJsonObject &arguments) const
{
    if (!started || captureCode == 5)
        return false;
    const QString running = request.value(QStringLiteral("mode")).toString();
    const QString other = arguments.value(QStringLiteral("mode")).toString();
    const QString process = QStringLiteral("process");
    const QString system = QStringLiteral("system");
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
        return a == b || platform::LoopbackCapture::processesOverlap(a, b);
    }
    return true;
}

bool ExternalMusic::readyForAdmission() const
{
    // A ring exists only once a capture thread delivers; none does in this build.
    constexpr bool ring = false;
    return started && ring && captureCode == 2 && !platform::LoopbackCapture::restartRequired();
}

void ExternalMusic::setAdmitted(bool open)
{
    admission.store(open, std::memory_order_release); // publishes the capture state render reads after it
}

bool ExternalMusic::admitted() const
{
    return admission.load(std::memory_order_acquire);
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
    const int p = std::clamp(phase.load(std::memory_order_relaxed), 0, 5);
    const bool takesOver = systemScope || (processScope && playbackManaged);
    const bool managed = started && captureCode == 2 && takesOver;
    QString statusText = QString::fromLatin1(phaseNames[p]);
    QJsonValue errorValue = errorText.isNull() ? QJsonValue() : QJsonValue(errorText);
    QString hint;
    if (started && captureCode == 5) {
        statusText = QStringLiteral("ended");
        hint = systemScope ? QStringLiteral("系统声音采集已结束，请重新启动音频")
                           : QStringLiteral("原应用实例已结束，等待按完整应用身份重新匹配");
    } else if (started && captureCode == 4) {
        statusText = QStringLiteral("error");
        const QString text = systemScope
            ? QStringLiteral("系统声音采集失败；请确认 Parv 虚拟声卡和系统音频权限可用（需要 macOS 14.2 或更高版本）")
            : QStringLiteral("回环采集失败；请检查进程、设备或权限，未扩大采集范围");
        errorValue = text;
        hint = systemScope ? text : QString();
    }
    QJsonObject state{
        {QStringLiteral("captureSemantics"), QString::fromLatin1(semanticsNames[int(semantics())])},
        {QStringLiteral("admissionState"),
         started && (captureCode == 1 || captureCode == 2 || captureCode == 6) ? QStringLiteral("preparing")
                                                                             : QStringLiteral("inactive")},
        {QStringLiteral("originalPlaybackManaged"), managed},
        {QStringLiteral("originalPlaybackState"),
         managed ? QStringLiteral("managed") : takesOver ? QStringLiteral("inactive") : QStringLiteral("unmanaged")},
        {QStringLiteral("appInputRouted"), false},
        {QStringLiteral("active"), started && captureCode != 5},
        {QStringLiteral("selected"), started},
    };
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
    state.insert(QStringLiteral("captureState"), captureNames.value(captureCode, QStringLiteral("stopped")));
    state.insert(QStringLiteral("captureHresult"), 0);
    state.insert(QStringLiteral("captureNeedsRestart"), platform::LoopbackCapture::restartRequired());
    state.insert(QStringLiteral("captureNeedsUserAction"), false);
    state.insert(QStringLiteral("receivedFrames"), 0);
    state.insert(QStringLiteral("nonZeroFrames"), 0);
    state.insert(QStringLiteral("inputPeak"), 0.0);
    state.insert(QStringLiteral("bufferedSeconds"), 0.0);
    state.insert(QStringLiteral("capacitySeconds"), 0.1);
    state.insert(QStringLiteral("droppedFrames"), 0);
    state.insert(QStringLiteral("underruns"), double(underruns.load(std::memory_order_relaxed)));
    return state;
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
