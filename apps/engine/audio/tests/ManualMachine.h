#pragma once

// The simulated machine stepped by hand on the manual clock, driving a hand-driven audio host. One step is one
// producer block of 240 frames (5 ms): every device cycle due by the step's end runs at its own deadline (one
// buffer of the device's 'fsiz' a cycle, the clock moved to the deadline first, as a device thread would
// wake), then the host ticks at the step's end, then the live listener reads. So a test advances the engine
// by N frames exactly, and whatever the host waits for (an acknowledgement, a flush, its start) comes with the
// same steps, whatever the machine's load. Header only; one thread (the test's).

#include "DefaultMachineSession.h"

#include "audio/WasapiAudio.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "time/PlatformClock.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

namespace parv::testing::hostsound {

class ManualMachine {
public:
    static constexpr std::uint32_t kStepFrames = 240;
    static constexpr std::uint64_t kRateHz = 48000; // every device of the default machine

    // Turns the manual clock on; the time line starts at its reading now.
    ManualMachine()
    {
        platform::sim::setManualClock(true);
        origin = platform::steadyNanoseconds();
    }
    ManualMachine(const ManualMachine &) = delete;
    ManualMachine &operator=(const ManualMachine &) = delete;

    // Makes host hand-driven by this machine's steps (before it starts).
    bool drive(engine::WasapiAudio &driven, QString &error)
    {
        host = &driven;
        return driven.driveByHand([this] { step(); }, error);
    }
    void listen(LiveListener *live) { listener = live; }

    void step()
    {
        namespace sim = platform::sim;
        if (stalled)
            return;
        const std::uint64_t end = frame + kStepFrames;
        for (;;) {
            // The earliest cycle that runs by the step's end; devices in a fixed order break ties.
            Device *next = nullptr;
            for (Device &device : devices)
                if (runsAt(device) <= timeOf(end) && (!next || runsAt(device) < runsAt(*next)))
                    next = &device;
            if (!next)
                break;
            const AudioObjectID id = sim::deviceId(QString::fromLatin1(next->uid));
            const std::uint32_t buffer =
                id ? sim::u32(id, sim::global(kAudioDevicePropertyBufferFrameSize)).value_or(512) : 512;
            moveClockTo(runsAt(*next));
            if (id) {
                sim::CycleTimes times;
                times.hostTime = std::uint64_t(timeOf(next->due));
                sim::runCycle(id, buffer, times);
            }
            next->due += std::max<std::uint32_t>(buffer, 1);
        }
        frame = end;
        moveClockTo(timeOf(frame));
        if (host) {
            const std::int64_t now = timeOf(frame);
            const std::function<void()> tick = [this, now] { host->tick(now); };
            if (aroundTick)
                aroundTick(tick);
            else
                tick();
        }
        if (listener)
            listener->readAvailable();
    }
    // Steps through `frames` (a whole number of steps), calling between after each (a poll of the host, say).
    void advance(std::uint64_t frames, const std::function<void()> &between = {})
    {
        for (std::uint64_t done = 0; done < frames; done += kStepFrames) {
            step();
            if (between)
                between();
        }
    }

    // Stalls the device from now on for `nanoseconds`: its thread wakes that late, then runs the cycles it owes
    // back to back, each stamped when it was due, as a late device thread does. False for a device not stepped.
    bool stall(const char *uid, std::int64_t nanoseconds)
    {
        for (Device &device : devices)
            if (QLatin1String(device.uid) == QLatin1String(uid)) {
                device.heldUntil = timeOf(frame) + nanoseconds;
                return true;
            }
        return false;
    }

    // Runs each tick of the host when set (under a real-time trap, say).
    std::function<void(const std::function<void()> &tick)> aroundTick;
    // While set a step does nothing: a machine whose time stands still, for the waits that cannot end.
    bool stalled = false;

    std::uint64_t frames() const { return frame; }
    // How far something other than the steps moved the clock ahead of the time line (a sleep under the manual
    // clock): the devices then meet a time line they did not run.
    std::int64_t overshootNs() const { return overshoot; }

private:
    struct Device {
        const char *uid;
        std::uint64_t due = 0; // the frame of its next cycle on the time line
        std::int64_t heldUntil = 0; // a stalled device's cycles run no earlier
    };

    std::int64_t runsAt(const Device &device) const { return std::max(timeOf(device.due), device.heldUntil); }

    std::int64_t timeOf(std::uint64_t at) const { return origin + std::int64_t(at * 1'000'000'000ull / kRateHz); }
    void moveClockTo(std::int64_t when)
    {
        const std::int64_t now = platform::steadyNanoseconds();
        if (now < when)
            platform::sim::advanceClock(when - now);
        else
            overshoot = std::max(overshoot, now - when);
    }

    std::array<Device, 4> devices{{{kMicrophoneUid}, {kSpeakersUid}, {"BuiltInHeadphoneOutputDevice"}, {kLiveUid}}};
    std::int64_t origin = 0;
    std::uint64_t frame = 0;
    std::int64_t overshoot = 0;
    engine::WasapiAudio *host = nullptr;
    LiveListener *listener = nullptr;
};

} // namespace parv::testing::hostsound
