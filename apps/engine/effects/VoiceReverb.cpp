// The voice chain's reverb. reverbFrame and modulateReverb run on the owner's audio thread and allocate
// nothing; only the module's ReverbState constructor allocates its buffers.

#include "effects/VoiceReverb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace parv::voice {

namespace {

// Lengths in frames at 48 kHz for a size factor of 1; configureReverb scales them by room size and
// rate. The longest one also sets the buffer size in the ReverbState constructor.
constexpr std::array<double, 8> kLineBase{1423, 1619, 1789, 1999, 2137, 2371, 2551, 2801};
// The first four belong to the left channel and the last four to the right; their different
// lengths make the channels differ.
constexpr std::array<std::uint64_t, 8> kDiffuserBase{149, 211, 263, 293, 166, 228, 280, 310};
// Seconds at a room factor of 1, so the first tap lies 192 frames back at 48 kHz.
constexpr std::array<float, 4> kTapFactor{0.004f, 0.0099f, 0.0158f, 0.0217f};
constexpr std::array<float, 4> kTapGain{0.23f, -0.18f, 0.23f, -0.18f};
constexpr std::array<double, 8> kModulationRatio{1.0, 1.037, 1.074, 1.111, 1.148, 1.185, 1.222, 1.259};
constexpr float kMatrixScale = 0.377964467f; // 1 / sqrt(7): the antisymmetric matrix becomes orthogonal
constexpr float kWetScale = 0.353553385f;    // 1 / sqrt(8)
constexpr std::array<std::array<int, 8>, 8> kFeedback{{
    {0, 1, 1, 1, 1, 1, 1, 1},
    {-1, 0, 1, 1, -1, 1, -1, -1},
    {-1, -1, 0, 1, 1, -1, 1, -1},
    {-1, -1, -1, 0, 1, 1, -1, 1},
    {-1, 1, -1, -1, 0, 1, 1, -1},
    {-1, -1, 1, -1, -1, 0, 1, 1},
    {-1, 1, -1, 1, -1, -1, 0, 1},
    {-1, 1, 1, -1, 1, -1, -1, 0},
}};

// I + kFeedback is a Hadamard matrix (kFeedback is antisymmetric with kFeedback * kFeedback^T = 7 I), so the
// product is a fast Walsh-Hadamard transform of the outputs placed by kWalshColumn, read back through
// kWalshRow with the sign of kFeedback's first column, less the outputs themselves: 24 additions in place of 56.
constexpr std::array<int, 8> kWalshColumn{0, 1, 2, 4, 5, 7, 3, 6};
// Entry i names the transform output that holds row i of the product. Changing this table,
// kWalshColumn or kFeedback alone fails one of the static_asserts below.
constexpr std::array<int, 8> kWalshRow{0, 7, 6, 4, 1, 2, 5, 3};

constexpr int walsh(int a, int b)
{
    // The sign is the parity of the shared bits: walsh(7, 6) shares two and gives 1, walsh(7, 1)
    // shares one and gives -1.
    return std::popcount(unsigned(a & b)) % 2 ? -1 : 1;
}

constexpr bool feedbackIsWalshLessIdentity()
{
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) {
            // Rows after the first carry a minus sign. For i = 1, k = 0: -1 * walsh(7, 0) - 0 =
            // -1, the table's entry.
            const int rowSign = i == 0 ? 1 : -1;
            if (kFeedback[i][k] != rowSign * walsh(kWalshRow[i], kWalshColumn[k]) - (i == k ? 1 : 0))
                return false;
        }
    return true;
}
static_assert(feedbackIsWalshLessIdentity());

