// The "unavailable" form of the device auto-switch report: no safe device plan exists. Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"

#include <QJsonArray>

namespace parv::engine {

void Runtime::reportDeviceAutoSwitchUnavailable(const QString &message)
{
    CoreState &core = *core_;
    // The same refusal is not reported twice in a row.
    if (core.deviceAutoSwitch.value(QLatin1String("status")) == QJsonValue(QLatin1String("unavailable"))
        && core.deviceAutoSwitch.value(QLatin1String("message")) == QJsonValue(message))
        return;
    ++core.deviceAutoSwitchSequence;
    core.deviceAutoSwitch = QJsonObject{{QStringLiteral("sequence"), double(core.deviceAutoSwitchSequence)},
                                        {QStringLiteral("status"), QStringLiteral("unavailable")},
                                        {QStringLiteral("message"), message},
                                        {QStringLiteral("reason"), QStringLiteral("no-safe-device-plan")},
                                        {QStringLiteral("changes"), QJsonArray()}};
}

} // namespace parv::engine
