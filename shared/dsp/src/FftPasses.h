#pragma once

// The butterfly passes of a power-of-two complex FFT, written once over a lanes struct (FftLanes.h).
// The first pass reads the input in bit-reversed order, and every pass after it works in place on the
// output, by decimation in time: a radix-2
// pass first when log2(n) is odd, then radix-4 passes, each joining four transforms of size m into one
// of size 4m. A pass runs on the widest lanes that fit in m, and on narrower ones below that.
//
// Internal linkage, like FftLanes.h: each kernel file gets its own copy for its instruction set.

#include "FftLanes.h"
#include "FftSize.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace parv::dsp {
namespace {

// Where the first pass reads value i: source[reversed[i]], which puts the data in bit-reversed order on
// the way, or source[i] when reversed is null (the data already in that order, and source == data).
template <typename T>
const T* firstPassInput(const T* source, const std::uint32_t* reversed, std::size_t i)
{
    return source + 2 * (reversed ? reversed[i] : i);
}

// Size-2 transforms of neighbouring values; no twiddles.
template <typename T>
void radix2FirstPass(const T* source, const std::uint32_t* reversed, T* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; i += 2) {
        const T* a = firstPassInput(source, reversed, i);
        const T* b = firstPassInput(source, reversed, i + 1);
        const T ar = a[0], ai = a[1], br = b[0], bi = b[1];
        data[2 * i] = ar + br;
        data[2 * i + 1] = ai + bi;
        data[2 * i + 2] = ar - br;
        data[2 * i + 3] = ai - bi;
    }
}

// Size-4 transforms of four neighbouring values, one value a register (S holds one: the reads are
// scattered); no twiddles.
template <class S, bool Inverse>
void radix4FirstPass(const typename S::Real* source, const std::uint32_t* reversed, typename S::Real* data,
    std::size_t n)
{
    using T = typename S::Real;
    static_assert(S::kLanes == 1);
    for (std::size_t i = 0; i < n; i += 4) {
        const auto a = S::load(firstPassInput(source, reversed, i));
        const auto b = S::load(firstPassInput(source, reversed, i + 1));
        const auto c = S::load(firstPassInput(source, reversed, i + 2));
        const auto d = S::load(firstPassInput(source, reversed, i + 3));
        const auto e0 = S::add(a, b), e1 = S::sub(a, b);
        const auto f0 = S::add(c, d), f1 = S::template rotate<Inverse>(S::sub(c, d));
        T* out = data + 2 * i;
        S::store(out, S::add(e0, f0));
        S::store(out + 2, S::add(e1, f1));
        S::store(out + 4, S::sub(e0, f0));
        S::store(out + 6, S::sub(e1, f1));
    }
}

// The radix-4 butterfly of the passes: a and the products b, c, d (already twiddled) to y[0..3].
template <class V, bool Inverse>
void butterfly(typename V::Reg a, typename V::Reg b, typename V::Reg c, typename V::Reg d, typename V::Reg* y)
{
    const auto e0 = V::add(a, b), e1 = V::sub(a, b);
    const auto f0 = V::add(c, d), f1 = V::template rotate<Inverse>(V::sub(c, d));
    y[0] = V::add(e0, f0);
    y[1] = V::add(e1, f1);
    y[2] = V::sub(e0, f0);
    y[3] = V::sub(e1, f1);
}

// The first pass's butterflies, radix 2 (two size-2 transforms) or 4, of the values a, b, c, d lane by lane:
// the four values it would store, to y.
template <class V, std::size_t Radix, bool Inverse>
void firstButterflies(typename V::Reg a, typename V::Reg b, typename V::Reg c, typename V::Reg d, typename V::Reg* y)
{
    static_assert(Radix == 2 || Radix == 4);
    if constexpr (Radix == 4) {
        butterfly<V, Inverse>(a, b, c, d, y);
    } else {
        y[0] = V::add(a, b);
        y[1] = V::sub(a, b);
        y[2] = V::add(c, d);
        y[3] = V::sub(c, d);
    }
}

