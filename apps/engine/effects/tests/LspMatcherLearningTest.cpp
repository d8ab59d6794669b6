// The matcher learns a reference file and a voice: both profiles end up in its state blob, and
// each refusal on the way has its own text and leaves a module that still runs.

#include "LspModuleFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace parv;
using namespace parv::opensource;
using namespace parv::opensource::test;

namespace {

// The tests write a two-second stereo noise file, hand it to a matcher module together with a
// synthetic voice, and look at what `learnReference` leaves behind. On success the profiles are
// read out of the serialized blob, which is then given to a second module that must carry the same
// profiles and process audio. On refusal the exact error text is compared, and the module must
// still process a block. The process id in each path keeps test processes running side by side
// from overwriting or deleting each other's file.
std::string tempPath(const char *name)
{
    return (std::filesystem::temp_directory_path()
        / ("parv-lsp-learning-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// A 32-bit float WAV file, interleaved.
void writeFloatWav(std::string const &path, std::vector<float> const &samples, int channels, int rate)
{
    std::ofstream f(path, std::ios::binary);
    // Both helpers write the bytes in the host's own order, which matches the little-endian WAV
    // format on a little-endian machine.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<char const *>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<char const *>(&v), 2); };
    const auto bytes = std::uint32_t(samples.size() * 4);
    f.write("RIFF", 4);
    // The RIFF size counts everything after itself: 4 bytes for the WAVE tag, 24 for the format
    // chunk and 8 for the data header, plus the samples. The reference's 192000 samples take
    // 768000 bytes, so 768036 is written.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(std::uint16_t(channels));
    u32(std::uint32_t(rate));
    // Bytes per second, then bytes per frame: 48000 stereo frames of 4-byte samples give 384000
    // and 8.
    u32(std::uint32_t(rate * channels * 4));
    u16(std::uint16_t(channels * 4));
    u16(32);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<char const *>(samples.data()), std::streamsize(bytes));
}

std::vector<float> noise(std::size_t samples, std::uint32_t seed, float amplitude)
{
    // The fixed seed repeats the same noise on each run. The amplitude is a standard deviation,
    // not a ceiling, so single samples may exceed it.
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, amplitude);
    std::vector<float> v(samples);
    for (float &x : v)
        x = g(random);
    return v;
}

// A dull voice stand-in: noise through a one-pole low-pass, the same on both channels.
std::vector<float> dullVoice(std::size_t frames)
{
    const std::vector<float> white = noise(frames, 3, 0.3f);
    std::vector<float> v(2 * frames);
    float low = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        // At 48 kHz a step of 0.05 puts the corner near 390 Hz. The filter cuts the noise from 0.3
        // RMS to about 0.05, and doubling brings it to about 0.1, the level of the reference
        // noise.
        low += 0.05f * (white[i] - low);
        v[2 * i] = v[2 * i + 1] = 2.0f * low;
    }
    return v;
}

class LspMatcherLearningTest : public ::testing::Test {
protected:
    // The paths and the voice are member initialisers, so they exist before this runs. The file is
    // written anew for each test and removed after it.
    void SetUp() override { writeFloatWav(reference, noise(2 * 48000 * 2, 6, 0.1f), 2, 48000); }
    void TearDown() override { std::remove(reference.c_str()); }

    const std::string reference = tempPath("reference.wav");
    const std::vector<float> voice = dullVoice(72000);
};

TEST_F(LspMatcherLearningTest, LearnsTheReferenceAndTheVoiceIntoItsState)
{
    auto matcher = prepared("oss.matcher");
    std::string error;
    // The length is in frames: 72000 is 1.5 s at 48 kHz, held in 144000 interleaved floats.
    ASSERT_TRUE(matcher->learnReference(reference, voice.data(), 72000, nullptr, error)) << error;
    const std::vector<std::uint8_t> blob = matcher->serialize();
    const std::vector<std::uint32_t> counts = profileCounts(blob);
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_GT(counts[0], 0u) << "the voice's profile";
    EXPECT_GT(counts[2], 0u) << "the reference's profile";
    EXPECT_EQ(matcher->snapshot().status, 0);

    // What was learned survives the document: a new module restores it and matches with it.
    auto restored = prepared("oss.matcher", {}, kStereo, blob);
    EXPECT_EQ(profileCounts(restored->serialize()), counts);
    EXPECT_EQ(restored->parameters(), matcher->parameters());
    // 512 floats hold one block of 256 stereo frames, so the input moves on by 512 floats while
    // the position moves on by 256 frames.
    std::vector<float> out(512);
    for (std::size_t b = 0; b < 40; ++b)
        ASSERT_TRUE(restored->process({voice.data() + 512 * b, nullptr, out.data(), 256, 256, 256 * b}, {}));
}

TEST_F(LspMatcherLearningTest, RefusalsHaveTheirOwnTexts)
{
    // Set before the call, so the cancelled case does not depend on timing.
    std::atomic<bool> cancel{true};
    struct Case {
        const char *what;
        std::string type;
        std::string path;
        float const *voice;
        std::size_t frames;
        std::atomic<bool> const *cancel;
        std::string error;
    };
    const std::string tooLong(2000, 'a');
    const std::string shortVoice = "Matcher requires at least one second of valid voice";
    // 47999 frames are one short of a second. The path with a NUL begins with the name of the
    // existing reference file, so code that stopped reading at the NUL would open that file
    // instead of refusing. A module of another type gets the same text as a voice that is too
    // short.
    const Case cases[] = {
        {"not a matcher", "oss.compressor", reference, voice.data(), 72000, nullptr, shortVoice},
        {"under a second", "oss.matcher", reference, voice.data(), 47999, nullptr, shortVoice},
        {"no voice", "oss.matcher", reference, nullptr, 72000, nullptr, shortVoice},
        {"path refused", "oss.matcher", "/tmp/" + tooLong, voice.data(), 72000, nullptr,
            "Matcher reference file path was refused"},
        {"NUL in the path", "oss.matcher", reference + std::string(1, '\0') + "x", voice.data(), 72000, nullptr,
            "Matcher reference file path was refused"},
        {"cancelled", "oss.matcher", reference, voice.data(), 72000, &cancel, "Cancelled"},
        {"no such file", "oss.matcher", tempPath("missing.wav"), voice.data(), 72000, nullptr,
            "Reference file did not yield a valid spectrum"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case keeps one refusal from influencing the next.
        auto module = prepared(c.type);
        std::string error;
        EXPECT_FALSE(module->learnReference(c.path, c.voice, c.frames, c.cancel, error));
        EXPECT_EQ(error, c.error);
        std::vector<float> out(512);
        EXPECT_TRUE(module->process({voice.data(), nullptr, out.data(), 256, 256, 0}, {}));
    }
    // Built directly rather than through `prepared`, this matcher refuses even a valid file and a
    // long enough voice, with the same text as for a short one.
    LspModule idle("oss.matcher", {}, {});
    std::string error;
    EXPECT_FALSE(idle.learnReference(reference, voice.data(), 72000, nullptr, error));
    EXPECT_EQ(error, "Matcher requires at least one second of valid voice");
}

} // namespace
