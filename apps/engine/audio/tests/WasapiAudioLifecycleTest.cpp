// The audio host's life on the simulated default machine in real time: a session starts, takes a graph and
// both plans, renders, and stops promptly; stop leaves a host that reports nothing bound and runs no second
// prepared session; refusals leave a running session alone.

#include "DefaultMachineSession.h"
#include "SimMachine.h"

#include "audio/realtime/WasapiAudioData.h"
#include "sources/EffectVoice.h"

#include <QJsonArray>

#include <chrono>
#include <fstream>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace parv::testing;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;
using parv::engine::WasapiAudio;

// Nanoseconds the calling thread has spent ready to run but waiting for a processor (0 where the kernel
// does not tell).
std::chrono::nanoseconds queuedTime()
{
    std::ifstream stat("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/schedstat");
    long long running = 0, waiting = 0;
    stat >> running >> waiting;
    return std::chrono::nanoseconds(stat ? waiting : 0);
}

// How long stop took on this thread's own account: a loaded machine that kept the thread waiting for a
// processor does not count against it.
template <class Stop>
std::chrono::nanoseconds ownTime(Stop stop)
{
    const auto queuedBefore = queuedTime();
    const auto began = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::steady_clock::now() - began;
    return took - (queuedTime() - queuedBefore);
}

// A ThreadSanitizer build runs several times slower than real time: the stop's 50 ms bound is judged in the
// real build only.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARV_INSTRUMENTED_THREADS 1
#endif
#endif
#if defined(PARV_INSTRUMENTED_THREADS)
constexpr bool kRealTimeBuild = false;
#else
constexpr bool kRealTimeBuild = true;
#endif

class WasapiAudioLifecycle : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        QString error;
        ASSERT_TRUE(defaultWorkspace(config, error)) << error.toStdString();
    }
    parv::session::Config config;
};

TEST_F(WasapiAudioLifecycle, ASessionRendersThenStopsWithinFiftyMillisecondsAndForgetsItsPlans)
{
    DeviceHost h;
    QString error;
    ASSERT_TRUE(h.startSpeaking(config, error)) << error.toStdString();
    WasapiAudio &host = *h.host;
    ASSERT_TRUE(h.pollUntil(2s, [&] { return host.data().processedFrames.load() >= 48000 / 10; }))
        << "the session renders";
    QJsonObject s = host.status();
    EXPECT_TRUE(s.value("running").toBool());
    EXPECT_TRUE(s.value("sessionOnly").toBool());
    EXPECT_TRUE(s.value("sessionRoutingReady").toBool());
    EXPECT_EQ(s.value("outputs").toArray().size(), 2);
    EXPECT_EQ(s.value("inputs").toArray().size(), 1);
    EXPECT_TRUE(s.value("monitor").toObject().value("connected").toBool());
    EXPECT_TRUE(s.value("live").toObject().value("connected").toBool());
    EXPECT_TRUE(s.value("input").toObject().value("connected").toBool());
    EXPECT_EQ(s.value("hresult").toDouble(), 0);
    EXPECT_GT(s.value("processBlocks").toDouble(), 0);

    // Commands keep working while it renders; setting the same bindings again sends nothing.
    const std::uint64_t sequence = host.data().commandSequence;
    ASSERT_TRUE(host.setBindings(host.data().outputPlans.at(host.data().outputPlanSerial)->bindings, error));
    EXPECT_EQ(host.data().commandSequence, sequence);
    ASSERT_TRUE(host.setPreviewGain(0.5f, error));
    ASSERT_TRUE(host.flush(true, true, error)) << error.toStdString();

    const std::uint64_t sequenceBefore = host.data().commandSequence;
    if (kRealTimeBuild)
        EXPECT_LT(ownTime([&] { host.stop(); }), 50ms) << "stop wakes the producer instead of waiting for its tick";
    else
        host.stop();

    s = host.status();
    EXPECT_FALSE(s.value("running").toBool());
    EXPECT_FALSE(s.value("sessionRoutingReady").toBool());
    EXPECT_FALSE(s.value("sessionOnly").toBool());
    EXPECT_TRUE(s.value("outputs").toArray().isEmpty());
    EXPECT_TRUE(s.value("inputs").toArray().isEmpty());
    EXPECT_EQ(s.value("processedFrames").toDouble(), 0) << "each run reports its own counts";
    EXPECT_EQ(s.value("processBlocks").toDouble(), 0);
    EXPECT_EQ(s.value("previewGain").toDouble(), 0.5) << "the gain target outlives the session";
    EXPECT_EQ(s.value("monitorSafety").toObject().value("policy").toString(), QStringLiteral("allow-copy"));
    const auto &d = host.data();
    EXPECT_TRUE(d.graphRegistry.empty());
    EXPECT_TRUE(d.monitorStageRegistry.empty());
    EXPECT_TRUE(d.outputPlans.empty());
    EXPECT_TRUE(d.inputPlans.empty());
    EXPECT_EQ(d.commands.written(), 0u) << "ring counters back to 0";
    EXPECT_EQ(d.commandSequence, sequenceBefore) << "sequences are never reset";
    EXPECT_TRUE(d.hostEmergency) << "outputs stay muted until the next start";
    EXPECT_TRUE(d.stopRequest.load());

    // A device-work host runs one session in its life.
    EXPECT_FALSE(host.prepareSession(parv::Settings{}, error, WasapiAudio::Shared));
    EXPECT_EQ(error, QStringLiteral("音频准备需要新的会话，请等待当前会话停止"));
    EXPECT_FALSE(host.running());
}

