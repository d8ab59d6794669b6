// A captured source over a scripted capture thread: frames delivered through the real sink reach the ring
// and the render; the drift ratio; the render's phases when the capture fails or ends; an unadmitted ring;
// the real-time rule of render while a capture thread pushes; and the meters read by the control thread
// while the capture and producer threads run (a ThreadSanitizer build checks their orderings).

#include "sources/ExternalMusic.h"

#include "sim/Simulator.h"
#include "sources/tests/ScriptedCapture.h"
#include <parv/testing/RealtimeGuard.h>

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using parv::engine::ExternalMusic;
using parv::testing::ScriptedCapture;
namespace platform = parv::platform;
namespace sim = parv::platform::sim;

namespace {

const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
constexpr quint32 kPlayerPid = 73001;

std::vector<float> constant(std::size_t frames, float value)
{
    return std::vector<float>(2 * frames, value);
}

class CapturedSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::addProcess({kPlayerPid, 1, 0, kPlayer.toUtf8()});
        music = std::make_unique<ExternalMusic>();
    }
    void TearDown() override { music.reset(); }

    // A process capture of the player, capturing, its ring admitted unless deferred.
    void startPlayer(bool deferAdmission = false)
    {
        QString error;
        ASSERT_TRUE(music->start({{"mode", "process"}, {"pid", double(kPlayerPid)}}, {}, error, deferAdmission))
            << error.toStdString();
        ASSERT_TRUE(ScriptedCapture::waitUntil([&] { return music->loopback().state() == platform::CaptureCapturing; },
                                               std::chrono::seconds(10)));
    }

    std::vector<float> render(std::size_t frames)
    {
        std::vector<float> out(2 * frames, 1.0f);
        music->render(out.data(), frames);
        return out;
    }

    QJsonObject state() const { return music->snapshot(); }

    ScriptedCapture script;
    std::unique_ptr<ExternalMusic> music;
};

TEST(ExternalMusicSelfTest, Passes)
{
    EXPECT_TRUE(ExternalMusic::selfTest());
}

