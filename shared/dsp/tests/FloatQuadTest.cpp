// The four-lane helper against the scalar arithmetic each of its operations stands for, bit for bit, over
// values that probe signed zeros, tiny and huge magnitudes, infinities and not-a-number: the loops built on
// it rely on that to give what their scalar forms gave.

#include <parv/dsp/FloatQuad.h>

#include "SameBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using parv::dsp::DoublePair;
using parv::dsp::FloatQuad;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<float> kValues{0.0f, -0.0f, 1e-6f, -1e-6f, 1.4e-45f, 0.5f, -2.5f, 3.0f, 1e-7f,
                                 -7.25f, 3e38f, -3e38f, kInf, -kInf, kNaN};

struct Lanes {
    float v[4];
};
Lanes lanes(FloatQuad q)
{
    Lanes l;
    q.store(l.v);
    return l;
}

TEST(FloatQuad, EveryOperationIsItsScalarFormLaneByLane)
{
    for (float a : kValues)
        for (float b : kValues) {
            // The lanes hold the pair both ways round and against a fixed value.
            const float x[4] = {a, b, a, 1.0f}, y[4] = {b, a, -0.0f, b};
            const FloatQuad p = FloatQuad::load(x), q = FloatQuad::load(y);
            const auto check = [&](const char *what, FloatQuad got, auto scalar) {
                const Lanes l = lanes(got);
                for (int i = 0; i < 4; ++i)
                    EXPECT_TRUE(same(l.v[i], scalar(x[i], y[i])))
                        << what << " lane " << i << " of " << x[i] << ", " << y[i] << ": " << l.v[i];
            };
            check("+", p + q, [](float s, float t) { return s + t; });
            check("-", p - q, [](float s, float t) { return s - t; });
            check("*", p * q, [](float s, float t) { return s * t; });
            check("max", max(p, q), [](float s, float t) { return std::max(s, t); });
            check("abs", abs(p), [](float s, float) { return std::fabs(s); });
            check("chooseLess", chooseLess(p, q, FloatQuad::all(7.0f), p),
                  [](float s, float t) { return s < t ? 7.0f : s; });
            bool anyBits = false;
            for (int i = 0; i < 4; ++i)
                anyBits = anyBits || std::memcmp(&x[i], &y[i], sizeof(float)) != 0;
            EXPECT_EQ(differs(p, q), anyBits) << a << ", " << b; // -0 differs from 0, a NaN not from itself
            EXPECT_FALSE(differs(p, p)) << a << ", " << b;
        }
}

TEST(FloatQuad, LargestLaneAndWideningAreTheScalarOnes)
{
    for (float a : kValues)
        for (float b : kValues) {
            const float x[4] = {a, b, -a, 0.25f};
            const FloatQuad q = FloatQuad::load(x);
            float m = x[0];
            for (int i = 1; i < 4; ++i)
                m = std::max(m, x[i]);
            EXPECT_TRUE(same(q.largest(), m)) << a << ", " << b;
            DoublePair low, high;
            q.widen(low, high);
            EXPECT_TRUE(same(float(low.lane0()), a) && same(float(low.lane1()), b) && same(float(high.lane0()), -a) &&
                        same(float(high.lane1()), 0.25f));
        }
}

TEST(FloatQuad, DeinterleavingAndInterleavingKeepEveryValueInPlace)
{
    const float complexFour[8] = {1.0f, -2.0f, 3.5f, -0.0f, kInf, 6.0f, 7.0f, -8.0f}; // re0, im0, re1, im1, ...
    FloatQuad re, im;
    FloatQuad::deinterleave(complexFour, re, im);
    const Lanes r = lanes(re), i = lanes(im);
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(same(r.v[k], complexFour[2 * k]) && same(i.v[k], complexFour[2 * k + 1])) << k;
    FloatQuad low, high;
    FloatQuad::interleave(re, im, low, high);
    const Lanes l = lanes(low), h = lanes(high);
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(same(l.v[k], complexFour[k]) && same(h.v[k], complexFour[4 + k])) << k;
    EXPECT_TRUE(same(lanes(FloatQuad::all(-0.0f)).v[3], -0.0f));
}

} // namespace