// out[i] = sum over k of kFeedback[i][k] * o[k]. Written out: the loop form is not unrolled at -O2.
constexpr void feedbackProduct(const float *o, float *out)
{
    // v[kWalshColumn[k]] = o[k], then the three butterfly stages.
    const float a0 = o[0] + o[1], a1 = o[0] - o[1], a2 = o[2] + o[6], a3 = o[2] - o[6];
    const float a4 = o[3] + o[4], a5 = o[3] - o[4], a6 = o[7] + o[5], a7 = o[7] - o[5];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    const float y[8] = {b0 + b4, b1 + b5, b2 + b6, b3 + b7, b0 - b4, b1 - b5, b2 - b6, b3 - b7};
    // Row 0 stands apart because it alone takes the transform with a plus sign.
    out[0] = y[kWalshRow[0]] - o[0];
    #pragma GCC unroll 7
    for (int i = 1; i < 8; ++i)
        out[i] = -y[kWalshRow[i]] - o[i];
}

// Each unit vector comes out as its column of kFeedback.
constexpr bool productMatchesTable()
{
    // The product is linear, so the eight unit vectors settle it for every input, and the small
    // integers involved are exact in float, which makes the equality test sound.
    for (int k = 0; k < 8; ++k) {
        float o[8] = {};
        float out[8] = {};
        o[k] = 1.0f;
        feedbackProduct(o, out);
        for (int i = 0; i < 8; ++i)
            if (out[i] != float(kFeedback[i][k]))
                return false;
    }
    return true;
}
static_assert(productMatchesTable());

// Channel signs of the lines: left + - + - + - + -, right + + - - + + - -. Tables, as the line loops are not
// unrolled.
constexpr std::array<float, 8> kSignLeft{1, -1, 1, -1, 1, -1, 1, -1};
constexpr std::array<float, 8> kSignRight{1, 1, -1, -1, 1, 1, -1, -1};

std::uint64_t diffuserLength(std::uint64_t base, int rate)
{
    // The division truncates: 149 at 44100 becomes 136. The result is kept within 1..1023 so that
    // a ring always has at least one slot.
    const std::uint64_t n = base * std::uint64_t(rate) / 48000;
    return n == 0 ? 1 : std::min<std::uint64_t>(n, 1023);
}

float flushTiny(float x)
{
    // Keeps decaying filter states and lines out of the subnormal range, where arithmetic can be
    // very slow. A NaN fails the comparison and is returned as it is.
    return std::fabs(x) < 1e-20f ? 0.0f : x;
}

// Four floats and two doubles side by side (SSE2, the x86-64 baseline; NEON on arm64).
using Floats = float __attribute__((vector_size(16)));
using Doubles = double __attribute__((vector_size(16)));
using FloatBits = std::int32_t __attribute__((vector_size(16)));

template <class V, class T>
V load(const T *p)
{
    V v;
    // Copying the bytes lets p have any alignment and breaks no aliasing rule; sizeof v bytes must
    // be readable there.
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
void store(T *p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// flushTiny lane by lane: a magnitude below 1e-20 becomes 0, NaN stays.
Floats flushTiny(Floats x)
{
    // Masking off the sign bit gives the absolute value in each lane.
    const Floats magnitude = (Floats)((FloatBits)x & 0x7fffffff);
    return magnitude < 1e-20f ? Floats{} : x;
}

// The wet sums' line weights: kWetScale times each side's sign, as the per-line form multiplies them.
constexpr std::array<float, 8> kWetLeft{kWetScale * kSignLeft[0], kWetScale * kSignLeft[1], kWetScale * kSignLeft[2],
                                        kWetScale * kSignLeft[3], kWetScale * kSignLeft[4], kWetScale * kSignLeft[5],
                                        kWetScale * kSignLeft[6], kWetScale * kSignLeft[7]};
constexpr std::array<float, 8> kWetRight{kWetScale * kSignRight[0], kWetScale * kSignRight[1],
                                         kWetScale * kSignRight[2], kWetScale * kSignRight[3],
                                         kWetScale * kSignRight[4], kWetScale * kSignRight[5],
                                         kWetScale * kSignRight[6], kWetScale * kSignRight[7]};

// Array equality without the library's memcmp call: asked every frame.
template <std::size_t N>
bool sameWords(const std::array<std::uint64_t, N> &a, const std::array<std::uint64_t, N> &b)
{
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < N; ++i)
        differ |= a[i] ^ b[i];
    return differ == 0;
}

// x mod n for x in [0, 2n): one compare instead of a division on the per-frame path.
std::uint64_t wrap(std::uint64_t x, std::uint64_t n)
{
    return x >= n ? x - n : x;
}

} // namespace

