// The reverb's frame against the plain form it was written from (kept here as it stood): every form the
// frame takes (chain or module, cross-fading or not, modulated or not, running its tail) gives its bits.

#include "effects/VoiceReverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using namespace parv::voice;
using parv::VoiceSettings;

// The signs alternate so that the four early taps partly cancel: for a constant input they sum to
// 0.1, not 0.82.
constexpr std::array<float, 4> kTapGain{0.23f, -0.18f, 0.23f, -0.18f};
constexpr float kMatrixScale = 0.377964467f; // 1 / sqrt(7): the antisymmetric matrix becomes orthogonal
constexpr float kWetScale = 0.353553385f;    // 1 / sqrt(8)

// Entry i names the butterfly output that holds feedback row i. Reading y in this order puts -1 on
// the diagonal of rows 1 to 7, which lets feedbackProduct cancel it by subtracting o[i].
constexpr std::array<int, 8> kWalshRow{0, 7, 6, 4, 1, 2, 5, 3};

// out[i] = sum over k of kFeedback[i][k] * o[k]. Written out: the loop form is not unrolled at -O2.
constexpr void feedbackProduct(const float *o, float *out)
{
    // v[kWalshColumn[k]] = o[k], then the three butterfly stages.
    const float a0 = o[0] + o[1], a1 = o[0] - o[1], a2 = o[2] + o[6], a3 = o[2] - o[6];
    // Operand order carries the signs here: a7 is o[7] - o[5], and swapping the two would flip
    // entries of the matrix, not just its rounding.
    const float a4 = o[3] + o[4], a5 = o[3] - o[4], a6 = o[7] + o[5], a7 = o[7] - o[5];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    const float y[8] = {b0 + b4, b1 + b5, b2 + b6, b3 + b7, b0 - b4, b1 - b5, b2 - b6, b3 - b7};
    // Row 0 of y is the plain sum of the eight inputs, so taking off o[0] leaves the other seven.
    // The remaining rows are negated first, which makes the matrix antisymmetric: out[0] contains
    // +o[1] while out[1] contains -o[0].
    out[0] = y[kWalshRow[0]] - o[0];
    #pragma GCC unroll 7
    for (int i = 1; i < 8; ++i)
        out[i] = -y[kWalshRow[i]] - o[i];
}

// The left and right patterns are orthogonal (their products sum to 0). They serve twice in
// referenceFrame: to spread the two diffused channels over the lines and to gather the lines into
// left and right.
constexpr std::array<float, 8> kSignLeft{1, -1, 1, -1, 1, -1, 1, -1};
constexpr std::array<float, 8> kSignRight{1, 1, -1, -1, 1, 1, -1, -1};

// Zeroes a decaying value long before it reaches the subnormal floats, where arithmetic can become
// very slow. The feedback paths would otherwise carry such values on and on.
float flushTiny(float x)
{
    return std::fabs(x) < 1e-20f ? 0.0f : x;
}

// A single subtraction stands in for the modulo, so x must be below 2n. Callers add the ring size
// before they subtract a delay, which also keeps the unsigned value from going below zero.
std::uint64_t wrap(std::uint64_t x, std::uint64_t n)
{
    return x >= n ? x - n : x;
}

