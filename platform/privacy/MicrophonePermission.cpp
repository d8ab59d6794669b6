/*
 * Answers the microphone permission from the simulator's registry, read under its lock.
 */
#include "privacy/MicrophonePermission.h"

#include "sim/SimulatorState.h"

namespace parv::platform {

MicrophonePermission microphonePermission()
{
    auto lock = sim::detail::lockLoaded();
    return sim::detail::registry().permission;
}

} // namespace parv::platform