// The same, lane l's four results to at[l][0..7].
template <class V, std::size_t Radix, bool Inverse>
void storeFirstButterflies(typename V::Real* const* at, typename V::Reg a, typename V::Reg b, typename V::Reg c,
    typename V::Reg d)
{
    typename V::Reg y[4];
    firstButterflies<V, Radix, Inverse>(a, b, c, d, y);
    V::storeTransposed(at, y[0], y[1], y[2], y[3]);
}

// Where lane l of a spread step whose first transform is i stores: transform i plus the lane index's bits
// reversed, in parts of n / kLanes.
template <std::size_t kLanes, typename T>
void spreadPlaces(T* data, std::size_t i, std::size_t part, T** at)
{
    for (std::size_t l = 0; l < kLanes; ++l)
        at[l] = data + 2 * (i + (kLanes == 4 ? ((l & 1) << 1 | l >> 1) : l) * part);
}

// The first pass's transforms (size Radix: 2 or 4) several at a time while reordering: transform i and the
// kLanes - 1 others whose indices differ from it only in their top bits read neighbouring values of the source
// (their bit-reversed places differ only in the lowest bits), so one register of lanes carries them all, and
// each result's lanes go to their own transform's place. Two lanes: transforms i and i + n/2; four: i, i + n/2,
// i + n/4, i + 3n/4. Radix 2 takes two neighbouring transforms a step, so that each lane still stores four
// values. Runs i in [from, to), steps of 4, within [0, n / kLanes); n ≥ 16.
template <class V, std::size_t Radix, bool Inverse>
void firstPassSpread(const typename V::Real* source, const std::uint32_t* reversed, typename V::Real* data,
    std::size_t n, std::size_t from, std::size_t to)
{
    using T = typename V::Real;
    constexpr std::size_t kLanes = V::kLanes;
    static_assert(kLanes == 2 || kLanes == 4);
    const std::size_t part = n / kLanes;
    for (std::size_t i = from; i < to; i += 4) {
        const auto a = V::load(source + 2 * reversed[i]);
        const auto b = V::load(source + 2 * reversed[i + 1]);
        const auto c = V::load(source + 2 * reversed[i + 2]);
        const auto d = V::load(source + 2 * reversed[i + 3]);
        T* at[kLanes];
        spreadPlaces<kLanes>(data, i, part, at);
        storeFirstButterflies<V, Radix, Inverse>(at, a, b, c, d);
    }
}

// The same transforms as firstPassSpread over the whole of n, taken in the source's order: the four
// registers of a step read s, s + n/2, s + n/4 and s + 3n/4 (their transforms' first values at
// reversed[s]), so the reads run as four streams and the writes go where the table says.
template <class V, std::size_t Radix, bool Inverse>
void firstPassScattered(const typename V::Real* source, const std::uint32_t* reversed, typename V::Real* data,
    std::size_t n)
{
    using T = typename V::Real;
    constexpr std::size_t kLanes = V::kLanes;
    const std::size_t part = n / kLanes, quarter = n / 4, half = n / 2;
    for (std::size_t s = 0; s < quarter; s += kLanes) {
        const std::size_t i = reversed[s];
        const auto a = V::load(source + 2 * s);
        const auto b = V::load(source + 2 * (s + half));
        const auto c = V::load(source + 2 * (s + quarter));
        const auto d = V::load(source + 2 * (s + half + quarter));
        T* at[kLanes];
        spreadPlaces<kLanes>(data, i, part, at);
        storeFirstButterflies<V, Radix, Inverse>(at, a, b, c, d);
    }
}

// Up to how many values the first pass reads in order and writes scattered: while its output stays in
// the first-level cache scattered writes are cheaper, gathered reads beyond it (measured).
template <typename T>
constexpr std::size_t kScatteredFirstPass = (std::size_t{32} << 10) / (2 * sizeof(T));

// Whether V's lanes run the first two passes together (firstTwoPassesScattered, firstTwoPassesInOrder):
// four float lanes.
template <class V>
constexpr bool kFusesFirstTwo = V::kLanes == 4 && std::is_same_v<typename V::Real, float>;

