// Microphone to speakers and microphone to "Parv" on the simulated default machine in real time, with the
// small start-up buffers the runtime asks for: a tone burst starts at the microphone, and where it arrives
// in each output is set beside the terms the host reports: the input queue's level, the graph's delay
// (measured offline) and each output queue's level. The devices' periods add only their phase: a cycle's
// input is stamped at the cycle's start, recorded outputs are taken as played, and what "Parv" is given in
// a cycle comes back on its input exactly 2048 frames later (the server hands the driver the cycle's own
// sample time), so its 512-frame period shows only in its queue's target of two periods.

#include "DefaultMachineSession.h"
#include "SimMachine.h"

#include "sim/DeviceIo.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

using namespace parv::testing;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;

constexpr std::ptrdiff_t kLead = kRate * 3 / 10; // silence before the burst

std::vector<float> burst()
{
    std::vector<float> x(std::size_t(kLead) + kRate, 0.0f);
    for (std::size_t i = 0; i < kRate / 50; ++i)
        x[std::size_t(kLead) + i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / kRate));
    return x;
}

// Frames from the burst's start at the microphone to the first frame reaching a tenth of it; -1 for none.
std::ptrdiff_t arrival(const std::vector<float> &x)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) >= 0.05f)
            return std::ptrdiff_t(i) - kLead;
    return -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double number(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toDouble(); }

} // namespace

