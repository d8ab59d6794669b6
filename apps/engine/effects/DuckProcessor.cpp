// The mix ducker. prepare runs on the preparing thread; configure and reset on the thread that builds or
// adopts the graph; process, processBlock and beginBlock on the audio producer thread. Nothing after prepare
// allocates, locks or waits (the LSP calls used here are real-time safe).

#include "effects/DuckProcessor.h"

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"

#include <parv_lsp.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace parv {

namespace {

// Computes the gain a sidechain imposes on other audio and leaves applying it to the caller.
// prepare decides the path for the object's life: with openSource set, processBlock runs a whole
// block through an LSP unit, otherwise it calls process per frame. There Mixer::duckDSP drives the
// gain in mode 0 and a soft-knee law in mode 1. Both paths share the speech latch, the meter
// accumulators and detectorState.gain, which gain() reports. beginBlock clears the accumulators,
// and meter() turns them into readings.
constexpr std::size_t kMaxBlock = 1024;

// The ranged fields with their limits and the value a non-finite one falls back to.
struct Range
{
    float DuckProcessor::Settings::*field;
    float low;
    float high;
    float fallback;
};
// One table serves both valid, which refuses, and sanitized, which repairs, so the limits cannot
// drift apart. The first two fallbacks are round linear levels: -32.04 dB is 0.025 and -10.46 dB
// is 0.3.
constexpr Range kRanges[] = {
    {&DuckProcessor::Settings::thresholdDb, -60.0f, 0.0f, -32.0411987f},
    {&DuckProcessor::Settings::attenuationDb, -30.0f, 0.0f, -10.4575748f},
    {&DuckProcessor::Settings::attackMs, 1.0f, 200.0f, 15.0f},
    {&DuckProcessor::Settings::holdMs, 0.0f, 2000.0f, 200.0f},
    {&DuckProcessor::Settings::releaseMs, 20.0f, 3000.0f, 350.0f},
    {&DuckProcessor::Settings::hysteresisDb, 0.0f, 12.0f, 3.0f},
    {&DuckProcessor::Settings::sidechainHPHz, 0.0f, 1000.0f, 0.0f},
};

bool valid(const DuckProcessor::Settings &s)
{
    for (const Range &r : kRanges) {
        const float v = s.*r.field;
        if (!std::isfinite(v) || v < r.low || v > r.high)
            return false;
    }
    return (s.detector == 0 || s.detector == 1) && (s.mode == 0 || s.mode == 1);
}

DuckProcessor::Settings sanitized(DuckProcessor::Settings s)
{
    for (const Range &r : kRanges) {
        float &v = s.*r.field;
        // The finiteness test comes before the clamp because clamping NaN yields NaN. An infinity
        // also takes the fallback, not the nearest limit.
        v = std::clamp(std::isfinite(v) ? v : r.fallback, r.low, r.high);
    }
    s.detector = s.detector == 1 ? 1 : 0;
    s.mode = s.mode == 1 ? 1 : 0;
    return s;
}

// A NaN or infinity let into the recursive filters would stay in their state for good, so it
// becomes silence here.
float sanitize(float x)
{
    return std::isfinite(x) ? std::clamp(x, -8.0f, 8.0f) : 0.0f;
}

// The soft-knee law of mode 1: reduction in dB at x dB above the threshold (6 dB knee, 4:1).
float kneeReductionDb(float x)
{
    if (x <= -3.0f)
        return 0.0f;
    if (x >= 3.0f)
        return 0.75f * x;
    // The quadratic joins both straight parts: 0 at -3 dB, 0.5625 dB at the threshold, and 2.25 dB
    // at +3 dB, which equals 0.75 * 3.
    return 0.75f * (x + 3.0f) * (x + 3.0f) / 12.0f;
}

} // namespace

