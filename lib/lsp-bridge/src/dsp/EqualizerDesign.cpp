#include "dsp/EqualizerDesign.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace parv::lsp::dsp {

namespace {

using Cx = std::complex<double>;

// An analog section in s normalised to the band's frequency: (n0 + n1 s + n2 s²) / (d0 + d1 s + d2 s²).
struct Analog {
    double n0, n1, n2, d0, d1, d2;
};

Cx analogAt(const Analog& a, double w) // w in units of the band's frequency
{
    const Cx s(0.0, w);
    return (a.n0 + a.n1 * s + a.n2 * s * s) / (a.d0 + a.d1 * s + a.d2 * s * s);
}

// Bilinear transform pre-warped so that s = j maps to the band's frequency.
Section bilinear(const Analog& a, double hz, double rate)
{
    const double k = 1.0 / std::tan(std::numbers::pi * hz / rate);
    const double k2 = k * k;
    const double b0 = a.n0 + a.n1 * k + a.n2 * k2, b1 = 2.0 * (a.n0 - a.n2 * k2), b2 = a.n0 - a.n1 * k + a.n2 * k2;
    const double a0 = a.d0 + a.d1 * k + a.d2 * k2, a1 = 2.0 * (a.d0 - a.d2 * k2), a2 = a.d0 - a.d1 * k + a.d2 * k2;
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The roots of c0 + c1 s + c2 s², scaled to rad/s and mapped through e^(sT), as the coefficients of
// (1 - z1 z^-1)(1 - z2 z^-1). Roots at infinity map to nothing.
void matchedPolynomial(double c0, double c1, double c2, double w0, double rate, double& p1, double& p2)
{
    const double t = w0 / rate;
    if (c2 != 0.0) {
        const Cx disc = std::sqrt(Cx(c1 * c1 - 4.0 * c2 * c0, 0.0));
        const Cx r1 = std::exp((-c1 + disc) / (2.0 * c2) * t), r2 = std::exp((-c1 - disc) / (2.0 * c2) * t);
        p1 = -(r1 + r2).real();
        p2 = (r1 * r2).real();
    } else if (c1 != 0.0) {
        p1 = -std::exp(-c0 / c1 * t);
        p2 = 0.0;
    } else {
        p1 = p2 = 0.0;
    }
}

double digitalMagnitude(const Section& s, double w)
{
    const Cx z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
}

Section matched(const Analog& a, double hz, double rate)
{
    const double w0 = 2.0 * std::numbers::pi * hz;
    Section s;
    double n1, n2;
    matchedPolynomial(a.n0, a.n1, a.n2, w0, rate, n1, n2);
    matchedPolynomial(a.d0, a.d1, a.d2, w0, rate, s.a1, s.a2);
    s.b0 = 1.0;
    s.b1 = n1;
    s.b2 = n2;
    // Match the analog gain where the prototype does not vanish: DC, else Nyquist.
    const double ref = a.n0 != 0.0 ? 0.0 : std::numbers::pi;
    const double target = std::abs(analogAt(a, ref == 0.0 ? 0.0 : rate * 0.5 / hz));
    const double have = digitalMagnitude(s, ref);
    const double g = have > 0.0 ? target / have : 1.0;
    s.b0 *= g;
    s.b1 *= g;
    s.b2 *= g;
    return s;
}

bool isMatched(EqModel m) { return m == EqModel::RlcMt || m == EqModel::BwcMt || m == EqModel::LrxMt; }

// Butterworth section qualities of order 2n: 1 / (2 sin((2k-1)π / 4n)).
double butterworthQuality(uint32_t k, uint32_t n)
{
    return 1.0 / (2.0 * std::sin((2.0 * k - 1.0) * std::numbers::pi / (4.0 * n)));
}

class Builder {
public:
    Builder(EqDesign& out, EqModel model, double rate) : out_(out), model_(model), rate_(rate) { out_.count = 0; }

    void add(const Analog& a, double hz)
    {
        if (out_.count < EqDesign::kMaxSections)
            out_.sections[out_.count++] = isMatched(model_) ? matched(a, hz, rate_) : bilinear(a, hz, rate_);
    }

    // Low- or high-pass of the model and slope at hz.
    void pass(bool high, uint32_t slope, double q, double hz)
    {
        const auto section = [&](double quality) {
            const Analog lp{1.0, 0.0, 0.0, 1.0, 1.0 / quality, 1.0};
            const Analog hp{0.0, 0.0, 1.0, 1.0, 1.0 / quality, 1.0};
            add(high ? hp : lp, hz);
        };
        switch (model_) {
        case EqModel::BwcBt:
        case EqModel::BwcMt:
            for (uint32_t k = 1; k <= slope; ++k)
                section(butterworthQuality(k, slope) + q);
            break;
        case EqModel::LrxBt:
        case EqModel::LrxMt:
            for (int twice = 0; twice < 2; ++twice)
                for (uint32_t k = 1; k <= slope; ++k)
                    section(butterworthQuality(k, slope) + q);
            break;
        case EqModel::Apo:
            for (uint32_t k = 0; k < slope; ++k)
                section(std::numbers::sqrt2 * 0.5 + q);
            break;
        default: // RLC: critically damped sections at q = 0
            for (uint32_t k = 0; k < slope; ++k)
                section(0.5 * (1.0 + q));
            break;
        }
    }

    // Shelf with the given total gain, spread over the slope's sections.
    void shelf(bool high, uint32_t slope, double gain, double quality, double hz)
    {
        const uint32_t n = sectionsOf(slope);
        const double a = std::pow(gain, 0.5 / n); // amplitude of each section's half gain
        const double sa = std::sqrt(a) / quality;
        for (uint32_t k = 0; k < n; ++k) {
            if (high)
                add({a, sa * a, a * a, a, sa, 1.0}, hz);       // A·(A s² + √A/Q s + 1) / (s² + √A/Q s + A)
            else
                add({a * a, sa * a, a, 1.0, sa, a}, hz);        // A·(s² + √A/Q s + A) / (A s² + √A/Q s + 1)
        }
    }

    uint32_t sectionsOf(uint32_t slope) const
    {
        return (model_ == EqModel::LrxBt || model_ == EqModel::LrxMt) ? 2 * slope : slope;
    }

private:
    EqDesign& out_;
    EqModel model_;
    double rate_;
};

} // namespace

namespace {
double safeHz(double hz, double rate) { return std::clamp(hz, 1.0, rate * 0.4995); }
} // namespace

Section highPassSection(double hz, double q, double rate)
{
    return bilinear({0.0, 0.0, 1.0, 1.0, 1.0 / std::max(q, 0.01), 1.0}, safeHz(hz, rate), rate);
}

Section lowPassSection(double hz, double q, double rate)
{
    return bilinear({1.0, 0.0, 0.0, 1.0, 1.0 / std::max(q, 0.01), 1.0}, safeHz(hz, rate), rate);
}

Section firstOrderSection(bool high, double hz, double rate)
{
    return high ? bilinear({0.0, 1.0, 0.0, 1.0, 1.0, 0.0}, safeHz(hz, rate), rate)
                : bilinear({1.0, 0.0, 0.0, 1.0, 1.0, 0.0}, safeHz(hz, rate), rate);
}

Section peakSection(double hz, double gain, double q, double rate)
{
    const double a = std::sqrt(std::clamp(gain, 1e-6, 1e6));
    const double quality = std::max(q, 0.01);
    return bilinear({1.0, a / quality, 1.0, 1.0, 1.0 / (a * quality), 1.0}, safeHz(hz, rate), rate);
}

#ifdef __SSE2__
// Both channels as the two lanes of one vector, several sections per pass over the block: the same
// operations in the same order as one channel alone, so each lane gives what runCascade gives.
void runCascadeStereo(const Section* sections, uint32_t count, double (*zl)[2], double (*zr)[2], float* l, float* r,
    uint32_t n)
{
    const auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
    struct Lanes {
        __m128d b0, b1, b2, a1, a2;
        explicit Lanes(const Section& s)
            : b0(_mm_set1_pd(s.b0)), b1(_mm_set1_pd(s.b1)), b2(_mm_set1_pd(s.b2)), a1(_mm_set1_pd(s.a1)),
              a2(_mm_set1_pd(s.a2))
        {
        }
        // Transposed direct form II: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y.
        __m128d step(__m128d x, __m128d& z1, __m128d& z2) const
        {
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), z1);
            z1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)), z2);
            z2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
            return y;
        }
    };
    auto load = [&](uint32_t k, __m128d& z1, __m128d& z2) {
        z1 = _mm_set_pd(zr[k][0], zl[k][0]);
        z2 = _mm_set_pd(zr[k][1], zl[k][1]);
    };
    auto store = [&](uint32_t k, __m128d z1, __m128d z2) {
        alignas(16) double a[2], b[2];
        _mm_store_pd(a, z1);
        _mm_store_pd(b, z2);
        zl[k][0] = flush(a[0]);
        zr[k][0] = flush(a[1]);
        zl[k][1] = flush(b[0]);
        zr[k][1] = flush(b[1]);
    };
    auto frame = [&](uint32_t i) { return _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(l + i), _mm_load_ss(r + i))); };
    auto put = [&](uint32_t i, __m128d y) {
        const __m128 f = _mm_cvtpd_ps(y);
        _mm_store_ss(l + i, f);
        _mm_store_ss(r + i, _mm_shuffle_ps(f, f, 1));
    };
    // Each section's recursion is a chain of four operations per sample: four sections per pass
    // keep four chains going side by side. Their states are named one by one so that they stay
    // in registers.
    uint32_t k = 0;
    for (; k + 3 < count; k += 4) {
        const Lanes s(sections[k]), t(sections[k + 1]), u(sections[k + 2]), v(sections[k + 3]);
        __m128d s1, s2, t1, t2, u1, u2, v1, v2;
        load(k, s1, s2);
        load(k + 1, t1, t2);
        load(k + 2, u1, u2);
        load(k + 3, v1, v2);
        for (uint32_t i = 0; i < n; ++i)
            put(i, v.step(u.step(t.step(s.step(frame(i), s1, s2), t1, t2), u1, u2), v1, v2));
        store(k, s1, s2);
        store(k + 1, t1, t2);
        store(k + 2, u1, u2);
        store(k + 3, v1, v2);
    }
    for (; k + 1 < count; k += 2) {
        const Lanes s(sections[k]), t(sections[k + 1]);
        __m128d s1, s2, t1, t2;
        load(k, s1, s2);
        load(k + 1, t1, t2);
        for (uint32_t i = 0; i < n; ++i)
            put(i, t.step(s.step(frame(i), s1, s2), t1, t2));
        store(k, s1, s2);
        store(k + 1, t1, t2);
    }
    if (k < count) {
        const Lanes s(sections[k]);
        __m128d s1, s2;
        load(k, s1, s2);
        for (uint32_t i = 0; i < n; ++i)
            put(i, s.step(frame(i), s1, s2));
        store(k, s1, s2);
    }
}
#else
void runCascadeStereo(const Section* sections, uint32_t count, double (*zl)[2], double (*zr)[2], float* l, float* r,
    uint32_t n)
{
    const auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
    uint32_t k = 0;
    for (; k + 1 < count; k += 2) {
        const Section& s = sections[k];
        const Section& t = sections[k + 1];
        double sl1 = zl[k][0], sl2 = zl[k][1], sr1 = zr[k][0], sr2 = zr[k][1];
        double tl1 = zl[k + 1][0], tl2 = zl[k + 1][1], tr1 = zr[k + 1][0], tr2 = zr[k + 1][1];
        for (uint32_t i = 0; i < n; ++i) {
            const double xl = l[i], xr = r[i];
            const double yl = s.b0 * xl + sl1, yr = s.b0 * xr + sr1;
            sl1 = s.b1 * xl - s.a1 * yl + sl2;
            sr1 = s.b1 * xr - s.a1 * yr + sr2;
            sl2 = s.b2 * xl - s.a2 * yl;
            sr2 = s.b2 * xr - s.a2 * yr;
            const double ul = t.b0 * yl + tl1, ur = t.b0 * yr + tr1;
            tl1 = t.b1 * yl - t.a1 * ul + tl2;
            tr1 = t.b1 * yr - t.a1 * ur + tr2;
            tl2 = t.b2 * yl - t.a2 * ul;
            tr2 = t.b2 * yr - t.a2 * ur;
            l[i] = float(ul);
            r[i] = float(ur);
        }
        zl[k][0] = flush(sl1);
        zl[k][1] = flush(sl2);
        zr[k][0] = flush(sr1);
        zr[k][1] = flush(sr2);
        zl[k + 1][0] = flush(tl1);
        zl[k + 1][1] = flush(tl2);
        zr[k + 1][0] = flush(tr1);
        zr[k + 1][1] = flush(tr2);
    }
    if (k < count) {
        runCascade(sections + k, 1, zl + k, l, n);
        runCascade(sections + k, 1, zr + k, r, n);
    }
}
#endif

