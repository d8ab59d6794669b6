// The biquad designer shared by every equalising unit; pure, callable from any thread.

#include "effects/BiquadFilter.h"
#include "effects/VoiceModule.h"

#include <cmath>
#include <numbers>

namespace parv {

// Nothing is checked here: a q or rate of 0 divides by zero and yields non-finite coefficients,
// which the wrapper below prevents.
voice::Coefficients voice::biquad(int type, double f, double q, double gainDb, int rate)
{
    const double w0 = 2.0 * std::numbers::pi * f / rate;
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    // Square root of the linear gain, hence 40 and not 20: at f the bell reaches A / (1 / A) = A
    // squared, so 12 dB gives A = 1.995 and a gain of 3.98. At 0 dB A is exactly 1 and b equals a
    // in the bell and shelves, which Filter::isUnity relies on.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = s / (2.0 * q);
    const double rootA = 2.0 * std::sqrt(A) * alpha;
    double b0, b1, b2, a0, a1, a2;
    switch (type) {
    case 0:
        b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * c, a2 = 1 - alpha / A;
        break;
    case 1:
        b0 = A * ((A + 1) - (A - 1) * c + rootA);
        b1 = 2 * A * ((A - 1) - (A + 1) * c);
        b2 = A * ((A + 1) - (A - 1) * c - rootA);
        a0 = (A + 1) + (A - 1) * c + rootA;
        a1 = -2 * ((A - 1) + (A + 1) * c);
        a2 = (A + 1) + (A - 1) * c - rootA;
        break;
    case 2:
        b0 = A * ((A + 1) + (A - 1) * c + rootA);
        b1 = -2 * A * ((A - 1) + (A + 1) * c);
        b2 = A * ((A + 1) + (A - 1) * c - rootA);
        a0 = (A + 1) - (A - 1) * c + rootA;
        a1 = 2 * ((A - 1) - (A + 1) * c);
        a2 = (A + 1) - (A - 1) * c - rootA;
        break;
    case 3:
        b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    case 4:
        b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    case 5:
        b0 = 1, b1 = -2 * c, b2 = 1, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    default:
        b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    }
    // Dividing by a0 leaves it an implied 1, as Filter::tick expects; the order must match
    // setTargets.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

voice::Coefficients VoiceModule::coefficients(int type, double f, double q, double gainDb, int rate)
{
    // Type 6 is the band-pass, so unknown types are refused here instead of reaching the default
    // case. At half the rate the sine, and with it alpha, vanishes, so f must stay below: 4000 is
    // refused at 8000.
    const bool usable = std::isfinite(f) && std::isfinite(q) && std::isfinite(gainDb) && type >= 0 && type <= 6
                        && rate >= 8000 && rate <= 96000 && f > 0 && q > 0 && f < rate / 2.0;
    // Refused input yields the identity, so the filter passes sound unchanged and the caller gets
    // no error.
    if (!usable)
        return {1, 0, 0, 0, 0};
    return voice::biquad(type, f, q, gainDb, rate);
}

} // namespace parv