ReverbState::ReverbState(int rate)
{
    // 4061.45 is the longest base line times 1.45, the length factor at room size 1; the 0.002 *
    // rate leaves 2 ms for modulation. At 48 kHz this makes 4161 samples a line.
    const std::size_t lineSize = std::size_t(std::ceil(0.002 * rate + 4061.45 * rate / 48000.0)) + 3;
    const std::size_t preSize = std::size_t(std::ceil(0.25 * rate)) + 2;
    for (auto &line : lines)
        line.assign(lineSize, 0.0f);
    for (auto &line : preDelayLines)
        line.assign(preSize, 0.0f);
}

ReverbBuffers ReverbState::buffers()
{
    // The result only borrows: its pointers hold as long as this state lives and its vectors are
    // not reallocated. One size serves all lines because the constructor gives them the same
    // length.
    ReverbBuffers b{};
    for (int j = 0; j < 8; ++j)
        b.lines[j] = lines[j].data();
    b.lineSize = lines[0].size();
    b.preDelay = {preDelayLines[0].data(), preDelayLines[1].data()};
    b.preDelaySize = preDelayLines[0].size();
    b.diffusers = &diffusers;
    return b;
}

std::size_t ReverbState::bufferBytes() const
{
    std::size_t bytes = 0;
    for (const auto &line : lines)
        bytes += line.capacity() * sizeof(float);
    for (const auto &line : preDelayLines)
        bytes += line.capacity() * sizeof(float);
    return bytes;
}

