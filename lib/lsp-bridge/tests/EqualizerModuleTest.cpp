// "oss.equalizer" through the C interface: responses against the analytic prototypes, the curves
// the engine draws, gliding changes, solo and mute, and zero latency.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

using namespace parv::lsp::test;

namespace {

constexpr double kRate = 48000.0;

double db(double g) { return 20.0 * std::log10(std::max(g, 1e-12)); }

// Magnitude of the impulse response at hz.
double magnitudeAt(const std::vector<float>& impulse, double hz)
{
    std::complex<double> sum = 0.0;
    const double w = -2.0 * std::numbers::pi * hz / kRate;
    for (size_t i = 0; i < impulse.size(); ++i)
        sum += double(impulse[i]) * std::polar(1.0, w * double(i));
    return std::abs(sum);
}

std::vector<float> impulseResponse(parv_lsp_handle* h, size_t n = 16384)
{
    Planar in = constant(n, 0.0f);
    in.l[0] = in.r[0] = 1.0f;
    return run(h, in, nullptr, 512).l;
}

Handle equalizer(std::initializer_list<std::pair<const char*, float>> settings)
{
    Handle h = create("oss.equalizer", 48000, 512);
    EXPECT_NE(h, nullptr);
    for (const auto& [id, v] : settings)
        set(h.get(), id, v);
    prime(h.get(), 512);
    return h;
}

std::vector<float> mesh(parv_lsp_handle* h, const char* id, uint32_t& buffers, uint32_t& items)
{
    const uint32_t count = parv_lsp_mesh(h, id, nullptr, 0, &buffers, &items);
    std::vector<float> data(count);
    if (count) {
        EXPECT_EQ(parv_lsp_mesh(h, id, data.data(), count, &buffers, &items), count);
    }
    return data;
}

// The band and ladder types at 1 kHz against their prototypes: the bandpass of width 2 octaves is
// a Butterworth pair at 500 Hz and 2 kHz; the ladders of width 4 octaves are shelf pairs at 250 Hz
// and 4 kHz.
TEST(EqualizerModuleTest, BandpassAndLadderFollowTheirPrototypes)
{
    struct Case {
        float type;
        double hz, expectDb;
    };
    // Bandpass BWC x1: second-order Butterworth high-pass at 500 Hz times low-pass at 2 kHz, in
    // the bilinear transform's warped frequency.
    const auto warped = [](double f, double edge) {
        return std::tan(std::numbers::pi * f / kRate) / std::tan(std::numbers::pi * edge / kRate);
    };
    const auto bandpassDb = [&](double f) {
        const double hp = std::pow(warped(f, 500.0), 4) / (1.0 + std::pow(warped(f, 500.0), 4));
        const double lp = 1.0 / (1.0 + std::pow(warped(f, 2000.0), 4));
        return 10.0 * std::log10(hp * lp);
    };
    const Case cases[] = {
        {9, 1000.0, bandpassDb(1000.0)}, {9, 200.0, bandpassDb(200.0)}, {9, 8000.0, bandpassDb(8000.0)},
        // Ladder-pass of -12 dB: the band untouched, far outside at the gain.
        {10, 1000.0, 0.0}, {10, 20.0, -12.0}, {10, 20000.0, -12.0},
        // Ladder-rej of -12 dB: the band at the gain, far outside untouched.
        {11, 1000.0, -12.0}, {11, 20.0, 0.0}, {11, 20000.0, 0.0},
    };
    for (const Case& c : cases) {
        const float width = c.type == 9 ? 2.0f : 4.0f;
        Handle h = equalizer({{"ft_0", c.type}, {"fm_0", 2}, {"f_0", 1000}, {"w_0", width}, {"g_0", 0.251189f}});
        const double got = db(magnitudeAt(impulseResponse(h.get()), c.hz));
        // Shelves never quite reach their gain: a looser bound for the ladders.
        const double tolerance = c.type == 9 ? 0.05 : 0.5;
        EXPECT_NEAR(got, c.expectDb, tolerance) << "type " << c.type << " at " << c.hz << " Hz";
    }
}

TEST(EqualizerModuleTest, CurvesHoldFrequenciesAndGainsAfterSilentBlocks)
{
    Handle h = create("oss.equalizer", 48000, 512);
    ASSERT_NE(h, nullptr);
    set(h.get(), "ft_3", 1);
    set(h.get(), "f_3", 1000);
    set(h.get(), "g_3", 3.98107f);
    std::vector<float> silence(1024, 0.0f);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(parv_lsp_process(h.get(), silence.data(), nullptr, silence.data(), 512), 1);

    for (const char* id : {"ag", "agf_0", "agf_3", "agf_7"}) {
        SCOPED_TRACE(id);
        uint32_t buffers = 0, items = 0;
        const std::vector<float> data = mesh(h.get(), id, buffers, items);
        ASSERT_EQ(buffers, 2u);
        ASSERT_GE(items, 100u);
        const float* hz = data.data();
        const float* gain = data.data() + items;
        EXPECT_LE(hz[0], 20.0f);
        EXPECT_GE(hz[items - 1], 20000.0f);
        for (uint32_t i = 1; i < items; ++i)
            ASSERT_GT(hz[i], hz[i - 1]);
        // Log spacing: equal ratios.
        EXPECT_NEAR(hz[1] / hz[0], hz[items - 1] / hz[items - 2], 1e-3);
        const bool shaped = std::string(id) == "ag" || std::string(id) == "agf_3";
        size_t at1k = 0;
        for (uint32_t i = 0; i < items; ++i)
            if (std::fabs(std::log(hz[i] / 1000.0f)) < std::fabs(std::log(hz[at1k] / 1000.0f)))
                at1k = i;
        EXPECT_NEAR(db(gain[at1k]), shaped ? 12.0 : 0.0, 0.1);
        EXPECT_NEAR(db(gain[0]), 0.0, 0.2);
    }

    // A change is published again, on silence too.
    set(h.get(), "g_3", 1.0f);
    ASSERT_EQ(parv_lsp_process(h.get(), silence.data(), nullptr, silence.data(), 512), 1);
    uint32_t buffers = 0, items = 0;
    const std::vector<float> data = mesh(h.get(), "ag", buffers, items);
    ASSERT_EQ(buffers, 2u);
    for (uint32_t i = 0; i < items; ++i)
        EXPECT_NEAR(data[items + i], 1.0f, 1e-4f);
}

TEST(EqualizerModuleTest, SoloAndMuteSelectTheBandsThatSound)
{
    struct Case {
        std::vector<std::pair<const char*, float>> extra;
        double at100, at5k; // dB
    };
    const Case cases[] = {
        {{}, 12.0, -12.0},
        {{{"xm_0", 1}}, 0.0, -12.0},
        {{{"xs_1", 1}}, 0.0, -12.0},
        {{{"xs_0", 1}, {"xs_1", 1}}, 12.0, -12.0},
        {{{"xs_0", 1}, {"xm_0", 1}}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        Handle h = create("oss.equalizer", 48000, 512);
        ASSERT_NE(h, nullptr);
        for (const auto& [id, v] : std::initializer_list<std::pair<const char*, float>>{
                 {"ft_0", 1}, {"fm_0", 0}, {"f_0", 100}, {"g_0", 3.98107f}, {"q_0", 4},
                 {"ft_1", 1}, {"fm_1", 0}, {"f_1", 5000}, {"g_1", 0.251189f}, {"q_1", 4}})
            set(h.get(), id, v);
        for (const auto& [id, v] : c.extra)
            set(h.get(), id, v);
        prime(h.get(), 512);
        const std::vector<float> ir = impulseResponse(h.get());
        EXPECT_NEAR(db(magnitudeAt(ir, 100.0)), c.at100, 0.1) << c.extra.size();
        EXPECT_NEAR(db(magnitudeAt(ir, 5000.0)), c.at5k, 0.1) << c.extra.size();
    }
}

TEST(EqualizerModuleTest, GainChangesGlideWithoutAStepAndLatencyIsZero)
{
    Handle h = equalizer({{"ft_0", 1}, {"f_0", 1000}, {"g_0", 1.0f}, {"q_0", 1}});
    EXPECT_EQ(parv_lsp_latency(h.get()), 0u);
    // An impulse comes out at once.
    const std::vector<float> ir = impulseResponse(h.get(), 512);
    EXPECT_NEAR(ir[0], 1.0f, 1e-6f);

    // A 1 kHz tone while the band jumps from 0 to +24 dB: the envelope rises over several sub-blocks
    // instead of in one sample.
    const size_t n = 48000;
    const Planar in = planar(sine(1000.0, kRate, n, 0.01f), sine(1000.0, kRate, n, 0.01f));
    Planar out{std::vector<float>(n), std::vector<float>(n)};
    Planar first{std::vector<float>(in.l.begin(), in.l.begin() + 4800), std::vector<float>(in.r.begin(), in.r.begin() + 4800)};
    Planar a = run(h.get(), first, nullptr, 480);
    set(h.get(), "g_0", 15.85f);
    Planar rest{std::vector<float>(in.l.begin() + 4800, in.l.end()), std::vector<float>(in.r.begin() + 4800, in.r.end())};
    Planar b = run(h.get(), rest, nullptr, 480);
    // Largest sample-to-sample change of the output's peak envelope per 1 kHz cycle (48 frames).
    float worstJump = 0.0f, last = 0.0f;
    for (size_t at = 0; at + 48 <= b.l.size(); at += 48) {
        float peak = 0.0f;
        for (size_t i = 0; i < 48; ++i)
            peak = std::max(peak, std::fabs(b.l[at + i]));
        if (at > 0)
            worstJump = std::max(worstJump, peak / std::max(last, 1e-9f));
        last = peak;
    }
    EXPECT_LT(worstJump, 2.0f) << "a step of more than 6 dB within one cycle";
    EXPECT_NEAR(db(last / 0.01), 24.0, 0.2);
    (void)a;
}

// FIR, FFT and SPM: the IIR bands' magnitude with linear phase, delayed by the reported latency.
TEST(EqualizerModuleTest, LinearPhaseModesGiveTheIirMagnitudeSymmetricAroundTheLatency)
{
    const std::initializer_list<std::pair<const char*, float>> bands = {
        {"ft_0", 1}, {"f_0", 200},   {"g_0", 3.98107f}, {"q_0", 1},   {"ft_1", 3}, {"f_1", 6000},
        {"g_1", 0.5f}, {"ft_2", 1}, {"f_2", 1500}, {"g_2", 0.3f}, {"q_2", 2}, {"ft_3", 2}, {"f_3", 60}};
    Handle iir = equalizer(bands);
    const std::vector<float> reference = impulseResponse(iir.get(), 32768);
    for (float mode : {1.0f, 2.0f, 3.0f}) {
        SCOPED_TRACE(mode);
        Handle h = create("oss.equalizer", 48000, 512);
        set(h.get(), "mode", mode);
        for (const auto& [id, v] : bands)
            set(h.get(), id, v);
        prime(h.get(), 512);
        const uint32_t latency = parv_lsp_latency(h.get());
        EXPECT_EQ(latency, 4096u + 2048u);
        const std::vector<float> ir = impulseResponse(h.get(), 32768);
        EXPECT_EQ(argPeak(ir), latency);
        // Linear phase: the response mirrors itself around the latency.
        for (uint32_t i = 1; i < 2048; ++i)
            ASSERT_NEAR(ir[latency + i], ir[latency - i], 1e-4f) << i;
        for (int k = 0; k < 40; ++k) {
            const double hz = 100.0 * std::pow(0.4 * kRate / 100.0, k / 39.0);
            EXPECT_NEAR(db(magnitudeAt(ir, hz)), db(magnitudeAt(reference, hz)), 0.5) << hz << " Hz";
        }
    }
}

} // namespace
