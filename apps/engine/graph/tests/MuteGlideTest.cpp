// A mute or unmute sent as a gain plan glides like a gain change: a 997 Hz sine through channels, sends
// and a mix, muted and unmuted between blocks, keeps its sample-to-sample steps within what the same plan's
// gain glide makes and far below a hard step, leaves no exact zeros outside the muted stretch, and the
// plans and blocks neither allocate, free, lock nor wait.

#include "graph/GainPlan.h"
#include "graph/tests/GraphBuilders.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <vector>

using namespace parv::session;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 240;
constexpr double kTone = 997.0;
constexpr float kAmplitude = 0.25f;
constexpr std::uint32_t kLatency = 77; // channel 10's module; send 31 waits as long in the delay line
constexpr std::size_t kSettleBlocks = 100, kMutedBlocks = 100, kOpenBlocks = 100;

// Sources 1 and 2 hear the same sine. Channel 10 (source 1, a module of kLatency frames) and channel 11
// (source 2) reach mix 20 through sends 30 and 31; both routes line up, so the mix plays one sine of twice
// the amplitude.
Config twoRoutes()
{
    parv::testing::ConfigBuilder b;
    b.source(1);
    b.source(2);
    b.channel(10, {1}).effects = {parv::testing::nativeEffect(501, kLatency)};
    b.channel(11, {2});
    b.send(30, 10, 20);
    b.send(31, 11, 20);
    b.mix(20);
    b.config.meterLoudness = false;
    return b.config;
}

// The plan's entry a row switches: 0 channel, 1 send, 2 mix, at that position.
struct Row {
    const char *name;
    int kind;
    std::size_t index;
    double mutedAmplitude; // of the mix while the node is muted, in units of kAmplitude
    bool mutedAtPreparation = false;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    {"ChannelWithLatency", 0, 0, 1.0},
    {"PlainChannel", 0, 1, 1.0},
    {"SendOfTheLatentChannel", 1, 0, 1.0},
    {"SendThroughItsDelayLine", 1, 1, 1.0},
    {"Mix", 2, 0, 0.0},
    {"SendMutedAtPreparation", 1, 1, 1.0, true},
    {"PlainChannelMutedAtPreparation", 0, 1, 1.0, true},
};

GainEntry &entryOf(GainPlan &plan, const Row &row)
{
    return row.kind == 0 ? plan.channels[row.index] : row.kind == 1 ? plan.sends[row.index] : plan.mixes[row.index];
}

template <class Item> void take(Item &item, const GainEntry &entry)
{
    item.muted = entry.muted;
    item.linearGain = entry.gain;
}

void take(Config &config, const Row &row, const GainEntry &entry)
{
    if (row.kind == 0)
        take(config.channels[row.index], entry);
    else if (row.kind == 1)
        take(config.sends[row.index], entry);
    else
        take(config.mixes[row.index], entry);
}

// Closes (open false) or opens the row's node in a plan entry.
using Change = std::function<void(GainEntry &, bool open)>;

const Change kMute = [](GainEntry &e, bool open) { e.muted = !open; };
// The reference: the same node's gain glides to -80 dB and back.
const Change kFader = [](GainEntry &e, bool open) { e.gain = open ? 1.0f : 0.0001f; };

// The mix output (left) of the whole run: settled, closed, then open again (a row closed at preparation
// opens first and closes after).
struct Rendered {
    std::vector<float> out;
    std::size_t closedAt = 0, openedAt = 0;
    bool realtimeClean = false;
};

Rendered render(const Row &row, const Change &change)
{
    Config config = twoRoutes();
    GainPlan plan;
    EXPECT_TRUE(prepareGains(config, plan));
    const bool startsClosed = row.mutedAtPreparation;
    if (startsClosed) {
        change(entryOf(plan, row), false);
        take(config, row, entryOf(plan, row));
    }
    auto graph = parv::testing::prepared(config, kRate, kBlock);
    Rendered run;
    if (!graph)
        return run;
    std::vector<float> input(2 * kBlock);
    const SourceBlock blocks[] = {{1, input.data(), false}, {2, input.data(), false}};
    const double w = 2.0 * std::numbers::pi * kTone / kRate;
    std::size_t n = 0;
    bool accepted = true;
    auto push = [&](std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t f = 0; f < kBlock; ++f, ++n)
                input[2 * f] = input[2 * f + 1] = kAmplitude * float(std::sin(w * double(n)));
            accepted = graph->process(blocks, 2, kBlock, {}, nullptr) && accepted;
            const float *mix = graph->mixOutput(20);
            for (std::size_t f = 0; f < kBlock; ++f)
                run.out.push_back(mix[2 * f]);
        }
    };
    run.out.reserve((kSettleBlocks + kMutedBlocks + kOpenBlocks) * kBlock);
    {
        parv::testing::RealtimeGuard guard;
        push(kSettleBlocks);
        change(entryOf(plan, row), startsClosed);
        (startsClosed ? run.openedAt : run.closedAt) = run.out.size();
        accepted = graph->updateGains(plan) && accepted;
        push(kMutedBlocks);
        change(entryOf(plan, row), !startsClosed);
        (startsClosed ? run.closedAt : run.openedAt) = run.out.size();
        accepted = graph->updateGains(plan) && accepted;
        push(kOpenBlocks);
        run.realtimeClean = guard.clean();
    }
    EXPECT_TRUE(accepted);
    return run;
}

