/*
 * Checks whether a device composition is the expected one and chooses the UID to use from a
 * status.
 */
#include "audio/LiveDevice.h"

namespace parv::platform::mac {

LiveDeviceStatus inspectLiveDevice()
{
    LiveDeviceStatus status;
    status.message = QStringLiteral("Parv 原生音频设备尚未就绪；请稍候重试，若仍不可用，请重新运行 Parv 完整安装包完成安装或修复");
    return status;
}

LiveDeviceStatus ensureLiveDevice()
{
    return inspectLiveDevice();
}

// The subdevice list must hold exactly the one expected entry, so an extra device makes the match
// fail.
bool matchesLiveDevice(const LiveDeviceComposition &composition)
{
    const QString vbCable = QString::fromLatin1(VbCableDeviceUid);
    return composition.uid == QLatin1String(LiveDeviceUid) && composition.subdeviceUids == QStringList{vbCable}
        && composition.masterUid == vbCable && !composition.privateDevice && !composition.hasTaps;
}

// Native readiness wins over a ready composition; an empty result means neither is ready.
QByteArray usableLiveDeviceUid(const LiveDeviceStatus &status)
{
    if (status.nativeReady)
        return NativeLiveDeviceUid;
    if (status.compositionReady)
        return LiveDeviceUid;
    return {};
}

} // namespace parv::platform::mac
