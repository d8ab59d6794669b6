// "oss.matcher" through the C interface: matching pink noise to a white reference file, identity
// at blend 0, the input as its own sidechain reference, a reset that forgets the sidechain, unlinked channels each with its own curve, the
// engine's learning sequence, profile export and import with conversion, the reset contract, refused
// reference files, and the real-time rule around hand-overs.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <parv/dsp/RealFft.h>
#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace parv::lsp::test;

namespace {

constexpr uint32_t kBlock = 512;

std::string tempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string("parv-matcher-") + std::to_string(::getpid()) + "-" + name))
        .string();
}

void writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate, int format)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / channels));
    sf_close(f);
}

std::vector<float> whiteNoise(size_t samples, uint32_t seed, float amplitude)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, amplitude);
    std::vector<float> v(samples);
    for (float& x : v)
        x = g(random);
    return v;
}

// Pink noise by Kellet's filter of white noise, one channel.
std::vector<float> pink(size_t n, uint32_t seed)
{
    const std::vector<float> w = whiteNoise(n, seed, 0.3f);
    std::vector<float> out(n);
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (size_t i = 0; i < n; ++i) {
        const float x = w[i];
        b0 = 0.99886f * b0 + x * 0.0555179f;
        b1 = 0.99332f * b1 + x * 0.0750759f;
        b2 = 0.96900f * b2 + x * 0.1538520f;
        b3 = 0.86650f * b3 + x * 0.3104856f;
        b4 = 0.55000f * b4 + x * 0.5329522f;
        b5 = -0.7616f * b5 - x * 0.0168980f;
        out[i] = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362f) * 0.11f;
        b6 = x * 0.115926f;
    }
    return out;
}

void silentBlock(parv_lsp_handle* h)
{
    std::vector<float> io(2 * kBlock, 0.0f);
    ASSERT_EQ(parv_lsp_process(h, io.data(), nullptr, io.data(), kBlock), 1);
}

// The engine's wait for a reference file: 500 silent blocks with 5 ms sleeps at most. Returns the
// final "fstat" once loading has finished.
float waitForFile(parv_lsp_handle* h)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        silentBlock(h);
        const float status = get(h, "fstat");
        if (status != 2.0f && attempt > 0)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return get(h, "fstat");
}

// The rows of a published curve set; empty when the module has published none.
std::vector<std::vector<float>> mesh(parv_lsp_handle* h, const char* id)
{
    uint32_t buffers = 0, items = 0;
    const uint32_t count = parv_lsp_mesh(h, id, nullptr, 0, &buffers, &items);
    std::vector<float> data(count);
    if (count == 0 || parv_lsp_mesh(h, id, data.data(), count, &buffers, &items) != count)
        return {};
    std::vector<std::vector<float>> rows;
    for (uint32_t b = 0; b < buffers; ++b)
        rows.emplace_back(data.begin() + b * items, data.begin() + (b + 1) * items);
    return rows;
}

Handle matcher()
{
    Handle h = create("oss.matcher", 48000, kBlock);
    EXPECT_NE(h, nullptr);
    return h;
}

// Mean power density (power per Hz, dB) of one channel in octave bands from 125 Hz to 8 kHz.
std::vector<double> octaveDensities(const std::vector<float>& x)
{
    constexpr size_t n = 8192;
    parv::dsp::RealFft<float> fft;
    fft.configure(n);
    std::vector<double> power(n / 2, 0.0);
    std::vector<float> frame(n);
    std::vector<std::complex<float>> s(n / 2);
    for (size_t at = 0; at + n <= x.size(); at += n / 2) {
        for (size_t i = 0; i < n; ++i)
            frame[i] = x[at + i] * float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
        fft.forward(frame.data(), s.data());
        for (size_t k = 1; k < n / 2; ++k)
            power[k] += std::norm(s[k]);
    }
    std::vector<double> out;
    for (double lo = 125.0; lo < 8000.0; lo *= 2.0) {
        const size_t a = size_t(lo * n / 48000.0), b = size_t(2.0 * lo * n / 48000.0);
        double sum = 0.0;
        for (size_t k = a; k < b; ++k)
            sum += power[k];
        out.push_back(10.0 * std::log10(sum / double(b - a)));
    }
    return out;
}