// The first pass's values as it would store them (first two passes together): y[v] holds, lane by lane,
// the four values at offset 4v of each lane's group of 4·Radix values; two lanes never share a group.
// This is the pass after the first, joining transforms of size Radix into 4·Radix with one twiddle for all
// lanes, its results stored transposed where places(offset, at) says each lane's group value offset goes.
template <class V, std::size_t Radix, bool Inverse, class Places>
void joinFirstTransforms(typename V::Reg (&y)[Radix][4], const typename V::Real* twiddles, Places places)
{
    using T = typename V::Real;
    using Reg = typename V::Reg;
    constexpr std::size_t m = Radix; // the first pass's transforms' size
    static_assert(spreadTwiddles<T>(m) && (Radix == 2 || Radix == 4));
    constexpr std::size_t run = passTwiddleReals<T>(m) / 3;
    const T* w1 = twiddles;
    const T* w2 = twiddles + run;
    const T* w3 = twiddles + 2 * run;
    auto twiddle = [&](Reg x, const T* w, std::size_t k) {
        return V::template mulOne<Inverse>(x, w + 2 * k, w + 2 * m + 2 * k);
    };
    T* at[V::kLanes];
    Reg z[Radix][4]; // z[k][v]: the group's value Radix·v + k
    if constexpr (Radix == 4) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k)
            butterfly<V, Inverse>(
                y[0][k], twiddle(y[1][k], w2, k), twiddle(y[2][k], w1, k), twiddle(y[3][k], w3, k), z[k]);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) {
            places(4 * v, at);
            V::storeTransposed(at, z[0][v], z[1][v], z[2][v], z[3][v]);
        }
    } else {
        // y[0] holds the group's values 0..3, y[1] its values 4..7.
        for (std::size_t k = 0; k < 2; ++k)
            butterfly<V, Inverse>(y[0][k], twiddle(y[0][2 + k], w2, k), twiddle(y[1][k], w1, k),
                twiddle(y[1][2 + k], w3, k), z[k]);
        for (std::size_t h = 0; h < 2; ++h) {
            places(4 * h, at);
            V::storeTransposed(at, z[0][2 * h], z[1][2 * h], z[0][2 * h + 1], z[1][2 * h + 1]);
        }
    }
}

// The first pass (radix 2 or 4) and the pass after it at once (joinFirstTransforms), reading as
// firstPassScattered does (n ≥ 16·Radix): steps s0 + q·n/(4·Radix), q < Radix, fill the transforms of the
// group that each lane's transforms start (i = reversed[s0]; radix 4's step q lands at offset 4·perm(q),
// perm swapping 1 and 2, radix 2's at 4q). The same operations on the same values as the two passes.
template <class V, std::size_t Radix, bool Inverse>
void firstTwoPassesScattered(const typename V::Real* source, const std::uint32_t* reversed, typename V::Real* data,
    std::size_t n, const typename V::Real* twiddles)
{
    using T = typename V::Real;
    const std::size_t part = n / 4, quarter = n / 4, half = n / 2, steps = n / (4 * Radix);
    for (std::size_t s0 = 0; s0 < steps; s0 += V::kLanes) {
        const std::size_t i = reversed[s0];
        typename V::Reg y[Radix][4];
#pragma GCC unroll 4
        for (std::size_t q = 0; q < Radix; ++q) {
            const std::size_t s = s0 + q * steps;
            firstButterflies<V, Radix, Inverse>(V::load(source + 2 * s), V::load(source + 2 * (s + half)),
                V::load(source + 2 * (s + quarter)), V::load(source + 2 * (s + half + quarter)),
                y[Radix == 4 ? ((q & 1) << 1 | q >> 1) : q]);
        }
        joinFirstTransforms<V, Radix, Inverse>(
            y, twiddles, [&](std::size_t offset, T** at) { spreadPlaces<V::kLanes>(data, i + offset, part, at); });
    }
}

// The same on data already in bit-reversed order (source may be data): the lanes take neighbouring groups,
// each group's transforms loaded transposed (as firstPassInOrder does). n a multiple of 16·Radix.
template <class V, std::size_t Radix, bool Inverse>
void firstTwoPassesInOrder(const typename V::Real* source, typename V::Real* data, std::size_t n,
    const typename V::Real* twiddles)
{
    using T = typename V::Real;
    constexpr std::size_t kGroup = 4 * Radix;
    for (std::size_t g = 0; g < n; g += kGroup * V::kLanes) {
        typename V::Reg y[Radix][4];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < Radix; ++v) {
            const T* from[V::kLanes];
            for (std::size_t l = 0; l < V::kLanes; ++l)
                from[l] = source + 2 * (g + kGroup * l + 4 * v);
            typename V::Reg a, b, c, d;
            V::loadTransposed(from, a, b, c, d);
            firstButterflies<V, Radix, Inverse>(a, b, c, d, y[v]);
        }
        joinFirstTransforms<V, Radix, Inverse>(y, twiddles, [&](std::size_t offset, T** at) {
            for (std::size_t l = 0; l < V::kLanes; ++l)
                at[l] = data + 2 * (g + kGroup * l + offset);
        });
    }
}

