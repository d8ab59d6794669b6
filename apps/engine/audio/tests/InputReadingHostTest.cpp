#include "HalRig.h"
#include "ToneCents.h"

#include "audio/realtime/WasapiAudioData.h"

#include <parv/testing/RealtimeGuard.h>

#include "time/MachTime.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

using parv::testing::HalRig;
namespace sim = parv::platform::sim;
using Data = parv::engine::WasapiAudio::Data;

namespace {

// The host's input plan over one opened device: one group, one lane per channel pair.
struct OneDevicePlan {
    std::shared_ptr<Data::InputPath> path = std::make_shared<Data::InputPath>();
    std::unique_ptr<Data::InputPlan> plan = std::make_unique<Data::InputPlan>();
    Data::InputGroup *group = nullptr;

    OneDevicePlan(std::shared_ptr<parv::engine::CoreAudioHal> device, std::uint32_t rate, std::uint32_t channels)
    {
        path->device = std::move(device);
        path->active = true;
        auto owned = std::make_unique<Data::InputGroup>();
        owned->path = path.get();
        owned->lanes = std::vector<Data::InputLane>(1);
        owned->lanes[0].sourceId = 5;
        owned->lanes[0].converter.configure(int(rate), 48000);
        owned->frames.resize(channels * std::size_t(std::ceil(rate * 1024.0 / 48000.0 * 1.002) + 2));
        group = owned.get();
        plan->paths.push_back(path);
        plan->groups.push_back(std::move(owned));
        plan->valid = true;
    }
};

// A stereo microphone "Mic" playing a 1 kHz tone at half scale.
void addToneMicrophone(double rate, UInt32 bufferFrames = 512)
{
    auto spec = parv::testing::simpleDevice("Mic", true, {2}, rate);
    spec.bufferFrames = bufferFrames;
    spec.signal.kind = sim::InputSignal::Kind::Tone;
    spec.signal.frequency = 1000;
    spec.signal.amplitude = 0.5;
    sim::addDevice(spec);
}

// A fresh simulation on the manual clock holding only the tone microphone at 48 kHz.
void freshManualToneMicrophone(UInt32 bufferFrames = 512)
{
    sim::reset();
    sim::setManualClock(true);
    addToneMicrophone(48000, bufferFrames);
}

// The host reading one opened stereo microphone through its input plan, the microphone unmuted as
// installing the plan leaves it.
struct OneDeviceHost {
    std::atomic<bool> emergency{false};
    std::unique_ptr<Data> data = std::make_unique<Data>(emergency);
    OneDevicePlan inputs;
    AudioObjectID id = sim::deviceId("Mic");

    OneDeviceHost(const std::shared_ptr<parv::engine::CoreAudioHal> &device, std::uint32_t rate)
        : inputs(device, rate, 2)
    {
        device->setInputPrivacy(false);
        data->currentInputPlan = inputs.plan.get();
    }
};

} // namespace

// A simulated 44.1 kHz microphone playing a 1 kHz tone reaches its lane at 48 kHz once the device holds
// its target; the lane stays silent before. When the device fails the path turns −3 and the lane
// falls silent. Every read runs under the real-time trap.
TEST_F(HalRig, InputReadingFollowsASimulatedMicrophone)
{
    addToneMicrophone(44100);
    std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
    ASSERT_TRUE(device);
    OneDeviceHost host(device, 44100);
    auto &data = host.data;
    auto &inputs = host.inputs;
    const auto id = host.id;

    auto readBlock = [&] {
        parv::testing::RealtimeGuard guard;
        data->processInputs(240);
        return guard.clean();
    };
    // The first reads find less than the target (883 native frames at 512-frame buffers): silence.
    sim::runCycle(id, 441);
    ASSERT_TRUE(readBlock());
    EXPECT_FALSE(inputs.group->primed);
    EXPECT_EQ(inputs.group->lanes[0].peaks[0].load(), 0.0f);
    EXPECT_GT(inputs.group->target.load(), 0u);

    // Then the device delivers 220.5 frames per 240-frame block on average.
    double peak = 0, due = 0;
    for (int block = 0; block < 200; ++block) {
        due += 220.5;
        const auto cycle = std::uint32_t(due);
        due -= cycle;
        sim::runCycle(id, cycle);
        ASSERT_TRUE(readBlock());
        if (block > 100)
            for (std::size_t i = 0; i < 480; ++i)
                peak = std::max(peak, double(std::fabs(inputs.group->lanes[0].block[i])));
    }
    EXPECT_TRUE(inputs.group->primed);
    EXPECT_EQ(inputs.path->status.load(), parv::engine::InputPathStatus::Healthy);
    EXPECT_NEAR(peak, 0.5, 0.01);
    EXPECT_NEAR(inputs.group->lanes[0].peaks[0].load(), 0.5, 0.01);
    EXPECT_LT(std::fabs(inputs.group->correction.load()), 2000.0 + 1e-6);

    // A format change under the open device fails it.
    sim::setStreamFormat(id + 1, {2, 0, sim::SampleFormat::Int16});
    ASSERT_TRUE(device->failed());
    ASSERT_TRUE(readBlock());
    EXPECT_EQ(inputs.path->status.load(), parv::engine::InputPathStatus::DeviceFailed);
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(inputs.group->lanes[0].block[i], 0.0f) << i;
}

