#include "audio/realtime/InputReading.h"

#include "sources/StereoRateConverter.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace parv::engine::private_audio;

namespace {

struct Lane {
    parv::StereoRateConverter converter;
    std::array<float, 2048> block{};
    std::array<std::atomic<float>, 2> peaks{};
    std::uint64_t sourceId = 0;
    std::int32_t left = 0, right = 1;
};

struct Group {
    std::vector<Lane> lanes;
    std::vector<float> frames;
    std::atomic<std::uint64_t> target{0};
    std::atomic<bool> capacityLimited{false};
    std::atomic<std::uint64_t> underrunFrames{0};
    bool primed = false, wide = false;
    double ratio = 1.0, narrowing = 0.0;
    std::uint64_t calmCounter = 0;

    Group(std::size_t laneCount, std::uint32_t rate, std::uint32_t channels) : lanes(laneCount)
    {
        frames.resize(channels * std::size_t(std::ceil(rate * 1024.0 / 48000.0 * 1.002) + 2));
        for (auto &lane : lanes)
            lane.converter.configure(int(rate), 48000);
    }
};

// A device with a scripted buffer level whose channel c of native frame n is signal(c, n); one chosen
// native frame can carry a NaN, and the device can run dry after a number of frames.
struct Device {
    struct Facts {
        std::uint32_t sampleRate, channels, periodFrames;
    } facts;
    std::uint64_t level = 0;                       // what inputAvailableFrames reports
    std::uint64_t next = 0;                        // next native frame
    std::uint64_t dryAt = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t nanAt = std::numeric_limits<std::uint64_t>::max();
    double frequency = 997;

    const Facts &capability() const { return facts; }
    std::size_t inputAvailableFrames() const { return level; }
    bool readInputFrame(float *destination)
    {
        if (next >= dryAt)
            return false;
        for (std::uint32_t c = 0; c < facts.channels; ++c)
            destination[c] = next == nanAt ? std::nanf("") : signal(c, next);
        ++next;
        return true;
    }
    // Channel c plays the tone at level 0.5 / (c + 1), so every lane shows which channels it took.
    float signal(std::uint32_t c, std::uint64_t n) const
    {
        return float(0.5 / (c + 1) * std::sin(2 * M_PI * frequency * double(n) / facts.sampleRate));
    }
};

// The same device, also reading many frames in one call as that many single reads in a row would.
struct BulkDevice : Device {
    std::size_t bulkCalls = 0, singleCalls = 0;
    bool readInputFrame(float *destination)
    {
        ++singleCalls;
        return Device::readInputFrame(destination);
    }
    std::size_t readInputFrames(float *destination, std::size_t count)
    {
        ++bulkCalls;
        std::size_t n = 0;
        while (n < count && Device::readInputFrame(destination + n * facts.channels))
            ++n;
        return n;
    }
};

struct Read {
    InputBlockOutcome outcome;
    bool clean = true;
};

template <class AnyDevice>
Read readOnce(AnyDevice &device, Group &group, std::size_t frames)
{
    for (auto &lane : group.lanes)
        std::fill(lane.block.begin(), lane.block.end(), 0.0f);
    Read r;
    parv::testing::RealtimeGuard guard;
    r.outcome = readInputGroup(device, group, frames);
    r.clean = guard.clean();
    return r;
}

// Amplitude of a tone in x (one channel of an interleaved block) and the RMS of what is not that tone.
struct Fit {
    double amplitude, residual;
};
Fit fitTone(const std::vector<float> &x, double frequency)
{
    // Least squares over sine and cosine, exact for any number of cycles.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double si = std::sin(2 * M_PI * frequency * double(i) / 48000.0);
        const double ci = std::cos(2 * M_PI * frequency * double(i) / 48000.0);
        ss += si * si;
        sc += si * ci;
        cc += ci * ci;
        xs += x[i] * si;
        xc += x[i] * ci;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double model = a * std::sin(2 * M_PI * frequency * double(i) / 48000.0)
            + b * std::cos(2 * M_PI * frequency * double(i) / 48000.0);
        e += (x[i] - model) * (x[i] - model);
    }
    return {std::hypot(a, b), std::sqrt(e / double(n))};
}

} // namespace

