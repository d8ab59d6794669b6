// Measurable behaviour of our dynamics modules next to Debian's LSP plug-ins of the same kind,
// hosted through lilv on the same signals. The Debian plug-ins are an older release with other
// port sets, so only what both define alike is compared: the static gain curve, the time the gain
// takes to cover 63 % of a step, and the limiter's ceiling. Skipped when lilv or the plug-ins are
// missing (scripts/install-deps installs them).

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#ifdef PARV_HAVE_LILV

#include "Lv2Instance.h"

#include <cmath>
#include <array>
#include <map>
#include <string>

using namespace parv::lsp::test;

namespace {

float lin(float db) { return std::pow(10.0f, db / 20.0f); }

// Our harness's view of a reference plug-in: settings checked, planar signals in engine blocks.
class Lv2Plugin : public Lv2Instance {
public:
    using Lv2Instance::Lv2Instance;

    void set(const char* symbol, float v) { ASSERT_TRUE(Lv2Instance::set(symbol, v)) << symbol; }

    Planar run(const Planar& in, const Planar* sc = nullptr, uint32_t block = 240)
    {
        Planar out{std::vector<float>(in.size()), std::vector<float>(in.size())};
        std::vector<float> zeros(block, 0.0f);
        for (size_t at = 0; at < in.size(); at += block) {
            const uint32_t n = uint32_t(std::min<size_t>(block, in.size() - at));
            const float* inputs[4] = {in.l.data() + at, in.r.data() + at, sc ? sc->l.data() + at : zeros.data(),
                                      sc ? sc->r.data() + at : zeros.data()};
            process(inputs, out.l.data() + at, out.r.data() + at, n);
        }
        return out;
    }
};

constexpr const char* kCompressorUri = "http://lsp-plug.in/plugins/lv2/compressor_stereo";
constexpr const char* kScCompressorUri = "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo";
constexpr const char* kLimiterUri = "http://lsp-plug.in/plugins/lv2/limiter_stereo";

// The same compressor settings on both sides; ports that both define with the same meaning.
struct CompSettings {
    float thresholdDb = -24.0f, ratio = 4.0f, knee = 0.50118f, attackMs = 20.0f, releaseMs = 100.0f;
    float mode = 1.0f; // RMS
};

template <typename Setter>
void applyCompressor(Setter set, const CompSettings& s)
{
    set("al", lin(s.thresholdDb));
    set("cr", s.ratio);
    set("kn", s.knee);
    set("at", s.attackMs);
    set("rt", s.releaseMs);
    set("scm", s.mode);
    set("scr", 10.0f);
    set("cm", 0.0f);
    set("sct", 0.0f);
    set("scs", 0.0f);
    set("mk", 1.0f);
}

float steadyGainDb(const Planar& in, const Planar& out)
{
    const size_t half = in.size() / 2;
    return toDb(rms(out.l.data() + half, half) / rms(in.l.data() + half, half));
}

Planar tone(float peakDb, size_t n) { return planar(sine(1000.0, 48000.0, n, lin(peakDb)), sine(1000.0, 48000.0, n, lin(peakDb))); }

// Gain in dB of each frame for a steady 1 kHz tone of which the level jumps at `from` and back
// at `to`: the output over the input, per cycle-aligned RMS window.
std::vector<float> gainTrack(const Planar& in, const Planar& out, size_t window)
{
    std::vector<float> g;
    for (size_t at = 0; at + window <= in.size(); at += window)
        g.push_back(toDb(rms(out.l.data() + at, window) / rms(in.l.data() + at, window)));
    return g;
}

} // namespace

TEST(LspReferenceTest, CompressorStaticCurveMatchesTheReference)
{
    Lv2Plugin ref(kCompressorUri, 48000.0);
    if (!ref.ready())
        GTEST_SKIP() << "Debian's LSP compressor is not installed";
    CompSettings s;
    applyCompressor([&](const char* id, float v) { ref.set(id, v); }, s);
    for (float level : {-40.0f, -30.0f, -24.0f, -18.0f, -12.0f, -6.0f, 0.0f}) {
        const Planar in = tone(level, 24000);
        const float theirs = steadyGainDb(in, ref.run(in));
        Handle ours = create("oss.compressor");
        applyCompressor([&](const char* id, float v) { set(ours.get(), id, v); }, s);
        prime(ours.get());
        const float mine = steadyGainDb(in, run(ours.get(), in));
        // Outside the knee the laws agree closely; inside it the knee polynomials may differ a little.
        const bool inKnee = std::fabs(level - 3.0f - s.thresholdDb) < 7.0f;
        EXPECT_NEAR(mine, theirs, inKnee ? 1.5f : 0.5f) << "level " << level;
    }
}

