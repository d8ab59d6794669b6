// The first half of a leased start of audio: the plan becomes one device request handed to the device-work
// service. Main thread.

#include "runtime/Runtime.h"

#include "devices/AudioDeviceState.h"
#include "devices/StartupRouting.h"

namespace parv::engine {

bool Runtime::beginAudioDeviceStart(const StartupRoutingPlan &, const QString &, QString &error,
                                    std::optional<std::uint32_t>)
{
    // The device-work service is not available yet.
    error = QStringLiteral("音频设备准备通道不可用，请检查系统资源后重试");
    return false;
}

} // namespace parv::engine
