// Tables of the FFT plans, built on the configuring thread.

#include "FftTwiddles.h"

#include "FftSize.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

namespace parv::dsp {

namespace {

// Whether v, known to within kSlack units of its last place, rounds to the same T wherever it lies in that
// range: it is then far enough from a point halfway between two neighbouring values of T. Read from the
// bits of the x87 format's 64-bit significand (v normal or zero); false for any other long double.
template <typename T>
bool roundsAlike(long double v)
{
    if constexpr (std::numeric_limits<long double>::digits != 64 || std::endian::native != std::endian::little) {
        return false;
    } else {
        constexpr int kSpare = 64 - std::numeric_limits<T>::digits;
        constexpr std::uint64_t kSlack = 64;
        static_assert(kSpare > 8);
        std::uint64_t significand = 0;
        std::memcpy(&significand, &v, sizeof significand); // the low eight bytes, little-endian
        const std::uint64_t below = significand & ((std::uint64_t{1} << kSpare) - 1);
        const std::uint64_t half = std::uint64_t{1} << (kSpare - 1);
        return below > half + kSlack || below + kSlack < half;
    }
}

// cos and sin of turn·r, rounded to T, for r < span²: from two tables of span entries each, by the sum of
// the angles r = hi·span + lo, in long double. That sum is within a few units of the last place of what
// the library's long double cos and sin give for the product turn·r, so where roundsAlike says the
// rounding cannot tell them apart its T is theirs; elsewhere (about one value in twenty for double)
// the library is asked. The same bits as the library's in a small fraction of its time.
class LongSines {
public:
    LongSines(long double turn, std::size_t count)
        : turn_(turn)
    {
        while (span_ * span_ < count)
            span_ *= 2;
        low_.resize(span_);
        high_.resize(span_);
        for (std::size_t i = 0; i < span_; ++i) {
            low_[i] = {std::cos(turn * (long double)i), std::sin(turn * (long double)i)};
            high_[i] = {std::cos(turn * (long double)(i * span_)), std::sin(turn * (long double)(i * span_))};
        }
    }

    template <typename T>
    void at(std::size_t r, T& cosine, T& sine) const
    {
        const Pair& l = low_[r % span_];
        const Pair& h = high_[r / span_];
        const long double c = h.cos * l.cos - h.sin * l.sin;
        const long double s = h.sin * l.cos + h.cos * l.sin;
        cosine = roundsAlike<T>(c) ? T(c) : T(std::cos(turn_ * (long double)r));
        sine = roundsAlike<T>(s) ? T(s) : T(std::sin(turn_ * (long double)r));
    }

private:
    struct Pair {
        long double cos, sin;
    };
    long double turn_;
    std::size_t span_ = 1;
    std::vector<Pair> low_, high_;
};

// cos and sin of 2πk/n for any k < n from the first octant's, the library's long double values kept
// rounded to T (mirrors and sign changes are exact, so rounding first changes no value). With the roots
// of n/2 (e^(-2πik/(n/2)), k ≤ n/16 at least), the even entries are taken from them: the same angles.
template <typename T>
class Octant {
public:
    explicit Octant(std::size_t n, const T* halfRoots = nullptr)
        : turn_(2.0L * std::numbers::pi_v<long double> / (long double)n)
        , quarter_(n / 4)
        , eighth_(n / 8)
    {
        if (n < 8)
            return;
        while ((std::size_t{1} << quarterBits_) < quarter_)
            ++quarterBits_;
        cosines_.resize(eighth_ + 1);
        sines_.resize(eighth_ + 1);
        const LongSines sines(turn_, eighth_ + 1);
        for (std::size_t r = 0; r <= eighth_; ++r) {
            if (halfRoots && r % 2 == 0) {
                cosines_[r] = halfRoots[r];
                sines_[r] = -halfRoots[r + 1];
            } else {
                sines.at(r, cosines_[r], sines_[r]);
            }
        }
    }

    // e^(-2πik/n) as (re, im).
    void root(std::size_t k, T* out) const
    {
        if (cosines_.empty()) {
            out[0] = T(std::cos(turn_ * (long double)k));
            out[1] = T(-std::sin(turn_ * (long double)k));
            return;
        }
        // quarter_ is a power of two: the turn and the rest by mask and shift, not by division.
        const std::size_t r = k & (quarter_ - 1);
        // The second octant mirrored from the first.
        T c = r <= eighth_ ? cosines_[r] : sines_[quarter_ - r];
        T s = r <= eighth_ ? sines_[r] : cosines_[quarter_ - r];
        switch ((k >> quarterBits_) & 3) { // each quarter turn: (c, s) -> (-s, c)
        case 1: {
            const T t = c;
            c = -s;
            s = t;
            break;
        }
        case 2:
            c = -c;
            s = -s;
            break;
        case 3: {
            const T t = c;
            c = s;
            s = -t;
            break;
        }
        default:
            break;
        }
        out[0] = c;
        out[1] = -s;
    }