// Two clocks under the manual clock: a 48 kHz microphone delivering 512-frame packets every 10.7 ms and the
// producer reading 240-frame blocks every 5 ms, each a little late at random. However long the device ran
// before the first read, the group starts at its target, its correction settles within 50 ppm in 2 s
// (the packets' steps alone once swung it by hundreds) and it never runs short after its first 0.1 s.
TEST_F(HalRig, AnInputGroupOnTwoClocksStartsInPhaseAndSettles)
{
    struct Row {
        const char *name;
        std::int64_t deviceLeadNs; // how long the device ran before the producer's first read
        std::int64_t jitterNs;
    };
    const Row rows[] = {
        {"producer first", -3'000'000, 20'000},
        {"device 40 ms ahead", 40'000'000, 20'000},
        {"device 90 ms ahead, wakes up to 50 us late", 90'000'000, 50'000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshManualToneMicrophone();
        std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
        ASSERT_TRUE(device);
        OneDeviceHost host(device, 48000);
        auto &data = host.data;
        auto &inputs = host.inputs;
        const auto id = host.id;

        std::minstd_rand random(3);
        std::uniform_int_distribution<std::int64_t> late(0, row.jitterNs);
        const auto now = [] { return std::int64_t(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); };
        const std::int64_t origin = now() + std::max<std::int64_t>(row.deviceLeadNs, 0);
        const std::int64_t deviceStart = origin - row.deviceLeadNs;
        std::int64_t cycleWake = deviceStart, blockWake = origin;
        std::uint64_t cycles = 0, blocks = 0, underrunAt100ms = 0;
        double worstPpm = 0;
        bool clean = true;
        while (blockWake < origin + 4'000'000'000) {
            if (cycleWake <= blockWake) {
                sim::advanceClock(cycleWake - now());
                sim::runCycle(id, 512);
                ++cycles;
                cycleWake = deviceStart + std::int64_t(double(cycles) * 512e9 / 48000) + late(random);
                continue;
            }
            sim::advanceClock(blockWake - now());
            {
                parv::testing::RealtimeGuard guard;
                data->processInputs(240);
                clean = clean && guard.clean();
            }
            ++blocks;
            const std::int64_t since = blockWake - origin;
            if (since < 100'000'000)
                underrunAt100ms = inputs.group->underrunFrames.load();
            if (since >= 2'000'000'000)
                worstPpm = std::max(worstPpm, std::fabs(inputs.group->correction.load()));
            blockWake = origin + std::int64_t(blocks) * 5'000'000 + late(random);
        }
        EXPECT_TRUE(clean);
        EXPECT_TRUE(inputs.group->primed);
        EXPECT_EQ(inputs.group->underrunFrames.load(), underrunAt100ms);
        EXPECT_LE(worstPpm, 50.0);
        sim::setManualClock(false);
    }
}

// A stall costs one gap: once the group has settled, the producer (or the microphone) stops for 20 to
// 75 ms and then catches up as the producer does (its backlog at once when an output ran dry, else 16 extra
// frames a tick) or restarts the input (a catch-up reset). The input comes back in phase with the late frames
// dropped at the gap, not drained by resampling: the correction is within 50 ppm 1 s after the stall and the
// tone within 5 cents from 0.5 s, also when the group returns from the wide target it re-primed to.
TEST_F(HalRig, AStalledInputGroupComesBackInPhaseWithoutADrain)
{
    enum class Stall { Producer, Microphone };
    enum class CatchUp { AtOnce, SixteenATick, Reset };
    const struct {
        const char *name;
        Stall who;
        std::int64_t stallNs;
        CatchUp how;
        UInt32 period = 512; // the microphone's IO buffer frames
    } rows[] = {
        {"producer 20 ms, caught up at once", Stall::Producer, 20'000'000, CatchUp::AtOnce},
        {"producer 75 ms, caught up at once", Stall::Producer, 75'000'000, CatchUp::AtOnce},
        {"producer 40 ms, caught up 16 frames a tick", Stall::Producer, 40'000'000, CatchUp::SixteenATick},
        {"producer 75 ms, input restarted", Stall::Producer, 75'000'000, CatchUp::Reset},
        {"microphone 20 ms late", Stall::Microphone, 20'000'000, CatchUp::AtOnce},
        {"microphone 75 ms late", Stall::Microphone, 75'000'000, CatchUp::AtOnce},
        // Re-primed wide, then back to the narrow target 2 s later.
        {"128-frame microphone 20 ms late", Stall::Microphone, 20'000'000, CatchUp::AtOnce, 128},
        {"128-frame microphone 75 ms late", Stall::Microphone, 75'000'000, CatchUp::AtOnce, 128},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        freshManualToneMicrophone(row.period);
        std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
        ASSERT_TRUE(device);
        OneDeviceHost host(device, 48000);
        auto &data = host.data;
        auto &inputs = host.inputs;
        const auto now = [] { return std::int64_t(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); };
        const std::int64_t origin = now() + 1'000'000, stallAt = origin + 3'000'000'000;
        const std::int64_t stallEnd = stallAt + row.stallNs, until = stallEnd + 5'000'000'000;
        std::int64_t cycleWake = origin - 3'000'000, blockWake = origin;
        std::uint64_t cycles = 0, rendered = 0, underrunBefore = 0;
        std::vector<float> after; // the lane's left channel from the stall's end
        double worstPpm = 0;
        bool clean = true, stalled = false;
        // As the producer renders: the frames still due after this block are its backlog.
        auto render = [&](std::size_t frames, std::uint64_t due) {
            data->owedFrames = double(due - frames);
            parv::testing::RealtimeGuard guard;
            data->processInputs(frames);
            clean = clean && guard.clean();
            rendered += frames;
            if (stalled)
                for (std::size_t i = 0; i < frames; ++i)
                    after.push_back(inputs.group->lanes[0].block[2 * i]);
        };
        while (blockWake < until) {
            if (row.who == Stall::Producer && blockWake > stallAt && blockWake < stallEnd) {
                blockWake = stallEnd; // the producer wakes late; the microphone runs on
                continue;
            }
            const std::int64_t cycleDue = row.who == Stall::Microphone && cycleWake >= stallAt && cycleWake < stallEnd
                ? stallEnd : cycleWake;
            if (cycleDue <= blockWake) {
                sim::advanceClock(cycleDue - now());
                sim::CycleTimes due; // stamped when due, as a late device thread stamps its cycles
                due.hostTime = std::uint64_t(cycleWake);
                sim::runCycle(host.id, row.period, due);
                ++cycles;
                cycleWake = origin - 3'000'000 + std::int64_t(double(cycles) * row.period * 1e9 / 48000);
                continue;
            }
            if (row.who == Stall::Producer && !stalled && blockWake == stallEnd) {
                // What fell due in the stall is caught up as the producer's schedule says.
                sim::advanceClock(blockWake - now());
                stalled = true;
                std::uint64_t due = std::uint64_t((blockWake - origin) / 1000) * 48 / 1000 - rendered;
                if (row.how == CatchUp::Reset) {
                    inputs.path->flushToken.store(device->requestFlush(0));
                    due = 240;
                }
                underrunBefore = inputs.group->underrunFrames.load();
                const std::uint64_t thisTick = row.how == CatchUp::SixteenATick ? 256 : due;
                for (std::uint64_t done = 0; done < thisTick;) {
                    const std::uint64_t chunk = std::min<std::uint64_t>(thisTick - done, 256);
                    render(chunk, due - done);
                    done += chunk;
                }
            } else {
                sim::advanceClock(blockWake - now());
                if (row.who == Stall::Microphone && blockWake >= stallEnd)
                    stalled = true;
                const std::uint64_t due = std::uint64_t((blockWake - origin) / 1000) * 48 / 1000 - rendered;
                if (row.how == CatchUp::Reset)
                    render(240, 240);
                else
                    render(std::min<std::uint64_t>(due, 256), due);
            }
            if (blockWake >= stallEnd + 1'000'000'000)
                worstPpm = std::max(worstPpm, std::fabs(inputs.group->correction.load()));
            blockWake += 5'000'000;
        }
        EXPECT_TRUE(clean);
        if (row.period == 128)
            EXPECT_FALSE(inputs.group->wide); // the narrowing was seen
        // A producer that merely woke late catches up from what the microphone kept: no gap in the input.
        if (row.who == Stall::Producer && row.how != CatchUp::Reset)
            EXPECT_EQ(inputs.group->underrunFrames.load(), underrunBefore);
        EXPECT_LE(worstPpm, 50.0);
        const std::vector<double> cents = parv::testing::toneCents(after, 1000, 2400);
        double worstCents = 0;
        for (std::size_t w = 10; w < cents.size(); ++w) // windows of 50 ms: from 0.5 s after the stall
            worstCents = std::max(worstCents, std::fabs(cents[w]));
        EXPECT_LE(worstCents, 5.0);
        sim::setManualClock(false);
    }
}

// A storm of stalls, one every 0.5-1.5 s for 20 s, costs no more after each than one alone: the correction is
// within 100 ppm from the stall's end, within 50 ppm 1 s on, and the tone within 5 cents from 0.5 s on.
TEST_F(HalRig, AStormOfInputStallsNeverSwingsTheCorrection)
{
    enum class Stall { Producer, Microphone };
    const struct {
        const char *name;
        Stall who;
        std::int64_t stallNs;
        UInt32 period = 512;
    } rows[] = {
        {"producer 20 ms, caught up at once", Stall::Producer, 20'000'000},
        {"producer 50 ms, caught up at once", Stall::Producer, 50'000'000},
        {"microphone 20 ms late", Stall::Microphone, 20'000'000},
        {"microphone 50 ms late", Stall::Microphone, 50'000'000},
        {"128-frame microphone 20 ms late", Stall::Microphone, 20'000'000, 128},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        freshManualToneMicrophone(row.period);
        std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
        ASSERT_TRUE(device);
        OneDeviceHost host(device, 48000);
        auto &data = host.data;
        auto &inputs = host.inputs;
        const auto now = [] { return std::int64_t(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); };
        const std::int64_t origin = now() + 1'000'000;
        std::vector<std::int64_t> holds; // start and end of each stall, in pairs
        std::minstd_rand random(11);
        std::uniform_int_distribution<std::int64_t> gap(500'000'000, 1'500'000'000);
        for (std::int64_t at = origin + 5'000'000'000; at < origin + 25'000'000'000; at += row.stallNs + gap(random)) {
            holds.push_back(at);
            holds.push_back(at + row.stallNs);
        }
        const std::int64_t until = holds.back() + 2'000'000'000;
        const auto heldAt = [&](std::int64_t t) {
            for (std::size_t h = 0; h < holds.size(); h += 2)
                if (t > holds[h] && t < holds[h + 1])
                    return holds[h + 1];
            return std::int64_t(0);
        };
        std::int64_t cycleWake = origin - 3'000'000, blockWake = origin;
        std::uint64_t cycles = 0, rendered = 0;
        std::vector<float> played;
        std::vector<std::int64_t> playedAt; // each block's wake, per frame
        std::vector<std::pair<std::int64_t, double>> ppm;
        bool clean = true, caughtUp = true;
        auto render = [&](std::size_t frames, std::uint64_t due) {
            data->owedFrames = double(due - frames);
            parv::testing::RealtimeGuard guard;
            data->processInputs(frames);
            clean = clean && guard.clean();
            rendered += frames;
            for (std::size_t i = 0; i < frames; ++i) {
                played.push_back(inputs.group->lanes[0].block[2 * i]);
                playedAt.push_back(blockWake);
            }
        };
        while (blockWake < until) {
            if (row.who == Stall::Producer && heldAt(blockWake) != 0) {
                blockWake = heldAt(blockWake); // the producer wakes late; the microphone runs on
                caughtUp = false;
                continue;
            }
            const std::int64_t late = row.who == Stall::Microphone ? heldAt(cycleWake) : 0;
            const std::int64_t cycleDue = late != 0 ? late : cycleWake;
            if (cycleDue <= blockWake) {
                sim::advanceClock(cycleDue - now());
                sim::CycleTimes due;
                due.hostTime = std::uint64_t(cycleWake);
                sim::runCycle(host.id, row.period, due);
                ++cycles;
                cycleWake = origin - 3'000'000 + std::int64_t(double(cycles) * row.period * 1e9 / 48000);
                continue;
            }
            sim::advanceClock(blockWake - now());
            const std::uint64_t due = std::uint64_t((blockWake - origin) / 1000) * 48 / 1000 - rendered;
            if (!caughtUp) {
                for (std::uint64_t done = 0; done < due;) {
                    const std::uint64_t chunk = std::min<std::uint64_t>(due - done, 256);
                    render(chunk, due - done);
                    done += chunk;
                }
                caughtUp = true;
            } else {
                render(std::min<std::uint64_t>(due, 256), due);
            }
            ppm.emplace_back(blockWake, std::fabs(inputs.group->correction.load()));
            blockWake += 5'000'000;
        }
        EXPECT_TRUE(clean);
        const std::vector<double> cents = parv::testing::toneCents(played, 1000, 2400);
        for (std::size_t h = 0; h < holds.size(); h += 2) {
            SCOPED_TRACE(h / 2);
            const std::int64_t end = holds[h + 1];
            const std::int64_t next = h + 2 < holds.size() ? holds[h + 2] : until;
            double swing = 0, settled = 0, pitch = 0;
            for (const auto &[at, v] : ppm) {
                if (at >= end && at < end + 1'000'000'000 && at < next)
                    swing = std::max(swing, v);
                if (at >= end + 1'000'000'000 && at < next)
                    settled = std::max(settled, v);
            }
            for (std::size_t w = 0; w < cents.size() && (w + 2) * 2400 <= playedAt.size(); ++w)
                if (playedAt[w * 2400] >= end + 500'000'000 && playedAt[(w + 2) * 2400 - 1] < next)
                    pitch = std::max(pitch, std::fabs(cents[w]));
            EXPECT_LE(swing, 100.0) << "the correction never swings";
            EXPECT_LE(settled, 50.0);
            EXPECT_LE(pitch, 5.0);
        }
        sim::setManualClock(false);
    }
}

// A take armed on the microphone's lane ends, counted as one drop, when the device's input restarts (a new
// flush token, as the producer's catch-up after a stall asks) once the take holds frames of it: what it would
// record next holds the re-priming silence. Before the take's first block a restart is its start-up: the take
// waits for the primed input. A short block leaves the decision to the re-priming (below). A read that
// neither restarts nor runs short counts nothing.
TEST_F(HalRig, ARestartedOrShortInputEndsAnArmedTakeAsOneDrop)
{
    enum class Break { None, Flush, Short };
    const struct {
        const char *name;
        Break what;
        bool takeBegun; // the take has had a block of the input before the break
        bool dropped;
    } rows[] = {{"steady", Break::None, true, false},
                {"input flushed", Break::Flush, true, true},
                {"block short, the input not yet back", Break::Short, true, false},
                {"input flushed before the take's first block", Break::Flush, false, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        sim::reset();
        addToneMicrophone(48000);
        std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
        ASSERT_TRUE(device);
        OneDeviceHost host(device, 48000);
        Data &data = *host.data;
        for (int block = 0; block < 40; ++block) {
            sim::runCycle(host.id, 240);
            data.processInputs(240);
        }
        ASSERT_TRUE(host.inputs.group->primed);
        data.calibrationArmed.store(5);
        data.calibrationTarget.store(5);
        if (row.takeBegun) {
            sim::runCycle(host.id, 240);
            data.processInputs(240);
        }

        if (row.what == Break::Flush)
            host.inputs.path->flushToken.store(device->requestFlush(0));
        sim::runCycle(host.id, row.what == Break::Short ? 0 : 240);
        if (row.what == Break::Short) // the device holds less than a block
            for (int block = 0; block < 4; ++block)
                data.processInputs(240);
        {
            parv::testing::RealtimeGuard guard;
            data.processInputs(240);
            EXPECT_TRUE(guard.clean());
        }
        EXPECT_EQ(data.calibrationDrops.load(), row.dropped ? 1u : 0u);
        EXPECT_EQ(data.calibrationArmed.load(), row.dropped ? 0u : 5u);
        EXPECT_EQ(data.calibrationTarget.load(), row.dropped ? 0u : 5u);
    }
}

// A take on a microphone at its default 128-frame buffer, on the manual clock: device cycles every 128
// frames and producer blocks of 240 every 5 ms, with one event planted 100 ms into the take. A producer
// block rendered late whose input arrived in full is no loss, nor an input 20 ms late whose
// frames then all arrive (the block runs short, the re-priming keeps every late frame); an input that stalls
// for 50 ms is one, its late frames too many to keep. A take armed while the input still primes lets the
// priming silence pass and counts from the first read. Only delivered frames reach the take.
TEST_F(HalRig, ATakeCountsOnlyWhatTheMicrophoneLost)
{
    const struct {
        const char *name;
        bool armedWhilePriming;
        std::int64_t producerLateNs; // the producer wakes this late once and renders the backlog at once
        std::int64_t inputLateNs;    // the device delivers nothing for this long, then all it owes at once
        bool shortBlock;
        bool dropped;
    } rows[] = {{"a late producer block, input in full", false, 30'000'000, 0, false, false},
                {"the input 20 ms late", false, 0, 20'000'000, true, false},
                {"a 50 ms input stall", false, 0, 50'000'000, true, true},
                {"armed while the input primes", true, 0, 0, false, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        freshManualToneMicrophone();
        std::shared_ptr<parv::engine::CoreAudioHal> device = live("Mic", 0);
        ASSERT_TRUE(device);
        OneDeviceHost host(device, 48000);
        Data &data = *host.data;
        const auto now = [] { return std::int64_t(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); };
        const std::int64_t origin = now();
        const std::int64_t armAt = row.armedWhilePriming ? 0 : 500'000'000;
        const std::int64_t eventAt = armAt + 100'000'000, endAt = armAt + 1'000'000'000;
        std::int64_t cycleWake = origin, blockWake = origin + 1'000'000;
        std::uint64_t cycles = 0, blocks = 0, quietBlocks = 0, readBlocks = 0, heldFrames = 0;
        bool armed = false, lateDone = false, clean = true;
        const auto cycleAt = [&](std::uint64_t n) { return origin + std::int64_t(double(n) * 128e9 / 48000); };
        // A late device thread wakes after the stall and runs every cycle it owes back to back.
        const auto deviceWake = [&] {
            const std::int64_t since = cycleWake - origin;
            return since >= eventAt && since < eventAt + row.inputLateNs ? origin + eventAt + row.inputLateNs
                                                                        : cycleWake;
        };
        while (blockWake < origin + endAt) {
            if (const std::int64_t wake = deviceWake(); wake <= blockWake) {
                sim::advanceClock(wake - now());
                sim::runCycle(host.id, 128);
                ++cycles;
                cycleWake = cycleAt(cycles);
                continue;
            }
            sim::advanceClock(blockWake - now());
            if (!armed && blockWake - origin >= armAt) {
                data.calibrationArmed.store(5);
                data.calibrationTarget.store(5);
                armed = true;
            }
            const std::int64_t since = blockWake - origin;
            const auto read = [&] {
                parv::testing::RealtimeGuard guard;
                data.processInputs(240);
                clean = clean && guard.clean();
                if (armed) {
                    const bool held = data.calibrationHeldSource == 5;
                    ++(held && data.calibrationHeldFrames == 0 ? quietBlocks : readBlocks);
                    heldFrames += held ? 240 - data.calibrationHeldFrames : 0;
                }
                ++blocks;
            };
            if (!lateDone && row.producerLateNs != 0 && since >= eventAt) {
                // Woken late: the device went on delivering meanwhile, then the producer renders what is due.
                lateDone = true;
                const std::int64_t wake = blockWake + row.producerLateNs;
                while (cycleWake <= wake) {
                    sim::advanceClock(cycleWake - now());
                    sim::runCycle(host.id, 128);
                    ++cycles;
                    cycleWake = cycleAt(cycles);
                }
                sim::advanceClock(wake - now());
                for (std::int64_t b = 0; b < row.producerLateNs / 5'000'000; ++b)
                    read();
            }
            read();
            blockWake = origin + 1'000'000 + std::int64_t(blocks) * 5'000'000;
        }
        EXPECT_TRUE(clean);
        EXPECT_EQ(data.calibrationDrops.load(), row.dropped ? 1u : 0u);
        EXPECT_EQ(data.calibrationArmed.load(), row.dropped ? 0u : 5u);
        EXPECT_EQ(host.inputs.group->underrunFrames.load() > 0, row.shortBlock);
        if (row.armedWhilePriming)
            EXPECT_GT(quietBlocks, 0u) << "the priming is no part of the take";
        if (row.shortBlock && !row.dropped)
            EXPECT_GT(heldFrames, 0u) << "the silence of the late input is no part of the take";
        if (!row.shortBlock && !row.armedWhilePriming)
            EXPECT_EQ(heldFrames, 0u);
        EXPECT_GT(readBlocks, 100u);
        sim::setManualClock(false);
    }
}