// The first pass on data already in bit-reversed order (source may be data): each lane takes four
// neighbouring values, so the registers are loaded transposed and stored back the same way. count is a
// multiple of 4·kLanes.
template <class V, std::size_t Radix, bool Inverse>
void firstPassInOrder(const typename V::Real* source, typename V::Real* data, std::size_t count)
{
    using T = typename V::Real;
    constexpr std::size_t kLanes = V::kLanes;
    for (std::size_t i = 0; i < count; i += 4 * kLanes) {
        const T* from[kLanes];
        T* at[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            from[l] = source + 2 * (i + 4 * l);
            at[l] = data + 2 * (i + 4 * l);
        }
        typename V::Reg a, b, c, d;
        V::loadTransposed(from, a, b, c, d);
        storeFirstButterflies<V, Radix, Inverse>(at, a, b, c, d);
    }
}

// Which lanes the first pass spreads over for Wide and Narrow (void: none, it runs one value at a time):
// the widest of two or four complex values.
template <class V>
constexpr bool kSpreads = V::kLanes == 2 || V::kLanes == 4;
template <class Wide, class Narrow>
using SpreadLanes = std::conditional_t<kSpreads<Wide>, Wide, std::conditional_t<kSpreads<Narrow>, Narrow, void>>;

// a times the twiddle at reals offset j of the run w (conjugated for Inverse), Spread or interleaved
// (spreadTwiddles): the same product, bit for bit.
template <class V, bool Inverse, bool Spread>
typename V::Reg twiddled(typename V::Reg a, const typename V::Real* w, std::size_t m, std::size_t j)
{
    if constexpr (Spread)
        return V::template mulSpread<Inverse>(a, w + j, w + 2 * m + j);
    else
        return V::template mul<Inverse>(a, V::load(w + j));
}

// Joins groups of four size-m transforms. twiddles holds w^j, w^2j, w^3j (w = e^(-2πi/4m), j < m) as
// three runs of m complex values, or Spread (spreadTwiddles) as three runs of 4m reals, each its real
// parts twice then its imaginary parts as -im, im; the inverse conjugates them.
template <class V, bool Inverse, bool Spread>
void radix4Pass(typename V::Real* data, std::size_t n, std::size_t m, const typename V::Real* twiddles)
{
    using T = typename V::Real;
    const std::size_t run = (Spread ? 4 : 2) * m;
    const T* w1 = twiddles;
    const T* w2 = twiddles + run;
    const T* w3 = twiddles + 2 * run;
    for (std::size_t base = 0; base < n; base += 4 * m) {
        T* p0 = data + 2 * base;
        T* p1 = p0 + 2 * m;
        T* p2 = p1 + 2 * m;
        T* p3 = p2 + 2 * m;
        for (std::size_t j = 0; j < 2 * m; j += 2 * V::kLanes) {
            const auto a = V::load(p0 + j);
            const auto b = twiddled<V, Inverse, Spread>(V::load(p1 + j), w2, m, j);
            const auto c = twiddled<V, Inverse, Spread>(V::load(p2 + j), w1, m, j);
            const auto d = twiddled<V, Inverse, Spread>(V::load(p3 + j), w3, m, j);
            typename V::Reg y[4];
            butterfly<V, Inverse>(a, b, c, d, y);
            V::store(p0 + j, y[0]);
            V::store(p1 + j, y[1]);
            V::store(p2 + j, y[2]);
            V::store(p3 + j, y[3]);
        }
    }
}