// Processes one stereo frame in place. The order is: decide whether to run, start waiting fades,
// smooth the parameters, pre-delay with early taps and diffusers, the eight lines with their
// feedback, then filters, width and mix. The order of float operations is part of the contract,
// since the tests compare bits and an algebraically equal rewrite may round differently.
void referenceFrame(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frame, int rate, float m,
                 float mix, bool moduleFamily)
{
    // A chain reverb whose stage is off returns at once with its state frozen, so a fade in
    // progress stops as well. A module reloads its countdown while it is on, then keeps processing
    // for tailLength more frames.
    if (!moduleFamily) {
        if (m <= 0.00001f)
            return;
    } else if (m > 0.00001f) {
        r.tailCountdown = r.tailLength;
    } else if (r.tailCountdown <= 0) {
        return;
    } else {
        --r.tailCountdown;
    }

    // A new target is taken up only when no fade is running, so a change made during a fade waits
    // for it to end. The old delay must be saved before it is overwritten, as both are read while
    // fading.
    if (r.preDelayFade == 0 && r.targetPreDelay != r.preDelay) {
        r.previousPreDelay = r.preDelay;
        r.preDelay = r.targetPreDelay;
        r.preDelayFade = r.fadeLength;
    }
    // Line lengths and early taps share one fade, so a change in either starts it for both, and
    // the line gains switch with them.
    if (r.lineFade == 0 && (r.lineLength != r.targetLineLength || r.tap != r.targetTap)) {
        r.previousLineLength = r.lineLength;
        r.lineLength = r.targetLineLength;
        r.previousTap = r.tap;
        r.tap = r.targetTap;
        r.previousLineGain = r.lineGain;
        r.previousLineGainSmooth = r.lineGainSmooth;
        r.lineGain = r.targetLineGain;
        // The new gain starts at its target instead of gliding there, because the cross-fade
        // already makes the transition. The old smoothed gain was saved just above and goes on
        // from where it was.
        for (int i = 0; i < 8; ++i)
            r.lineGainSmooth[i] = r.lineGain[i];
        r.lineFade = kReverbCrossfade;
    }
    // The parameters move towards their targets by the fraction k per frame. They are narrowed to
    // float only where they are used.
    const double k = r.smoothing;
    r.cutSmooth[0] += (r.highCutCoefficient - r.cutSmooth[0]) * k;
    r.cutSmooth[1] += (r.lowCutCoefficient - r.cutSmooth[1]) * k;
    r.toneSmooth[0] += (r.dampingCoefficient - r.toneSmooth[0]) * k;
    r.toneSmooth[1] += (v.reverbDiffusion - r.toneSmooth[1]) * k;
    r.earlyWidthSmooth[0] += (v.reverbEarlyMix - r.earlyWidthSmooth[0]) * k;
    r.earlyWidthSmooth[1] += (v.reverbWidth - r.earlyWidthSmooth[1]) * k;

    // The blend is 0 on the first frame of a fade, which still gives the old sound, and grows by 1
    // / kReverbCrossfade per frame. With lineFade at 0 it is 1.
    const float lineBlend = 1.0f - float(r.lineFade) / float(kReverbCrossfade);
    const float preBlend = r.preDelayFade > 0 ? 1.0f - float(r.preDelayFade) / float(r.fadeLength) : 1.0f;
    // The factor 0.72 keeps the all-pass gain below 1 for a diffusion up to 1. The tests' 0.6
    // settles at 0.432, and 0 turns the diffusers into plain delays.
    const float g = 0.72f * float(r.toneSmooth[1]);
    const std::size_t np = b.preDelaySize;
    const std::uint64_t maxPre = moduleFamily ? np - 1 : 8191;
    const std::uint64_t w = r.preDelayWrite;

    float diffused[2];
    float early[2];
    for (int c = 0; c < 2; ++c) {
        float *pre = b.preDelay[c];
        // The buffer need not be a power of two: (w - d) mod N is taken in the mathematical sense.
        auto read = [&](std::uint64_t d) { return pre[wrap(w + np - std::min(d, maxPre), np)]; };
        // Written before it is read, so a delay of 0 returns the present sample. The module scales
        // its input by m, so that almost nothing new enters during the tail; the chain stores the
        // input unscaled.
        pre[w] = moduleFamily ? frame[c] * m : frame[c];
        float s = read(r.preDelay);
        if (r.preDelayFade != 0) {
            const float old = read(r.previousPreDelay);
            s = (s - old) * preBlend + old;
        }
        float sum = 0.0f;
        #pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            // During both fades a tap takes four reads: old and new pre-delay are blended for the
            // new tap and for the old one, and lineBlend then joins those two results.
            auto tapAt = [&](std::uint64_t tap) {
                float e = read(r.preDelay + tap);
                if (r.preDelayFade != 0) {
                    const float old = read(r.previousPreDelay + tap);
                    e = (e - old) * preBlend + old;
                }
                return e;
            };
            float e = tapAt(r.tap[t]);
            if (r.lineFade > 0) {
                const float old = tapAt(r.previousTap[t]);
                e = (e - old) * lineBlend + old;
            }
            sum += kTapGain[t] * e;
        }
        early[c] = sum;
        float x = s;
        #pragma GCC unroll 4
        // Left runs through diffusers 0 to 3 and right through 4 to 7, each stage feeding the
        // next.
        for (int j = c * 4; j < c * 4 + 4; ++j) {
            auto &memory = (*b.diffusers)[j];
            const std::uint64_t length = r.diffuserLength[j];
            // A position left over from a longer diffuser may lie past the present length, so it
            // restarts at 0.
            const std::uint64_t p = r.diffuserPosition[j] < length ? r.diffuserPosition[j] : 0;
            const float z = memory[p];
            const float y = -g * x + z;
            memory[p] = g * y + x;
            r.diffuserPosition[j] = p + 1 >= length ? 0 : p + 1;
            x = y;
        }
        diffused[c] = x;
    }

    const std::size_t n = b.lineSize;
    const float damping = float(r.toneSmooth[0]);
    float output[8];
    float wet[2] = {0.0f, 0.0f};
    float energy = 0.0f;
    #pragma GCC unroll 8
    // The eight lines are read here before the later loop writes to them. Every line's new input
    // depends on several outputs, so the two loops can't be merged.
    for (int j = 0; j < 8; ++j) {
        r.lineGainSmooth[j] += (double(r.lineGain[j]) - r.lineGainSmooth[j]) * k;
        r.previousLineGainSmooth[j] += (double(r.previousLineGain[j]) - r.previousLineGainSmooth[j]) * k;
        const float *line = b.lines[j];
        const std::uint64_t wj = r.lineWrite[j];
        auto readLine = [&](std::uint64_t length) {
            // The chain's mask works only for a ring of 8192: with wj = 10 and a length of 100 it
            // reads slot 8102.
            if (!moduleFamily)
                return line[(wj + 8192 - std::min<std::uint64_t>(length, 8191)) & 8191];
            // An unmodulated line is read at its whole-number length, without the float conversion
            // and narrower clamp of the interpolated path. Sending it through that path could
            // change the result.
            if (r.modulation[j] == 0.0f)
                return line[wrap(n + wj - std::min<std::uint64_t>(length, n - 1), n)];
            // The upper limit is n - 2 because the interpolation also reads one sample further
            // back. For p = 100.25 it takes the samples 100 and 101 frames back and moves a
            // quarter of the way to the older one.
            const float p = std::clamp(float(length) + r.modulation[j], 1.0f, float(n - 2));
            const std::uint64_t i = std::uint64_t(p);
            const std::uint64_t at = wrap(n - i + wj, n);
            const float a = line[at];
            const float c = line[wrap(n + at - 1, n)];
            return a + (c - a) * (p - float(i));
        };
        float d = readLine(r.lineLength[j]);
        if (r.lineFade > 0) {
            const float old = readLine(r.previousLineLength[j]);
            d = (d - old) * lineBlend + old;
        }
        // The damped value goes round the feedback loop, while the wet sum below takes d before
        // damping.
        r.dampingState[j] = flushTiny(r.dampingState[j] + (d - r.dampingState[j]) * damping);
        float e = float(r.lineGainSmooth[j]);
        if (r.lineFade > 0) {
            const float previous = float(r.previousLineGainSmooth[j]);
            e = (e - previous) * lineBlend + previous;
        }
        energy += e * e;
        output[j] = r.dampingState[j] * e;
        wet[0] += kWetScale * kSignLeft[j] * d;
        wet[1] += kWetScale * kSignRight[j] * d;
    }
    // Input gain falls as the line gains rise. Gains of 0.5 give an energy of 2 and q = sqrt(6) /
    // 4, about 0.61; gains near 1 bring q near 0. The max keeps the root real if the energy passes
    // 8.
    const float q = std::sqrt(std::max(8.0f - energy, 0.0f)) * 0.25f;
    float feedback[8];
    feedbackProduct(output, feedback);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        float u = kMatrixScale * feedback[i] + q * (kSignLeft[i] * diffused[0] + kSignRight[i] * diffused[1]);
        u = flushTiny(std::clamp(u, -64.0f, 64.0f));
        const std::uint64_t wi = r.lineWrite[i];
        b.lines[i][wi] = u;
        r.lineWrite[i] = wi + 1 == n ? 0 : wi + 1;
    }
    if (r.lineFade > 0)
        --r.lineFade;

    const float em = float(r.earlyWidthSmooth[0]);
    const float lowCut = float(r.cutSmooth[1]);
    const float highCut = float(r.cutSmooth[0]);
    float result[2];
    for (int c = 0; c < 2; ++c) {
        const float y = wet[c] * (1.0f - em) + early[c] * em * 2.42108393f;
        // The low cut subtracts a one-pole low-pass from its input, and the high cut then
        // low-passes what is left.
        r.lowCutState[c] += (y - r.lowCutState[c]) * lowCut;
        const float h = y - r.lowCutState[c];
        r.highCutState[c] += (h - r.highCutState[c]) * highCut;
        result[c] = r.highCutState[c];
    }
    const float width = float(r.earlyWidthSmooth[1]);
    const float mid = (result[0] + result[1]) * 0.5f;
    // Width scales the difference of the channels: 0 gives both the same signal, 1 leaves them as
    // they were.
    const float side = (result[0] - result[1]) * 0.5f * width;
    const float reverb[2] = {mid + side, mid - side};
    for (int c = 0; c < 2; ++c)
        frame[c] += m * ((1.0f - mix) * frame[c] + mix * reverb[c] - frame[c]);
    if (r.preDelayFade > 0)
        --r.preDelayFade;
    // The write position and the fade counters advance at the end, since the reads above rely on
    // their values for this frame.
    r.preDelayWrite = w + 1 == np ? 0 : w + 1;
}