TEST(LspReferenceTest, SidechainCompressorStaticCurveMatchesTheReference)
{
    Lv2Plugin ref(kScCompressorUri, 48000.0);
    if (!ref.ready())
        GTEST_SKIP() << "Debian's LSP sidechain compressor is not installed";
    CompSettings s;
    s.thresholdDb = -30.0f;
    s.knee = 0.707945764f;
    auto external = [&](auto set) {
        applyCompressor(set, s);
        set("sct", 2.0f);
        set("scs", 5.0f);
    };
    external([&](const char* id, float v) { ref.set(id, v); });
    for (float level : {-50.0f, -30.0f, -20.0f, -10.0f, 0.0f}) {
        const Planar ones = constant(24000, 1.0f);
        const Planar trigger = tone(level, 24000);
        const Planar theirs = ref.run(ones, &trigger);
        Handle ours = create("oss.duck");
        external([&](const char* id, float v) { set(ours.get(), id, v); });
        prime(ours.get());
        const Planar mine = run(ours.get(), ones, &trigger);
        EXPECT_NEAR(toDb(mine.l.back()), toDb(theirs.l.back()), level > -30.0f ? 0.5f : 1.5f) << "level " << level;
    }
}

// Time for the gain (in dB) to cover 63 % of its change after the tone jumps up and back down.
TEST(LspReferenceTest, CompressorAttackAndReleaseTimesMatchTheReference)
{
    Lv2Plugin ref(kCompressorUri, 48000.0);
    if (!ref.ready())
        GTEST_SKIP() << "Debian's LSP compressor is not installed";
    CompSettings s;
    s.mode = 0.0f; // peak: the times are the envelope's alone
    s.knee = 1.0f;
    s.attackMs = 20.0f;
    s.releaseMs = 150.0f;
    applyCompressor([&](const char* id, float v) { ref.set(id, v); }, s);
    const size_t n = 48000;
    Planar in = tone(-40.0f, n);
    const Planar loud = tone(0.0f, n);
    for (size_t i = n / 4; i < n / 2; ++i)
        in.l[i] = loud.l[i], in.r[i] = loud.r[i];

    Handle ours = create("oss.compressor");
    applyCompressor([&](const char* id, float v) { set(ours.get(), id, v); }, s);
    prime(ours.get());
    const size_t window = 48; // one 1 kHz cycle
    const std::vector<float> theirs = gainTrack(in, ref.run(in), window);
    const std::vector<float> mine = gainTrack(in, run(ours.get(), in), window);
    auto settle = [&](const std::vector<float>& g, size_t from, size_t to) {
        const float start = g[from - 1], end = g[to - 2];
        return double(time63(g, from, start, end) - from) * double(window) / 48.0;
    };
    const size_t on = n / 4 / window, off = n / 2 / window, last = n / window;
    const double attackTheirs = settle(theirs, on, off), attackMine = settle(mine, on, off);
    const double releaseTheirs = settle(theirs, off, last), releaseMine = settle(mine, off, last);
    EXPECT_NEAR(attackMine, attackTheirs, 0.15 * attackTheirs + 1.0);
    EXPECT_NEAR(releaseMine, releaseTheirs, 0.1 * releaseTheirs + 1.0);
}

