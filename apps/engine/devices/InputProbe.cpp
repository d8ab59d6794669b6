#include "devices/InputProbe.h"

#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"

namespace parv::engine {

QJsonObject probeInputDevice(const QString &deviceId)
{
    QJsonObject result{{QStringLiteral("ok"), false}, {QStringLiteral("inputId"), deviceId},
        {QStringLiteral("outputOpened"), false}, {QStringLiteral("recorded"), false}};
    result.insert(QStringLiteral("error"), QStringLiteral("指定输入设备不存在，未采集任何音频"));
    return result;
}

} // namespace parv::engine
