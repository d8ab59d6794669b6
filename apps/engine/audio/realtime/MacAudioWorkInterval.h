#pragma once

// Real-time scheduling of the producer thread: a time-constraint policy and an audio work interval the
// thread joins, so each tick runs inside one interval period. Built, used and destroyed on the producer
// thread; creation may allocate (before the loop), begin and finish do not. Every refusal is a value in
// the telemetry: the producer then simply runs at its ordinary priority with 240-frame blocks.

#include "audio/realtime/MacAudioWorkTelemetry.h"
#include "sched/ThreadPolicy.h"
#include "sched/Workgroup.h"

#include <cstdint>

namespace parv::engine::private_audio {

// Back to the initial values (the host's stop, after the producer is joined).
void resetTelemetry(MacAudioWorkTelemetry &telemetry);

// Result codes of our own checks, beside the system's: 4 a period out of range, 5 no usable timebase or
// policy read, 12 no work interval could be created.
inline constexpr std::int32_t workIntervalBadArgument = 4;
inline constexpr std::int32_t workIntervalNoTimebase = 5;
inline constexpr std::int32_t workIntervalUnavailable = 12;

class MacAudioWorkInterval {
public:
    MacAudioWorkInterval(MacAudioWorkTelemetry &telemetry, MacAudioPeriod period);
    ~MacAudioWorkInterval();
    MacAudioWorkInterval(const MacAudioWorkInterval &) = delete;
    MacAudioWorkInterval &operator=(const MacAudioWorkInterval &) = delete;

    // Starts one interval period; true when the thread is inside it. A failure leaves the workgroup for good.
    bool begin();
    // Ends the current period, if any.
    void finish();
    // Leaves the workgroup and restores the thread's previous policy.
    void fallback();

private:
    MacAudioWorkTelemetry &telemetry;
    mach_port_t thread = 0;
    os_workgroup_interval_t interval = nullptr;
    os_workgroup_join_token_s joinToken{};
    thread_extended_policy_data_t previousExtended{};
    thread_time_constraint_policy_data_t previousConstraint{};
    bool previousSaved = false;
    bool previousWasConstraint = false;
    bool constraintSet = false;
    bool joined = false;
    bool insideInterval = false;
    std::uint64_t periodUnits = 0;
};

} // namespace parv::engine::private_audio