TEST(ExternalMusicDrift, RatioFollowsTheWaitingFramesWithinTheLimits)
{
    const struct {
        std::uint64_t waiting;
        double ratio;
    } cases[] = {{0, 0.998}, {480, 0.999}, {960, 1.0}, {1440, 1.001}, {1920, 1.002}, {4800, 1.002}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(ExternalMusic::driftRatio(c.waiting), c.ratio) << c.waiting;
    EXPECT_EQ(ExternalMusic::driftRatio(960), 1.0);
}

// The capture thread's frames pass the sink into the ring; the render fades them in and the snapshot
// counts them.
TEST_F(CapturedSource, DeliveredFramesPlayAndShowInTheSnapshot)
{
    startPlayer();
    EXPECT_EQ(state().value("status").toString(), "waiting");
    EXPECT_EQ(state().value("hint").toString(), "采集已连接，等待所选音源产生音频");
    EXPECT_EQ(state().value("admissionState").toString(), "admitted");
    ASSERT_TRUE(script.deliver(constant(1536, 0.25f)));
    EXPECT_FLOAT_EQ(music->inputPeak(0), 0.25f);
    EXPECT_EQ(state().value("receivedFrames").toDouble(), 1536);
    EXPECT_NEAR(state().value("bufferedSeconds").toDouble(), 1536 / 48000.0, 1e-9);
    const std::vector<float> out = render(1024);
    EXPECT_EQ(state().value("status").toString(), "playing");
    EXPECT_NEAR(out.back(), 0.25f * 1024 / 1920, 1e-5);
    ASSERT_TRUE(script.deliver(constant(64, 0.0f)));
    EXPECT_EQ(state().value("hint").toString(), ""); // some frames were not silent
    EXPECT_EQ(music->inputPeak(2), 0.0f);             // the peaks are the last block's alone
}

// An error or an end of the capture holds the last frame and fades it out within 480 frames.
TEST_F(CapturedSource, CaptureErrorAndEndFadeOut)
{
    const struct {
        const char *name;
        int state;
        int phase;
        const char *status;
    } cases[] = {{"error", platform::CaptureError, 4, "error"}, {"ended", platform::CaptureEnded, 5, "ended"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startPlayer();
        ASSERT_TRUE(script.deliver(constant(4000, 0.25f)));
        render(1024);
        render(1024); // fully faded in after 1920 frames
        const float held = render(1).back();
        ASSERT_NEAR(held, 0.25f, 1e-5);
        ASSERT_TRUE(script.post([&](ScriptedCapture::Impl &impl) { impl.state.exchange(c.state); }));
        const std::vector<float> out = render(512);
        EXPECT_EQ(state().value("status").toString(), c.status);
        EXPECT_NEAR(out[0], held * (1 - 1 / 480.0f), 1e-6);
        EXPECT_GT(out[2 * 470], 0.0f);
        EXPECT_EQ(out[2 * 481], 0.0f);
        EXPECT_EQ(out.back(), 0.0f);
        EXPECT_EQ(music->inputPeak(2), 0.0f);
        music->stop();
    }
}

// More than 1024 frames is refused as an error, in silence, without touching the ring; 1024 is served.
TEST_F(CapturedSource, OversizedRenderIsSilentAndAnError)
{
    startPlayer();
    ASSERT_TRUE(script.deliver(constant(3000, 0.25f)));
    const std::vector<float> refused = render(1025);
    EXPECT_TRUE(std::all_of(refused.begin(), refused.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(state().value("status").toString(), "error");
    EXPECT_EQ(state().value("bufferedSeconds").toDouble(), 3000 / 48000.0);
    render(1024);
    EXPECT_EQ(state().value("status").toString(), "playing");
}

// Before its owner admits it, a ring meters what arrives and keeps nothing; the render stays silent.
TEST_F(CapturedSource, UnadmittedRingMetersAndKeepsNothing)
{
    startPlayer(true);
    EXPECT_EQ(state().value("admissionState").toString(), "preparing");
    EXPECT_TRUE(music->readyForAdmission());
    ASSERT_TRUE(script.deliver(constant(2000, 0.5f)));
    EXPECT_FLOAT_EQ(music->inputPeak(2), 0.5f);
    EXPECT_EQ(state().value("nonZeroFrames").toDouble(), 2000);
    EXPECT_EQ(state().value("receivedFrames").toDouble(), 0);
    EXPECT_EQ(state().value("droppedFrames").toDouble(), 0);
    const std::vector<float> out = render(512);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(state().value("status").toString(), "waiting"); // capturing, and nothing kept yet
    music->setAdmitted(true);
    ASSERT_TRUE(script.deliver(constant(2000, 0.5f)));
    EXPECT_EQ(state().value("receivedFrames").toDouble(), 2000);
    EXPECT_EQ(state().value("admissionState").toString(), "admitted");
}

// A full ring gives the producer 20 ms, then drops what does not fit and counts it.
TEST_F(CapturedSource, FullRingDropsAfterItsWait)
{
    startPlayer();
    ASSERT_TRUE(script.deliver(constant(4800, 0.1f)));
    ASSERT_TRUE(script.deliver(constant(100, 0.1f)));
    EXPECT_EQ(state().value("droppedFrames").toDouble(), 100);
    EXPECT_DOUBLE_EQ(state().value("bufferedSeconds").toDouble(), 0.1);
}

// The producer side never allocates, locks or waits, in any phase, while the capture thread pushes.
TEST_F(CapturedSource, RenderKeepsTheRealtimeRuleInEveryPhase)
{
    startPlayer();
    script.streamLevel.store(0.25f);
    std::vector<float> out(2 * 1024);
    std::size_t blocks = 0;
    bool clean = true;
    const auto renderFor = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            {
                parv::testing::RealtimeGuard guard;
                music->render(out.data(), 256);
                music->render(out.data(), 1025);
                clean = clean && guard.clean();
            }
            ++blocks;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    renderFor(std::chrono::milliseconds(300)); // buffering, playing, underrunning
    music->discard();
    renderFor(std::chrono::milliseconds(50));
    script.post([](ScriptedCapture::Impl &impl) { impl.state.exchange(platform::CaptureEnded); });
    renderFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(clean);
    EXPECT_GT(blocks, 10u);
}

// The control thread reads the meters and counters while the capture thread delivers and the producer
// renders with discards between: no torn or unordered reads (ThreadSanitizer), no wild samples.
TEST_F(CapturedSource, MetersAreReadSafelyWhileCaptureAndRenderRun)
{
    startPlayer();
    script.streamLevel.store(0.25f);
    std::atomic<bool> done{false};
    std::atomic<bool> sane{true};
    std::thread producer([&] {
        float out[64];
        int pass = 0;
        while (!done.load(std::memory_order_acquire)) {
            music->render(out, 32);
            for (float s : out)
                if (!std::isfinite(s) || std::fabs(s) > 0.3f)
                    sane.store(false);
            if (++pass % 97 == 0)
                music->discard();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    double peak = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        const QJsonObject s = music->snapshot();
        peak = std::max(peak, s.value("inputPeak").toDouble());
        EXPECT_LE(music->inputPeak(0), 0.25f);
        EXPECT_LE(s.value("bufferedSeconds").toDouble(), 0.1);
    }
    done.store(true, std::memory_order_release);
    producer.join();
    script.streamLevel.store(0.0f);
    EXPECT_TRUE(sane.load());
    EXPECT_FLOAT_EQ(peak, 0.25);
    music->stop();
    EXPECT_FALSE(music->active());
    EXPECT_EQ(state().value("inputPeak").toDouble(), 0.0);
}

} // namespace