TEST_F(WasapiAudioLifecycle, RefusalsLeaveARunningSessionRunning)
{
    DeviceHost h;
    QString error;
    parv::Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    ASSERT_TRUE(h.host->startSession(settings, error, WasapiAudio::Shared)) << error.toStdString();
    const std::uint64_t token = h.host->data().sessionToken.load();
    for (WasapiAudio::Mode mode : {WasapiAudio::Mode(7), WasapiAudio::Mode(-1)}) {
        EXPECT_FALSE(h.host->startSession(settings, error, mode));
        EXPECT_EQ(error, QStringLiteral("未知原生音频模式"));
        EXPECT_TRUE(h.host->running()) << "an unknown mode is refused before anything happens";
    }
    EXPECT_EQ(h.host->data().sessionToken.load(), token);
    EXPECT_FALSE(h.host->prepareSession(settings, error, WasapiAudio::Shared)) << "a producer exists";
    EXPECT_EQ(error, QStringLiteral("音频准备需要新的会话，请等待当前会话停止"));
    EXPECT_TRUE(h.host->running());

    // Without a graph the bindings are refused; with one, a second monitor pair is refused on reuse.
    EXPECT_FALSE(h.host->setBindings({}, error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 会话图尚未确认，未更改输出绑定"));
    EXPECT_TRUE(h.host->setCopyMonitorAllowed(false, error)) << error.toStdString();
    EXPECT_EQ(h.host->status().value("monitorSafety").toObject().value("policy").toString(),
        QStringLiteral("protect"));

    // Stop wakes a sleeping producer at once rather than at its next deadline.
    {
        DeviceHost other;
        ASSERT_TRUE(other.host->startSession(settings, error, WasapiAudio::Shared)) << error.toStdString();
        if (kRealTimeBuild)
            EXPECT_LT(ownTime([&] { other.host->stop(); }), 50ms);
        else
            other.host->stop();
        EXPECT_FALSE(other.host->running());
    }

    // A stop request from the device work ends the producer; the host keeps its threads until stop joins them.
    h.host->requestStop();
    EXPECT_TRUE(h.pollUntil(1s, [&] { return !h.host->running(); }));
    h.host->stop();
    EXPECT_FALSE(h.host->status().value("running").toBool());
}

TEST_F(WasapiAudioLifecycle, BindingChecksAgainstTheInstalledGraph)
{
    DeviceHost h;
    QString error;
    ASSERT_TRUE(h.startSpeaking(config, error)) << error.toStdString();
    WasapiAudio &host = *h.host;
    const auto ports = defaultPorts();
    const std::uint64_t sequence = host.data().commandSequence;

    // Same routes, a second monitor pair or a mix the graph lacks: refused before anything is sent.
    auto bindings = host.data().outputPlans.at(host.data().outputPlanSerial)->bindings;
    auto twoMonitors = bindings;
    twoMonitors[1].monitor = twoMonitors[1].monitorBinding = true;
    EXPECT_FALSE(host.setBindings(twoMonitors, error));
    EXPECT_EQ(error, QStringLiteral("主监听只能绑定一个输出声道对"));
    auto missingMix = bindings;
    missingMix[1].mixId = 12345;
    EXPECT_FALSE(host.setBindings(missingMix, error));
    EXPECT_EQ(error, QStringLiteral("输出绑定引用了不存在的混音组"));
    const std::array<std::uint64_t, 5> virtualSlots{0, 0, 1, 0, 0};
    EXPECT_FALSE(host.setBindings(bindings, error, nullptr, &virtualSlots));
    EXPECT_EQ(error, QStringLiteral("Core Audio 虚拟端点尚未接入，原绑定保持不变"));
    EXPECT_EQ(host.data().commandSequence, sequence);

    // Same routes with another mix: a new plan over the same open devices.
    const auto oldPlan = host.data().outputPlans.at(host.data().outputPlanSerial);
    auto swapped = bindings;
    swapped[1].mixId = ports.monitor;
    ASSERT_TRUE(host.setBindings(swapped, error)) << error.toStdString();
    const auto newPlan = host.data().outputPlans.at(host.data().outputPlanSerial);
    EXPECT_NE(newPlan, oldPlan);
    EXPECT_EQ(newPlan->paths, oldPlan->paths) << "no device reopened";
    EXPECT_EQ(newPlan->routes[1].mixId, ports.monitor);

    // The microphone source is fed by the input plan: no voice or capture may take it.
    parv::engine::EffectVoice voice;
    voice.pcm = std::make_shared<std::vector<float>>(64, 0.0f);
    voice.id = 1;
    voice.end = 64;
    voice.routeToken = ports.mic;
    EXPECT_FALSE(host.play(0, voice, error));
    EXPECT_EQ(error, QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送"));
    auto *capture = reinterpret_cast<parv::engine::ExternalMusic *>(std::uintptr_t(0x1000));
    EXPECT_FALSE(host.source(ports.music, capture, error, false));
    EXPECT_EQ(error, QStringLiteral("内置音源必须使用其专用采集入口"));

    std::vector<std::uint64_t> six(6, ports.live);
    std::unique_ptr<parv::session::SessionGraph> graph = parv::session::SessionGraph::prepare(config, 48000, 256, nullptr);
    ASSERT_TRUE(graph);
    EXPECT_FALSE(host.configureSession(std::move(graph), ports, error, false, six, {}));
    EXPECT_EQ(error, QStringLiteral("清空混音组数量超限"));
}

} // namespace
