#include "devices/InputProbe.h"

#include "control/DiscoveryMode.h"
#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"
#include "privacy/MicrophonePermission.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace parv::engine {

namespace {

// QAudio::OpenError: what a Qt audio source reports when it cannot open its device.
constexpr int audioOpenError = 1;

} // namespace

QJsonObject probeInputDevice(const QString &deviceId)
{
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
    // The simulated platform carries no audio streams yet, so the source cannot be opened: the probe reports
    // the failed start as it would for a device that refuses to open, with nothing metered.
    QElapsedTimer elapsed;
    elapsed.start();
    const int audioError = audioOpenError;
    result.insert(QStringLiteral("frames"), 0);
    result.insert(QStringLiteral("meterSampleRate"), 48000);
    result.insert(QStringLiteral("nonZeroFrames"), 0);
    result.insert(QStringLiteral("peak"), 0.0);
    result.insert(QStringLiteral("rms"), 0.0);
    result.insert(QStringLiteral("elapsedMs"), double(elapsed.elapsed()));
    result.insert(QStringLiteral("audioError"), audioError);
    result.insert(QStringLiteral("overflow"), false);
    result.insert(QStringLiteral("ok"), false);
    result.insert(QStringLiteral("error"), QStringLiteral("输入采集失败，QtAudio 错误码：%1").arg(audioError));
    return result;
}

} // namespace parv::engine