// Owns the raw LSP handle and destroys it once, hence no copying.
struct DuckProcessor::Impl
{
    Impl() = default;
    ~Impl()
    {
        if (unit)
            parv_lsp_destroy(unit);
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Null selects the per-frame detector. Only prepare sets it, so a later configure with another
    // openSource value does not switch paths.
    parv_lsp_handle *unit = nullptr;
    std::unique_ptr<float[]> buffers; // constant input, sidechain, output: interleaved, kMaxBlock frames each
    voice::DuckState detectorState;
    Settings settings;
    int sampleRate = 48000;
    // Latched speech decision: set at 0.6, cleared below 0.4, so a probability of 0.5 keeps the
    // previous state.
    bool speechActive = false;
    std::array<float, 2> sidechainSample{};
    std::array<float, 2> envelopes{};
    // Mutable because the const meter() fills in the derived readings.
    mutable Meter meter;
    std::array<double, 2> sidechainEnergy{};
    std::uint64_t meterFrames = 0;
    // The hold of mode 1, in whole frames; mode 0 uses the separate counter inside detectorState.
    std::int32_t holdCounter = 0;
    std::int32_t holdFramesInt = 0;
    // The meter's decibel readings are computed on reading from these, not per frame.
    float lastLevel = 0.0f;     // trigger level of the last frame (the block's peak with the unit)
    float smallestGain = 1.0f;  // of the block
    bool measured = false;

    // The three areas start at floats 0, 2048 and 4096 of 6144. They exist only when prepare made
    // the unit.
    float *input() { return buffers.get(); }
    float *sidechain() { return buffers.get() + 2 * kMaxBlock; }
    float *output() { return buffers.get() + 4 * kMaxBlock; }
};

std::unique_ptr<DuckProcessor> DuckProcessor::prepare(const Settings &settings, int sampleRate, Error *error)
{
    auto fail = [error](Error e) {
        if (error)
            *error = e;
        return nullptr;
    };
    if (error)
        *error = Error::None;
    if (sampleRate < 8000 || sampleRate > 96000)
        return fail(Error::SampleRate);
    if (!valid(settings))
        return fail(Error::InvalidSettings);
    try {
        auto impl = std::make_unique<Impl>();
        impl->settings = settings;
        impl->sampleRate = sampleRate;
        if (settings.openSource) {
            impl->buffers = std::make_unique<float[]>(6 * kMaxBlock);
            impl->unit = parv_lsp_create("oss.duck", std::uint32_t(sampleRate), kMaxBlock);
            if (!impl->unit)
                return fail(Error::OutOfMemory);
            // With a constant input of 1, the unit's output is the gain itself.
            std::fill_n(impl->input(), 2 * kMaxBlock, 1.0f);
        }
        // The constructor runs configure, so the unit's ports are set before the silent block
        // below.
        auto processor = std::make_unique<DuckProcessor>(std::move(impl));
        if (Impl &m = *processor->d; m.unit) {
            // One silent block makes the port values take effect; then back to a clean start.
            std::fill_n(m.sidechain(), 2 * kMaxBlock, 0.0f);
            if (!parv_lsp_process(m.unit, m.input(), m.sidechain(), m.output(), kMaxBlock))
                return fail(Error::OutOfMemory);
            parv_lsp_reset(m.unit);
        }
        return processor;
    } catch (const std::bad_alloc &) {
        return fail(Error::OutOfMemory);
    }
}

DuckProcessor::DuckProcessor(std::unique_ptr<Impl> impl) : d(std::move(impl))
{
    const Settings s = d->settings;
    configure(s);
    beginBlock();
}

DuckProcessor::~DuckProcessor() = default;

void DuckProcessor::configure(const Settings &next)
{
    Impl &m = *d;
    // Read before the settings are overwritten, to detect a change of mode.
    const std::int32_t previousMode = m.settings.mode;
    m.settings = sanitized(next);
    const Settings &s = m.settings;
    const int rate = m.sampleRate;

    m.holdFramesInt = std::int32_t(std::lround(rate * double(s.holdMs) * 0.001));
    // A shorter hold cuts a running one down at once; a longer one applies from the next trigger.
    // 200 ms at 48 kHz is 9600 frames.
    m.holdCounter = std::min(m.holdCounter, m.holdFramesInt);
    // The modes count their holds differently, so a change drops both. The gain is kept and glides
    // on from where it is.
    if (s.mode != previousMode) {
        m.holdCounter = 0;
        m.detectorState.holdCounter = 0.0f;
        m.detectorState.active = false;
    }

    if (m.unit) {
        struct Port
        {
            const char *id;
            float value;
        };
        // Threshold goes over as linear amplitude, times in milliseconds. Attenuation and
        // hysteresis are not sent; processBlock applies the attenuation itself as a floor on the
        // gain.
        const Port ports[] = {
            {"sct", 2.0f}, // external sidechain
            {"scs", 5.0f}, // the larger of the two channels
            {"al", std::pow(10.0f, s.thresholdDb / 20.0f)},
            {"cr", 4.0f},
            {"at", s.attackMs},
            {"rt", s.releaseMs},
            {"hold", s.holdMs},
            {"mk", 1.0f},
            {"kn", 0.707945764f}, // -3 dB
            {"scm", s.detector == 1 ? 1.0f : 0.0f},
            {"scr", 10.0f},
            {"shpm", s.sidechainHPHz > 0.0f ? 1.0f : 0.0f}, // 12 dB/oct or off
        };
        for (const Port &p : ports)
            parv_lsp_set(m.unit, p.id, p.value);
        if (s.sidechainHPHz > 0.0f)
            parv_lsp_set(m.unit, "shpf", s.sidechainHPHz);
    }

    BusSettings bus;
    bus.duckThresholdDb = s.thresholdDb;
    bus.duckAttenuationDb = s.attenuationDb;
    bus.duckAttackMs = s.attackMs;
    bus.duckHoldMs = s.holdMs;
    bus.duckReleaseMs = s.releaseMs;
    bus.duckSidechainHPHz = s.sidechainHPHz;
    voice::prepareDuck(m.detectorState, bus, rate);
}

void DuckProcessor::reset()
{
    Impl &m = *d;
    if (m.unit)
        parv_lsp_reset(m.unit);
    // This wipes the coefficients too, so the configure call below must follow to derive them
    // again.
    m.detectorState = {};
    m.speechActive = false;
    m.holdCounter = 0;
    m.sidechainSample = {};
    m.envelopes = {};
    const Settings s = m.settings;
    configure(s);
    beginBlock();
}

void DuckProcessor::beginBlock()
{
    d->meter = {};
    d->sidechainEnergy = {};
    d->meterFrames = 0;
    d->lastLevel = 0.0f;
    d->smallestGain = 1.0f;
    d->measured = false;
}

float DuckProcessor::process(float left, float right, bool silent, float speech)
{
    Impl &m = *d;
    voice::DuckState &detector = m.detectorState;
    const Settings &s = m.settings;
    const float x[2] = {silent ? 0.0f : sanitize(left), silent ? 0.0f : sanitize(right)};

    const bool valid = speech >= 0.0f && speech <= 1.0f; // false for NaN
    m.meter.speechValid = valid;
    m.meter.speechProbability = valid ? speech : 0.0f;
    if (valid) {
        if (speech >= 0.6f)
            m.speechActive = true;
        else if (speech < 0.4f)
            m.speechActive = false;
    } else {
        // Without a usable probability the voice gate closes. Under onlyVoice the hold is dropped
        // as well, so the release starts with this frame.
        m.speechActive = false;
        if (s.onlyVoice) {
            detector.holdCounter = 0.0f;
            detector.active = false;
        }
    }
    const bool suppress = silent || (s.onlyVoice && !m.speechActive);

    // duckDSP moves the gain by its own law; mode 1 needs the value from before that step.
    const double previousGain = detector.gain;
    Mixer::duckDSP(detector, s.enabled, s.detector, s.hysteresisDb, x[0], x[1], suppress, m.envelopes.data());

    const bool highPass = detector.highPassCoefficient > 0.0f;
    // Must follow duckDSP, which has just updated the low-pass state; the difference is then the
    // very sample the detector measured.
    m.sidechainSample = {highPass ? x[0] - detector.lowLeft : x[0], highPass ? x[1] - detector.lowRight : x[1]};
    for (int c = 0; c < 2; ++c) {
        m.meter.sidechainPeak[c] = std::max(m.meter.sidechainPeak[c], std::fabs(m.sidechainSample[c]));
        m.sidechainEnergy[c] += double(m.sidechainSample[c]) * m.sidechainSample[c];
    }
    m.lastLevel = s.detector == 1 ? std::sqrt(std::max(detector.meanSquare, 0.0f))
                                  : std::max(std::fabs(m.sidechainSample[0]), std::fabs(m.sidechainSample[1]));
    m.measured = true;

    if (s.mode == 1) {
        double &g = detector.gain;
        // Undo duckDSP's step and keep only its filtering and level measurement.
        g = previousGain;
        const bool active = !silent && s.enabled && (m.speechActive || !s.onlyVoice);
        float target = 1.0f;
        if (active && s.attenuationDb != 0.0f) {
            const float levelDb = 20.0f * std::log10(std::max(1e-9f, m.lastLevel));
            const float reduction = kneeReductionDb(levelDb - s.thresholdDb);
            // With a threshold of -30 dB, a level of -18 dB is 12 dB over: 9 dB of reduction,
            // target 0.355. At -10 dB the law asks for 15 dB, but an attenuation of -10.46 dB
            // limits it to 0.3.
            if (reduction > 0.0f) // below the knee the target is exactly 1
                target = std::pow(10.0f, std::max(-reduction, s.attenuationDb) / 20.0f);
        } else {
            m.holdCounter = 0;
        }
        // Every falling step reloads the hold, so the release waits the full hold after the last
        // one. During the hold the gain stands still.
        if (g > target) {
            m.holdCounter = m.holdFramesInt;
            g += (target - g) * detector.attackCoefficient;
        } else if (m.holdCounter > 0) {
            --m.holdCounter;
        } else {
            g += (target - g) * detector.releaseCoefficient;
        }
        // The hold counts as ducking even when the target is already back at 1.
        detector.active = active && (target < 1.0f || m.holdCounter > 0);
    }

    const float gain = float(detector.gain);
    m.smallestGain = std::min(m.smallestGain, gain);
    m.meter.ducking = s.enabled && detector.active;
    ++m.meterFrames;
    return gain;
}

bool DuckProcessor::processBlock(const float *sidechain, const float *speech, bool silent, float *gains,
                                 std::size_t frames)
{
    // The unit's buffers hold kMaxBlock frames per area. A refused call leaves gains untouched.
    if (frames > kMaxBlock || !gains)
        return false;
    Impl &m = *d;
    // This path adds to the meter without clearing it, so the caller runs beginBlock first; the
    // unit path below does that itself. A missing sidechain reads as silence, missing speech as
    // -1, meaning unavailable.
    if (!m.unit) {
        for (std::size_t i = 0; i < frames; ++i)
            gains[i] = process(sidechain ? sidechain[2 * i] : 0.0f, sidechain ? sidechain[2 * i + 1] : 0.0f, silent,
                               speech ? speech[i] : -1.0f);
        return true;
    }

    beginBlock();
    const Settings &s = m.settings;
    float *key = m.sidechain();
    float p = -1.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        p = speech ? speech[i] : -1.0f;
        if (p >= 0.6f)
            m.speechActive = true;
        else if (p < 0.4f)
            m.speechActive = false;
        // Gating silences the key, not the gain, so the unit still plays out its own hold and
        // release.
        const bool pass = !silent && s.enabled && (!s.onlyVoice || (p >= 0.0f && m.speechActive));
        m.meter.speechProbability = p > 0.0f ? p : 0.0f;
        for (int c = 0; c < 2; ++c) {
            const float x = pass && sidechain ? sidechain[2 * i + c] : 0.0f;
            key[2 * i + c] = x;
            m.meter.sidechainPeak[c] = std::max(m.meter.sidechainPeak[c], std::fabs(x));
            m.sidechainEnergy[c] += double(x) * x;
        }
    }
    m.meter.speechValid = p >= 0.0f;
    if (!parv_lsp_process(m.unit, m.input(), key, m.output(), std::uint32_t(frames)))
        return false;