void configureReverb(ReverbCore &r, const VoiceSettings &v, int rate, std::size_t maxLine, std::size_t maxPre,
                     bool moduleFamily)
{
    const float fs = float(rate);
    const bool init = r.initialised;
    for (int j = 0; j < 8; ++j) {
        r.diffuserLength[j] = diffuserLength(kDiffuserBase[j], rate);
        // A shorter ring after a rate change could leave the position past its end, so it is
        // folded back in.
        r.diffuserPosition[j] %= r.diffuserLength[j];
    }
    r.dampingCoefficient = cutCoefficient(v.reverbDampingHz, fs);
    r.lowCutCoefficient = cutCoefficient(v.reverbLowCutHz, fs);
    r.highCutCoefficient = cutCoefficient(v.reverbHighCutHz, fs);
    // Rounded down to whole frames. Only the target moves here; reverbFrame starts the cross-fade
    // to it.
    r.targetPreDelay = std::min<std::uint64_t>(std::uint64_t(v.preDelayMs * 0.001f * fs), maxPre);
    const std::int32_t fade = std::int32_t(double(rate) * 0.008);
    // At least 1, since the fade's blend divides by it. At 48 kHz the 8 ms come to 384 frames.
    r.fadeLength = fade < 2 ? 1 : fade;
    // One-pole step with an 8 ms time constant, about 0.0026 a frame at 48 kHz.
    r.smoothing = 1.0f - std::exp(-1.0f / (0.008f * fs));
    // The first call has nothing to glide from, so current, previous and smoothed values all start
    // at their targets. Later calls leave them alone and reverbStep glides.
    if (!init) {
        r.preDelay = r.previousPreDelay = r.targetPreDelay;
        r.preDelayFade = 0;
        r.earlyWidthSmooth = {v.reverbEarlyMix, v.reverbWidth};
        r.cutSmooth = {r.highCutCoefficient, r.lowCutCoefficient};
        r.toneSmooth = {r.dampingCoefficient, v.reverbDiffusion};
        r.initialised = true;
        r.lineFade = 0;
    }
    const float T = v.reverbSeconds;
    // Gain for one pass through n samples such that the loop falls by 60 dB in 1.1 * T seconds.
    // For T = 2 at 48 kHz, n = 2137 gives about 0.87.
    auto lineGain = [&](std::uint64_t n) { return std::pow(0.001f, float(n) / (T * fs * 1.1f)); };
    for (int i = 0; i < 8; ++i) {
        std::uint64_t len = std::uint64_t((v.reverbRoomSize + 0.45f) * float(kLineBase[i]) * fs / 48000.0f);
        if (len >= maxLine)
            len = maxLine;
        if (len == 0)
            len = 1;
        // The running length stays put, since jumping to a new read position would click;
        // beginLineFade later blends from the old length to this one.
        r.targetLineLength[i] = len;
        if (!init)
            r.lineLength[i] = r.previousLineLength[i] = len;
        // Gains for the lengths in use now, so a changed reverb time takes effect even when no
        // length changes and no fade starts. targetLineGain waits for the new length.
        r.lineGain[i] = lineGain(r.lineLength[i]);
        r.previousLineGain[i] = lineGain(r.previousLineLength[i]);
        r.targetLineGain[i] = lineGain(len);
        if (!init) {
            r.lineGainSmooth[i] = r.lineGain[i];
            r.previousLineGainSmooth[i] = r.previousLineGain[i];
        }
    }
    const float room = v.reverbRoomSize + 0.5f;
    for (int k = 0; k < 4; ++k) {
        r.targetTap[k] = std::uint64_t(kTapFactor[k] * fs * room);
        if (!init)
            r.tap[k] = r.previousTap[k] = r.targetTap[k];
    }
    if (moduleFamily)
        r.tailLength = std::int32_t(std::ceil((v.preDelayMs * 0.001f + T * 3.0f + 0.1f) * fs));
    // Makes reverbFrame compare lengths and taps once, instead of on every frame.
    r.targetsMoved = true;
}

void modulateReverb(ReverbState &r, const VoiceSettings &v, float depthMs, float rateHz, float k, int rate)
{
    // Must be called once per frame: the glides and the phases below advance by one frame each
    // time. Switching the stage off only moves the target of stageMix, so it fades.
    const float on = v.enabled && v.reverb ? 1.0f : 0.0f;
    r.reverbMix += (v.reverbMix - r.reverbMix) * k;
    r.stageMix += (on - r.stageMix) * k;
    r.modDepth += (depthMs - r.modDepth) * k;
    r.modRate += (rateHz - r.modRate) * k;
    // The sines are skipped when the depth is negligible or the reverb has stopped ringing.
    if (r.modDepth > 0.000001f && (r.stageMix > 0.00001f || r.tailCountdown > 0)) {
        const double twoPi = 2.0 * std::numbers::pi;
        for (int j = 0; j < 8; ++j) {
            // Offset in frames, each line an eighth of a turn from the next. A depth of 1 ms at 48
            // kHz swings a read point by 48 frames either way.
            r.modulation[j] = float(std::sin(r.phase[j] + j * std::numbers::pi / 4)) * r.modDepth * 0.001f * float(rate);
            r.phase[j] += twoPi * double(r.modRate) * kModulationRatio[j] / rate;
            // One subtraction is enough because a step is a tiny fraction of a turn.
            if (r.phase[j] > twoPi)
                r.phase[j] -= twoPi;
        }
    } else {
        // Exactly zero, which sends readLine down its whole-frame path without interpolation. The
        // phases stay where they are.
        r.modulation = {};
    }
}

