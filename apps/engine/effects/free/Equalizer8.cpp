// Audio thread (configure, process, reset) and any owner thread for the response queries. Nothing here
// allocates: a new bank is built on the stack and copied into place.

#include "effects/free/Equalizer8.h"

#include "effects/VoiceModule.h"
#include "effects/free/FreeEffectMath.h"
#include "effects/VoiceSettings.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parv::freefx {

namespace {

// Turns eight band settings into cascades of second-order sections and filters stereo frames
// through them. configure validates, builds target_ and calls transition, which copies it into the
// idle one of two banks and starts a cross-fade; process runs both banks until the fade ends, then
// swaps active_. A change accepted during a fade only updates target_ and sets pending_, and
// process starts it once the swap is done. Filter history lives inside each bank's sections, so
// every frame must pass through a sounding bank exactly once and in order.
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kDenormal = 1e-30;

bool validBand(const EqBand &b, int rate)
{
    // The ceiling follows the rate until 20 kHz caps it: 0.45 * 44100 gives 19845 Hz, while 0.45 *
    // 48000 gives 21600 and is cut to 20000.
    const double top = std::min(0.45 * rate, 20000.0);
    return b.type >= 0 && b.type <= 5 && std::isfinite(b.frequencyHz) && b.frequencyHz >= 20.0
           && b.frequencyHz <= top && std::isfinite(b.gainDb) && std::abs(b.gainDb) <= 18.0 && std::isfinite(b.q)
           && b.q >= 0.1 && b.q <= 18.0 && (b.slope == 12 || b.slope == 24 || b.slope == 36 || b.slope == 48);
}

// Q of section k (1-based) of a Butterworth cascade of S second-order sections.
double butterworthQ(int k, int S)
{
    // One section gives 1 / (2 cos(pi/4)) = 0.7071. Two sections give 0.5412 and 1.3066, whose
    // product is again 0.7071, so the cascade keeps the Butterworth level at the cutoff.
    return 1.0 / (2.0 * std::cos((2 * k - 1) * std::numbers::pi / (4.0 * S)));
}

void setCoefficients(Equalizer8::Biquad &s, const std::array<double, 5> &c)
{
    s.b0 = c[0], s.b1 = c[1], s.b2 = c[2], s.a1 = c[3], s.a2 = c[4];
}

bool sameCoefficients(const Equalizer8::Biquad &a, const Equalizer8::Biquad &b)
{
    // Exact comparison is intended: equal inputs rebuild bit-equal coefficients. The z states are
    // left out because they hold signal history, not the filter's design.
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

bool sameBank(const Equalizer8::Bank &a, const Equalizer8::Bank &b)
{
    for (int band = 0; band < 8; ++band) {
        if (a.sectionCount[band] != b.sectionCount[band])
            return false;
        // Only sections below the count are ever run, so differences beyond it don't matter.
        for (int k = 0; k < a.sectionCount[band]; ++k)
            if (!sameCoefficients(a.sections[band][k], b.sections[band][k]))
                return false;
    }
    return true;
}

Equalizer8::Bank buildBank(const EqSettings &s, int rate)
{
    Equalizer8::Bank bank{};
    // With every count at 0 the section loops do nothing and the input passes through unchanged.
    if (!s.enabled)
        return bank;
    for (int band = 0; band < 8; ++band) {
        const EqBand &b = s.bands[band];
        if (!b.enabled)
            continue;
        if (b.type == 3 || b.type == 4) {
            // Each section contributes 12 dB per octave, so slope 48 needs 4 sections, exactly the
            // room a band has. The slope must have passed validBand first, or the index could run
            // past the array.
            const int S = b.slope / 12;
            bank.sectionCount[band] = S;
            for (int k = 1; k <= S; ++k)
                setCoefficients(bank.sections[band][k - 1],
                                VoiceModule::coefficients(b.type, b.frequencyHz, butterworthQ(k, S), b.gainDb, rate));
        } else {
            bank.sectionCount[band] = 1;
            setCoefficients(bank.sections[band][0],
                            VoiceModule::coefficients(b.type, b.frequencyHz, b.q, b.gainDb, rate));
        }
    }
    return bank;
}

void clearStates(Equalizer8::Bank &bank)
{
    for (auto &band : bank.sections)
        for (auto &s : band)
            s.z1[0] = s.z1[1] = s.z2[0] = s.z2[1] = 0.0;
}

} // namespace

double Equalizer8::Biquad::tick(double x, int c)
{
    // y has to come first because both new states feed it back. n1 also needs the old z2, so the
    // states are stored only after all three values exist.
    const double y = b0 * x + z1[c];
    const double n1 = b1 * x - a1 * y + z2[c];
    const double n2 = b2 * x - a2 * y;
    // x·0 is NaN exactly when x is infinite or NaN: one compare for all three values.
    const double probe = y * 0.0 + n1 * 0.0 + n2 * 0.0;
    if (probe != probe) {
        z1[c] = z2[c] = 0.0;
        return 0.0;
    }
    // A decaying tail is cut to true zero below 1e-30, long before it reaches subnormal doubles,
    // which can be very slow to compute with.
    z1[c] = std::abs(n1) < kDenormal ? 0.0 : n1;
    z2[c] = std::abs(n2) < kDenormal ? 0.0 : n2;
    return y;
}

Equalizer8::Equalizer8(int sampleRate)
{
    requireFreeRate(sampleRate);
    sampleRate_ = sampleRate;
    // 8 ms in whole frames: 48000 gives 384, 96000 gives 768 and 44100 gives 352 after truncation.
    // The rate check above keeps this above zero, which process needs when it divides by it.
    fadeLength_ = sampleRate / 125;
}

bool Equalizer8::configure(const EqSettings &s)
{
    // All bands are checked before anything is stored, so a refusal leaves the running filter as
    // it was.
    for (const EqBand &b : s.bands)
        if (!validBand(b, sampleRate_))
            return false;
    if (same(s, settings_))
        return true;
    const Bank bank = buildBank(s, sampleRate_);
    settings_ = s;
    // Settings can differ without changing the filters, for example the gain of a disabled band.
    // They are stored, but no fade is started. The comparison is with target_, the latest accepted
    // bank, which may not be sounding yet.
    if (sameBank(bank, target_))
        return true;
    target_ = bank;
    pending_ = true;
    // During a fade both banks are sounding and neither may be overwritten. Further changes
    // replace target_, so several of them collapse into one later fade to the newest.
    if (fadeRemaining_ == 0)
        transition();
    return true;
}

void Equalizer8::transition()
{
    // Must be called only when no fade is running, since it overwrites the idle bank.
    const Bank &heard = banks_[active_];
    Bank &next = banks_[1 - active_];
    next = target_;
    clearStates(next);
    // Unchanged sections carry their history over, so they continue without a click.
    for (int band = 0; band < 8; ++band) {
        if (next.sectionCount[band] != heard.sectionCount[band])
            continue;
        for (int k = 0; k < next.sectionCount[band]; ++k) {
            Biquad &to = next.sections[band][k];
            const Biquad &from = heard.sections[band][k];
            // A history only fits the coefficients that produced it. Changed sections start from
            // rest, and their settling is softened because the new bank enters at weight 0.
            if (!sameCoefficients(to, from))
                continue;
            to.z1[0] = from.z1[0], to.z1[1] = from.z1[1];
            to.z2[0] = from.z2[0], to.z2[1] = from.z2[1];
        }
    }
    pending_ = false;
    fadeRemaining_ = fadeLength_;
}

double Equalizer8::tick(Bank &bank, double x, int c)
{
    // The output of each section is the input of the next, and only channel c's history advances.
    for (int band = 0; band < 8; ++band)
        for (int k = 0; k < bank.sectionCount[band]; ++k)
            x = bank.sections[band][k].tick(x, c);
    return x;
}

// Both channels of one frame as one two-lane vector through each section: lane by lane the same
// arithmetic as Biquad::tick, at half the instructions. The small-state flush is a mask (states are off
// the frame's dependency chain); the overflow reset stays a branch that is never taken on sane audio, so
// it adds no latency to the chain from section to section.
void Equalizer8::tickPair(Bank &bank, double &left, double &right)
{
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    const __m128d small = _mm_set1_pd(kDenormal);
    // Clearing the sign bit with this mask gives the absolute value of both lanes.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    // _mm_set_pd takes the high lane first, so left lands in lane 0 and right in lane 1, matching
    // the channel order of z1 and z2.
    __m128d x = _mm_set_pd(right, left);
    for (int band = 0; band < 8; ++band)
        for (int k = 0; k < bank.sectionCount[band]; ++k) {
            Biquad &s = bank.sections[band][k];
            const __m128d z1 = _mm_loadu_pd(s.z1);
            const __m128d z2 = _mm_loadu_pd(s.z2);
            const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(s.b0), x), z1);
            const __m128d n1 =
                _mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(s.b1), x), _mm_mul_pd(_mm_set1_pd(s.a1), y)), z2);
            const __m128d n2 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(s.b2), x), _mm_mul_pd(_mm_set1_pd(s.a2), y));
            const __m128d probe =
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(y, zero), _mm_mul_pd(n1, zero)), _mm_mul_pd(n2, zero));
            // All ones in a lane whose probe is a number, all zeros where it is NaN.
            const __m128d finite = _mm_cmpord_pd(probe, probe);
            // "Not less than" is also true for NaN, so the finite mask has to be combined with it
            // to clear an overflowed state.
            const __m128d keep1 = _mm_and_pd(finite, _mm_cmpnlt_pd(_mm_and_pd(n1, magnitude), small));
            const __m128d keep2 = _mm_and_pd(finite, _mm_cmpnlt_pd(_mm_and_pd(n2, magnitude), small));
            _mm_storeu_pd(s.z1, _mm_and_pd(n1, keep1));
            _mm_storeu_pd(s.z2, _mm_and_pd(n2, keep2));
            x = y;
            // 3 means both lanes are finite. Otherwise only the failing lane is zeroed and the
            // other channel continues undisturbed.
            if (_mm_movemask_pd(finite) != 3) [[unlikely]]
                x = _mm_and_pd(y, finite);
        }
    left = _mm_cvtsd_f64(x);
    right = _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
