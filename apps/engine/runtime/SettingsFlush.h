#pragma once

// Which outputs a new settings record makes stale: their audio was mixed under the old mutes or latency and
// must be flushed when the record is applied. Pure.

namespace parv {
class Mixer;
struct Settings;
} // namespace parv

namespace parv::engine {

struct SettingsFlush {
    bool monitor = false;
    bool live = false;
    bool operator==(const SettingsFlush &) const = default;
};

// By the mutes alone: the live bus's mutes; the monitor bus's mutes and the preview copy, or, when those stay,
// a live change heard through the preview copy or a new side-chain audition.
SettingsFlush staleOutputs(const Settings &current, const Settings &next);

// With the latencies too: reconfigures the mixer with next and adds every output whose latency moved.
SettingsFlush staleOutputs(Mixer &mixer, const Settings &current, const Settings &next);

} // namespace parv::engine