// A device at 44.1, 48 or 96 kHz held at its target is read into 48 kHz blocks: each lane carries the tone
// of its own channels at their level, aligned with the others, the resampling error far below the tone.
TEST(InputGroupReading, LanesCarryTheirChannelsResampledTo48kHz)
{
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        Device device{{rate, 4, 512}};
        Group group(2, rate, 4);
        group.lanes[1].left = 2;
        group.lanes[1].right = 3;
        device.level = inputTarget(rate, 4, 512, 240, false).target;
        std::vector<float> lane0, lane1Right;
        bool clean = true;
        for (int block = 0; block < 40; ++block) {
            const Read r = readOnce(device, group, 240);
            clean = clean && r.clean;
            ASSERT_TRUE(r.outcome.read);
            ASSERT_FALSE(r.outcome.shortBlock);
            ASSERT_FALSE(r.outcome.misaligned);
            if (block < 2)
                continue; // the 32-frame filter delay fills first
            for (std::size_t i = 0; i < 240; ++i) {
                lane0.push_back(group.lanes[0].block[2 * i]);
                lane1Right.push_back(group.lanes[1].block[2 * i + 1]);
            }
        }
        EXPECT_TRUE(clean);
        EXPECT_DOUBLE_EQ(group.ratio, 1.0);
        const Fit a = fitTone(lane0, 997), b = fitTone(lane1Right, 997);
        EXPECT_NEAR(a.amplitude, 0.5, 0.5 * 0.002);   // within 0.02 dB
        EXPECT_NEAR(b.amplitude, 0.125, 0.125 * 0.002); // channel 3
        EXPECT_LT(a.residual, 0.5 * 1e-3);             // at least 60 dB below the tone
        EXPECT_LT(b.residual, 0.125 * 1e-3);
        EXPECT_NEAR(group.lanes[0].peaks[0].load(), 0.5, 0.01);
        EXPECT_NEAR(group.lanes[1].peaks[1].load(), 0.125, 0.01);
    }
}