double qualityOfWidth(double octaves)
{
    const double bw = std::clamp(octaves, 0.01, 12.0);
    const double p = std::exp2(bw);
    return std::sqrt(p) / (p - 1.0);
}

void designBand(const EqBand& band, double rate, EqDesign& out)
{
    out.count = 0;
    const double nyquist = rate * 0.5;
    const auto clampHz = [&](double hz) { return std::clamp(hz, 1.0, nyquist * 0.999); };
    const double hz = clampHz(band.hz);
    const uint32_t slope = std::clamp<uint32_t>(band.slope, 1, 4);
    const double gain = std::clamp(band.gain, 1e-6, 1e6);
    const double q = std::clamp(band.q, 0.0, 100.0);
    const double quality = qualityOfWidth(band.octaves) + q;
    const double halfSpan = std::exp2(std::clamp(band.octaves, 0.0, 12.0) * 0.5);
    Builder b(out, band.model, rate);

    switch (band.type) {
    case EqType::Off:
    case EqType::Count:
        return;
    case EqType::Bell:
    case EqType::Resonance: {
        // (s² + g·d·s + 1) / (s² + d·s + 1) for a boost g, its inverse for a cut. The damping d of a
        // bell is 2·sqrt(1 + 1/g²) / (1 + 2q), of a resonance 2 / (sqrt(1 + g²)·(1 + q)): the shapes
        // the LSP equalizers give them (measured). APO's bell is the cookbook's, of quality max(q, 0.1).
        const uint32_t n = b.sectionsOf(slope);
        const double g = std::pow(gain, 1.0 / n);
        const double boost = std::max(g, 1.0 / g);
        double damping;
        if (band.type == EqType::Resonance)
            damping = 2.0 / (std::sqrt(1.0 + boost * boost) * (1.0 + q));
        else if (band.model == EqModel::Apo)
            damping = 1.0 / (std::sqrt(boost) * std::max(q, 0.1));
        else
            damping = 2.0 * std::sqrt(1.0 + 1.0 / (boost * boost)) / (1.0 + 2.0 * q);
        for (uint32_t k = 0; k < n; ++k) {
            if (g >= 1.0)
                b.add({1.0, boost * damping, 1.0, 1.0, damping, 1.0}, hz);
            else
                b.add({1.0, damping, 1.0, 1.0, boost * damping, 1.0}, hz);
        }
        return;
    }
    case EqType::HiPass:
    case EqType::LoPass:
        b.pass(band.type == EqType::HiPass, slope, q, hz);
        return;
    case EqType::HiShelf:
    case EqType::LoShelf:
        b.shelf(band.type == EqType::HiShelf, slope, gain, 0.5 * (1.0 + q), hz);
        return;
    case EqType::Notch:
        for (uint32_t k = 0; k < b.sectionsOf(slope); ++k)
            b.add({1.0, 0.0, 1.0, 1.0, 2.0 / (1.0 + q), 1.0}, hz);
        return;
    case EqType::Allpass:
        for (uint32_t k = 0; k < b.sectionsOf(slope); ++k)
            b.add({1.0, -1.0 / quality, 1.0, 1.0, 1.0 / quality, 1.0}, hz);
        return;
    case EqType::Bandpass:
        b.pass(true, slope, q, clampHz(hz / halfSpan));
        b.pass(false, slope, q, clampHz(hz * halfSpan));
        return;
    case EqType::LadderPass:
    case EqType::LadderRej: {
        // Two shelves at the band's edges: the pass keeps the band and sets the outside to the gain,
        // the rejection sets the band to the gain and keeps the outside.
        const bool pass = band.type == EqType::LadderPass;
        const double edge = pass ? gain : 1.0 / gain;
        const double shelfQ = std::numbers::sqrt2 * 0.5 * (1.0 + q);
        b.shelf(false, slope, edge, shelfQ, clampHz(hz / halfSpan));
        b.shelf(true, slope, edge, shelfQ, clampHz(hz * halfSpan));
        if (!pass && out.count > 0) {
            Section& s = out.sections[0];
            s.b0 *= gain;
            s.b1 *= gain;
            s.b2 *= gain;
        }
        return;
    }
    }
}

double designMagnitude(const EqDesign& design, double hz, double rate)
{
    const double w = 2.0 * std::numbers::pi * hz / rate;
    double m = 1.0;
    for (uint32_t i = 0; i < design.count; ++i)
        m *= digitalMagnitude(design.sections[i], w);
    return m;
}

} // namespace parv::lsp::dsp