TEST(MatcherModuleTest, PinkNoiseMatchedToAWhiteReferenceComesOutFlat)
{
    const std::string wav = tempPath("white.wav");
    writeWav(wav, whiteNoise(2 * 48000 * 5, 1, 0.1f), 2, 48000, SF_FORMAT_FLOAT);
    Handle h = matcher();
    set(h.get(), "ref_src", 2);
    set(h.get(), "track", 1);
    set(h.get(), "mamp", 48);
    set(h.get(), "mred", -48);
    ASSERT_EQ(parv_lsp_set_path(h.get(), "file", wav.c_str()), 1);
    ASSERT_EQ(waitForFile(h.get()), 0.0f);
    EXPECT_EQ(get(h.get(), "fprdy"), 1.0f);
    EXPECT_NEAR(get(h.get(), "flen"), 5000.0f, 1.0f);

    const size_t n = 48000 * 12;
    const Planar in = planar(pink(n, 2), pink(n, 3));
    const Planar out = run(h.get(), in, nullptr, kBlock);
    const std::vector<double> before = octaveDensities(std::vector<float>(in.l.end() - 48000 * 4, in.l.end()));
    const std::vector<double> after = octaveDensities(std::vector<float>(out.l.end() - 48000 * 4, out.l.end()));
    // The input falls about 3 dB per octave; the output is flat.
    EXPECT_LT(before.back() - before.front(), -12.0);
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_NEAR(after[i], after[0], 1.5) << "octave " << i;
    std::remove(wav.c_str());
}

TEST(MatcherModuleTest, BlendZeroIsIdentityAfterTheReportedLatency)
{
    for (float fft : {0.0f, 4.0f, 6.0f}) {
        Handle h = matcher();
        set(h.get(), "fft_sz", fft);
        set(h.get(), "blend", 0.0f);
        set(h.get(), "track", 1);
        prime(h.get(), kBlock);
        const uint32_t latency = parv_lsp_latency(h.get());
        EXPECT_EQ(latency, 256u << uint32_t(fft)) << fft;
        const size_t n = 48000;
        const Planar in = planar(noise(n, 0.5f, 4), noise(n, 0.5f, 5));
        const Planar out = run(h.get(), in, nullptr, kBlock);
        float worst = 0.0f;
        for (size_t i = 0; i + latency < n; ++i)
            worst = std::max(worst, std::fabs(out.l[i + latency] - in.l[i]));
        EXPECT_LT(worst, 1e-4f) << fft;
    }
}

// The input as its own sidechain reference: each hop's frame of the sidechain history is the input's frame,
// so the curve stays flat and the output is the delayed input, at every frame size, linked or not.
TEST(MatcherModuleTest, TheInputAsItsOwnSidechainReferencePassesUnchanged)
{
    for (float fft : {0.0f, 4.0f, 6.0f})
        for (float link : {0.0f, 1.0f}) {
            Handle h = matcher();
            for (const auto& [id, v] : {std::pair{"fft_sz", fft}, {"track", 1.0f}, {"ref_src", 3.0f}, {"mlink", link}})
                set(h.get(), id, v);
            prime(h.get(), kBlock);
            const uint32_t latency = parv_lsp_latency(h.get());
            const size_t n = 48000;
            const Planar in = planar(pink(n, 6), pink(n, 7));
            const Planar out = run(h.get(), in, &in, kBlock);
            float worst = 0.0f;
            for (size_t i = 0; i + latency < n; ++i)
                worst = std::max({worst, std::fabs(out.l[i + latency] - in.l[i]), std::fabs(out.r[i + latency] - in.r[i])});
            EXPECT_LT(worst, 1e-4f) << "size " << fft << ", link " << link;
        }
}