// The group's life: silent until the device holds its target, then read with a drift ratio starting at
// 1; a NaN silences every lane and asks for −2; a short block re-primes in wide mode and counts the
// missing frames; 2 s of complete blocks at the narrow target return it to narrow mode.
TEST(InputGroupReading, PrimingFailuresAndModeChanges)
{
    Device device{{48000, 2, 144}};
    Group group(2, 48000, 2);
    group.lanes[1].left = group.lanes[1].right = 0; // a mono input feeding both sides
    const std::uint64_t narrow = inputTarget(48000, 2, 144, 240, false).target;
    const std::uint64_t wide = inputTarget(48000, 2, 144, 240, true).target;
    ASSERT_LT(narrow, wide);

    struct Step {
        const char *name;
        std::uint64_t level;
        std::uint64_t nanAt, dryAfter; // relative to the device's next frame; 0 = none
        int blocks;
        bool read, misaligned, shortBlock, primed, wideAfter;
        std::uint64_t underruns;
        double ratioAfter; // < 0: not checked
    } steps[] = {
        {"below target", narrow - 1, 0, 0, 3, false, false, false, false, false, 0, 1.0},
        // The excess is skipped as it primes: the group starts at its target, the ratio at 1.
        {"at target, 20 ms above", narrow + 960, 0, 0, 1, true, false, false, true, false, 0, 1.0},
        {"NaN", narrow, 5, 0, 1, true, true, true, false, true, 240, -1},
        {"re-primes at the wide target", wide, 0, 0, 1, true, false, false, true, true, 240, 1.0},
        // At ratio 1 every output frame takes one native frame: 100 of 240 come out.
        {"device runs dry after 100 frames", wide, 0, 100, 1, true, false, true, false, true, 240 + 140, -1},
        {"re-primes after running dry", wide, 0, 0, 1, true, false, false, true, true, 380, 1.0},
        {"wide, 10 ms above: heads for 1.001", wide + 480, 0, 0, 1, true, false, false, true, true, 380, 1.0 + 0.001 * 240 / 4800},
        {"calm for 2 s at the narrow target", narrow, 0, 0, 400, true, false, false, true, false, 380, -1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        device.level = s.level;
        device.nanAt = s.nanAt ? device.next + s.nanAt : std::numeric_limits<std::uint64_t>::max();
        device.dryAt = s.dryAfter ? device.next + s.dryAfter : std::numeric_limits<std::uint64_t>::max();
        Read r;
        for (int b = 0; b < s.blocks; ++b) {
            r = readOnce(device, group, 240);
            ASSERT_TRUE(r.clean);
        }
        EXPECT_EQ(r.outcome.read, s.read);
        EXPECT_EQ(r.outcome.misaligned, s.misaligned);
        EXPECT_EQ(r.outcome.shortBlock, s.shortBlock);
        EXPECT_EQ(group.primed, s.primed);
        EXPECT_EQ(group.wide, s.wideAfter);
        EXPECT_EQ(group.underrunFrames.load(), s.underruns);
        if (s.ratioAfter >= 0) {
            EXPECT_NEAR(group.ratio, s.ratioAfter, 1e-12);
        }
        if (!s.read || s.misaligned) {
            for (const auto &lane : group.lanes) {
                for (std::size_t i = 0; i < 480; ++i)
                    ASSERT_EQ(lane.block[i], 0.0f) << i;
                EXPECT_EQ(lane.peaks[0].load() + lane.peaks[1].load(), 0.0f);
            }
        }
    }
}

// Lanes read together take exactly what a lone read of each lane's channels gives, block after block: at
// 44.1, 48 and 96 kHz, with the drift ratio moving, with and without a lane whose channel the device lacks,
// a device running dry mid-block and the re-priming after it.
TEST(InputGroupReading, LanesReadTogetherMatchLoneReads)
{
    const std::int32_t layouts[2][3][2] = {
        {{0, 1}, {3, 2}, {1, 7}}, // channel 7: not on the device
        {{0, 1}, {3, 2}, {2, 2}}, // every channel there
    };
    for (const auto &channels : layouts) {
        for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, third lane " << channels[2][0] << "/" << channels[2][1]);
            Device device{{rate, 4, 512}};
            Group group(3, rate, 4);
            struct Lone {
                parv::StereoRateConverter converter;
                std::uint64_t next = 0;
            };
            std::vector<std::unique_ptr<Lone>> lone;
            for (std::size_t l = 0; l < 3; ++l) {
                group.lanes[l].left = channels[l][0];
                group.lanes[l].right = channels[l][1];
                lone.push_back(std::make_unique<Lone>());
                lone.back()->converter.configure(int(rate), 48000);
            }
            const std::uint64_t target = inputTarget(rate, 4, 512, 240, false).target;
            int compared = 0;
            for (int block = 0; block < 12; ++block) {
                SCOPED_TRACE(block);
                device.level = block < 6 ? target + 4000 : target - 300; // the ratio heads up, then down
                device.dryAt = block == 8 ? device.next + 150 : std::numeric_limits<std::uint64_t>::max();
                if (block == 9)
                    device.level = inputTarget(rate, 4, 512, 240, true).target;
                const bool wasPrimed = group.primed;
                const Read r = readOnce(device, group, 240);
                ASSERT_TRUE(r.clean);
                if (!r.outcome.read)
                    continue;
                ASSERT_FALSE(r.outcome.misaligned);
                EXPECT_EQ(r.outcome.shortBlock, block == 8);
                std::vector<float> expected(480);
                for (std::size_t l = 0; l < 3; ++l) {
                    Lone &ref = *lone[l];
                    if (!wasPrimed)
                        ref.converter.reset();
                    ref.next = device.next - r.outcome.consumed;
                    auto pull = [&](float &left, float &right) {
                        if (ref.next >= device.dryAt)
                            return false;
                        left = channels[l][0] < 4 ? device.signal(std::uint32_t(channels[l][0]), ref.next) : 0.0f;
                        right = channels[l][1] < 4 ? device.signal(std::uint32_t(channels[l][1]), ref.next) : 0.0f;
                        ++ref.next;
                        return true;
                    };
                    const std::size_t made = ref.converter.read(pull, expected.data(), 240, group.ratio);
                    ASSERT_EQ(made, r.outcome.produced);
                    ASSERT_EQ(ref.next, device.next);
                    for (std::size_t i = 0; i < 2 * made; ++i)
                        ASSERT_EQ(group.lanes[l].block[i], expected[i]) << "lane " << l << " sample " << i;
                    EXPECT_EQ(group.lanes[l].converter.phase, ref.converter.phase);
                }
                ++compared;
            }
            EXPECT_GE(compared, 10);
            EXPECT_NE(group.ratio, 1.0);
        }
    }
}

