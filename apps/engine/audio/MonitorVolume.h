#pragma once

// Mirrors the live device's "Monitor Volume" and "Monitor Mute" onto the device the monitor mix plays on,
// both ways, or publishes a software level when that device has no settable controls. Main thread only:
// construct after the control socket listens, call update every 60 ms, destroy before the runtime.

#include <QByteArray>

#include <memory>

namespace parv::platform::mac {

class MonitorVolume {
public:
    MonitorVolume();
    ~MonitorVolume();
    MonitorVolume(const MonitorVolume &) = delete;
    MonitorVolume &operator=(const MonitorVolume &) = delete;

    // monitorUid: the UID of the device the monitor binding plays to; empty when audio does not run.
    void update(const QByteArray &monitorUid);

    struct State;

private:
    std::unique_ptr<State> state;
};

} // namespace parv::platform::mac
