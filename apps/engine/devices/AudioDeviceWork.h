#pragma once

namespace parv::engine {

// The device-work service with its prepare and retire threads. So far only the exit routine's wait exists.
class AudioDeviceWork
{
public:
    // True once no device-work thread is alive, polling every 1 ms; false at the time-out.
    static bool waitForIdle(int milliseconds);
};

} // namespace parv::engine