// A reset forgets the sidechain as it forgets the input: matching against a sidechain after a loud, different one
// and a reset sounds as a fresh handle does from the start, in every frame size.
TEST(MatcherModuleTest, AResetForgetsTheSidechainsPast)
{
    const size_t n = 24000;
    const Planar loud = planar(whiteNoise(n, 8, 0.5f), whiteNoise(n, 9, 0.5f));
    const Planar in = planar(pink(n, 10), pink(n, 11)), side = planar(pink(n, 12), pink(n, 13));
    for (float fft : {0.0f, 4.0f, 6.0f}) {
        Handle before = matcher(), fresh = matcher();
        for (parv_lsp_handle* h : {before.get(), fresh.get()}) {
            for (const auto& [id, v] : {std::pair{"fft_sz", fft}, {"track", 1.0f}, {"ref_src", 3.0f}, {"mlink", 0.0f}})
                set(h, id, v);
            prime(h, kBlock);
        }
        run(before.get(), in, &loud, kBlock);
        ASSERT_EQ(parv_lsp_reset(before.get()), 1);
        const Planar a = run(before.get(), in, &side, kBlock), b = run(fresh.get(), in, &side, kBlock);
        size_t differ = 0;
        while (differ < n && a.l[differ] == b.l[differ] && a.r[differ] == b.r[differ])
            ++differ;
        EXPECT_EQ(differ, n) << "size " << fft << ": the first frame that differs";
    }
}

// A learned reference falling 3 dB per octave in both channels (rank 12, 48 kHz) set into slot 0; the set's result.
int setFallingReference(parv_lsp_handle* h)
{
    std::vector<float> data(2 * 2049);
    for (uint32_t k = 0; k < 2049; ++k)
        data[k] = data[2049 + k] = 1.0f / float(k + 1);
    const float level = 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &level, 4);
    const parv_lsp_profile_header header{1, 2, 12, 2, 48000, 100, bits, 0};
    return parv_lsp_profile_set(h, 0, &header, data.data(), uint32_t(data.size()));
}

// Bypassed after a second of matching (the dry path only kept its history meanwhile), the output is the input
// delayed by the latency once the crossfade is over; and the matching returns after it.
TEST(MatcherModuleTest, BypassGivesTheDelayedInputAfterMatching)
{
    Handle h = matcher();
    for (const auto& [id, v] : {std::pair{"track", 1.0f}, {"ref_src", 0.0f}})
        set(h.get(), id, v);
    ASSERT_EQ(setFallingReference(h.get()), 1);
    prime(h.get(), kBlock);
    const uint32_t latency = parv_lsp_latency(h.get());
    const size_t n = 48000 * 3, switchAt = 48000, back = 96000;
    const Planar in = planar(noise(n, 0.5f, 8), noise(n, 0.5f, 9));
    Planar out{std::vector<float>(n), std::vector<float>(n)};
    constexpr uint32_t kStep = 480; // a whole number of blocks to each switch
    std::vector<float> io(2 * size_t(kStep));
    for (size_t at = 0; at < n; at += kStep) {
        if (at == switchAt || at == back)
            set(h.get(), "bypass", at == switchAt ? 1.0f : 0.0f);
        for (uint32_t i = 0; i < kStep; ++i) {
            io[2 * i] = in.l[at + i];
            io[2 * i + 1] = in.r[at + i];
        }
        ASSERT_EQ(parv_lsp_process(h.get(), io.data(), nullptr, io.data(), kStep), 1);
        for (uint32_t i = 0; i < kStep; ++i) {
            out.l[at + i] = io[2 * i];
            out.r[at + i] = io[2 * i + 1];
        }
    }
    // Matching before, the dry input (delayed) after the 20 ms crossfade, matching again after switching back.
    auto dryError = [&](size_t from, size_t to) {
        float worst = 0.0f;
        for (size_t i = from; i < to; ++i)
            worst = std::max({worst, std::fabs(out.l[i] - in.l[i - latency]), std::fabs(out.r[i] - in.r[i - latency])});
        return worst;
    };
    EXPECT_GT(dryError(switchAt - 4800, switchAt), 0.05f) << "matching changes the sound";
    EXPECT_LT(dryError(switchAt + 2000, back), 1e-6f); // the crossfade's arithmetic rounds
    EXPECT_GT(dryError(back + 2000, n), 0.05f) << "matching again";
}

