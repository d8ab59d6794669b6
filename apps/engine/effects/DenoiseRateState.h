#pragma once

// The noise suppressor's rate converter for 44.1 and 96 kHz sessions (DenoiseProcessor::Impl::RateState).
// Per outer frame the input goes to 48 kHz through a windowed-sinc polyphase bank, the 48 kHz step removes
// what it removes, that removed signal comes back to the outer rate through a second bank and is subtracted
// from the input delayed to match. The dry signal never passes a converter. Built on the preparing thread;
// processFrame and reset run on the audio thread and allocate nothing.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace parv {

struct DenoiseRateState
{
    static constexpr int kTaps = 128;
    static constexpr int kPhases = 256; // rows kPhases + 1: the last one closes the interpolation
    static constexpr double kPhaseLimit = 0.999999999999;
    using Frame = std::array<float, 2>;
    // A bank of kPhases + 1 rows of kTaps, each row stored oldest tap first (reversed), so that it lines up
    // with the history read forward.
    using Kernel = std::array<std::array<float, kTaps>, kPhases + 1>;
    // Each channel's last kTaps samples twice over, so kTaps of them always lie contiguous.
    using History = std::array<std::array<float, 2 * kTaps>, 2>;

    explicit DenoiseRateState(int rate);

    // Back to the state after construction; the kernels stay.
    void reset();

    // One outer frame: returns the output; alignedDry gets the delayed dry frame and removed the outer-rate
    // removed signal. step(left, right) handles one 48 kHz frame and returns what it removed.
    template <class Step>
    Frame processFrame(float left, float right, Step &&step, Frame &alignedDry, Frame &removed);

    static float sanitize(float x) { return std::isfinite(x) ? std::clamp(x, -8.0f, 8.0f) : 0.0f; }
    // The filtered frame of a history whose newest entry is at write, at phase in [0, 1).
    static Frame filter(const Kernel &kernel, const History &history, std::uint32_t write, double phase);
    static void push(History &history, std::uint32_t &write, Frame frame);

    Kernel downKernel{};
    History downHistory{};
    std::uint32_t downWrite = 0;
    double downPhase = 1.0;
    double downStep = 1.0;
    Kernel upKernel{};
    History upHistory{};
    std::uint32_t upWrite = 0;
    double upPhase = 1.0;
    double upStep = 1.0;
    std::array<Frame, 8> inputQueue{};
    std::uint64_t queueRead = 0;
    std::uint64_t queueWrite = 0;
    std::vector<Frame> dryLine;
    std::uint64_t dryPosition = 0;
    std::uint64_t framesIn = 0;
    std::int32_t delayFrames = 0;
    double upPhaseStart = 1.0;
};

template <class Step>
DenoiseRateState::Frame DenoiseRateState::processFrame(float left, float right, Step &&step, Frame &alignedDry,
                                                       Frame &removed)
{
    const Frame in{sanitize(left), sanitize(right)};
    Frame &slot = dryLine[dryPosition];
    alignedDry = slot;
    slot = in;
    dryPosition = dryPosition + 1 == dryLine.size() ? 0 : dryPosition + 1;
    ++framesIn;
    inputQueue[queueWrite % inputQueue.size()] = in;
    ++queueWrite;

    while (upPhase >= kPhaseLimit) {
        while (downPhase >= kPhaseLimit) {
            if (queueRead == queueWrite) {
                // Never in steady operation: the outer frame passes dry, nothing moves on.
                removed = {0.0f, 0.0f};
                return alignedDry;
            }
            push(downHistory, downWrite, inputQueue[queueRead % inputQueue.size()]);
            ++queueRead;
            downPhase = std::max(downPhase - 1.0, 0.0);
        }
        const Frame x48 = filter(downKernel, downHistory, downWrite, downPhase);
        downPhase += downStep;
        push(upHistory, upWrite, step(x48[0], x48[1]));
        upPhase = std::max(upPhase - 1.0, 0.0);
    }
    removed = filter(upKernel, upHistory, upWrite, upPhase);
    upPhase += upStep;
    return {alignedDry[0] - removed[0], alignedDry[1] - removed[1]};
}

} // namespace parv