// The first pass of an n-point transform (n ≥ 2), radix 2 or 4 as firstPassSize says.
template <class Wide, class Narrow, bool Inverse>
void runFirstPass(const typename Wide::Real* source, const std::uint32_t* reversed, typename Wide::Real* data,
    std::size_t n)
{
    using T = typename Wide::Real;
    using One = std::conditional_t<Narrow::kLanes == 1, Narrow, ScalarLanes<T>>;
    using Spread = SpreadLanes<Wide, Narrow>;
    const bool radix2 = firstPassSize(n) == 2;
    if constexpr (!std::is_void_v<Spread>) {
        if (reversed && n >= 16) {
            if (n <= kScatteredFirstPass<T>)
                radix2 ? firstPassScattered<Spread, 2, Inverse>(source, reversed, data, n)
                       : firstPassScattered<Spread, 4, Inverse>(source, reversed, data, n);
            else
                radix2 ? firstPassSpread<Spread, 2, Inverse>(source, reversed, data, n, 0, n / Spread::kLanes)
                       : firstPassSpread<Spread, 4, Inverse>(source, reversed, data, n, 0, n / Spread::kLanes);
            return;
        }
        if (!reversed && n >= 4 * Spread::kLanes) {
            radix2 ? firstPassInOrder<Spread, 2, Inverse>(source, data, n)
                   : firstPassInOrder<Spread, 4, Inverse>(source, data, n);
            return;
        }
    }
    radix2 ? radix2FirstPass(source, reversed, data, n) : radix4FirstPass<One, Inverse>(source, reversed, data, n);
}

// One radix-4 pass joining transforms of size m, Wide lanes where m allows, then Narrow, then one value
// at a time.
template <class Wide, class Narrow, bool Inverse>
void runPass(typename Wide::Real* data, std::size_t n, std::size_t m, const typename Wide::Real* twiddles)
{
    using T = typename Wide::Real;
    auto pass = [&](auto spread) {
        constexpr bool kSpread = decltype(spread)::value;
        if (m >= Wide::kLanes)
            radix4Pass<Wide, Inverse, kSpread>(data, n, m, twiddles);
        else if (m >= Narrow::kLanes)
            radix4Pass<Narrow, Inverse, kSpread>(data, n, m, twiddles);
        else
            radix4Pass<ScalarLanes<T>, Inverse, kSpread>(data, n, m, twiddles);
    };
    if constexpr (std::is_same_v<T, float>) {
        if (spreadTwiddles<T>(m))
            return pass(std::true_type{});
    }
    pass(std::false_type{});
}

// The radix-4 passes over each block of `size` values of data, from m while 4m ≤ size; returns the
// twiddles after them, and m past them.
template <class Wide, class Narrow, bool Inverse>
const typename Wide::Real* runPassesOver(typename Wide::Real* data, std::size_t size, std::size_t& m,
    const typename Wide::Real* twiddles)
{
    for (; 4 * m <= size; m *= 4) {
        runPass<Wide, Narrow, Inverse>(data, size, m, twiddles);
        twiddles += passTwiddleReals<typename Wide::Real>(m);
    }
    return twiddles;
}

