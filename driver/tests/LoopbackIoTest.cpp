// The device's clock and loop-back IO: clients, zero time stamps, the 2048-frame delay, epochs, torn
// frames, and the real-time rule of the IO path.

#include "DriverFixture.h"
#include "time/MachTime.h"

#include <parv/testing/RealtimeGuard.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

using namespace parv::driver_test;

namespace {

// Calls the plug-in's function table directly and checks the audio that device 3 hands back.
// Frames go to output stream 8 through write() and return from input stream 4 through read(), 2048
// frames later on the same sample-time axis. Both helpers take their cycle info from cycle(),
// while ramp() and silent() make and judge interleaved stereo buffers. A client must be started
// for audio to pass: the last StopIO, or a stream switch, ends the epoch and makes earlier writes
// unreadable. The torn-frame test alone adds threads, two writers against one reader.
class LoopbackIo : public DriverFixture {
protected:
    // Input and output carry the same sample time, so one info suits a write as well as a read.
    AudioServerPlugInIOCycleInfo cycle(double sampleTime) const
    {
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = sampleTime;
        info.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
        info.mOutputTime = info.mInputTime;
        return info;
    }
    // The frame count is half the vector's size because left and right are interleaved. The status
    // is returned, not asserted, which lets worker threads call this too.
    OSStatus write(double outputTime, std::vector<float> &frames, UInt32 client = 1)
    {
        const auto info = cycle(outputTime);
        return table->DoIOOperation(driver, 3, 8, client, kAudioServerPlugInIOOperationWriteMix,
            UInt32(frames.size() / 2), &info, frames.data(), nullptr);
    }
    OSStatus read(double inputTime, std::vector<float> &frames, UInt32 client = 1)
    {
        const auto info = cycle(inputTime);
        return table->DoIOOperation(driver, 3, 4, client, kAudioServerPlugInIOOperationReadInput,
            UInt32(frames.size() / 2), &info, frames.data(), nullptr);
    }
    // Left counts up from start and right is its negative, so swapped channels or a shift by one
    // frame change the values. The whole numbers used here are exact in a float, so buffers can be
    // compared with ==.
    static std::vector<float> ramp(UInt32 frames, float start)
    {
        std::vector<float> v(frames * 2);
        for (UInt32 k = 0; k < frames; ++k) {
            v[2 * k] = start + float(k);
            v[2 * k + 1] = -(start + float(k));
        }
        return v;
    }
};

// Compares bit patterns, not values, so negative zero does not pass as silence although it equals
// 0.0f.
bool silent(const std::vector<float> &v)
{
    for (float s : v)
        if (std::bit_cast<std::uint32_t>(s) != 0)
            return false;
    return true;
}

} // namespace

