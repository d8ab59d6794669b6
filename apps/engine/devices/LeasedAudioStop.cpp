// Ending and guarding leased audio: the stop that drops the runtime's references to a session, and
// "panic" and "resume" while a session runs under a lease. Main thread.

#include "runtime/Runtime.h"

#include "devices/AudioDeviceState.h"

#include <QJsonObject>

namespace parv::engine {

bool Runtime::stopLeasedAudio()
{
    return false; // no session can be held yet
}

QJsonObject Runtime::leasedAudioSafetyCommand(bool)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("音频未运行")}};
}

bool Runtime::leasedAudioActive() const
{
    return deviceState_->activeLease != nullptr;
}

bool Runtime::deviceStartRoutingPending() const
{
    return false; // no device start can be in flight yet
}

} // namespace parv::engine
