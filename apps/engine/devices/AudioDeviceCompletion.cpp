// The main-thread half of leased audio, one pass per 100 ms native poll: watches, the prepared result taken
// over, confirmed and activated, and the clean-up of a stop. Main thread.

#include "runtime/Runtime.h"

#include "devices/AudioDeviceState.h"
#include "runtime/CoreState.h"

namespace parv::engine {

void Runtime::pollAudioDeviceWork()
{
    pollAudioCleanup();
}

void Runtime::pollAudioCleanup()
{
    AudioDeviceState &work = *deviceState_;
    if (!work.stopOperation.live())
        return;
    if (!core_->lifecycle->finishCleanup(work.stopOperation))
        return;
    work.stopOperation = {};
}

} // namespace parv::engine