void clearReverbMemory(ReverbCore &r, const ReverbBuffers &b)
{
    for (float *line : b.lines)
        std::fill(line, line + b.lineSize, 0.0f);
    for (float *line : b.preDelay)
        std::fill(line, line + b.preDelaySize, 0.0f);
    for (auto &d : *b.diffusers)
        d.fill(0.0f);
    // Only the memory and its positions restart. Lengths, gains, smoothed settings, running fades
    // and tailCountdown keep their values.
    r.lineWrite = {};
    r.diffuserPosition = {};
    r.dampingState = {};
    r.modulation = {};
    r.phase = {};
    r.lowCutState = {};
    r.highCutState = {};
    r.preDelayWrite = 0;
}

namespace {

// One frame once running and any new cross-fade begun. Fading false means no cross-fade runs (lineFade and
// preDelayFade are 0), so its checks go; the arithmetic is the same in every form.
template <bool moduleFamily, bool fading>
[[gnu::always_inline]] inline void reverbStep(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frame, float m, float mix)
{
    // Settings reach the sound through these glides, so a configure between frames causes no step.
    const double k = r.smoothing;
    r.cutSmooth[0] += (r.highCutCoefficient - r.cutSmooth[0]) * k;
    r.cutSmooth[1] += (r.lowCutCoefficient - r.cutSmooth[1]) * k;
    r.toneSmooth[0] += (r.dampingCoefficient - r.toneSmooth[0]) * k;
    r.toneSmooth[1] += (v.reverbDiffusion - r.toneSmooth[1]) * k;
    r.earlyWidthSmooth[0] += (v.reverbEarlyMix - r.earlyWidthSmooth[0]) * k;
    r.earlyWidthSmooth[1] += (v.reverbWidth - r.earlyWidthSmooth[1]) * k;

    // lineFade counts down from kReverbCrossfade, so the blend starts at 0, all old, and rises
    // towards 1. preBlend works the same way over fadeLength.
    const float lineBlend = 1.0f - float(r.lineFade) / float(kReverbCrossfade);
    const float preBlend = r.preDelayFade > 0 ? 1.0f - float(r.preDelayFade) / float(r.fadeLength) : 1.0f;
    // Stays at or below 0.72 for a diffusion up to 1, which keeps the all-pass loops stable.
    const float g = 0.72f * float(r.toneSmooth[1]);
    const std::size_t np = b.preDelaySize;
    const std::uint64_t maxPre = moduleFamily ? np - 1 : 8191;
    const std::uint64_t w = r.preDelayWrite;

    // The buffer need not be a power of two: (w - d) mod N is taken in the mathematical sense.
    auto position = [&](std::uint64_t d) { return wrap(w + np - std::min(d, maxPre), np); };
    // Both channels read the same positions: the delayed sample and the four taps, worked out once.
    std::uint64_t at[5];
    // The frame is stored at w before any read, so a delay of 0 returns the current sample. With w
    // = 5, np = 12002 and d = 960 the position is 11047.
    at[0] = position(r.preDelay);
    #pragma GCC unroll 4
    for (int t = 0; t < 4; ++t)
        at[t + 1] = position(r.preDelay + r.tap[t]);
    float diffused[2];
    float early[2];
    for (int c = 0; c < 2; ++c) {
        float *pre = b.preDelay[c];
        auto read = [&](std::uint64_t d) { return pre[position(d)]; };
        // The module form fades its input with the stage, so once switched off the lines ring down
        // on silence. The chain form feeds the full input and stops in reverbFrame instead.
        pre[w] = moduleFamily ? frame[c] * m : frame[c];
        float s = pre[at[0]];
        if (fading && r.preDelayFade != 0) {
            const float old = read(r.previousPreDelay);
            s = (s - old) * preBlend + old;
        }
        float sum = 0.0f;
        #pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            auto tapAt = [&](std::uint64_t tap, bool current) {
                // Only the current taps at the current pre-delay have positions worked out; the
                // fading-out ones are looked up here.
                float e = current ? pre[at[t + 1]] : read(r.preDelay + tap);
                if (fading && r.preDelayFade != 0) {
                    const float old = read(r.previousPreDelay + tap);
                    e = (e - old) * preBlend + old;
                }
                return e;
            };
            float e = tapAt(r.tap[t], true);
            // Taps share the lines' fade because beginLineFade moves both. With the pre-delay
            // fading too, each tap blends four reads.
            if (fading && r.lineFade > 0) {
                const float old = tapAt(r.previousTap[t], false);
                e = (e - old) * lineBlend + old;
            }
            sum += kTapGain[t] * e;
        }
        early[c] = sum;
        float x = s;
        #pragma GCC unroll 4
        for (int j = c * 4; j < c * 4 + 4; ++j) {
            auto &memory = (*b.diffusers)[j];
            const std::uint64_t length = r.diffuserLength[j];
            // A position outside the ring restarts at 0 rather than reading past the diffuser's
            // length.
            const std::uint64_t p = r.diffuserPosition[j] < length ? r.diffuserPosition[j] : 0;
            const float z = memory[p];
            // Schroeder all-pass: it smears the signal in time but leaves its spectrum level flat.
            // The output of each stage feeds the next, four in series per channel.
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
    auto readLine = [&](int j, std::uint64_t length) {
        const float *line = b.lines[j];
        const std::uint64_t wj = r.lineWrite[j];
        // Here the ring is taken as 8192 long, so the mask acts as the modulus; lineSize must be
        // 8192 for the writes further down to wrap at the same place.
        if constexpr (!moduleFamily)
            return line[(wj + 8192 - std::min<std::uint64_t>(length, 8191)) & 8191];
        if (r.modulation[j] == 0.0f)
            return line[wrap(n + wj - std::min<std::uint64_t>(length, n - 1), n)];
        // The upper limit n - 2 leaves room for the next older sample that the interpolation
        // needs. A delay of 100.25 reads 100 and 101 frames back and takes a quarter of the
        // difference.
        const float p = std::clamp(float(length) + r.modulation[j], 1.0f, float(n - 2));
        const std::uint64_t i = std::uint64_t(p);
        const std::uint64_t at = wrap(n - i + wj, n);
        const float a = line[at];
        const float c = line[wrap(n + at - 1, n)];
        return a + (c - a) * (p - float(i));
    };
    if constexpr (fading) {
        #pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            r.lineGainSmooth[j] += (double(r.lineGain[j]) - r.lineGainSmooth[j]) * k;
            // The fading-out gains are read only while the lines cross-fade, and a new fade starts them afresh.
            if (r.lineFade > 0)
                r.previousLineGainSmooth[j] += (double(r.previousLineGain[j]) - r.previousLineGainSmooth[j]) * k;
            float d = readLine(j, r.lineLength[j]);
            if (r.lineFade > 0) {
                const float old = readLine(j, r.previousLineLength[j]);
                d = (d - old) * lineBlend + old;
            }
            // One-pole low-pass inside the loop, so high frequencies die away faster with each
            // pass. The wet sums below take d, from before this filter.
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
    } else {
        // The same per-line arithmetic four lines at a time; the three sums still add line by line.
        float d[8];
        #pragma GCC unroll 8
        // Every line is read before any is written, since the feedback needs all eight outputs of
        // this frame.
        for (int j = 0; j < 8; ++j)
            d[j] = readLine(j, r.lineLength[j]);
        #pragma GCC unroll 4
        for (int h = 0; h < 8; h += 4) {
            Doubles gains[2];
            for (int half = 0; half < 2; ++half) {
                Doubles smooth = load<Doubles>(&r.lineGainSmooth[h + 2 * half]);
                const Doubles target = {double(r.lineGain[h + 2 * half]), double(r.lineGain[h + 2 * half + 1])};
                smooth += (target - smooth) * k;
                store(&r.lineGainSmooth[h + 2 * half], smooth);
                gains[half] = smooth;
            }
            const Floats e = {float(gains[0][0]), float(gains[0][1]), float(gains[1][0]), float(gains[1][1])};
            const Floats x = load<Floats>(d + h);
            Floats state = load<Floats>(&r.dampingState[h]);
            state = flushTiny(state + (x - state) * damping);
            store(&r.dampingState[h], state);
            const Floats squares = e * e;
            store(output + h, state * e);
            const Floats left = load<Floats>(&kWetLeft[h]) * x, right = load<Floats>(&kWetRight[h]) * x;
            // Float addition depends on its order; adding lane by lane keeps the rounding of the
            // fading form, so a fade starting or ending does not alter the sums.
            for (int i = 0; i < 4; ++i) {
                energy += squares[i];
                wet[0] += left[i];
                wet[1] += right[i];
            }
        }
    }
    // The input gain falls as the loop gains near 1, which offsets the build-up of long reverbs.
    // Eight gains of 0.87 give about 0.35, gains of 0 about 0.71. The floor at 0 protects the
    // root.
    const float q = std::sqrt(std::max(8.0f - energy, 0.0f)) * 0.25f;
    float feedback[8];
    feedbackProduct(output, feedback);
    if constexpr (fading) {
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            float u = kMatrixScale * feedback[i] + q * (kSignLeft[i] * diffused[0] + kSignRight[i] * diffused[1]);
            // The clamp bounds what circulates in the loop, whatever the input. A NaN passes
            // through it.
            u = flushTiny(std::clamp(u, -64.0f, 64.0f));
            const std::uint64_t wi = r.lineWrite[i];
            b.lines[i][wi] = u;
            r.lineWrite[i] = wi + 1 == n ? 0 : wi + 1;
        }
    } else {
        float u[8];
        #pragma GCC unroll 2
        for (int h = 0; h < 8; h += 4) {
            const Floats mixed = load<Floats>(&kSignLeft[h]) * diffused[0] + load<Floats>(&kSignRight[h]) * diffused[1];
            Floats v = kMatrixScale * load<Floats>(feedback + h) + q * mixed;
            v = v < -64.0f ? Floats{} - 64.0f : v; // std::clamp: the low end first, NaN passes
            v = 64.0f < v ? Floats{} + 64.0f : v;
            store(u + h, flushTiny(v));
        }
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t wi = r.lineWrite[i];
            b.lines[i][wi] = u[i];
            r.lineWrite[i] = wi + 1 == n ? 0 : wi + 1;
        }
    }
    if (fading && r.lineFade > 0)
        --r.lineFade;

    // The early share crosses over from the line output to the taps. 2.42108393 is 1 /
    // sqrt(0.1706), the sum of the squared kTapGain, and so brings the taps to unit energy.
    const float em = float(r.earlyWidthSmooth[0]);
    const float lowCut = float(r.cutSmooth[1]);
    const float highCut = float(r.cutSmooth[0]);
    float result[2];
    for (int c = 0; c < 2; ++c) {
        const float y = wet[c] * (1.0f - em) + early[c] * em * 2.42108393f;
        // The tracked low-pass is subtracted from the signal, leaving a high-pass; the second
        // filter then cuts the highs.
        r.lowCutState[c] += (y - r.lowCutState[c]) * lowCut;
        const float h = y - r.lowCutState[c];
        r.highCutState[c] += (h - r.highCutState[c]) * highCut;
        result[c] = r.highCutState[c];
    }
    const float width = float(r.earlyWidthSmooth[1]);
    const float mid = (result[0] + result[1]) * 0.5f;
    // Width 0 collapses the reverb to mono and 1 leaves it as it is.
    const float side = (result[0] - result[1]) * 0.5f * width;
    const float reverb[2] = {mid + side, mid - side};
    // Amounts to frame + m * mix * (reverb - frame): with m = 1 and mix = 0.3 that is 70 % dry and
    // 30 % reverb, and m = 0 leaves the frame dry.
    for (int c = 0; c < 2; ++c)
        frame[c] += m * ((1.0f - mix) * frame[c] + mix * reverb[c] - frame[c]);
    if (fading && r.preDelayFade > 0)
        --r.preDelayFade;
    // Advanced last, because every position above is counted from w.
    r.preDelayWrite = w + 1 == np ? 0 : w + 1;
}