TEST_F(LoopbackIo, EdgeCasesOfTheRing)
{
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    // Input times 0 to 2047 are silent whatever was written.
    auto early = ramp(2048, 1);
    ASSERT_EQ(write(0, early), 0);
    // Prefilled with 7 so that a read that leaves the buffer untouched fails the silence check.
    // Input frames 0 to 2047 would need output frames -2048 to -1.
    std::vector<float> in(2048 * 2, 7.0f);
    ASSERT_EQ(read(0, in), 0);
    EXPECT_TRUE(silent(in));
    // 10000..10511 out come back at 12048..12559 in; one later they are shifted with the last one silent.
    auto out = ramp(512, 100);
    ASSERT_EQ(write(10000, out), 0);
    std::vector<float> back(512 * 2);
    ASSERT_EQ(read(12048, back), 0);
    EXPECT_EQ(back, out);
    ASSERT_EQ(read(12049, back), 0);
    // Frame k of back is now frame k + 1 of out, so 511 frames are compared. The last input time,
    // 12560, maps to output time 10512, which was not written.
    EXPECT_TRUE(std::equal(back.begin(), back.end() - 2, out.begin() + 2));
    EXPECT_EQ(back[1022], 0.0f);
    EXPECT_EQ(back[1023], 0.0f);
    // A non-finite sample is stored as zero; its partner keeps its value.
    std::vector<float> odd = {std::numeric_limits<float>::infinity(), 0.25f};
    // On a 16384-frame ring time 20000 falls on entry 3616, clear of entries 10000 to 10511, which
    // a later read of 12048 still needs.
    ASSERT_EQ(write(20000, odd), 0);
    std::vector<float> got(2);
    ASSERT_EQ(read(22048, got), 0);
    EXPECT_EQ(got, (std::vector<float>{0.0f, 0.25f}));
    // Duplicate clients and the 65th client are refused; the count stays.
    EXPECT_EQ(table->StartIO(driver, 3, 1), kAudioHardwareIllegalOperationError);
    // Client 1 is already running, so clients 2 to 64 bring the count to 64.
    for (UInt32 c = 2; c <= 64; ++c)
        ASSERT_EQ(table->StartIO(driver, 3, c), 0);
    EXPECT_EQ(table->StartIO(driver, 3, 65), kAudioHardwareIllegalOperationError);
    for (UInt32 c = 64; c >= 2; --c)
        ASSERT_EQ(table->StopIO(driver, 3, c), 0);
    // The loop has already stopped client 2. This refusal must not lower the count, or client 1's
    // epoch would end before the read below.
    EXPECT_EQ(table->StopIO(driver, 3, 2), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(read(12048, back), 0);
    EXPECT_EQ(back, out) << "client 1 still runs: same epoch";
    // Last stop, new start: a new epoch, nothing old returns.
    ASSERT_EQ(table->StopIO(driver, 3, 1), 0);
    // With no client running the read still succeeds and overwrites the old ramp in back.
    ASSERT_EQ(read(12048, back), 0);
    EXPECT_TRUE(silent(back)) << "idle reads are silent";
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    ASSERT_EQ(read(12048, back), 0);
    EXPECT_TRUE(silent(back));
}

TEST_F(LoopbackIo, OperationsRefuseWhatTheyCannotDo)
{
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    // Sixteen stereo frames. The case that claims 16385 frames passes this same buffer, so it must
    // be refused without touching the claimed length.
    std::vector<float> buffer(2 * 16, 1.0f);
    auto info = cycle(5000);
    // The two bools say whether a real pointer or null is passed. With zero frames both may be
    // null and the call succeeds, so the frame count has to be considered before the pointers.
    struct Case {
        AudioObjectID device, stream;
        UInt32 operation, frames;
        bool info, buffer;
        OSStatus expected;
    } cases[] = {
        {3, 4, fcc("mix "), 16, true, true, kAudioHardwareUnsupportedOperationError},
        {3, 8, kAudioServerPlugInIOOperationReadInput, 16, true, true, kAudioHardwareBadObjectError},
        {3, 4, kAudioServerPlugInIOOperationWriteMix, 16, true, true, kAudioHardwareBadObjectError},
        {4, 4, kAudioServerPlugInIOOperationReadInput, 16, true, true, kAudioHardwareBadObjectError},
        {3, 4, kAudioServerPlugInIOOperationReadInput, 16385, true, true, kAudioHardwareIllegalOperationError},
        {3, 4, kAudioServerPlugInIOOperationReadInput, 0, false, false, 0},
        {3, 4, kAudioServerPlugInIOOperationReadInput, 16, true, false, kAudioHardwareIllegalOperationError},
        {3, 4, kAudioServerPlugInIOOperationReadInput, 16, false, true, kAudioHardwareIllegalOperationError},
    };
    for (const Case &c : cases)
        EXPECT_EQ(table->DoIOOperation(driver, c.device, c.stream, 1, c.operation, c.frames, c.info ? &info : nullptr,
                      c.buffer ? buffer.data() : nullptr, nullptr),
            c.expected)
            << c.operation << " " << c.frames;
    // Invalid time stamps: no valid flag, fractional, negative, past 2^52 - 16384.
    for (auto [time, flags] : {std::pair{5000.0, 0u}, std::pair{1.5, 1u}, std::pair{-1.0, 1u},
             std::pair{4503599627354113.0, 1u}, std::pair{std::nan(""), 1u}}) {
        // The large time is one above the limit, as 2^52 - 16384 is 4503599627354112. Flag 1 is
        // kAudioTimeStampSampleTimeValid, so every case after the first is refused for the number
        // itself.
        info.mInputTime.mSampleTime = time;
        info.mInputTime.mFlags = flags;
        // Refilled on each pass; otherwise the silence left by one refusal would satisfy the check
        // for the next.
        std::fill(buffer.begin(), buffer.end(), 1.0f);
        EXPECT_EQ(table->DoIOOperation(driver, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, 16, &info,
                      buffer.data(), nullptr),
            kAudioHardwareIllegalOperationError)
            << time;
        EXPECT_TRUE(silent(buffer)) << "a refused read still leaves silence";
    }
    // 2 is neither Boolean value, so the checks for 1 and 0 show that the call wrote its answer.
    // The second query passes null for inPlace, which is accepted.
    Boolean willDo = 2, inPlace = 2;
    EXPECT_EQ(table->WillDoIOOperation(driver, 3, 1, kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, 1);
    EXPECT_EQ(inPlace, 1);
    EXPECT_EQ(table->WillDoIOOperation(driver, 3, 1, fcc("proc"), &willDo, nullptr), 0);
    EXPECT_EQ(willDo, 0);
    EXPECT_EQ(table->BeginIOOperation(driver, 3, 1, fcc("rite"), 16, &info), 0);
    EXPECT_EQ(table->EndIOOperation(driver, 3, 1, fcc("rite"), 16, &info), 0);
}

TEST_F(LoopbackIo, ZeroTimeStampsFollowTheHostClockFromTheAnchor)
{
    Float64 sampleTime = -1;
    UInt64 hostTime = 0, seed = 0;
    EXPECT_EQ(table->GetZeroTimeStamp(driver, 3, 1, &sampleTime, &hostTime, nullptr),
        kAudioHardwareIllegalOperationError);
    // Taken before the start, so it is a lower bound for the anchor, the host time that belongs to
    // sample time 0.
    const UInt64 before = mach_absolute_time();
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    ASSERT_EQ(table->GetZeroTimeStamp(driver, 3, 1, &sampleTime, &hostTime, &seed), 0);
    const UInt64 anchor = hostTime;
    EXPECT_EQ(sampleTime, 0.0);
    EXPECT_GE(anchor, before);
    EXPECT_EQ(seed, 2u) << "the first start opens epoch 2";
    // 16384 frames at 48 kHz are 341.33 ms of the host clock: wait for one period to pass.
    const UInt64 period = UInt64(16384 * 1e9 / 48000);
    // The sleep can overshoot, so the checks below accept any whole multiple of 16384 from one
    // period on and derive the expected host time from the sample time returned.
    while (mach_absolute_time() < anchor + period)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(table->GetZeroTimeStamp(driver, 3, 1, &sampleTime, &hostTime, &seed), 0);
    EXPECT_GE(sampleTime, 16384.0);
    EXPECT_EQ(std::fmod(sampleTime, 16384.0), 0.0);
    EXPECT_NEAR(double(hostTime - anchor), sampleTime * 1e9 / 48000, 1.0);
}

TEST_F(LoopbackIo, ASineReturnsBitExact2048FramesLaterAcrossLapsAndNeverReplays)
{
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    constexpr UInt32 block = 512;
    // The channel number is a phase offset in radians, which keeps left and right different.
    // Expected samples come from the same function at the same whole-number time, so they can
    // match bit for bit.
    auto sine = [](double t, int channel) { return float(std::sin(2 * M_PI * 997 * t / 48000 + channel)); };
    std::vector<float> out(block * 2), in(block * 2);
    // Input and output run at the same sample time; 80 cycles cover 2.5 laps of the 16384-frame ring.
    for (UInt32 n = 0; n < 80; ++n) {
        const double t = double(n) * block;
        for (UInt32 k = 0; k < block; ++k) {
            out[2 * k] = sine(t + k, 0);
            out[2 * k + 1] = sine(t + k, 1);
        }
        // The read at t fetches what was written four blocks earlier (2048 / 512), so cycles 0 to
        // 3 are silent. At n = 4, t is 2048 and source starts at 0.
        ASSERT_EQ(write(t, out), 0);
        ASSERT_EQ(read(t, in), 0);
        for (UInt32 k = 0; k < block; ++k) {
            const double source = t + k - 2048;
            const float left = source < 0 ? 0.0f : sine(source, 0);
            const float right = source < 0 ? 0.0f : sine(source, 1);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(in[2 * k]), std::bit_cast<std::uint32_t>(left)) << t + k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(in[2 * k + 1]), std::bit_cast<std::uint32_t>(right)) << t + k;
        }
    }
    // Restarting IO, or switching a stream, opens a new epoch: what was written is never read again.
    const double last = 79 * 512.0;
    ASSERT_EQ(table->StopIO(driver, 3, 1), 0);
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    ASSERT_EQ(read(last + 2048, in), 0);
    EXPECT_TRUE(silent(in));
    // Written again because the restart already hid the first copy; without this the silence after
    // the switch would prove nothing.
    ASSERT_EQ(write(last, out), 0);
    ASSERT_EQ(set(8, fcc("sact"), UInt32(0)), 0);
    ASSERT_EQ(set(8, fcc("sact"), UInt32(1)), 0);
    ASSERT_EQ(read(last + 2048, in), 0);
    EXPECT_TRUE(silent(in));
    // An inactive stream drops writes and reads silence.
    ASSERT_EQ(set(4, fcc("sact"), UInt32(0)), 0);
    ASSERT_EQ(write(last, out), 0);
    ASSERT_EQ(read(last + 2048, in), 0);
    EXPECT_TRUE(silent(in));
}

