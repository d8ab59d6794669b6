// The bus limiters: a sample-peak limiter with instant attack and a look-ahead limiter on 4x oversampled
// (true) peaks, frame by frame or a block at a time. Both run on the owner's audio thread: fixed arrays and
// stack scratch, no allocation, no lock.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"
#include "effects/TruePeakBlockForms.h"

#include <parv/CpuFeatures.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace parv {

namespace {

constexpr double kPiFloat = 3.1415927410125732; // pi rounded to float, as the window is computed
constexpr float kThresholdMargin = 0.9440609f;  // -0.5 dB: headroom for the reconstruction

// Vectors of four and two floats: SSE on x86-64, NEON on arm64, both baseline. Eight floats only inside
// functions compiled for AVX.
using Four = float __attribute__((vector_size(16)));
using Two = float __attribute__((vector_size(8)));
using Eight = float __attribute__((vector_size(32)));

Two pair(const std::array<float, 2> &x)
{
    return Two{x[0], x[1]};
}

// The helpers below take and return eight-float vectors in baseline functions; they are always inlined into
// the function compiled for AVX, so no call passes one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
[[gnu::always_inline]] inline V load(const float *x)
{
    V v;
    std::memcpy(&v, x, sizeof v);
    return v;
}

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

// The block form works in chunks of frames, a group of four (or eight) frames side by side in the lanes of a
// vector, each lane summed in the per-frame order. Its oversampled samples of one side are kept by phase:
// position p (oversampled samples from the chunk's first frame, -128 onwards) is at [p & 3][(p + 128) >> 2],
// so one tap of a group's decimation windows is neighbouring floats.
constexpr std::size_t kBlockChunk = 128;
constexpr std::size_t kSpare = 8;                              // the last group's spare lanes, at most
constexpr std::size_t kPhaseRun = 32 + kBlockChunk + kSpare; // history, chunk, spare lanes
using PhaseRuns = std::array<std::array<float, kPhaseRun>, 4>;

struct BlockScratch
{
    std::array<std::array<float, 32 + kBlockChunk + kSpare>, 2> input; // the 32 frames before the chunk, the chunk
    std::array<std::array<std::array<float, kBlockChunk + kSpare>, 4>, 2> oversampled; // side, phase, frame
    std::array<PhaseRuns, 2> runs;
};

// The four phases of input frames i onwards of one side: phase m, frame i + l is lane l of out[m].
template <class V>
[[gnu::always_inline]] inline void interpolateGroup(const float *newest, const std::array<V, 33> *splats,
                                                    V (&out)[4])
{
    V s0{}, s1{}, s2{}, s3{};
#pragma GCC unroll 33
    for (std::size_t j = 0; j < 33; ++j) {
        const V x = load<V>(newest - j);
        s0 += splats[0][j] * x;
        s1 += splats[1][j] * x;
        s2 += splats[2][j] * x;
        s3 += splats[3][j] * x;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

// Decimated output of frames i onwards of one side (lane l: frame i + l); taps holds the decimator's
// coefficients, each in every lane.
template <class V>
[[gnu::always_inline]] inline V decimateGroup(const PhaseRuns &x, const std::array<V, 65> &taps, std::size_t i)
{
    // Tap k of frame i sits at position 4i - k: phase (-k) & 3, index i + 32 - ceil(k / 4). Tap j = 4q + t
    // pairs with tap 128 - j: phase t, index i + q.
    const float *p0 = x[0].data() + i + 32, *p1 = x[1].data() + i + 32, *p2 = x[2].data() + i + 32,
                *p3 = x[3].data() + i + 32;
    V sum = taps[64] * load<V>(p0 - 16);
#pragma GCC unroll 16
    for (std::size_t q = 0; q < 16; ++q) {
        sum += taps[4 * q] * (load<V>(p0 - q) + load<V>(p0 - 32 + q));
        sum += taps[4 * q + 1] * (load<V>(p3 - q - 1) + load<V>(p1 - 32 + q));
        sum += taps[4 * q + 2] * (load<V>(p2 - q - 1) + load<V>(p2 - 32 + q));
        sum += taps[4 * q + 3] * (load<V>(p1 - q - 1) + load<V>(p3 - 32 + q));
    }
    return sum;
}

double blackman(double t, double halfWidth)
{
    return 0.42 + 0.5 * std::cos(kPiFloat * t / halfWidth) + 0.08 * std::cos(2.0 * kPiFloat * t / halfWidth);
}

template <std::size_t N>
void normalise(std::array<float, N> &taps)
{
    double sum = 0.0;
    for (float t : taps)
        sum += double(t);
    for (float &t : taps)
        t = float(double(t) / sum);
}

} // namespace

void Mixer::limiterFilters(Phases &phases, Decimator &decimator)
{
    for (int m = 0; m < 4; ++m) {
        for (int j = 0; j < 33; ++j) {
            const double t = m * 0.25 + (j - 16);
            const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            phases[m][j] = float(blackman(t, 17.0) * s);
        }
        normalise(phases[m]);
    }
    for (int i = 0; i < 129; ++i) {
        const double t = i - 64;
        const double u = t * 0.25;
        const double s = std::fabs(u) < 1e-12 ? 0.25 : 0.25 * std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        decimator[i] = float(blackman(t, 65.0) * s);
    }
    normalise(decimator);
}

void Mixer::limitDSP(float &left, float &right, float &gain, float ceiling, float release)
{
    const float peak = std::max(std::fabs(left), std::fabs(right));
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (target < gain)
        gain = target;
    else
        gain += (target - gain) * release;
    left *= gain;
    right *= gain;
}

std::int32_t voice::truePeakLookahead(float ms, int rate)
{
    const double samples = std::round(double(ms) * 0.001 * rate); // half away from zero
    const double clamped = std::clamp(samples, 0.0, double(TruePeakState::kMaxLookahead / 4));
    return 4 * std::int32_t(clamped);
}

void voice::resetTruePeak(TruePeakState &s)
{
    const bool active = s.active;
    const std::int32_t lookahead = s.lookahead;
    s = TruePeakState{};
    s.active = active;
    s.lookahead = lookahead;
}

void voice::armTruePeak(TruePeakState &s, float ms, int rate)
{
    s = TruePeakState{};
    s.active = true;
    s.lookahead = truePeakLookahead(ms, rate);
}

void Mixer::truePeakLimitDSP(float &left, float &right, TruePeakState &s, float ceiling, float release,
                             bool enabled, const Phases &phases, const Decimator &decimator)
{
    s.minimumGain = 1.0f;
    if (!s.active)
        return;
    // Armed states keep the look-ahead inside the fixed delay line, queue and bypass.
    const std::int32_t lookahead = std::clamp(s.lookahead, 0, TruePeakState::kMaxLookahead);
    const std::uint64_t d = std::uint64_t(lookahead / 4);

    const std::uint64_t h = s.historyPosition;
    s.inputHistoryLeft[h] = s.inputHistoryLeft[h + 33] = left;
    s.inputHistoryRight[h] = s.inputHistoryRight[h + 33] = right;
    const std::uint64_t bypassRead = (s.bypassPosition + 640 - d + 608) % 640;
    const float bypassL = s.bypassLeft[bypassRead];
    const float bypassR = s.bypassRight[bypassRead];
    s.bypassLeft[s.bypassPosition] = left;
    s.bypassRight[s.bypassPosition] = right;
    s.bypassPosition = (s.bypassPosition + 1) % 640;

    if (release != s.lastRelease) { // also true for NaN
        s.lastRelease = release;
        s.oversampledRelease = 1.0f - std::pow(1.0f - release, 0.25f);
    }
    const float threshold = ceiling * kThresholdMargin;

    // Tap j weighs the input j frames before the newest.
    const float *newestLeft = s.inputHistoryLeft.data() + h + 33;
    const float *newestRight = s.inputHistoryRight.data() + h + 33;
    // The four phases side by side, one per lane: each lane sums its taps in the same order as a phase alone.
    Four sumL{}, sumR{};
    for (int j = 0; j < 33; ++j) {
        const Four p{phases[0][j], phases[1][j], phases[2][j], phases[3][j]};
        sumL += p * newestLeft[-j];
        sumR += p * newestRight[-j];
    }
    float o[4][2];
    for (int m = 0; m < 4; ++m) {
        o[m][0] = sumL[m];
        o[m][1] = sumR[m];
    }

    float outL = 0.0f, outR = 0.0f;
    for (int m = 0; m < 4; ++m) {
        const std::uint64_t n = s.sampleCounter;
        const float peak = std::max(std::fabs(o[m][0]), std::fabs(o[m][1]));
        while (s.queueTail > s.queueHead && s.queueValues[(s.queueTail - 1) & 2047] <= peak)
            --s.queueTail;
        s.queueValues[s.queueTail & 2047] = peak;
        s.queueTimes[s.queueTail & 2047] = n;
        ++s.queueTail;
        while (s.queueTail > s.queueHead && s.queueTimes[s.queueHead & 2047] + std::uint64_t(lookahead) < n)
            ++s.queueHead;
        const float maximum = s.queueValues[s.queueHead & 2047];
        const double target = maximum > threshold ? double(threshold / maximum) : 1.0;
        if (target < s.gain)
            s.gain = target;
        else
            s.gain += (target - s.gain) * double(s.oversampledRelease);
        s.minimumGain = std::min(s.minimumGain, float(s.gain));

        s.delayLeft[n & 2047] = o[m][0];
        s.delayRight[n & 2047] = o[m][1];
        const std::uint64_t back = (n - std::uint64_t(lookahead)) & 2047;
        const std::uint64_t r = s.ringPosition;
        const std::array<float, 2> slot{float(double(s.delayLeft[back]) * s.gain),
                                        float(double(s.delayRight[back]) * s.gain)};
        s.oversampledRing[r] = s.oversampledRing[r + 129] = slot;
        if (m == 0) {
            // at[-j]: the oversampled sample j steps before the newest.
            const std::array<float, 2> *at = s.oversampledRing.data() + r + 129;
            // Both sides in the two lanes of one vector, each summed in the same order as alone.
            Two sum = decimator[64] * pair(at[-64]);
            for (int j = 0; j < 64; ++j)
                sum += decimator[j] * (pair(at[-j]) + pair(at[j - 128]));
            outL = sum[0];
            outR = sum[1];
        }
        s.ringPosition = s.ringPosition == 128 ? 0 : s.ringPosition + 1;
        ++s.sampleCounter;
    }
    s.historyPosition = h == 32 ? 0 : h + 1;
    if (enabled) {
        left = outL;
        right = outR;
    } else {
        left = bypassL;
        right = bypassR;
    }
}

namespace {

// The block form's body for vectors V, inlined into each register width's own function.
template <class V>
[[gnu::always_inline]] inline float limitBlock(float *x, std::size_t frames, Mixer::TruePeakState &s, float ceiling,
                                               float release, bool enabled, const Mixer::Phases &phases,
                                               const Mixer::Decimator &decimator)
{
    if (frames == 0)
        return 1.0f;
    s.minimumGain = 1.0f;
    if (!s.active)
        return 1.0f;
    constexpr std::size_t L = kLanes<V>;
    const std::int32_t lookahead = std::clamp(s.lookahead, 0, Mixer::TruePeakState::kMaxLookahead);
    const std::uint64_t d = std::uint64_t(lookahead / 4);
    // Once for the block: the per-frame form's later checks find the same release (NaN recomputes to NaN).
    if (release != s.lastRelease) {
        s.lastRelease = release;
        s.oversampledRelease = 1.0f - std::pow(1.0f - release, 0.25f);
    }
    const float threshold = ceiling * kThresholdMargin;
    const double oversampledRelease = double(s.oversampledRelease);
    std::array<V, 33> splats[4];
    for (int m = 0; m < 4; ++m)
        for (int j = 0; j < 33; ++j) {
            const float p = phases[std::size_t(m)][std::size_t(j)];
            splats[m][std::size_t(j)] = V{} + p;
        }
    std::array<V, 65> decimatorSplats;
    for (std::size_t j = 0; j < 65; ++j)
        decimatorSplats[j] = V{} + decimator[j];

    float smallest = 1.0f, frameMinimum = 1.0f;
    BlockScratch w;
    for (std::size_t start = 0; start < frames; start += kBlockChunk) {
        const std::size_t n = std::min(kBlockChunk, frames - start);
        float *chunk = x + 2 * start;
        std::uint64_t h = s.historyPosition, r = s.ringPosition, counter = s.sampleCounter, bypass = s.bypassPosition;
        std::uint64_t head = s.queueHead, tail = s.queueTail;
        double gain = s.gain;

        // The inputs: the 32 before the chunk (t frames back at h + 33 - t), the chunk, zeros to a group of four.
        for (std::size_t t = 1; t <= 32; ++t) {
            w.input[0][32 - t] = s.inputHistoryLeft[h + 33 - t];
            w.input[1][32 - t] = s.inputHistoryRight[h + 33 - t];
        }
        for (std::size_t i = 0; i < n; ++i) {
            w.input[0][32 + i] = chunk[2 * i];
            w.input[1][32 + i] = chunk[2 * i + 1];
        }
        for (std::size_t i = n; i < kBlockChunk + kSpare; ++i)
            w.input[0][32 + i] = w.input[1][32 + i] = 0.0f;
        for (std::size_t i = 0; i < n; i += L)
            for (std::size_t side = 0; side < 2; ++side) {
                V out[4];
                interpolateGroup<V>(w.input[side].data() + 32 + i, splats, out);
                for (std::size_t m = 0; m < 4; ++m)
                    std::memcpy(w.oversampled[side][m].data() + i, &out[m], sizeof(V));
            }

        // The ring's last 128 samples (position -128 + 4q + m at r + 1 + 4q + m, the ring being doubled), by
        // phase; the ring itself is written back once the chunk is done.
        const std::array<float, 2> *last = s.oversampledRing.data() + r + 1;
        for (std::size_t q = 0; q < 32; ++q)
            for (std::size_t m = 0; m < 4; ++m) {
                w.runs[0][m][q] = last[4 * q + m][0];
                w.runs[1][m][q] = last[4 * q + m][1];
            }
        // Read and write positions step together, so the read needs no division a frame.
        std::uint64_t bypassRead = (bypass + 640 - d + 608) % 640;
        for (std::size_t i = 0; i < n; ++i) {
            const float left = chunk[2 * i], right = chunk[2 * i + 1];
            s.inputHistoryLeft[h] = s.inputHistoryLeft[h + 33] = left;
            s.inputHistoryRight[h] = s.inputHistoryRight[h + 33] = right;
            const float bypassL = s.bypassLeft[bypassRead];
            const float bypassR = s.bypassRight[bypassRead];
            s.bypassLeft[bypass] = left;
            s.bypassRight[bypass] = right;
            bypass = bypass == 639 ? 0 : bypass + 1;
            bypassRead = bypassRead == 639 ? 0 : bypassRead + 1;

            frameMinimum = 1.0f;
#pragma GCC unroll 4
            for (std::size_t m = 0; m < 4; ++m) {
                const float o0 = w.oversampled[0][m][i], o1 = w.oversampled[1][m][i];
                const float peak = std::max(std::fabs(o0), std::fabs(o1));
                while (tail > head && s.queueValues[(tail - 1) & 2047] <= peak)
                    --tail;
                s.queueValues[tail & 2047] = peak;
                s.queueTimes[tail & 2047] = counter;
                ++tail;
                // The sample just pushed never expires, so the queue cannot empty here.
                while (s.queueTimes[head & 2047] + std::uint64_t(lookahead) < counter)
                    ++head;
                const float maximum = s.queueValues[head & 2047];
                const double target = maximum > threshold ? double(threshold / maximum) : 1.0;
                if (target < gain)
                    gain = target;
                else
                    gain += (target - gain) * oversampledRelease;
                frameMinimum = std::min(frameMinimum, float(gain));

                s.delayLeft[counter & 2047] = o0;
                s.delayRight[counter & 2047] = o1;
                const std::uint64_t back = (counter - std::uint64_t(lookahead)) & 2047;
                const std::array<float, 2> slot{float(double(s.delayLeft[back]) * gain),
                                                float(double(s.delayRight[back]) * gain)};
                w.runs[0][m][32 + i] = slot[0];
                w.runs[1][m][32 + i] = slot[1];
                ++counter;
            }
            smallest = std::min(smallest, frameMinimum);
            h = h == 32 ? 0 : h + 1;
            if (!enabled) {
                chunk[2 * i] = bypassL;
                chunk[2 * i + 1] = bypassR;
            }
        }
        // The ring keeps the last 129 oversampled samples, each twice, the newest just before position r.
        const std::size_t count = 4 * n;
        r = (r + count) % 129;
        std::size_t at = r;
        for (std::size_t back = 1; back <= std::min<std::size_t>(count, 129); ++back) {
            at = at == 0 ? 128 : at - 1;
            const std::size_t p = count - back + 128; // position + 128, in the runs' terms
            const std::array<float, 2> slot{w.runs[0][p & 3][p >> 2], w.runs[1][p & 3][p >> 2]};
            s.oversampledRing[at] = s.oversampledRing[at + 129] = slot;
        }
        s.historyPosition = h;
        s.ringPosition = r;
        s.sampleCounter = counter;
        s.bypassPosition = bypass;
        s.queueHead = head;
        s.queueTail = tail;
        s.gain = gain;
        if (!enabled)
            continue;
        // Spare lanes of the last group read zeros, never stale samples; their sums are dropped.
        for (auto &side : w.runs)
            for (auto &phase : side)
                std::fill(phase.begin() + 32 + std::ptrdiff_t(n), phase.end(), 0.0f);
        for (std::size_t i = 0; i < n; i += L) {
            const V sumL = decimateGroup<V>(w.runs[0], decimatorSplats, i);
            const V sumR = decimateGroup<V>(w.runs[1], decimatorSplats, i);
            for (std::size_t lane = 0; lane < L && i + lane < n; ++lane) {
                chunk[2 * (i + lane)] = sumL[lane];
                chunk[2 * (i + lane) + 1] = sumR[lane];
            }
        }
    }
    s.minimumGain = frameMinimum;
    return smallest;
}

#pragma GCC diagnostic pop

float limitBlockPlain(float *x, std::size_t frames, Mixer::TruePeakState &s, float ceiling, float release, bool enabled,
                      const Mixer::Phases &phases, const Mixer::Decimator &decimator)
{
    return limitBlock<Four>(x, frames, s, ceiling, release, enabled, phases, decimator);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_LIMITER_WIDE 1
// No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) float limitBlockWide(float *x, std::size_t frames, Mixer::TruePeakState &s, float ceiling,
                                                    float release, bool enabled, const Mixer::Phases &phases,
                                                    const Mixer::Decimator &decimator)
{
    return limitBlock<Eight>(x, frames, s, ceiling, release, enabled, phases, decimator);
}

// Chosen once, when the program loads, never on the audio thread.
const bool kWide = cpuHasAvx();
#endif

} // namespace

float Mixer::truePeakLimitBlock(float *x, std::size_t frames, TruePeakState &s, float ceiling, float release,
                               bool enabled, const Phases &phases, const Decimator &decimator)
{
    return limiter::truePeakBlockWide(x, frames, s, ceiling, release, enabled, phases, decimator);
}

float limiter::truePeakBlockBaseline(float *x, std::size_t frames, Mixer::TruePeakState &s, float ceiling,
                                     float release, bool enabled, const Mixer::Phases &phases,
                                     const Mixer::Decimator &decimator)
{
    return limitBlockPlain(x, frames, s, ceiling, release, enabled, phases, decimator);
}

float limiter::truePeakBlockWide(float *x, std::size_t frames, Mixer::TruePeakState &s, float ceiling, float release,
                                 bool enabled, const Mixer::Phases &phases, const Mixer::Decimator &decimator)
{
#ifdef PARV_LIMITER_WIDE
    if (kWide)
        return limitBlockWide(x, frames, s, ceiling, release, enabled, phases, decimator);
#endif
    return limitBlockPlain(x, frames, s, ceiling, release, enabled, phases, decimator);
}

bool limiter::truePeakBlockWideAvailable()
{
#ifdef PARV_LIMITER_WIDE
    return kWide;
#else
    return false;
#endif
}

} // namespace parv