// Unlinked channels follow their own reference: a white left channel, a silent right one. The left is
// matched; the right, with nothing to match against, keeps a flat curve and passes unchanged.
TEST(MatcherModuleTest, UnlinkedChannelsFollowTheirOwnReference)
{
    Handle h = matcher();
    for (const auto& [id, v] : {std::pair{"mlink", 0.0f}, {"track", 1.0f}, {"ref_src", 0.0f}, {"mamp", 48.0f},
                                {"mred", -48.0f}})
        set(h.get(), id, v);
    std::vector<float> data(2 * 2049, 0.0f);
    std::fill(data.begin(), data.begin() + 2049, 1.0f);
    const float level = 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &level, 4);
    const parv_lsp_profile_header header{1, 2, 12, 2, 48000, 100, bits, 0};
    ASSERT_EQ(parv_lsp_profile_set(h.get(), 0, &header, data.data(), uint32_t(data.size())), 1);
    prime(h.get(), kBlock);
    const uint32_t latency = parv_lsp_latency(h.get());

    const size_t n = 48000 * 12;
    const Planar in = planar(pink(n, 2), pink(n, 3));
    const Planar out = run(h.get(), in, nullptr, kBlock);
    const std::vector<double> left = octaveDensities(std::vector<float>(out.l.end() - 48000 * 4, out.l.end()));
    for (size_t i = 1; i < left.size(); ++i)
        EXPECT_NEAR(left[i], left[0], 1.5) << "octave " << i;
    float worst = 0.0f;
    for (size_t i = 0; i + latency < n; ++i)
        worst = std::max(worst, std::fabs(out.r[i + latency] - in.r[i]));
    EXPECT_LT(worst, 1e-4f);
}

// Learning a profile while matching leaves the sound as it was: linked channels that differ (pink on the left,
// white on the right) matched to a reference falling 3 dB per octave, once plainly and once learning throughout.
// Learning sums each channel's own spectrum, so this also holds the shared transform of linked channels to the
// channel-by-channel one.
TEST(MatcherModuleTest, LearningWhileMatchingLeavesTheSoundAsItWas)
{
    const size_t n = 48000 * 4;
    const Planar in = planar(pink(n, 7), whiteNoise(n, 8, 0.2f));
    Planar out[2];
    for (int learning = 0; learning < 2; ++learning) {
        Handle h = matcher();
        ASSERT_EQ(setFallingReference(h.get()), 1);
        set(h.get(), "profile", float(learning));
        prime(h.get(), kBlock);
        out[learning] = run(h.get(), in, nullptr, kBlock);
    }
    float worst = 0.0f, moved = 0.0f;
    const uint32_t latency = 4096;
    for (size_t i = 0; i < n; ++i) {
        worst = std::max({worst, std::fabs(out[0].l[i] - out[1].l[i]), std::fabs(out[0].r[i] - out[1].r[i])});
        if (i + latency < n)
            moved = std::max({moved, std::fabs(out[0].l[i + latency] - in.l[i]), std::fabs(out[0].r[i + latency] - in.r[i])});
    }
    EXPECT_LT(worst, 1e-5f);
    EXPECT_GT(moved, 0.05f); // the curve is far from flat
}