TEST(LspReferenceTest, LimiterHoldsTheCeilingLikeTheReference)
{
    Lv2Plugin ref(kLimiterUri, 48000.0);
    if (!ref.ready())
        GTEST_SKIP() << "Debian's LSP limiter is not installed";
    const float ceiling = lin(-1.0f);
    auto configure = [&](auto set) {
        set("th", ceiling);
        set("boost", 0.0f);
        set("lk", 5.0f);
        set("rt", 20.0f);
        set("alr", 0.0f);
        set("ovs", 0.0f);
    };
    configure([&](const char* id, float v) { ref.set(id, v); });
    const size_t n = 48000;
    Planar in{noise(n, 0.3f, 5), noise(n, 0.3f, 6)};
    const std::vector<float> t = sine(11997.0, 48000.0, n, 1.8f, M_PI / 4);
    for (size_t i = 0; i < n; ++i) {
        in.l[i] += t[i];
        in.r[i] -= 0.7f * t[i];
    }
    const Planar theirs = ref.run(in);
    Handle ours = create("oss.limiter");
    configure([&](const char* id, float v) { set(ours.get(), id, v); });
    prime(ours.get());
    const Planar mine = run(ours.get(), in);
    const size_t skip = 4800;
    const float refPeak = peak(theirs.l.data() + skip, n - skip);
    const float ourPeak = std::max(peak(mine.l.data() + skip, n - skip), peak(mine.r.data() + skip, n - skip));
    EXPECT_LE(toDb(refPeak / ceiling), 0.05f); // the reference itself holds it
    EXPECT_LE(ourPeak, ceiling * 1.0001f);
    // Both bring the loudness down by a similar amount.
    EXPECT_NEAR(toDb(rms(mine.l.data() + skip, n - skip)), toDb(rms(theirs.l.data() + skip, n - skip)), 1.5f);
}

// After a loud passage both limiters bring the gain back to unity in the release time, or twice
// the look-ahead when that is shorter; both report the look-ahead as their latency.
TEST(LspReferenceTest, LimiterRecoversLikeTheReference)
{
    for (float releaseMs : {5.0f, 20.0f}) for (float lk : {5.0f, 10.0f, 20.0f}) {
        Lv2Plugin ref(kLimiterUri, 48000.0);
        if (!ref.ready())
            GTEST_SKIP() << "Debian's LSP limiter is not installed";
        auto configure = [&](auto set) {
            set("th", lin(-12.0f));
            set("boost", 0.0f);
            set("lk", lk);
            set("at", 5.0f);
            set("rt", releaseMs);
            set("alr", 0.0f);
            set("ovs", 0.0f);
            set("mode", 8.0f); // Line Thin
        };
        configure([&](const char* id, float v) { ref.set(id, v); });
        const size_t n = 48000;
        Planar in = constant(n, 0.01f);
        std::fill(in.l.begin() + n / 4, in.l.begin() + n / 2, 1.0f);
        std::fill(in.r.begin() + n / 4, in.r.begin() + n / 2, 1.0f);
        const Planar theirs = ref.run(in);
        const size_t theirLag = size_t(ref.value("out_latency"));
        Handle ours = create("oss.limiter");
        configure([&](const char* id, float v) { set(ours.get(), id, v); });
        prime(ours.get());
        const Planar mine = run(ours.get(), in);
        const size_t ourLag = parv_lsp_latency(ours.get());
        // Milliseconds from the end of the loud passage until the gain is within 0.5 dB of unity.
        auto recovery = [&](const Planar& out, size_t lag) {
            size_t i = n / 2;
            while (i < n - lag && toDb(out.l[i + lag] / in.l[i]) < -0.5f)
                ++i;
            return double(i - n / 2) / 48.0;
        };
        const double theirsMs = recovery(theirs, theirLag), mineMs = recovery(mine, ourLag);
        EXPECT_EQ(ourLag, theirLag);
        EXPECT_NEAR(mineMs, theirsMs, 0.1 * theirsMs + 0.5) << releaseMs << " " << lk;
    }
}