// Lanes that stand at different read positions or steps take different numbers of native or engine
// frames: the group is read silent and asks for −2.
TEST(InputGroupReading, LanesOutOfStepSilenceTheGroup)
{
    struct Row {
        const char *name;
        double phase, step; // lane 1's
    } rows[] = {
        {"read position", 0.5, 1.0},
        {"step", 1.0, 2.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Device device{{48000, 2, 144}};
        Group group(2, 48000, 2);
        device.level = inputTarget(48000, 2, 144, 240, false).target;
        ASSERT_FALSE(readOnce(device, group, 240).outcome.misaligned);
        group.lanes[1].converter.phase = row.phase;
        group.lanes[1].converter.step = row.step;
        const Read r = readOnce(device, group, 240);
        EXPECT_TRUE(r.clean);
        EXPECT_TRUE(r.outcome.read);
        EXPECT_TRUE(r.outcome.misaligned);
        for (const auto &lane : group.lanes) {
            EXPECT_TRUE(std::all_of(lane.block.begin(), lane.block.begin() + 480, [](float v) { return v == 0.0f; }));
            EXPECT_EQ(lane.peaks[0].load() + lane.peaks[1].load(), 0.0f);
        }
    }
}

// A group read from a device that reads in bulk takes the very frames and gives the very bits of one read
// frame by frame: block sizes from 1 to 1024 frames, rates of 44.1 to 96 kHz, the ratio moving, the device
// running dry mid-block, a frame buffer too small for the block, a NaN, and the re-priming after each.
TEST(InputGroupReading, BulkReadsGiveTheBitsOfFrameByFrameReads)
{
    struct Row {
        std::uint32_t rate, channels;
        std::size_t lanes, frames, room; // room: native frames the frame buffer holds, 0 = as sized for 1024
    } rows[] = {
        {48000, 2, 1, 240, 0}, {44100, 4, 3, 240, 0}, {96000, 4, 2, 1024, 0}, {48000, 2, 2, 7, 0},
        {44100, 2, 1, 1, 0}, {96000, 6, 3, 333, 0}, {48000, 2, 1, 240, 100}, {44100, 4, 2, 240, 201},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.lanes << " lanes, " << row.frames
                                        << " frames, room " << row.room);
        Device single{{row.rate, row.channels, 512}};
        BulkDevice bulk;
        bulk.facts = single.facts;
        Group bySingle(row.lanes, row.rate, row.channels), byBulk(row.lanes, row.rate, row.channels);
        for (Group *group : {&bySingle, &byBulk}) {
            for (std::size_t l = 0; l < row.lanes; ++l) {
                group->lanes[l].left = std::int32_t((2 * l + 1) % row.channels);
                group->lanes[l].right = std::int32_t(l == 2 ? row.channels + 1 : 2 * l % row.channels); // one lacking
            }
            if (row.room)
                group->frames.resize(row.room * row.channels);
        }
        const std::uint64_t target = inputTarget(row.rate, row.channels, 512, row.frames, false).target;
        const std::uint64_t wideTarget = inputTarget(row.rate, row.channels, 512, row.frames, true).target;
        int yielded = 0; // blocks that gave frames
        for (int block = 0; block < 24; ++block) {
            SCOPED_TRACE(block);
            const std::uint64_t level = block % 8 < 4 ? wideTarget + 3000 : target - 200; // the ratio moves both ways
            single.level = bulk.level = level;
            const std::uint64_t dryAfter = block % 6 == 3 ? row.frames / 3 + 1 : 0;
            single.dryAt = dryAfter ? single.next + dryAfter : std::numeric_limits<std::uint64_t>::max();
            bulk.dryAt = dryAfter ? bulk.next + dryAfter : std::numeric_limits<std::uint64_t>::max();
            single.nanAt = block == 17 ? single.next + row.frames / 2 : std::numeric_limits<std::uint64_t>::max();
            bulk.nanAt = block == 17 ? bulk.next + row.frames / 2 : std::numeric_limits<std::uint64_t>::max();
            const Read a = readOnce(single, bySingle, row.frames), b = readOnce(bulk, byBulk, row.frames);
            ASSERT_TRUE(b.clean);
            yielded += a.outcome.produced > 0;
            ASSERT_EQ(b.outcome.read, a.outcome.read);
            ASSERT_EQ(b.outcome.misaligned, a.outcome.misaligned);
            ASSERT_EQ(b.outcome.shortBlock, a.outcome.shortBlock);
            ASSERT_EQ(b.outcome.consumed, a.outcome.consumed);
            ASSERT_EQ(b.outcome.produced, a.outcome.produced);
            ASSERT_EQ(bulk.next, single.next);
            ASSERT_EQ(byBulk.ratio, bySingle.ratio);
            ASSERT_EQ(byBulk.primed, bySingle.primed);
            ASSERT_EQ(byBulk.wide, bySingle.wide);
            for (std::size_t l = 0; l < row.lanes; ++l) {
                const Lane &x = bySingle.lanes[l], &y = byBulk.lanes[l];
                ASSERT_EQ(std::memcmp(x.block.data(), y.block.data(), sizeof x.block), 0) << "lane " << l;
                ASSERT_EQ(x.converter.phase, y.converter.phase) << "lane " << l;
                ASSERT_EQ(x.peaks[0].load(), y.peaks[0].load()) << "lane " << l;
                ASSERT_EQ(x.peaks[1].load(), y.peaks[1].load()) << "lane " << l;
            }
        }
        EXPECT_GT(bulk.bulkCalls, 0u);
        EXPECT_EQ(bulk.singleCalls, 0u); // lanes in step: never a frame at a time
        EXPECT_GE(yielded, 8);
    }
}