// A reference is matched by its shape alone, whatever its level: a new import of the same shape 30 dB louder
// into the same slot leaves the curve where it was.
TEST(MatcherModuleTest, AReferenceIsMatchedByItsShapeWhateverItsLevel)
{
    Handle h = matcher();
    const float level = 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &level, 4);
    const parv_lsp_profile_header header{1, 2, 12, 2, 48000, 100, bits, 0};
    const size_t n = 48000 * 2;
    const Planar in = planar(pink(n, 9), pink(n, 10));
    std::vector<std::vector<float>> curves;
    for (float scale : {1.0f, 1000.0f}) {
        std::vector<float> data(2 * 2049);
        for (uint32_t k = 0; k < 2049; ++k)
            data[k] = data[2049 + k] = scale / float(k + 1);
        ASSERT_EQ(parv_lsp_profile_set(h.get(), 0, &header, data.data(), uint32_t(data.size())), 1);
        if (curves.empty())
            prime(h.get(), kBlock);
        run(h.get(), in, nullptr, kBlock);
        set(h.get(), "match", 1.0f); // the gains straight to their targets
        silentBlock(h.get());
        set(h.get(), "match", 0.0f);
        silentBlock(h.get());
        const auto rows = mesh(h.get(), "curve");
        ASSERT_EQ(rows.size(), 3u);
        curves.push_back(rows[1]);
    }
    float worst = 0.0f;
    for (size_t i = 0; i < curves[0].size(); ++i)
        worst = std::max(worst, std::fabs(20.0f * std::log10(curves[1][i] / curves[0][i])));
    EXPECT_LT(worst, 1.0f) << "dB";
}

// What the engine does to learn a reference: file in slot 2, the voice learned into slot 0.
TEST(MatcherModuleTest, LearningSequenceFillsTheLearnedAndFileSlots)
{
    const std::string wav = tempPath("reference.wav");
    writeWav(wav, whiteNoise(48000 * 3, 6, 0.1f), 1, 44100, SF_FORMAT_PCM_16);
    Handle h = matcher();
    for (const auto& [id, v] : {std::pair{"in_src", 0.0f}, {"ref_src", 2.0f}, {"blend", 50.0f}, {"profile", 0.0f},
                                {"capture", 0.0f}, {"track", 0.0f}})
        set(h.get(), id, v);
    // Nothing learned yet: the profile curves are there, without levels.
    silentBlock(h.get());
    const std::vector<std::vector<float>> none = mesh(h.get(), "pmesh");
    ASSERT_EQ(none.size(), 3u);
    EXPECT_TRUE(std::isnan(none[1][320]) && std::isnan(none[2][320]));
    ASSERT_EQ(parv_lsp_set_path(h.get(), "file", wav.c_str()), 1);
    ASSERT_EQ(waitForFile(h.get()), 0.0f);
    ASSERT_GT(get(h.get(), "fprdy"), 0.5f);
    set(h.get(), "limit", 1);
    set(h.get(), "profile", 1);
    const Planar voice = planar(sine(220.0, 48000.0, 96000, 0.3f), sine(220.0, 48000.0, 96000, 0.3f));
    run(h.get(), voice, nullptr, kBlock);
    set(h.get(), "profile", 0);
    set(h.get(), "match", 1);
    silentBlock(h.get());
    set(h.get(), "match", 0);
    for (int i = 0; i < 3; ++i)
        silentBlock(h.get());
    parv_lsp_profile_header header{};
    const uint32_t learned = parv_lsp_profile_get(h.get(), 0, &header, nullptr, 0);
    EXPECT_EQ(learned, 2u * 2049u);
    EXPECT_EQ(header.sample_rate, 48000u);
    EXPECT_EQ(header.rank, 12u);
    EXPECT_EQ(get(h.get(), "ipr"), 1.0f);
    parv_lsp_profile_header fileHeader{};
    EXPECT_EQ(parv_lsp_profile_get(h.get(), 2, &fileHeader, nullptr, 0), 2u * 2049u);
    EXPECT_EQ(fileHeader.sample_rate, 48000u) << "the 44.1 kHz file's profile is converted";

    // The profile curves: the learned 220 Hz tone stands out of the input's, the white file's is flat.
    const std::vector<std::vector<float>> curves = mesh(h.get(), "pmesh");
    ASSERT_EQ(curves.size(), 3u);
    ASSERT_EQ(curves[0].size(), 640u);
    EXPECT_NEAR(curves[0].front(), 10.0f, 1e-3f);
    EXPECT_NEAR(curves[0].back(), 24000.0f, 1.0f);
    size_t loudest = 0;
    for (size_t i = 0; i < 640; ++i) {
        if (curves[1][i] > curves[1][loudest])
            loudest = i;
        if (curves[0][i] >= 100.0f && curves[0][i] <= 10000.0f)
            EXPECT_NEAR(curves[2][i], 0.0f, 3.0f) << curves[0][i] << " Hz";
    }
    EXPECT_NEAR(curves[0][loudest], 220.0f, 12.0f);
    EXPECT_GT(curves[1][loudest], 20.0f);

    // A reset keeps both.
    std::vector<float> before(learned), after(learned);
    parv_lsp_profile_get(h.get(), 0, &header, before.data(), learned);
    ASSERT_EQ(parv_lsp_reset(h.get()), 1);
    EXPECT_EQ(parv_lsp_profile_get(h.get(), 0, &header, after.data(), learned), learned);
    EXPECT_EQ(before, after);
    EXPECT_GT(parv_lsp_profile_get(h.get(), 2, &fileHeader, nullptr, 0), 0u);
    std::remove(wav.c_str());
}