// Where the gain falls before a peak and where it is back after it, for each attack shape and
// placement: the reduction starts the attack time before the peak, is complete at the peak (Thin,
// Duck) or half an attack earlier (Wide, Tail), and is gone after the release time.
TEST(LspReferenceTest, LimiterPlacesItsReductionLikeTheReference)
{
    for (float attackMs : {1.0f, 5.0f}) {
        for (float mode : {0.0f, 4.0f, 8.0f, 9.0f, 10.0f, 11.0f}) {
            Lv2Plugin ref(kLimiterUri, 48000.0);
            if (!ref.ready())
                GTEST_SKIP() << "Debian's LSP limiter is not installed";
            auto configure = [&](auto set) {
                set("th", lin(-12.0f));
                set("boost", 0.0f);
                set("lk", 5.0f);
                set("at", attackMs);
                set("rt", 5.0f);
                set("alr", 0.0f);
                set("ovs", 0.0f);
                set("mode", mode);
            };
            configure([&](const char* id, float v) { ref.set(id, v); });
            const size_t n = 9600, on = 4800, off = 7200, lag = 240;
            Planar in = constant(n, 0.01f);
            std::fill(in.l.begin() + on, in.l.begin() + off, 1.0f);
            std::fill(in.r.begin() + on, in.r.begin() + off, 1.0f);
            const Planar theirs = ref.run(in);
            Handle ours = create("oss.limiter");
            configure([&](const char* id, float v) { set(ours.get(), id, v); });
            prime(ours.get());
            const Planar mine = run(ours.get(), in);
            // Milliseconds before the loud part at which the gain leaves unity and reaches the
            // full 12 dB, and after it at which it is back within 0.1 dB.
            auto landmarks = [&](const Planar& out) {
                auto gainDb = [&](size_t i) { return toDb(out.l[i + lag] / in.l[i]); };
                size_t i = on - 1200;
                while (gainDb(i) > -0.1f)
                    ++i;
                size_t j = i;
                while (gainDb(j) > -11.9f)
                    ++j;
                size_t k = off;
                while (k < n - lag && gainDb(k) < -0.1f)
                    ++k;
                return std::array<double, 3>{double(on - i) / 48.0, double(on - j) / 48.0, double(k - off) / 48.0};
            };
            const auto a = landmarks(mine), b = landmarks(theirs);
            EXPECT_NEAR(a[0], b[0], 0.6) << "onset, mode " << mode << " attack " << attackMs;
            EXPECT_NEAR(a[1], b[1], 0.5) << "full reduction, mode " << mode << " attack " << attackMs;
            EXPECT_NEAR(a[2], b[2], 1.0) << "recovery, mode " << mode << " attack " << attackMs;
        }
    }
}

// Automatic level regulation: the steady level it settles a signal to, below and above the knee.
TEST(LspReferenceTest, LimiterLevelRegulationMatchesTheReference)
{
    for (float level : {-24.0f, -18.0f, -15.0f, -12.0f, -9.0f, -3.0f, 0.0f}) {
        Lv2Plugin ref(kLimiterUri, 48000.0);
        if (!ref.ready())
            GTEST_SKIP() << "Debian's LSP limiter is not installed";
        auto configure = [&](auto set) {
            set("th", lin(-6.0f));
            set("boost", 0.0f);
            set("alr", 1.0f);
            set("alr_at", 5.0f);
            set("alr_rt", 50.0f);
            set("ovs", 0.0f);
        };
        configure([&](const char* id, float v) { ref.set(id, v); });
        const Planar steady = constant(24000, lin(level));
        const float theirs = toDb(ref.run(steady).l.back());
        Handle ours = create("oss.limiter");
        configure([&](const char* id, float v) { set(ours.get(), id, v); });
        prime(ours.get());
        const float mine = toDb(run(ours.get(), steady).l.back());
        EXPECT_NEAR(mine, theirs, 0.25f) << "level " << level;
    }
}