// Starts the lines' and taps' cross-fade to their targets.
void beginLineFade(ReverbCore &r)
{
    // The old values must be saved before they are overwritten. Call this only when no line fade
    // runs, or the older blend would be cut off.
    r.previousLineLength = r.lineLength;
    r.lineLength = r.targetLineLength;
    r.previousTap = r.tap;
    r.tap = r.targetTap;
    r.previousLineGain = r.lineGain;
    // The fading-out side goes on from the smoothed gain it had reached, while the new side starts
    // at its final gain; the blend alone joins the two.
    r.previousLineGainSmooth = r.lineGainSmooth;
    r.lineGain = r.targetLineGain;
    for (int i = 0; i < 8; ++i)
        r.lineGainSmooth[i] = r.lineGain[i];
    r.lineFade = kReverbCrossfade;
}

} // namespace

void reverbFrame(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frame, int rate, float m,
                 float mix, bool moduleFamily)
{
    // The chain form halts at once when the stage is silent, its memory frozen as it stands. The
    // module form runs on for tailLength frames, so its lines empty themselves.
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

    // A new target waits until the running fade has ended; restarting midway would make the
    // delayed signal jump.
    if (r.preDelayFade == 0 && r.targetPreDelay != r.preDelay) {
        r.previousPreDelay = r.preDelay;
        r.preDelay = r.targetPreDelay;
        r.preDelayFade = r.fadeLength;
    }
    // Lines and taps at their targets stay there until configure moves the targets again.
    if (r.lineFade == 0 && r.targetsMoved) {
        r.targetsMoved = false;
        // When nothing moved, no fade is needed, as configureReverb has already set lineGain for
        // the current lengths.
        if (!sameWords(r.lineLength, r.targetLineLength) || !sameWords(r.tap, r.targetTap))
            beginLineFade(r);
    }
    // Most frames run no cross-fade: a form without its branches.
    const bool fading = r.lineFade > 0 || r.preDelayFade != 0;
    if (moduleFamily)
        fading ? reverbStep<true, true>(r, b, v, frame, m, mix) : reverbStep<true, false>(r, b, v, frame, m, mix);
    else
        fading ? reverbStep<false, true>(r, b, v, frame, m, mix) : reverbStep<false, false>(r, b, v, frame, m, mix);
}