TEST_F(LoopbackIo, WriteMixAndReadInputAllocateNothingAndTakeNoLock)
{
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    auto out = ramp(512, 1);
    std::vector<float> in(512 * 2);
    // Buffers and infos are ready before the guard exists, and the statuses wait in locals until
    // it has been checked, since assertions in between could allocate themselves.
    const auto outInfo = cycle(4096), inInfo = cycle(4096 + 2048);
    parv::testing::RealtimeGuard guard;
    const OSStatus wrote = table->DoIOOperation(
        driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, 512, &outInfo, out.data(), nullptr);
    const OSStatus readBack = table->DoIOOperation(
        driver, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, 512, &inInfo, in.data(), nullptr);
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks, "
                               << guard.waits() << " waits";
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(readBack, 0);
    EXPECT_EQ(in, out);
}

TEST_F(LoopbackIo, ReadersGetTheRightFrameOrSilenceNeverATornOne)
{
    // Two writers and a reader on the same few ring entries; each frame carries its own sample time in both
    // channels, so a frame mixed from two writes shows itself.
    ASSERT_EQ(table->StartIO(driver, 3, 1), 0);
    constexpr UInt32 block = 64;
    std::atomic<bool> stop{false};
    std::atomic<int> laps{0};
    auto writer = [&](UInt32 client) {
        std::vector<float> out(block * 2);
        for (std::uint64_t lap = 0; !stop.load(std::memory_order_relaxed); ++lap) {
            // Times 1000, 17384, 33768 and 50152 are whole laps apart, so they share entries 1000
            // to 1063.
            const std::uint64_t t = (lap % 4) * 16384 + 1000; // the same entries, lap after lap
            for (UInt32 k = 0; k < block; ++k) {
                out[2 * k] = std::bit_cast<float>(std::uint32_t(t + k));
                // The time is a small non-zero integer, so its float bits are finite and cannot
                // look like silence. A complement would set all exponent bits, and the driver
                // stores such non-finite samples as zero.
                out[2 * k + 1] = std::bit_cast<float>(std::uint32_t(t + k) ^ 0x3f000000u); // finite, unlike a complement
            }
            write(double(t), out, client);
            laps.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    // On a loaded machine the writers may not run at all during the reads: let every entry be written once.
    while (laps.load(std::memory_order_relaxed) < 8)
        std::this_thread::yield();
    std::vector<float> in(block * 2);
    std::uint64_t good = 0, bad = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t t = (std::uint64_t(i) % 4) * 16384 + 1000 + 2048;
        // A fatal assertion here would return while a and b are still joinable, and their
        // destructors would terminate the process.
        read(double(t), in);
        for (UInt32 k = 0; k < block; ++k) {
            const auto left = std::bit_cast<std::uint32_t>(in[2 * k]);
            const auto right = std::bit_cast<std::uint32_t>(in[2 * k + 1]);
            // Silence is a permitted answer, so it counts as neither good nor bad.
            if (left == 0 && right == 0)
                continue;
            // For i = 1, t is 19432 and frame 0 must carry 17384. A frame from another lap is bad
            // even if its two halves agree.
            const auto expected = std::uint32_t(t + k - 2048);
            (left == expected && right == (expected ^ 0x3f000000u) ? good : bad)++;
        }
    }
    // The writers hold stop and laps by reference, so both must be joined before those go out of
    // scope.
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(bad, 0u);
    // Without this, reads that returned nothing but silence would pass.
    EXPECT_GT(good, 0u);
}