    // root(first + i·step) for i < count into out, as interleaved pairs. While k stays in one half of one
    // quarter turn the values are one table read forwards or backwards with fixed signs (multiplying by
    // ±1 is exact, signed zeros included), so each such run is one plain loop.
    void roots(std::size_t first, std::size_t step, std::size_t count, T* out) const
    {
        if (cosines_.empty()) {
            for (std::size_t i = 0; i < count; ++i)
                root(first + i * step, out + 2 * i);
            return;
        }
        for (std::size_t i = 0; i < count;) {
            const std::size_t k = first + i * step;
            const std::size_t r = k & (quarter_ - 1);
            const bool low = r <= eighth_;
            const std::size_t end = low ? eighth_ + 1 : quarter_; // this half holds r up to end - 1
            const std::size_t run = std::min(count - i, (end - r + step - 1) / step);
            const T* c = low ? cosines_.data() : sines_.data(); // cos and sin of the angle at idx
            const T* s = low ? sines_.data() : cosines_.data();
            // out = (cos, -sin) after q quarter turns of (c, s): (c, -s), (-s, -c), (-c, s), (s, c).
            const unsigned q = (k >> quarterBits_) & 3;
            const T* first0 = q % 2 ? s : c;
            const T* first1 = q % 2 ? c : s;
            const T sign0 = q == 1 || q == 2 ? T(-1) : T(1);
            const T sign1 = q < 2 ? T(-1) : T(1);
            std::ptrdiff_t idx = std::ptrdiff_t(low ? r : quarter_ - r);
            const std::ptrdiff_t move = low ? std::ptrdiff_t(step) : -std::ptrdiff_t(step);
            T* o = out + 2 * i;
            for (std::size_t j = 0; j < run; ++j, idx += move) {
                o[2 * j] = sign0 * first0[idx];
                o[2 * j + 1] = sign1 * first1[idx];
            }
            i += run;
        }
    }

private:
    long double turn_;
    std::size_t quarter_, eighth_;
    unsigned quarterBits_ = 0;
    std::vector<T> cosines_, sines_;
};

} // namespace

namespace {

// octant.root(i·step) for i < count appended to out (reserved), through a small buffer, so that a large
// table is written once, not cleared first.
template <typename T>
void appendRoots(const Octant<T>& octant, std::size_t step, std::size_t count, FftTable<T>& out)
{
    constexpr std::size_t kChunk = 256;
    T chunk[2 * kChunk];
    for (std::size_t i = 0; i < count; i += kChunk) {
        const std::size_t run = std::min(kChunk, count - i);
        octant.roots(i * step, step, run, chunk);
        out.insert(out.end(), chunk, chunk + 2 * run);
    }
}

// The tables of an n-point complex transform, taking e^(-2πik/n) as octant.root(stride·k): an octant of
// stride·n gives the same values as one of n (its angles are the same long doubles).
template <typename T>
void buildTables(FftTwiddles<T>& t, std::size_t n, const Octant<T>& octant, std::size_t stride)
{
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n)
        ++bits;
    // Each entry from one written before it, so the table is written once, not cleared first.
    t.reversed.clear();
    t.reversed.reserve(n);
    t.reversed.push_back(0);
    for (std::size_t i = 1; i < n; ++i)
        t.reversed.push_back((t.reversed[i >> 1] >> 1) | std::uint32_t((i & 1u) << (bits - 1)));

    const std::size_t first = bits % 2 ? 2 : 4;
    std::size_t total = 0;
    for (std::size_t m = first; m < n; m *= 4)
        total += passTwiddleReals<T>(m);
    t.passes.clear();
    t.passes.reserve(total);
    for (std::size_t m = first; m < n; m *= 4) {
        const std::size_t step = stride * (n / (4 * m)); // w = e^(-2πi/4m) is roots[step]
        for (std::size_t power = 1; power <= 3; ++power) {
            if (spreadTwiddles<T>(m)) {
                // The m roots appended interleaved after room for the real parts, then spread in place:
                // root k is read before anything overwrites it, and no later root is overwritten.
                const std::size_t start = t.passes.size();
                t.passes.resize(start + 2 * m);
                appendRoots(octant, power * step, m, t.passes);
                T* run = t.passes.data() + start;
                for (std::size_t k = 0; k < m; ++k) {
                    const T re = run[2 * m + 2 * k], im = run[2 * m + 2 * k + 1];
                    run[2 * k] = run[2 * k + 1] = re;
                    run[2 * m + 2 * k] = -im;
                    run[2 * m + 2 * k + 1] = im;
                }
            } else {
                appendRoots(octant, power * step, m, t.passes);
            }
        }
    }
}

} // namespace

template <typename T>
void FftTwiddles<T>::build(std::size_t n)
{
    buildTables(*this, n, Octant<T>(n), 1);
}

template <typename T>
void FftTwiddles<T>::buildReal(std::size_t n, FftTable<T>& roots, const T* halfRoots)
{
    const Octant<T> octant(n, halfRoots);
    const std::size_t count = n / 4 + 1;
    roots.clear();
    roots.reserve(2 * count);
    appendRoots(octant, 1, count, roots);
    buildTables(*this, n / 2, octant, 2);
}

template struct FftTwiddles<float>;
template struct FftTwiddles<double>;

} // namespace parv::dsp