    const float floor = std::pow(10.0f, s.attenuationDb / 20.0f);
    const float *out = m.output();
    float smallest = 1.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        // The smaller channel gain serves both sides, so the stereo image does not shift.
        const float g = std::min(out[2 * i], out[2 * i + 1]);
        gains[i] = g > 1.0f ? 1.0f : (g >= floor ? g : floor); // also a non-finite gain lands on the floor
        smallest = std::min(smallest, gains[i]);
    }
    m.meterFrames = frames;
    // Keeps gain() in step with the unit path; an empty block reports 1.
    m.detectorState.gain = frames ? gains[frames - 1] : 1.0f;
    // The margin, about 0.009 dB, keeps tiny deviations from 1 from counting as ducking.
    m.meter.ducking = 0.999f > smallest;
    m.lastLevel = std::max(m.meter.sidechainPeak[0], m.meter.sidechainPeak[1]);
    m.smallestGain = smallest;
    m.measured = true;
    return true;
}

const DuckProcessor::Meter &DuckProcessor::meter() const
{
    Meter &meter = d->meter;
    for (int c = 0; c < 2; ++c)
        meter.sidechainRms[c] = d->meterFrames ? float(std::sqrt(d->sidechainEnergy[c] / double(d->meterFrames))) : 0.0f;
    // The floor of 1e-9 is -180 dB, so digital silence reads the same as a block with nothing
    // measured.
    meter.sidechainDb = d->measured ? 20.0f * std::log10(std::max(1e-9f, d->lastLevel)) : -180.0f;
    // The largest reduction of the block is that of its smallest gain.
    meter.reductionDb = std::max(0.0f, -20.0f * std::log10(std::max(1e-9f, d->smallestGain)));
    return meter;
}

const DuckProcessor::Settings &DuckProcessor::settings() const
{
    return d->settings;
}

std::array<float, 2> DuckProcessor::sidechain() const
{
    return d->sidechainSample;
}

float DuckProcessor::gain() const
{
    return float(d->detectorState.gain);
}

std::uint32_t DuckProcessor::tailFrames() const
{
    const Settings &s = d->settings;
    // After 14 release time constants a gain step has decayed to about 8e-7 of its size. Releasing
    // over 350 ms with a 200 ms hold at 48 kHz gives 244800 frames.
    const float frames = (14.0f * s.releaseMs + s.holdMs) * float(d->sampleRate) * 0.001f;
    return std::uint32_t(std::ceil(double(frames)));
}

std::size_t DuckProcessor::stateBytes() const
{
    return sizeof(Impl);
}

} // namespace parv