// Every pass of an n-point transform (n ≥ 2) from source into data (firstPassInput says how the first
// reads). Beyond the cache a transform is memory-bound pass by pass, so there each aligned block of
// kNear values runs the first pass and every pass that stays inside it (those with 4m ≤ kNear), block
// after block; then each block of kFar values the passes that stay inside it, and the rest run whole.
// The same butterflies on the same values, so the same bits in fewer sweeps of memory.
template <class Wide, class Narrow, bool Inverse>
void runPasses(const typename Wide::Real* source, const std::uint32_t* reversed, typename Wide::Real* data,
    std::size_t n, const typename Wide::Real* twiddles)
{
    using T = typename Wide::Real;
    using One = std::conditional_t<Narrow::kLanes == 1, Narrow, ScalarLanes<T>>;
    constexpr std::size_t kNear = (std::size_t{128} << 10) / (2 * sizeof(T)); // within a core's cache
    constexpr std::size_t kFar = (std::size_t{1} << 20) / (2 * sizeof(T));    // a share of the last level
    const std::size_t first = firstPassSize(n);
    if (n <= kNear) {
        std::size_t m = first;
        using Spread = SpreadLanes<Wide, Narrow>;
        if constexpr (!std::is_void_v<Spread>) {
            if constexpr (kFusesFirstTwo<Spread>) {
                const bool scattered = reversed && n <= kScatteredFirstPass<T>;
                if ((scattered || !reversed) && n >= 16 * first) {
                    if (scattered)
                        first == 4 ? firstTwoPassesScattered<Spread, 4, Inverse>(source, reversed, data, n, twiddles)
                                   : firstTwoPassesScattered<Spread, 2, Inverse>(source, reversed, data, n, twiddles);
                    else
                        first == 4 ? firstTwoPassesInOrder<Spread, 4, Inverse>(source, data, n, twiddles)
                                   : firstTwoPassesInOrder<Spread, 2, Inverse>(source, data, n, twiddles);
                    twiddles += passTwiddleReals<T>(m);
                    m *= 4;
                    runPassesOver<Wide, Narrow, Inverse>(data, n, m, twiddles);
                    return;
                }
            }
        }
        runFirstPass<Wide, Narrow, Inverse>(source, reversed, data, n);
        runPassesOver<Wide, Narrow, Inverse>(data, n, m, twiddles);
        return;
    }
    using Spread = SpreadLanes<Wide, Narrow>;
    auto firstPass = [&](std::size_t d, std::size_t count) {
        if constexpr (!std::is_void_v<Spread>) {
            if (!reversed) {
                first == 2 ? firstPassInOrder<Spread, 2, Inverse>(source + 2 * d, data + 2 * d, count)
                           : firstPassInOrder<Spread, 4, Inverse>(source + 2 * d, data + 2 * d, count);
                return;
            }
        }
        if (first == 2)
            radix2FirstPass(reversed ? source : source + 2 * d, reversed ? reversed + d : nullptr, data + 2 * d, count);
        else
            radix4FirstPass<One, Inverse>(reversed ? source : source + 2 * d, reversed ? reversed + d : nullptr,
                data + 2 * d, count);
    };
    auto blockPasses = [&](std::size_t b) {
        std::size_t m = first;
        runPassesOver<Wide, Narrow, Inverse>(data + 2 * b, kNear, m, twiddles);
    };
    // The spread first pass fills one block at the same offset in each of the kLanes parts of data at once
    // (reading each source line once): the blocks at that offset run after it, or, where a part is smaller
    // than a block, all of them after the whole pass. False where the lanes do not spread.
    auto spreadBlocks = [&]() {
        if constexpr (std::is_void_v<Spread>) {
            return false;
        } else {
            const std::size_t part = n / Spread::kLanes;
            auto spreadPass = [&](std::size_t from, std::size_t to) {
                first == 2 ? firstPassSpread<Spread, 2, Inverse>(source, reversed, data, n, from, to)
                           : firstPassSpread<Spread, 4, Inverse>(source, reversed, data, n, from, to);
            };
            if (part >= kNear) {
                for (std::size_t b = 0; b < part; b += kNear) {
                    spreadPass(b, b + kNear);
                    for (std::size_t l = 0; l < Spread::kLanes; ++l)
                        blockPasses(l * part + b);
                }
            } else {
                spreadPass(0, part);
                for (std::size_t b = 0; b < n; b += kNear)
                    blockPasses(b);
            }
            return true;
        }
    };
    // Otherwise one value at a time, or with the data already in bit-reversed order, block by block.
    auto passBlocks = [&]() {
        if (reversed && n >= 4 * kNear) {
            // The four values of a cache line of the source land at one offset in each quarter of data, so
            // the blocks at that offset in the four quarters gather side by side, each line read once.
            constexpr std::size_t kChunk = 16;
            const std::size_t quarter = n / 4;
            for (std::size_t b = 0; b < quarter; b += kNear) {
                for (std::size_t i = 0; i < kNear; i += kChunk)
                    for (std::size_t q = 0; q < 4; ++q)
                        firstPass(q * quarter + b + i, kChunk);
                for (std::size_t q = 0; q < 4; ++q)
                    blockPasses(q * quarter + b);
            }
        } else {
            for (std::size_t b = 0; b < n; b += kNear) {
                firstPass(b, kNear);
                blockPasses(b);
            }
        }
    };
    if (!reversed || !spreadBlocks())
        passBlocks();
    std::size_t m = first;
    for (; 4 * m <= kNear; m *= 4)
        twiddles += passTwiddleReals<T>(m);
    if (n > kFar) {
        const T* after = twiddles;
        std::size_t far = m;
        for (std::size_t b = 0; b < n; b += kFar) {
            far = m;
            after = runPassesOver<Wide, Narrow, Inverse>(data + 2 * b, kFar, far, twiddles);
        }
        twiddles = after;
        m = far;
    }
    runPassesOver<Wide, Narrow, Inverse>(data, n, m, twiddles);
}