// The reference's profile curve: a level against the mean bin power for every bin that holds power, minus infinity
// for an empty one, whichever neighbours those bins have.
TEST(MatcherModuleTest, ProfileCurveShowsEmptyBinsAsMinusInfinity)
{
    Handle h = matcher();
    for (const auto& [id, v] : {std::pair{"in_src", 0.0f}, {"ref_src", 0.0f}, {"track", 0.0f}})
        set(h.get(), id, v);
    constexpr uint32_t kBins = 2049;
    std::vector<float> data(2 * kBins);
    for (uint32_t k = 0; k < kBins; ++k)
        data[k] = data[kBins + k] = k % 3 == 0 || (k > 1500 && k < 1510) ? 0.0f : 1.0f;
    const float level = 0.1f;
    uint32_t levelBits;
    std::memcpy(&levelBits, &level, 4);
    const parv_lsp_profile_header header{1, 2, 12, 2, 48000, 100, levelBits, 0};
    ASSERT_EQ(parv_lsp_profile_set(h.get(), 0, &header, data.data(), uint32_t(data.size())), 1);
    silentBlock(h.get());
    const std::vector<std::vector<float>> curves = mesh(h.get(), "pmesh");
    ASSERT_EQ(curves.size(), 3u);
    // The mean over the matched range's bins, 20 Hz to 20 kHz, both channels summed.
    double sum = 0.0;
    const uint32_t first = uint32_t(std::ceil(20.0 / (48000.0 / 4096))), last = uint32_t(20000.0 / (48000.0 / 4096));
    for (uint32_t k = first; k <= last; ++k)
        sum += 2.0 * data[k];
    const float expected = float(10.0 * std::log10(2.0 / (sum / double(last - first + 1))));
    uint32_t empty = 0, levels = 0;
    for (size_t i = 0; i < curves[0].size(); ++i) {
        const double at = double(curves[0][i]) * 4096.0 / 48000.0 + 0.5;
        if (std::fabs(at - std::floor(at) - 0.5) < 1e-3)
            continue; // too near the rounding to say which bin the point took
        const uint32_t k = std::min<uint32_t>(uint32_t(at), 2048);
        if (data[k] == 0.0f) {
            EXPECT_EQ(curves[2][i], -INFINITY) << "bin " << k;
            ++empty;
        } else {
            EXPECT_NEAR(curves[2][i], expected, 1e-4f) << "bin " << k;
            ++levels;
        }
    }
    EXPECT_GT(empty, 100u);
    EXPECT_GT(levels, 200u);
}

