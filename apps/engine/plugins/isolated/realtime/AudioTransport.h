#pragma once

// The real-time half of an isolated plug-in: the audio thread's blocks cut into fixed packets on the shared
// block's input queue, the worker's answers taken from its output queue a fixed latency later. render runs
// on the producer thread (no allocation, lock or system call); snapshot and stopIfUnchanged on any thread;
// reset only on the control thread while the worker is held and no render runs.

#include "plugins/IsolatedPlugin.h"

#include <parv/plugins/Protocol.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace parv::plugins {

// One consistent copy of the transport's counters and configuration.
struct TransportSnapshot {
    PluginStatus state = PluginStatus::Ready;
    std::uint32_t latency = 0;
    std::uint64_t submittedBlocks = 0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t dueBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t staleBlocks = 0;
    std::uint64_t callbackCount = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t quantumFrames = 0;
    std::uint32_t maxBlockFrames = 0;
    bool lastCallbackGap = false;
    std::uint64_t renderGuard = 0; // the guard value the copy was taken at
};

// A queue whose counters are more than 128 apart while its reader's counter held still across the look.
bool damagedQueue(protocol::SharedQueue const &queue) noexcept;
// Worker state word, magic, version, size and quantum as this instance made them; state at most 5.
bool blockIdentityValid(protocol::SharedAudio const &block, std::uint32_t quantumFrames) noexcept;
// Non-finite samples become 0, the rest are limited to -64..+64.
float sanitizedSample(float value) noexcept;

class AudioTransport {
public:
    // Interactive: the worker's audio thread runs at real-time priority, so less margin is needed.
    enum class Scheduling { Standard, Interactive };

    static constexpr std::uint64_t kGuardBusy = 1;                // a render or reset runs
    static constexpr std::uint64_t kGuardStopped = 1ull << 63;    // stopped by the monitor

    AudioTransport(std::uint32_t sampleRate, std::uint32_t maxBlockFrames, std::uint32_t quantumFrames,
        Scheduling scheduling);

    // Frames between an input frame and its output.
    static std::uint32_t latencyFor(std::uint32_t sampleRate, std::uint32_t maxBlockFrames,
        std::uint32_t quantumFrames, Scheduling scheduling);
    std::uint32_t latency() const { return latency_; }
    PluginStatus state() const { return state_.load(std::memory_order_acquire); }

    // Frames over which the answer fades out ahead of a quantum whose packet has not come, and back in after
    // it: half the time the worker has beyond the largest block and a quantum, at most six quanta.
    static std::uint32_t fadeFor(std::uint32_t latency, std::uint32_t maxBlockFrames, std::uint32_t quantumFrames);
    std::uint32_t fadeFrames() const { return fadeFrames_; }

    // Answers kRenderOk, kRenderLate, kRenderHeld or kRenderFailed; every answer but kRenderOk leaves the
    // `frames` output frames silent. Output may be input. With `answered` (frames floats) a late block keeps
    // its answered frames instead, and each frame gets the answer's share: 1 where it plays, 0 where none
    // came or nothing rendered, a linear fade over fadeFrames between them, ahead of a missing packet. A fade
    // that turns back rests one frame at its turn.
    RenderResult render(protocol::SharedAudio &block, float const *input, float const *sidechain, float *output,
        std::uint32_t frames, float *answered = nullptr);
    // Ahead of a pause (control thread): with `leaving` the answer's share fades out over 10 ms, and back in
    // when it is withdrawn; left says it is out. A caller without `answered` hears whole blocks, so for it the
    // answer is out at once. A reset withdraws it.
    void leave(bool leaving);
    bool left() const;
    // Renders so far, for a control thread that waits on them.
    std::uint64_t callbacks() const { return callbackCount_.load(std::memory_order_relaxed); }
    // Starts the stream over; only while the worker is held and acknowledged and no render runs.
    void reset();
    TransportSnapshot snapshot(bool *consistent = nullptr) const;
    // Stops the transport when no render or reset ran since `guard` was read; later renders answer held.
    bool stopIfUnchanged(std::uint64_t guard);

private:
    // Packets taken ahead of their quantum; the one of sequence s sits at s modulo this.
    static constexpr std::uint32_t kAheadPackets = 8;

    RenderResult hold(protocol::SharedAudio &block, float *output, float *answered, std::uint32_t frames);
    RenderResult fail(PluginStatus state, float *output, float *answered, std::uint32_t frames);
    bool receive(protocol::SharedAudio &block, std::uint64_t due, std::uint32_t &pops, RenderResult &result);
    void moveAnswerLevel(bool present, bool coming);

    std::uint32_t sampleRate_;
    std::uint32_t maxBlockFrames_;
    std::uint32_t quantumFrames_;
    std::uint32_t latency_;
    std::uint32_t fadeFrames_;
    std::uint32_t leaveFrames_; // the fade ahead of a pause

    // Even while idle; readers accept a copy only when it was even and unchanged around the copy.
    std::atomic<std::uint64_t> renderGuard_{0};
    std::atomic<PluginStatus> state_{PluginStatus::Ready};
    // Written only by the rendering thread; atomic so that snapshots on other threads read whole values.
    std::atomic<std::uint64_t> submittedBlocks_{0};
    std::atomic<std::uint64_t> lateBlocks_{0};
    std::atomic<std::uint64_t> dueBlocks_{0};
    std::atomic<std::uint64_t> missedCallbacks_{0};
    std::atomic<std::uint64_t> staleBlocks_{0};
    std::atomic<std::uint64_t> callbackCount_{0};
    std::atomic<bool> lastCallbackGap_{false};
    std::atomic<bool> leaving_{false}; // set by the control thread
    std::atomic<bool> left_{false};    // set by the rendering thread

    // The rendering thread's own.
    std::uint64_t position_ = 0;
    std::uint64_t nextOutgoing_ = 1;
    std::uint64_t nextIncoming_ = 1;
    protocol::AudioPacket outgoing_{};
    std::array<protocol::AudioPacket, kAheadPackets> incoming_{}; // sequences from the one playing on
    std::uint32_t fill_ = 0;
    bool quantumLate_ = false;
    // The share of the answer the last frame played, in fade frames, and the way it moved then.
    enum class Motion { Falling, Still, Rising };
    std::uint32_t answerFrames_ = 0;
    Motion answerMotion_ = Motion::Still;
    // The share left to the answer by a pause's fade, in its frames.
    std::uint32_t leaveShare_ = 0;
};

} // namespace parv::plugins