// Our IIR equalizer against Debian's para_equalizer_x16_stereo: one band at a time, the magnitude
// of the impulse response at 40 frequencies from 20 Hz to 0.4·fs. Debian's release has the types
// Off..Allpass; its BWC and LRX bells and its APO types other than the bell have other shapes, and
// are not compared.
TEST(LspReferenceTest, EqualizerIirMatchesTheReference)
{
    Lv2Plugin lsp("http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo", 48000.0);
    if (!lsp.ready())
        GTEST_SKIP() << "Debian's LSP parametric equalizer is not installed";
    struct Case {
        float type, model, slope, hz, gainDb, q;
    };
    const Case cases[] = {
        {0, 0, 0, 1000, 0, 0},     {1, 0, 0, 1000, 12, 0},   {1, 1, 0, 8000, -9, 0.5f}, {1, 0, 2, 200, 6, 0},
        {1, 6, 0, 3000, 12, 2},    {1, 6, 0, 300, -12, 0},   {2, 0, 0, 1000, 0, 0},     {2, 0, 3, 80, 0, 0},
        {2, 1, 1, 500, 0, 0},      {2, 0, 0, 1000, 0, 1},    {3, 0, 0, 4000, 9, 0},     {3, 1, 0, 2000, -6, 1},
        {4, 0, 0, 1000, 0, 0},     {4, 0, 2, 5000, 0, 0},    {4, 1, 0, 10000, 0, 0},    {5, 0, 0, 200, 9, 0},
        {5, 0, 1, 300, -12, 0.5f}, {6, 0, 0, 1000, 0, 0},    {6, 0, 0, 4000, 0, 3},     {7, 0, 0, 1000, 12, 0},
        {7, 0, 0, 600, -9, 1},     {8, 0, 0, 1000, 0, 0},    {1, 0, 0, 12000, 18, 0},   {1, 0, 0, 1000, 12, 100},
    };
    constexpr size_t kLength = 32768;
    Planar impulse = constant(kLength, 0.0f);
    impulse.l[0] = impulse.r[0] = 1.0f;
    const Planar silence = constant(48000, 0.0f);
    const auto magnitudeDb = [](const std::vector<float>& ir, double hz) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < ir.size(); ++i) {
            const double phase = -2.0 * M_PI * hz * double(i) / 48000.0;
            re += ir[i] * std::cos(phase);
            im += ir[i] * std::sin(phase);
        }
        return 10.0 * std::log10(std::max(re * re + im * im, 1e-24));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " model " << c.model << " slope " << c.slope << " "
                                        << c.hz << " Hz " << c.gainDb << " dB q " << c.q);
        Handle ours = create("oss.equalizer", 48000, 512);
        ASSERT_NE(ours, nullptr);
        const std::pair<const char*, float> settings[] = {{"mode", 0},   {"ft_0", c.type}, {"fm_0", c.model},
                                                          {"s_0", c.slope}, {"f_0", c.hz}, {"g_0", lin(c.gainDb)},
                                                          {"q_0", c.q}};
        for (const auto& [id, v] : settings) {
            set(ours.get(), id, v);
            lsp.set(id, v);
        }
        prime(ours.get(), 512);
        lsp.run(silence); // let its settings glide home and its filters ring out
        const std::vector<float> mine = run(ours.get(), impulse, nullptr, 512).l;
        const std::vector<float> theirs = lsp.run(impulse, nullptr, 512).l;
        double worst = 0.0;
        for (int k = 0; k < 40; ++k) {
            const double hz = 20.0 * std::pow(0.4 * 48000.0 / 20.0, k / 39.0);
            const double ref = magnitudeDb(theirs, hz);
            if (ref < -40.0)
                continue; // deep stop bands and notch centres: the reference's single precision shows there
            worst = std::max(worst, std::fabs(magnitudeDb(mine, hz) - ref));
        }
        EXPECT_LT(worst, 0.1);
    }
}