TEST(MatcherModuleTest, ImportsBecomeCurrentAtTheNextBlockAndConvertToTheMatchersRank)
{
    Handle h = matcher();
    prime(h.get(), kBlock);
    struct Case {
        uint32_t rate, rank;
    };
    for (const Case c : {Case{48000, 12}, Case{44100, 12}, Case{48000, 10}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.rank);
        const uint32_t bins = (1u << (c.rank - 1)) + 1;
        std::vector<float> data(2 * bins);
        for (uint32_t i = 0; i < data.size(); ++i)
            data[i] = 1.0f + float(i % bins) * 0.001f;
        data[3] = -0.0f;
        float level = 0.25f;
        uint32_t levelBits;
        std::memcpy(&levelBits, &level, 4);
        const parv_lsp_profile_header header{1, 2, c.rank, 2, c.rate, 480, levelBits, 0};
        ASSERT_EQ(parv_lsp_profile_set(h.get(), 1, &header, data.data(), uint32_t(data.size())), 1);
        silentBlock(h.get());
        parv_lsp_profile_header back{};
        const uint32_t count = parv_lsp_profile_get(h.get(), 1, &back, nullptr, 0);
        ASSERT_EQ(count, 2u * 2049u);
        EXPECT_EQ(back.rank, 12u);
        EXPECT_EQ(back.sample_rate, 48000u);
        EXPECT_EQ(back.kind, 2u);
        EXPECT_EQ(back.frames, 480u);
        EXPECT_EQ(back.level_bits, levelBits);
        std::vector<float> out(count);
        // One float short: the count, the header, nothing copied.
        out[0] = -7.0f;
        EXPECT_EQ(parv_lsp_profile_get(h.get(), 1, &back, out.data(), count - 1), count);
        EXPECT_EQ(out[0], -7.0f);
        EXPECT_EQ(parv_lsp_profile_get(h.get(), 1, &back, out.data(), count), count);
        if (c.rate == 48000 && c.rank == 12)
            EXPECT_EQ(out, data);
    }
    parv_lsp_profile_header header{};
    EXPECT_EQ(parv_lsp_profile_get(h.get(), 3, &header, nullptr, 0), 0u);
    EXPECT_EQ(parv_lsp_profile_get(h.get(), 2, &header, nullptr, 0), 0u) << "no file, no profile";
}

TEST(MatcherModuleTest, BadReferenceFilesReportAnErrorAndNoProfile)
{
    const std::string text = tempPath("notes.txt"), empty = tempPath("empty.wav"), nan = tempPath("nan.wav"),
                      huge = tempPath("huge.wav"), dir = tempPath("dir");
    { FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not audio at all\n", f); std::fclose(f); }
    writeWav(empty, {}, 2, 48000, SF_FORMAT_FLOAT);
    std::vector<float> bad = whiteNoise(2 * 48000, 8, 0.1f);
    bad[5000] = std::nanf("");
    writeWav(nan, bad, 2, 48000, SF_FORMAT_FLOAT);
    // A WAV header claiming about 4 hours of stereo float, sparse on disk.
    writeWav(huge, whiteNoise(2 * 4800, 9, 0.1f), 2, 48000, SF_FORMAT_FLOAT);
    {
        FILE* f = std::fopen(huge.c_str(), "r+b");
        const uint32_t dataBytes = 0xC0000000u, riffBytes = dataBytes + 36;
        std::fseek(f, 4, SEEK_SET);
        std::fwrite(&riffBytes, 4, 1, f);
        // The float WAV carries a fact chunk: find "data".
        char buf[256];
        std::fseek(f, 0, SEEK_SET);
        const size_t got = std::fread(buf, 1, sizeof buf, f);
        for (size_t i = 12; i + 8 <= got; ++i)
            if (std::memcmp(buf + i, "data", 4) == 0) {
                std::fseek(f, long(i + 4), SEEK_SET);
                std::fwrite(&dataBytes, 4, 1, f);
                std::fclose(f);
                f = nullptr;
                ::truncate(huge.c_str(), off_t(i + 8) + off_t(dataBytes));
                break;
            }
        if (f)
            std::fclose(f);
    }
    std::filesystem::create_directory(dir);
    const std::string paths[] = {tempPath("missing.wav"), text, empty, nan, huge, dir};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        Handle h = matcher();
        set(h.get(), "ref_src", 2);
        ASSERT_EQ(parv_lsp_set_path(h.get(), "file", p.c_str()), 1);
        const float status = waitForFile(h.get());
        EXPECT_NE(status, 0.0f);
        EXPECT_NE(status, 2.0f);
        EXPECT_EQ(get(h.get(), "fprdy"), 0.0f);
        parv_lsp_profile_header header{};
        EXPECT_EQ(parv_lsp_profile_get(h.get(), 2, &header, nullptr, 0), 0u);
    }
    for (const std::string& p : paths)
        std::filesystem::remove(p);
}