TEST(LiveLatency, EachPathIsTheSumOfTheTermsTheHostReports)
{
    const std::vector<float> signal = burst();
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("burst.wav"));
    ASSERT_TRUE(writeWav(wav.toStdString(), signal));
    parv::session::Config config;
    QString error;
    ASSERT_TRUE(defaultWorkspace(config, error)) << qPrintable(error);
    const auto ports = defaultPorts();
    auto offline = renderOffline(config, ports.mic, signal, {ports.monitor, ports.live});
    const double graphMonitor = double(arrival(channel(offline[ports.monitor], 2, 0)));
    const double graphLive = double(arrival(channel(offline[ports.live], 2, 0)));
    ASSERT_GE(graphMonitor, 0);
    ASSERT_GE(graphLive, 0);

    // As the runtime starts the default machine, and with every device left at its 512-frame period.
    for (const bool startupBuffers : {true, false}) {
        SCOPED_TRACE(startupBuffers ? "start-up buffers" : "512-frame periods");
        sim::setManualClock(false);
        sim::loadDefaultMachine();
        const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
        const AudioObjectID microphone = sim::deviceId(QString::fromLatin1(kMicrophoneUid));
        // The small start-up buffers the runtime asks of the idle built-in devices before it opens them.
        if (startupBuffers)
            for (const char *uid : {kSpeakersUid, kMicrophoneUid})
                ASSERT_TRUE(parv::engine::CoreAudioHal::requestStartupBuffer(
                    QString::fromLatin1(uid), [] { return false; }, error))
                    << qPrintable(error);
        LiveListener listener;
        listener.readEvery = 1ms; // where the first frame after a take was delivered, to a millisecond
        ASSERT_TRUE(listener.open(error)) << qPrintable(error);
        DeviceHost device;
        ASSERT_TRUE(device.startSpeaking(config, error)) << qPrintable(error);
        device.pollFor(1500ms);
        sim::InputSignal burstSignal;
        burstSignal.kind = sim::InputSignal::Kind::Wav;
        burstSignal.path = wav;
        burstSignal.loop = false;
        std::vector<double> toSpeakers, toParv, input, monitorQueue, liveQueue;
        double micPeriod = 0, speakerPeriod = 0, livePeriod = 0;
        for (int round = 0; round < 7; ++round) {
            sim::takeRecorded(speakers);
            listener.take();
            ASSERT_TRUE(sim::setInputSignal(microphone, burstSignal, error)) << qPrintable(error);
            const auto burstAt = std::chrono::steady_clock::now(); // the microphone's next cycle starts the burst
            device.pollFor(200ms);
            const QJsonObject status = device.host->status(); // while the burst's lead plays: steady levels
            device.pollFor(700ms);
            const std::ptrdiff_t atSpeakers = arrival(channel(sim::takeRecorded(speakers), 2, 0));
            std::chrono::steady_clock::time_point readAt;
            const std::ptrdiff_t atParv = arrival(channel(listener.take(&readAt), 2, 0));
            ASSERT_GE(atSpeakers, 0);
            ASSERT_GE(atParv, 0);
            toSpeakers.push_back(double(atSpeakers));
            // The listener's first frame was delivered at readAt (its cycle's frames all at once), not at the take.
            toParv.push_back(double(atParv) + std::chrono::duration<double>(readAt - burstAt).count() * kRate);
            const QJsonObject in = status.value(QLatin1String("inputs")).toArray().at(0).toObject();
            input.push_back(number(in, "softwareBufferedFrames"));
            micPeriod = number(in, "periodFrames");
            for (const QJsonValue &v : status.value(QLatin1String("outputs")).toArray()) {
                const QJsonObject lane = v.toObject();
                const bool live = lane.value(QLatin1String("mix")).toString() == QString::number(ports.live);
                (live ? liveQueue : monitorQueue).push_back(number(lane, "outputQueuedFramesBeforeCallback"));
                (live ? livePeriod : speakerPeriod) = number(lane, "periodFrames");
            }
            ASSERT_TRUE(sim::setInputSignal(microphone, sim::InputSignal{}, error));
            device.pollFor(200ms);
        }
        device.host->stop();
        ASSERT_EQ(monitorQueue.size(), toSpeakers.size());
        ASSERT_EQ(liveQueue.size(), toSpeakers.size());

        const double speakersMeasured = median(toSpeakers), parvMeasured = median(toParv) - 2048;
        const double speakersSum = median(input) + graphMonitor + median(monitorQueue);
        const double parvSum = median(input) + graphLive + median(liveQueue);
        std::printf("%s: microphone (period %.0f) -> speakers (period %.0f): measured %.1f ms = input queue %.1f + "
                    "graph %.1f + output queue %.1f = %.1f ms\n",
            startupBuffers ? "start-up buffers" : "512-frame periods", micPeriod, speakerPeriod, speakersMeasured / 48,
            median(input) / 48, graphMonitor / 48, median(monitorQueue) / 48, speakersSum / 48);
        std::printf("microphone -> \"Parv\" (period %.0f) before its 2048-frame loop-back: measured %.1f ms "
                    "(%.1f..%.1f); input queue %.1f + graph %.1f + output queue %.1f = %.1f ms\n",
            livePeriod, parvMeasured / 48, (*std::min_element(toParv.begin(), toParv.end()) - 2048) / 48,
            (*std::max_element(toParv.begin(), toParv.end()) - 2048) / 48, median(input) / 48, graphLive / 48,
            median(liveQueue) / 48, parvSum / 48);
        // Beyond the reported terms only the microphone's and each output's phase (up to a period each), the
        // two rate converters (about 32 frames each) and the sampled queue levels' own wobble (a producer
        // block between callbacks) remain; a term counted twice, a queue held at twice its target or "Parv"'s
        // 512-frame period added on top of its loop-back would each be far more.
        constexpr double slack = 64 + 128;
        if (!startupBuffers) { // 512-frame periods everywhere: the phases and the sampled levels wobble by periods
            EXPECT_NEAR(speakersMeasured, speakersSum, micPeriod + speakerPeriod + slack);
            EXPECT_NEAR(parvMeasured, parvSum, micPeriod + livePeriod + slack);
            continue;
        }
        EXPECT_GE(speakersMeasured, speakersSum - slack);
        EXPECT_LE(speakersMeasured, speakersSum + micPeriod + speakerPeriod + slack);
        EXPECT_GE(parvMeasured, parvSum - slack - 48); // the listener reads every millisecond
        EXPECT_LE(parvMeasured, parvSum + micPeriod + slack + 48);
    }
}