void reverbChainFrames(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frames, int rate,
                       const float *m, const float *mix, std::size_t count)
{
    std::size_t f = 0;
    while (f < count) {
        // Any frame that is stopped, fading or about to begin a fade goes through reverbFrame,
        // which handles those cases one frame at a time.
        if (!(m[f] > 0.00001f && r.lineFade == 0 && r.preDelayFade == 0 && r.targetPreDelay == r.preDelay
              && !r.targetsMoved)) {
            reverbFrame(r, b, v, frames + 2 * f, rate, m[f], mix[f], false);
            ++f;
            continue;
        }
        // A run of frames that neither cross-fades nor begins a fade nor stops: the steady frame over a local copy
        // of the state, which no store through the buffers can reach, so its words may stay in registers.
        ReverbCore local = r;
        const ReverbBuffers buffers = b;
        // The test above already holds for the first frame. The steady step changes no fade or
        // target, so only m needs checking between frames.
        do {
            reverbStep<false, false>(local, buffers, v, frames + 2 * f, m[f], mix[f]);
            ++f;
        } while (f < count && m[f] > 0.00001f);
        // Samples went straight to the shared buffers, but positions and filter states live in the
        // copy and must be written back before reverbFrame or the caller uses r.
        r = local;
    }
}

} // namespace parv::voice