// acc += a ⊙ b over `bins` packed bins, Wide lanes at a time, bin 0's two reals multiplied apart.
template <class Wide>
void multiplyAddPacked(typename Wide::Real* acc, const typename Wide::Real* a, const typename Wide::Real* b,
    std::size_t bins)
{
    using T = typename Wide::Real;
    using S = ScalarLanes<T>;
    const T dc = acc[0] + a[0] * b[0], nyquist = acc[1] + a[1] * b[1];
    auto lanes = [&](std::size_t k) {
        Wide::store(acc + 2 * k,
            Wide::add(Wide::load(acc + 2 * k), Wide::template mul<false>(Wide::load(a + 2 * k), Wide::load(b + 2 * k))));
    };
    std::size_t k = 0;
    // Two registers a round: the loop's own count and branch cost as much as one product.
    for (; k + 2 * Wide::kLanes <= bins; k += 2 * Wide::kLanes) {
        lanes(k);
        lanes(k + Wide::kLanes);
    }
    for (; k + Wide::kLanes <= bins; k += Wide::kLanes)
        lanes(k);
    for (; k < bins; ++k)
        S::store(acc + 2 * k, S::add(S::load(acc + 2 * k), S::template mul<false>(S::load(a + 2 * k), S::load(b + 2 * k))));
    if (bins > 0) {
        acc[0] = dc;
        acc[1] = nyquist;
    }
}

// acc0 += a ⊙ b0 and acc1 += a ⊙ b1 at once (one filter, two channels), a read once; the same bits as
// two calls of multiplyAddPacked.
template <class Wide>
void multiplyAddPackedPair(typename Wide::Real* acc0, typename Wide::Real* acc1, const typename Wide::Real* a,
    const typename Wide::Real* b0, const typename Wide::Real* b1, std::size_t bins)
{
    using T = typename Wide::Real;
    if (bins == 0)
        return;
    const T dc0 = acc0[0] + a[0] * b0[0], nyquist0 = acc0[1] + a[1] * b0[1];
    const T dc1 = acc1[0] + a[0] * b1[0], nyquist1 = acc1[1] + a[1] * b1[1];
    auto lanes = [&](auto v, std::size_t k) {
        using V = decltype(v);
        const auto f = V::load(a + 2 * k);
        V::store(acc0 + 2 * k, V::add(V::load(acc0 + 2 * k), V::template mul<false>(f, V::load(b0 + 2 * k))));
        V::store(acc1 + 2 * k, V::add(V::load(acc1 + 2 * k), V::template mul<false>(f, V::load(b1 + 2 * k))));
    };
    std::size_t k = 0;
    for (; k + Wide::kLanes <= bins; k += Wide::kLanes)
        lanes(Wide{}, k);
    for (; k < bins; ++k)
        lanes(ScalarLanes<T>{}, k);
    acc0[0] = dc0;
    acc0[1] = nyquist0;
    acc1[0] = dc1;
    acc1[1] = nyquist1;
}