TEST(MatcherModuleTest, ProcessingTakesOverPathsAndImportsWithoutAllocating)
{
    const std::string wav = tempPath("rt.wav");
    writeWav(wav, whiteNoise(2 * 48000, 10, 0.1f), 2, 48000, SF_FORMAT_FLOAT);
    Handle h = matcher();
    set(h.get(), "ref_src", 2);
    prime(h.get(), kBlock);
    std::vector<float> io(2 * kBlock), sc(2 * kBlock);
    const std::vector<float> a = noise(2 * kBlock, 0.5f, 11);
    auto block = [&](const char* what) {
        std::copy(a.begin(), a.end(), io.begin());
        parv::testing::RealtimeGuard guard;
        EXPECT_EQ(parv_lsp_process(h.get(), io.data(), sc.data(), io.data(), kBlock), 1);
        EXPECT_TRUE(guard.clean()) << what << ": " << guard.allocations() << " allocations, " << guard.locks()
                                   << " locks, " << guard.waits() << " waits";
    };
    ASSERT_EQ(parv_lsp_set_path(h.get(), "file", wav.c_str()), 1);
    block("path hand-over");
    for (int i = 0; i < 400 && get(h.get(), "fprdy") < 0.5f; ++i) {
        block("while loading");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(get(h.get(), "fprdy"), 0.5f);
    std::vector<float> data(2 * 2049, 1.0f);
    float level = 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &level, 4);
    const parv_lsp_profile_header header{1, 2, 12, 2, 48000, 100, bits, 0};
    for (uint32_t slot = 0; slot < 3; ++slot) {
        ASSERT_EQ(parv_lsp_profile_set(h.get(), slot, &header, data.data(), uint32_t(data.size())), 1);
        block("import take-over");
    }
    for (const auto& [id, v] : {std::pair{"fft_sz", 6.0f}, {"profile", 1.0f}, {"capture", 1.0f}, {"track", 0.0f},
                                {"in_src", 2.0f}, {"ref_src", 3.0f}, {"profile", 0.0f}, {"capture", 0.0f},
                                {"blend", 30.0f}, {"mlink", 0.0f}, {"limit", 1.0f}, {"fft_sz", 0.0f}}) {
        parv::testing::RealtimeGuard guard;
        parv_lsp_set(h.get(), id, v);
        EXPECT_TRUE(guard.clean()) << id;
        block(id);
    }
    {
        parv::testing::RealtimeGuard guard;
        EXPECT_EQ(parv_lsp_reset(h.get()), 1);
        EXPECT_TRUE(guard.clean()) << "reset";
    }
    std::remove(wav.c_str());
}

} // namespace