struct Case {
    const char *name;
    bool moduleFamily;
    int rate;
    float modulationMs;
};

// One reverb of either family, with its buffers.
struct Reverb {
    // Exactly one of chain and module is set, and the accessors choose by testing module. A
    // ReverbState carries its own core, whereas the chain's buffers need chainCore beside them.
    std::unique_ptr<ChainReverbMemory> chain;
    std::unique_ptr<ReverbState> module;
    ReverbCore chainCore;

    Reverb(const Case &c)
    {
        if (c.moduleFamily)
            module = std::make_unique<ReverbState>(c.rate);
        else
            chain = std::make_unique<ChainReverbMemory>();
    }
    ReverbCore &core() { return module ? static_cast<ReverbCore &>(*module) : chainCore; }
    ReverbBuffers buffers() { return module ? module->buffers() : chain->buffers(); }
    void configure(const VoiceSettings &v, int rate)
    {
        // The module's longest delays follow from its buffer sizes, which depend on the rate; the
        // chain's are fixed at 8191.
        if (module)
            configureReverb(*module, v, rate, module->lines[0].size() - 1, module->preDelayLines[0].size() - 1, true);
        else
            configureReverb(chainCore, v, rate, 8191, 8191, false);
    }
};

TEST(VoiceReverbForms, EveryFormGivesThePlainFormsBits)
{
    const Case cases[] = {
        {"chain 48k", false, 48000, 0.0f},
        {"chain 44.1k", false, 44100, 0.0f},
        {"module 48k", true, 48000, 0.0f},
        {"module 96k modulated", true, 96000, 2.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSettings v;
        v.reverbSeconds = 1.2f;
        v.reverbDiffusion = 0.6f;
        // Both reverbs get the same settings, modulation and input in the same order, so a
        // difference can come only from the frame function.
        Reverb fast(c), plain(c);
        fast.configure(v, c.rate);
        plain.configure(v, c.rate);
        std::uint32_t seed = 7;
        float m = 0.0f;
        const int frames = 3 * c.rate / 2;
        for (int i = 0; i < frames; ++i) {
            // Changes that start cross-fades, one while the first still runs; then the stage turns off and the
            // module runs its tail.
            if (i == c.rate / 10 || i == c.rate / 10 + 100 || i == c.rate / 2) {
                // At 48 kHz the pre-delay goes to 45 ms at frame 4800 and to 40 ms at frame 4900,
                // while the first fade is still running.
                v.preDelayMs = i == c.rate / 2 ? 5.0f : 40.0f + float(i % 7);
                v.reverbRoomSize = i == c.rate / 2 ? 0.9f : 0.3f;
                v.reverbDampingHz = 3000.0f + float(i % 1000);
                fast.configure(v, c.rate);
                plain.configure(v, c.rate);
            }
            const float target = i < frames / 2 ? 1.0f : 0.0f;
            // After the target drops to 0, m needs about 5750 frames to fall below the 0.00001 at
            // which the chain stops and the module starts its countdown.
            m += (target - m) * 0.002f;
            if (c.moduleFamily) {
                modulateReverb(*fast.module, v, c.modulationMs, 0.7f, 0.002f, c.rate);
                modulateReverb(*plain.module, v, c.modulationMs, 0.7f, 0.002f, c.rate);
            }
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits of the seed fit a float exactly and give noise from -0.5 to just
            // under 0.5. Input ends after a third of the run, so the reverb rings out alone before
            // the stage turns off.
            const float x = i < frames / 3 ? float(int(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.5f : 0.0f;
            float a[2] = {x, -0.5f * x};
            float b[2] = {x, -0.5f * x};
            reverbFrame(fast.core(), fast.buffers(), v, a, c.rate, m, 0.6f, c.moduleFamily);
            referenceFrame(plain.core(), plain.buffers(), v, b, c.rate, m, 0.6f, c.moduleFamily);
            // Comparing bit patterns also tells -0.0 from 0.0, which a float comparison would
            // accept as equal.
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[ch]), std::bit_cast<std::uint32_t>(b[ch]))
                    << "frame " << i << " channel " << ch;
        }
        // Two reverbs that both did nothing would match too, so this filter state has to have
        // moved.
        EXPECT_GT(std::fabs(fast.core().lowCutState[0]), 0.0f) << "the reverb never ran";
    }
}

} // namespace

