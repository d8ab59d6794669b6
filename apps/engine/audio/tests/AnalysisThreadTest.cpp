/*
 * Feeds synthetic sine blocks to the spectrum analysis and checks what comes out, first by calling
 * the pass directly on the test's own rings, then through a host whose analysis loop runs on a
 * real thread. Blocks go into one ring, a pass gathers their frames into windows of 2048, and each
 * completed window leaves as one record in a second ring. A tone is put in just one of six
 * signals, so a mix-up between signals shows as sound where silence is due. The direct tests need
 * no timing; the threaded one waits by polling.
 */
#include "audio/realtime/AnalysisPass.h"
#include "audio/realtime/WasapiAudioData.h"

#include <gtest/gtest.h>

#include <parv/testing/RealtimeGuard.h>

#include <QJsonArray>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

namespace {

using namespace parv::engine::private_audio;

// Block `sequence` (from 1) of a continuous full-scale sine of `hz` in signal `signal` of the block.
void fillSine(AnalysisRingBlock &block, std::uint64_t sequence, double hz, std::size_t signal, std::uint64_t frames)
{
    // The whole block is cleared first, so the five signals not chosen are silent and nothing of a
    // reused block's previous contents remains.
    block = AnalysisRingBlock{};
    block.sequence = sequence;
    block.firstFrames = block.secondFrames = frames;
    // Signals 0 to 2 are the block's first half and 3 to 5 its second, so signal 4 is second[1].
    auto &target = signal < 3 ? block.first[signal] : block.second[signal - 3];
    for (std::uint64_t i = 0; i < frames; ++i) {
        // Time runs on from the preceding blocks: with 240 frames, block 2 starts at frame 240, or
        // 5 ms. Restarting at 0 would put a phase jump inside the window and smear the peak.
        const double t = static_cast<double>((sequence - 1) * frames + i) / 48000.0;
        target[2 * i] = target[2 * i + 1] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
    }
}

std::size_t loudestBand(const std::array<float, kSpectrumBands> &bands)
{
    return static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

TEST(AnalysisPass, EachSignalOfABlockLandsInItsOwnSpectrumWithoutAllocatingOrLocking)
{
    const std::size_t band = 60; // about 1.6 kHz
    for (std::size_t signal = 0; signal < 6; ++signal) {
        SCOPED_TRACE(signal);
        auto blocks = std::make_unique<AnalysisRing>();
        auto spectra = std::make_unique<SpectrumRing>();
        auto work = std::make_unique<AnalysisWork>();
        auto block = std::make_unique<AnalysisRingBlock>();
        std::size_t published = 0;
        for (std::uint64_t sequence = 1; sequence <= 9; ++sequence) {
            fillSine(*block, sequence, bandFrequency(band), signal, 240);
            ASSERT_TRUE(blocks->push(*block));
            // After 8 blocks only 1920 frames are in, so the first two passes publish nothing and
            // the window completes in the last one, at 2160. This is why the record carries
            // sequence 9.
            if (sequence % 4 == 0 || sequence == 9) { // passes see 4, 4 and 1 blocks
                parv::testing::RealtimeGuard guard;
                published += analysisPass(*blocks, *spectra, *work);
                EXPECT_TRUE(guard.clean());
            }
        }
        ASSERT_EQ(published, 1u); // 9 x 240 frames complete one 2048-frame window
        SpectrumRecord record;
        ASSERT_TRUE(spectra->pop(record));
        EXPECT_EQ(record.sequence, 9u);
        for (std::size_t s = 0; s < 6; ++s) {
            if (s == signal) {
                EXPECT_EQ(loudestBand(record.bands[s]), band);
                EXPECT_GT(record.bands[s][band], -1.5f);
            } else {
                // Exact equality with the floor: even slight leakage from the signal that carries
                // the tone would lift this band.
                EXPECT_EQ(record.bands[s][band], -120.0f);
            }
        }
    }
}

TEST(AnalysisPass, FramesUsedFollowTheInspectionAndAFullSpectrumRingDropsTheNewRecord)
{
    struct Row {
        const char *name;
        std::uint64_t effectId, firstFrames, secondFrames;
        std::size_t framesUsed, signalCount;
    };
    const Row rows[] = {
        {"buses use the shorter half", 0, 1024, 512, 512, 6},
        {"an effect uses the first half", 7, 600, 0, 600, 2},
        {"never more than 1024", 0, 4000, 4000, 1024, 6},
    };
    auto block = std::make_unique<AnalysisRingBlock>();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        block->effectId = row.effectId;
        block->firstFrames = row.firstFrames;
        block->secondFrames = row.secondFrames;
        const AnalysisView view = analysisView(*block);
        EXPECT_EQ(view.frames, row.framesUsed);
        EXPECT_EQ(view.signalCount, row.signalCount);
        // The view points into the block rather than copying it, and signal 3 is the second half's
        // first even when only two signals count.
        EXPECT_EQ(view.signal[1], block->first[1].data());
        EXPECT_EQ(view.signal[3], block->second[0].data());
    }

    auto blocks = std::make_unique<AnalysisRing>();
    auto spectra = std::make_unique<SpectrumRing>();
    auto work = std::make_unique<AnalysisWork>();
    std::size_t published = 0;
    // Two blocks of 1024 fill a window, so windows end at sequences 2, 4, 6, 8 and 10. Nothing is
    // popped meanwhile, so the record for 10 is the one lost and 8 stays the newest.
    for (std::uint64_t sequence = 1; sequence <= 10; ++sequence) {
        fillSine(*block, sequence, 1000.0, 0, 1024);
        ASSERT_TRUE(blocks->push(*block));
        published += analysisPass(*blocks, *spectra, *work);
    }
    EXPECT_EQ(published, 4u); // the fifth window found no room
    SpectrumRecord record;
    std::uint64_t last = 0;
    while (spectra->pop(record))
        last = record.sequence;
    EXPECT_EQ(last, 8u);
}

TEST(AnalysisThread, PublishesWhileRunningAndEndsOnItsStopRequest)
{
    std::atomic<bool> emergency{false};
    parv::engine::WasapiAudio host(emergency);
    auto &data = host.data();
    // The loop runs on the test's own thread, not the host's, so the test must join it before the
    // host goes out of scope.
    std::thread thread([&data] { data.analyze(); });
    auto block = std::make_unique<AnalysisRingBlock>();
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        fillSine(*block, sequence, 1000.0, 3, 1024);
        while (!data.analysisBlocks.push(*block))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QJsonObject spectrum;
    // Waits at most about a second. A miss is asserted only after the join, since returning with
    // the thread still joinable would terminate the process.
    for (int i = 0; i < 200 && !spectrum["available"].toBool(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        spectrum = host.spectrum();
    }
    const auto started = std::chrono::steady_clock::now();
    // Only the flag is set, with no permit released on analysisWake, so the 100 ms limit covers a
    // loop that has to notice the stop unaided.
    data.analysisStop.store(true);
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    ASSERT_TRUE(spectrum["available"].toBool());
    const QJsonArray liveInput = spectrum["live"].toObject()["inputDb"].toArray();
    const QJsonArray frequencies = spectrum["frequencies"].toArray();
    std::size_t loudest = 0;
    for (qsizetype b = 1; b < liveInput.size(); ++b)
        if (liveInput[b].toDouble() > liveInput[loudest].toDouble())
            loudest = static_cast<std::size_t>(b);
    // Bands have fixed centres, so the loudest need only lie near the tone, within 50 Hz.
    EXPECT_NEAR(frequencies[loudest].toDouble(), 1000.0, 50.0);
    EXPECT_EQ(spectrum["monitor"].toObject()["inputDb"].toArray()[loudest].toDouble(), -120.0);
}

} // namespace
