#include "devices/AudioDeviceWork.h"

namespace parv::engine {

bool AudioDeviceWork::waitForIdle(int)
{
    return true; // no device-work thread is ever started yet
}

} // namespace parv::engine