// The wideband de-esser against Debian's sidechain compressor keyed by its own 24 dB/oct sidechain
// high-pass at the same settings: the reduction of a 7 kHz burst.
TEST(LspReferenceTest, DeesserWidebandReducesLikeAKeyedCompressor)
{
    Lv2Plugin lsp(kScCompressorUri, 48000.0);
    if (!lsp.ready())
        GTEST_SKIP() << "Debian's LSP sidechain compressor is not installed";
    Handle ours = create("oss.deesser", 48000, 512);
    ASSERT_NE(ours, nullptr);
    const std::pair<const char*, float> common[] = {{"scm", 1}, {"scs", 0}, {"scr", 10}, {"sla", 0}, {"mk", 1}};
    for (const auto& [id, v] : common) {
        set(ours.get(), id, v);
        lsp.set(id, v);
    }
    const std::pair<const char*, float> mine[] = {{"mode", 0},  {"hpf_s", 2},         {"hpf_f", 5000},  {"hpf_q", 0.707f},
                                                  {"lpf_s", 0}, {"thresh", lin(-30)}, {"ratio", 4},     {"knee", 0.50118f},
                                                  {"att", 1},   {"rel", 50}};
    for (const auto& [id, v] : mine)
        set(ours.get(), id, v);
    const std::pair<const char*, float> theirs[] = {{"sct", 0}, {"shpm", 2}, {"shpf", 5000}, {"slpm", 0}, {"al", lin(-30)},
                                                    {"cr", 4},  {"kn", 0.50118f}, {"at", 1},   {"rt", 50},   {"cm", 0}};
    for (const auto& [id, v] : theirs)
        lsp.set(id, v);
    prime(ours.get(), 512);

    const size_t n = 48000;
    Planar burst = constant(n, 0.0f);
    const std::vector<float> tone = sine(7000.0, 48000.0, n / 2, lin(-12.0f));
    std::copy(tone.begin(), tone.end(), burst.l.begin() + n / 4);
    std::copy(tone.begin(), tone.end(), burst.r.begin() + n / 4);
    lsp.run(constant(n, 0.0f));
    const Planar a = run(ours.get(), burst);
    const Planar b = lsp.run(burst);
    // Reduction over the burst's second half.
    const size_t from = n / 2, len = n / 4;
    const float ref = rms(burst.l.data() + from, len);
    const float mineDb = toDb(rms(a.l.data() + from, len) / ref), theirsDb = toDb(rms(b.l.data() + from, len) / ref);
    EXPECT_LT(theirsDb, -6.0f) << "the reference compresses";
    EXPECT_NEAR(mineDb, theirsDb, 1.0f);
}

// The linear-phase modes against the reference's own FIR, FFT and SPM modes: magnitude only (the
// two sides have their own latencies).
TEST(LspReferenceTest, EqualizerLinearPhaseModesMatchTheReference)
{
    Lv2Plugin lsp("http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo", 48000.0);
    if (!lsp.ready())
        GTEST_SKIP() << "Debian's LSP parametric equalizer is not installed";
    const std::pair<const char*, float> bands[] = {{"ft_0", 1}, {"f_0", 300},  {"g_0", lin(9)}, {"q_0", 1},
                                                   {"ft_1", 3}, {"f_1", 6000}, {"g_1", lin(-6)}, {"ft_2", 1},
                                                   {"f_2", 1500}, {"g_2", lin(-10)}, {"q_2", 2}};
    constexpr size_t kLength = 32768;
    Planar impulse = constant(kLength, 0.0f);
    impulse.l[0] = impulse.r[0] = 1.0f;
    const auto magnitudeDb = [](const std::vector<float>& ir, double hz) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < ir.size(); ++i) {
            re += ir[i] * std::cos(-2.0 * M_PI * hz * double(i) / 48000.0);
            im += ir[i] * std::sin(-2.0 * M_PI * hz * double(i) / 48000.0);
        }
        return 10.0 * std::log10(std::max(re * re + im * im, 1e-24));
    };
    for (float mode : {1.0f, 2.0f, 3.0f}) {
        SCOPED_TRACE(mode);
        Handle ours = create("oss.equalizer", 48000, 512);
        set(ours.get(), "mode", mode);
        lsp.set("mode", mode);
        for (const auto& [id, v] : bands) {
            set(ours.get(), id, v);
            lsp.set(id, v);
        }
        prime(ours.get(), 512);
        lsp.run(constant(48000, 0.0f));
        const std::vector<float> mine = run(ours.get(), impulse, nullptr, 512).l;
        const std::vector<float> theirs = lsp.run(impulse, nullptr, 512).l;
        double worst = 0.0;
        for (int k = 0; k < 40; ++k) {
            const double hz = 100.0 * std::pow(0.4 * 48000.0 / 100.0, k / 39.0);
            worst = std::max(worst, std::fabs(magnitudeDb(mine, hz) - magnitudeDb(theirs, hz)));
        }
        EXPECT_LT(worst, 0.5);
    }
}

#else

TEST(LspReferenceTest, NeedsLilv) { GTEST_SKIP() << "built without lilv: the reference comparisons did not run"; }

#endif
