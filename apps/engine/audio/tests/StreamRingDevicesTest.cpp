/*
 * Checks the capture and output stream devices through their byte interfaces. Device bytes written
 * to a Capture come back from readStereo as float stereo, and float stereo pushed to an Output
 * comes back from read in the device's format. The expected samples are written out as
 * little-endian bytes, so the tables hold on a little-endian host. The audio rate self-test and
 * the drift speed curve are checked beside them, without a device.
 */
#include "audio/AudioRateSelfTest.h"
#include "audio/Capture.h"
#include "audio/Output.h"

#include <gtest/gtest.h>

#include <parv/testing/RealtimeGuard.h>

#include <cmath>
#include <vector>

namespace {

using parv::engine::Capture;
using parv::engine::Output;

QAudioFormat format(QAudioFormat::SampleFormat sample, int channels, int rate)
{
    QAudioFormat f;
    f.setSampleFormat(sample);
    f.setChannelCount(channels);
    f.setSampleRate(rate);
    return f;
}

TEST(AudioRateSelfTest, Passes)
{
    EXPECT_TRUE(parv::engine::audioRateSelfTest());
}

TEST(StreamRingDevices, UnusableFormatsBecomeFloatStereoAt48k)
{
    std::atomic<bool> stop{false};
    // Each format spoils one property: a rate of 0, no channels, an unknown sample type.
    for (const QAudioFormat &f : {format(QAudioFormat::Float, 2, 0), format(QAudioFormat::Int16, 0, 44100),
             format(QAudioFormat::Unknown, 2, 44100)}) {
        Capture capture(f);
        EXPECT_EQ(capture.format, format(QAudioFormat::Float, 2, 48000));
        Output output(f, stop); // once a division by zero
        EXPECT_EQ(output.format.sampleRate(), 48000);
        std::vector<char> bytes(64, 1);
        // Nothing was pushed, yet the read still has to fill the whole request.
        EXPECT_EQ(output.read(bytes.data(), 64), 64);
    }
}

TEST(StreamRingDevices, CaptureConvertsEveryFormatByChannelAndDropsWholeBlocks)
{
    struct Row {
        QAudioFormat::SampleFormat sample;
        int channels;
        std::vector<std::uint8_t> frame; // one device frame
        float left, right;
    };
    const float half = 0.5f;
    std::vector<std::uint8_t> floatFrame(12);
    std::memcpy(floatFrame.data(), &half, 4);
    const float nan = std::nanf("");
    std::memcpy(floatFrame.data() + 4, &nan, 4);
    // Integer samples scale by their negative full range: UInt8 0xC0 is (192 - 128) / 128 = 0.5,
    // and Int32 0x40000000 is 2^30 / 2^31 = 0.5. Channels past the second are ignored.
    const Row rows[] = {
        {QAudioFormat::Int16, 1, {0x00, 0x80}, -1.0f, -1.0f},       // mono duplicated, -32768 is -1
        {QAudioFormat::Float, 3, floatFrame, 0.5f, 0.0f},           // 12-byte frames; NaN becomes 0
        {QAudioFormat::UInt8, 2, {0xC0, 0x40}, 0.5f, -0.5f},
        {QAudioFormat::Int32, 4, {0, 0, 0, 0x40, 0, 0, 0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8}, 0.5f, -0.5f},
    };
    for (const Row &row : rows) {
        Capture capture(format(row.sample, row.channels, 48000));
        capture.write(reinterpret_cast<const char *>(row.frame.data()), qint64(row.frame.size()));
        // One byte short of a second frame, so the read below asks for two frames and gets one.
        capture.write(reinterpret_cast<const char *>(row.frame.data()), qint64(row.frame.size() - 1));
        float out[4] = {9, 9, 9, 9};
        // Built after the writes, so the guard watches the read and not the setup.
        parv::testing::RealtimeGuard guard;
        EXPECT_EQ(capture.readStereo(out, 2, false), 1u) << "a partial frame stays";
        EXPECT_TRUE(guard.clean());
        EXPECT_EQ(out[0], row.left);
        EXPECT_EQ(out[1], row.right);
    }
    Capture capture(format(QAudioFormat::Float, 2, 48000));
    // One stereo float frame (8 bytes) more than the ring's size. The write still reports every
    // byte as taken; the loss shows only in the overflow flag.
    std::vector<char> big(Capture::RingBytes + 8);
    EXPECT_EQ(capture.write(big.data(), qint64(big.size())), qint64(big.size()));
    EXPECT_TRUE(capture.overflowed.load());
    float out[2];
    EXPECT_EQ(capture.readStereo(out, 1, false), 0u) << "nothing of an oversized block is kept";
    EXPECT_EQ(capture.write(big.data(), 8), 8);
    EXPECT_EQ(capture.readStereo(out, 1, false), 1u);
}

TEST(StreamRingDevices, OutputWritesEveryFormatClampedAndCountsUnderruns)
{
    std::atomic<bool> stop{false};
    struct Row {
        QAudioFormat::SampleFormat sample;
        int channels;
        std::vector<std::uint8_t> expected; // the first frame after the converter's delay
    };
    // The input of 3 and -3 clamps to 1 and -1. UInt8 is centred on 128, so these become 128 + 127
    // = 0xFF and 128 - 127 = 0x01, and silence is 0x80.
    const Row rows[] = {
        {QAudioFormat::Int16, 2, {0xFF, 0x7F, 0x01, 0x80}},           // 32767, -32767
        {QAudioFormat::Int16, 1, {0x00, 0x00}},                       // mono: the average
        {QAudioFormat::UInt8, 3, {0xFF, 0x01, 0x80}},                 // third channel silent
        {QAudioFormat::Int32, 2, {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80}},
    };
    for (const Row &row : rows) {
        Output output(format(row.sample, row.channels, 48000), stop);
        std::vector<float> loud(2 * 2048);
        for (std::size_t f = 0; f < 2048; ++f) {
            loud[2 * f] = 3.0f;
            loud[2 * f + 1] = -3.0f;
        }
        ASSERT_TRUE(output.push(loud.data(), 2048));
        const qint64 frameBytes = qint64(row.expected.size());
        // The 0xAA fill exposes any byte the read leaves untouched.
        std::vector<std::uint8_t> bytes(std::size_t(frameBytes) * 200 + 1, 0xAA);
        EXPECT_EQ(output.read(reinterpret_cast<char *>(bytes.data()), qint64(bytes.size())), qint64(bytes.size()));
        // Frame 150 lies past the converter's delay and well within the 2048 frames pushed.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 150 * frameBytes, bytes.begin() + 151 * frameBytes),
            row.expected);
        EXPECT_EQ(bytes.back(), 0) << "trailing bytes of a partial frame are zeroed";
    }
    Output output(format(QAudioFormat::Float, 2, 44100), stop);
    std::vector<float> out(2 * 100, 1.0f);
    EXPECT_EQ(output.read(reinterpret_cast<char *>(out.data()), 800), 800);
    // 800 bytes are 100 frames of 8 bytes, counted at the device's rate.
    EXPECT_EQ(output.underruns.load(), 100u);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_GE(output.bytesAvailable(), 65536);
}

TEST(StreamRingDevices, DriftCorrectionSpeedFollowsTheFill)
{
    // 1024 is the neutral fill; 960 above or below it reaches the limit of 0.5 %, and fills
    // further out stay there.
    EXPECT_DOUBLE_EQ(parv::engine::streamDriftSpeed(1984), 1.005);
    EXPECT_DOUBLE_EQ(parv::engine::streamDriftSpeed(5000), 1.005);
    EXPECT_DOUBLE_EQ(parv::engine::streamDriftSpeed(1024), 1.0);
    EXPECT_DOUBLE_EQ(parv::engine::streamDriftSpeed(64), 0.995);
    EXPECT_DOUBLE_EQ(parv::engine::streamDriftSpeed(0), 0.995);
}

} // namespace