// The real transform's last forward step, in place over the half-size complex spectrum s: with
// Z[k] = E[k] + i·O[k] (E, O the spectra of the even and odd samples) and conj(Z[half-k]) = E[k] - i·O[k],
// X[k] = E[k] + w^k·O[k] and X[half-k] = conj(E[k] - w^k·O[k]); bin 0 takes DC and Nyquist. roots holds
// w^k = e^(-2πik/n), k ≤ half/2. Wide lanes take bins k.. and, reversed, the mirrored bins ..half-k while
// the two runs do not meet; the rest go one at a time, the middle bin last written as X[half-k].
template <class Wide>
void realSplit(typename Wide::Real* s, std::size_t half, const typename Wide::Real* roots)
{
    using T = typename Wide::Real;
    const T z0r = s[0], z0i = s[1];
    s[0] = z0r + z0i;
    s[1] = z0r - z0i;
    auto bins = [&](auto lanes, std::size_t k) {
        using V = decltype(lanes);
        constexpr T h = T(0.5);
        T* low = s + 2 * k;
        T* high = s + 2 * (half - k - (V::kLanes - 1));
        const auto a = V::load(low), b = V::conj(V::reverse(V::load(high)));
        const auto e = V::scale(V::add(a, b), h);
        const auto o = V::scale(V::template rotate<false>(V::sub(a, b)), h); // O = -i·(a - b)/2
        const auto t = V::template mul<false>(o, V::load(roots + 2 * k));
        V::store(low, V::add(e, t));
        V::store(high, V::reverse(V::sub(V::conj(e), V::conj(t))));
    };
    std::size_t k = 1;
    for (; 2 * (k + Wide::kLanes - 1) < half; k += Wide::kLanes)
        bins(Wide{}, k);
    for (; k <= half / 2; ++k)
        bins(ScalarLanes<T>{}, k);
}

// Half sizes from which realJoin interleaves its writes (a multiple of 64).
constexpr std::size_t kJoinInterleaved = std::size_t{1} << 14;

// The real transform's first inverse step, the split undone: twice Z[k] = E[k] + i·O[k], from
// e = X[k] + conj(X[half-k]) and o = (X[k] - conj(X[half-k]))·conj(w^k), written straight to its
// bit-reversed place in time, so the half-size inverse passes then yield n·x.
template <class Wide>
void realJoin(const typename Wide::Real* s, typename Wide::Real* time, std::size_t half,
    const typename Wide::Real* roots, const std::uint32_t* reversed)
{
    using T = typename Wide::Real;
    const T dc = s[0], nyquist = s[1];
    time[0] = dc + nyquist; // reversed[0] is 0
    time[1] = dc - nyquist;
    auto bins = [&](auto lanes, std::size_t k) {
        using V = decltype(lanes);
        const std::size_t j = half - k - (V::kLanes - 1);
        const auto a = V::load(s + 2 * k), b = V::conj(V::reverse(V::load(s + 2 * j)));
        const auto e = V::add(a, b);
        const auto r = V::template rotate<true>(V::template mul<true>(V::sub(a, b), V::load(roots + 2 * k)));
        V::scatter(time, reversed + k, V::add(e, r));
        V::scatter(time, reversed + j, V::reverse(V::sub(V::conj(e), V::conj(r))));
    };
    // Bins k in [from, to), to ≤ half / 2, Wide lanes while they fit (each lane gives the scalar bits).
    auto run = [&](std::size_t from, std::size_t to) {
        std::size_t k = from;
        for (; k + Wide::kLanes <= to; k += Wide::kLanes)
            bins(Wide{}, k);
        for (; k < to; ++k)
            bins(ScalarLanes<T>{}, k);
    };
    const std::size_t middle = half / 2, quarter = half / 4;
    constexpr std::size_t kChunk = 16;
    if (half >= kJoinInterleaved) {
        // Beyond the cache: the bins written into one cache line of time (k, k + half/4 and the mirrors
        // half/2 + k, 3·half/4 + k) come from four runs of k, taken side by side.
        for (std::size_t o = 0; o < quarter / 2; o += kChunk) {
            run(std::max<std::size_t>(o, 1), o + kChunk);
            run(quarter - o - kChunk, quarter - o);
            run(quarter + o, quarter + o + kChunk);
            run(middle - o - kChunk, middle - o);
        }
    } else {
        run(1, middle);
    }
    bins(ScalarLanes<T>{}, middle); // the middle bin last, written as X[half-k]
}

// The table entries of one lane pairing.
template <class Wide, class Narrow>
FftPasses<typename Wide::Real> passesOf()
{
    return {runPasses<Wide, Narrow, false>, runPasses<Wide, Narrow, true>, runFirstPass<Wide, Narrow, false>,
        runFirstPass<Wide, Narrow, true>, runPass<Wide, Narrow, false>, runPass<Wide, Narrow, true>,
        multiplyAddPacked<Wide>, multiplyAddPackedPair<Wide>, realSplit<Wide>, realJoin<Wide>};
}

} // namespace
} // namespace parv::dsp