#else
    for (int band = 0; band < 8; ++band)
        for (int k = 0; k < bank.sectionCount[band]; ++k) {
            Biquad &s = bank.sections[band][k];
            left = s.tick(left, 0);
            right = s.tick(right, 1);
        }
#endif
}

void Equalizer8::process(float &left, float &right)
{
    const bool fading = fadeRemaining_ > 0;
    // With a 384-frame fade the first frame has weight 0 and the last 383/384; the swap afterwards
    // completes the step to 1.
    const double w = fading ? 1.0 - static_cast<double>(fadeRemaining_) / fadeLength_ : 0.0;
    const double x0 = finiteOrZero(left);
    const double x1 = finiteOrZero(right);
    double y0 = x0, y1 = x1;
    tickPair(banks_[active_], y0, y1);
    if (fading) {
        // The incoming bank gets the same raw input, not the output of the heard bank, so its
        // states are its own when it takes over.
        double z0 = x0, z1 = x1;
        tickPair(banks_[1 - active_], z0, z1);
        y0 = y0 + (z0 - y0) * w;
        y1 = y1 + (z1 - y1) * w;
    }
    left = toSample(y0);
    right = toSample(y1);
    // The count drops after mixing. The swap must precede transition, which treats banks_[active_]
    // as the heard bank and overwrites the other.
    if (fading && --fadeRemaining_ == 0) {
        active_ = 1 - active_;
        if (pending_)
            transition();
    }
}