// Largest step residual |x[n+1] - 2cos(w)x[n] + x[n-1]| from halfway through the settling on.
double largestResidual(const std::vector<float> &x)
{
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * kTone / kRate);
    double worst = 0.0;
    for (std::size_t n = kSettleBlocks * kBlock / 2; n + 1 < x.size(); ++n)
        worst = std::max(worst, std::abs(double(x[n + 1]) - c * double(x[n]) + double(x[n - 1])));
    return worst;
}

double peak(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    double p = 0.0;
    for (std::size_t n = from; n < to && n < x.size(); ++n)
        p = std::max(p, double(std::abs(x[n])));
    return p;
}

// Frames in runs of two or more exact zeros within [from, to).
std::size_t zeroRunFrames(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    std::size_t frames = 0;
    for (std::size_t n = from; n < to && n + 1 < x.size(); ++n)
        frames += x[n] == 0.0f && (x[n + 1] == 0.0f || (n > from && x[n - 1] == 0.0f)) ? 1 : 0;
    return frames;
}

class MuteGlide : public ::testing::TestWithParam<Row> {};

TEST_P(MuteGlide, StepsNoMoreThanTheSameFaderGlide)
{
    const Row &row = GetParam();
    const Rendered mute = render(row, kMute);
    const Rendered fader = render(row, kFader);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(mute.realtimeClean);

    const double open = 2.0 * kAmplitude;
    const double sineStep = 2.0 * std::sin(std::numbers::pi * kTone / kRate) * open;
    const double muteResidual = largestResidual(mute.out);
    const double faderResidual = largestResidual(fader.out);
    // A hard step of the muted route would leave a residual of about its amplitude, 7 times the sine's step.
    EXPECT_LT(muteResidual, 1.05 * faderResidual + 1e-5 * open) << faderResidual;
    EXPECT_LT(muteResidual, 0.02 * sineStep) << "a hard step is " << kAmplitude;

    // The muted route is gone entirely, and back in line with the other route once open.
    const std::size_t tail = 40 * kBlock;
    const std::size_t closedEnd = row.mutedAtPreparation ? mute.out.size() : mute.openedAt;
    const std::size_t openEnd = row.mutedAtPreparation ? mute.closedAt : mute.out.size();
    EXPECT_NEAR(peak(mute.out, closedEnd - tail, closedEnd), row.mutedAmplitude * kAmplitude, 1e-3 * kAmplitude);
    EXPECT_NEAR(peak(mute.out, openEnd - tail, openEnd), open, 1e-3 * open);

    // Exact zeros only while nothing is left to hear: from the faded end of the mute to its end, and for the
    // chain's stale frames the unmute waits out.
    const std::size_t settled = kSettleBlocks * kBlock / 2;
    if (row.mutedAmplitude > 0.0) {
        EXPECT_EQ(zeroRunFrames(mute.out, settled, mute.out.size()), 0u);
        return;
    }
    const std::size_t firstZero = std::size_t(
        std::find(mute.out.begin() + std::ptrdiff_t(mute.closedAt), mute.out.end(), 0.0f) - mute.out.begin());
    EXPECT_GT(firstZero, mute.closedAt + std::size_t(0.04 * kRate)) << "the fade is cut short";
    EXPECT_LT(firstZero, mute.closedAt + std::size_t(0.15 * kRate)) << "the mute never ends";
    EXPECT_EQ(zeroRunFrames(mute.out, settled, mute.closedAt), 0u);
    EXPECT_EQ(zeroRunFrames(mute.out, mute.openedAt + kLatency + 2, mute.out.size()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, MuteGlide, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