// The chain's run over a block against the plain frame, block by block: blocks of odd lengths, a stage that
// fades in from off and out again within blocks, and changes that begin cross-fades between blocks (one of
// the room alone, which moves no pre-delay).
TEST(VoiceReverbForms, ChainRunsGiveThePlainFramesBits)
{
    const Case cases[] = {{"chain 48k", false, 48000, 0.0f}, {"chain 44.1k", false, 44100, 0.0f}};
    const std::size_t lengths[] = {240, 1, 7, 256, 64, 13};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSettings v;
        v.reverbSeconds = 1.2f;
        v.reverbDiffusion = 0.6f;
        Reverb fast(c), plain(c);
        fast.configure(v, c.rate);
        plain.configure(v, c.rate);
        std::uint32_t seed = 11;
        float position = 0.0f;
        int frame = 0, steady = 0;
        std::vector<float> a, b, m, mix;
        for (int block = 0; frame < 2 * c.rate; ++block) {
            const std::size_t n = lengths[std::size_t(block) % std::size(lengths)];
            // Block 40 is 64 frames long, so the second change arrives 64 frames into the first
            // fade. By block 300 the stage is off, and the plain frame takes up the new targets
            // only when it runs again.
            if (block == 40 || block == 41 || block == 300) { // the second while the first fade runs
                v.preDelayMs = block == 300 ? 5.0f : 30.0f + float(block);
                v.reverbRoomSize = block == 300 ? 0.8f : 0.35f;
                fast.configure(v, c.rate);
                plain.configure(v, c.rate);
            }
            if (block == 200) { // the room alone, on a steady reverb
                v.reverbRoomSize = 0.55f;
                fast.configure(v, c.rate);
                plain.configure(v, c.rate);
            }
            a.resize(2 * n);
            m.resize(n);
            mix.resize(n);
            for (std::size_t f = 0; f < n; ++f, ++frame) {
                // On, off for a while (down to where the stage stops), on again.
                const float target = frame < c.rate / 2 || frame > c.rate ? 1.0f : 0.0f;
                position += (target - position) * 0.004f;
                m[f] = position;
                mix[f] = 0.3f + 0.1f * float(f % 3);
                seed = seed * 1664525u + 1013904223u;
                const float x = float(int(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.5f;
                a[2 * f] = x;
                // Negative zeros check that the run keeps the sign of zero, also on frames where
                // the stage is off.
                a[2 * f + 1] = f % 5 == 0 ? -0.0f : -0.5f * x;
            }
            // Copied before the call below, which overwrites a in place.
            b = a;
            reverbChainFrames(fast.core(), fast.buffers(), v, a.data(), c.rate, m.data(), mix.data(), n);
            for (std::size_t f = 0; f < n; ++f) {
                // Counted before the plain frame runs, because that call may start a fade or count
                // one down.
                steady += m[f] > 0.00001f && plain.core().lineFade == 0 && plain.core().preDelayFade == 0;
                referenceFrame(plain.core(), plain.buffers(), v, b.data() + 2 * f, c.rate, m[f], mix[f], false);
            }
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
                    << "block " << block << " sample " << i;
        }
        EXPECT_GT(steady, c.rate / 2) << "the steady run was hardly taken";
        EXPECT_GT(std::fabs(fast.core().lowCutState[0]), 0.0f) << "the reverb never ran";
    }
}