void Equalizer8::reset()
{
    // target_ already includes a change still waiting for its fade, so clearing pending_ loses
    // nothing.
    banks_[0] = target_;
    banks_[1] = target_;
    clearStates(banks_[0]);
    clearStates(banks_[1]);
    active_ = 0;
    fadeRemaining_ = 0;
    pending_ = false;
}

double Equalizer8::bankResponse(const Bank &bank, double f) const
{
    // Evaluates the transfer function on the unit circle, where z1 stands for one sample of delay.
    // At 48000 Hz, f = 12000 gives w = pi/2. The section responses multiply, and a bank without
    // sections returns 1.
    const double w = 2.0 * std::numbers::pi * f / sampleRate_;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int band = 0; band < 8; ++band)
        for (int k = 0; k < bank.sectionCount[band]; ++k) {
            const Biquad &s = bank.sections[band][k];
            h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
        }
    return std::abs(h);
}

double Equalizer8::responseMagnitude(double f) const
{
    // The negated comparison also catches NaN.
    if (!(f >= 0.0) || !std::isfinite(f) || f > sampleRate_ / 2.0)
        return 0.0;
    // During a fade this is still the outgoing bank; the new curve appears after the swap.
    return bankResponse(banks_[active_], f);
}

bool Equalizer8::same(const EqSettings &a, const EqSettings &b)
{
    if (a.enabled != b.enabled)
        return false;
    for (int i = 0; i < 8; ++i) {
        const EqBand &x = a.bands[i];
        const EqBand &y = b.bands[i];
        if (x.enabled != y.enabled || x.type != y.type || !(x.frequencyHz == y.frequencyHz) || !(x.gainDb == y.gainDb)
            || !(x.q == y.q) || x.slope != y.slope)
            return false;
    }
    return true;
}

bool Equalizer8::migrateSix(const VoiceSettings &v, EqSettings &e)
{
    for (int b = 0; b < 6; ++b) {
        const bool pass = v.eqType[b] == 3 || v.eqType[b] == 4;
        const int slope = v.eqSlope[b];
        // Disabled bands must pass too. Pass filters here derive their Q from the slope and ignore
        // the stored one, so another Q would change the sound. No rate is known at this point, so
        // the limit is a flat 20000 Hz; configure applies the rate-dependent one.
        const bool ok = !v.eqDynamic[b] && v.eqType[b] >= 0 && v.eqType[b] <= 5 && std::isfinite(v.eqHz[b])
                        && v.eqHz[b] >= 20.0f && v.eqHz[b] <= 20000.0f && std::isfinite(v.eqDb[b])
                        && std::abs(v.eqDb[b]) <= 18.0f && std::isfinite(v.eqQ[b]) && v.eqQ[b] >= 0.1f
                        && v.eqQ[b] <= 18.0f && (slope == 12 || slope == 24 || slope == 36 || slope == 48)
                        && (!pass || std::abs(v.eqQ[b] - kButterworthQ) <= 0.001);
        if (!ok)
            return false;
    }
    // Bands 6 and 7 keep their disabled defaults.
    EqSettings out;
    out.enabled = v.enabled && v.eq;
    for (int b = 0; b < 6; ++b) {
        EqBand &band = out.bands[b];
        band.enabled = v.eqBandEnabled[b];
        band.type = v.eqType[b];
        band.frequencyHz = v.eqHz[b];
        band.gainDb = v.eqDb[b];
        band.q = v.eqQ[b];
        band.slope = v.eqSlope[b];
    }
    e = out;
    return true;
}

} // namespace parv::freefx
