// A session start as the device work drives it, on the simulated default machine under the real-time clock:
// the first plans are prepared, submitted to a running producer, leased and confirmed; the microphone then
// reaches the speakers, and revoking the lease silences them.

#include "audio/WasapiAudio.h"

#include "audio/EndpointTransport.h"
#include "audio/PreparedPlans.h"
#include "audio/realtime/WasapiAudioData.h"
#include "devices/DeviceInventory.h"
#include "audio/NativeResourceSafety.h"
#include "session/SessionConfig.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace parv::engine;
using parv::audio::NativeResourceSafety;
namespace sim = parv::platform::sim;

namespace {

// The ids tie the pieces together: the same Mic value names the source, the channel's input, a
// port and the microphone binding, and Mix likewise links the send, the ports and the speaker
// binding.
constexpr std::uint64_t Mic = 20, Channel = 30, Send = 40, Mix = 10;

// Mean power in dB over all samples from the given index on, channels together. Ten times the log
// of the mean square equals twenty times the log of the RMS: a constant 0.1 gives 0.01, so -20 dB.
// The 1e-30 keeps the logarithm finite, so pure silence reads -300 dB.
double rmsDb(const std::vector<float> &samples, std::size_t from)
{
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    // With a start at or past the end, the unsigned difference would be zero or wrap; a count of 1
    // with a zero sum reads as silence instead.
    const std::size_t n = samples.size() > from ? samples.size() - from : 1;
    return 10 * std::log10(sum / double(n) + 1e-30);
}

} // namespace

TEST(InitialPlansActivation, PreparedPlansPlayOnceLeasedAndConfirmedAndStopWhenRevoked)
{
    sim::loadDefaultMachine();
    // The test waits with real sleeps, so the simulated devices have to run on their own rather
    // than be stepped by hand.
    sim::setManualClock(false);
    const AudioObjectID speakers = sim::deviceId(QStringLiteral("BuiltInSpeakerDevice"));
    const AudioObjectID microphone = sim::deviceId(QStringLiteral("BuiltInMicrophoneDevice"));
    QString error;
    sim::InputSignal tone;
    tone.kind = sim::InputSignal::Kind::Tone;
    ASSERT_TRUE(sim::setInputSignal(microphone, tone, error));

    auto safety = std::make_shared<parv::audio::RunSafety>();
    const std::uint32_t lease = safety->issue(0, true, std::nullopt, false).gateToken;
    // Starts true so that the later check can see the submission clear it. It is declared before
    // the audio object and so outlives it.
    std::atomic<bool> emergency{true};
    WasapiAudio audio(emergency, safety, std::make_shared<AudioStopContext>(), 7);
    parv::Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    ASSERT_TRUE(audio.prepareSession(settings, error, WasapiAudio::Shared)) << error.toStdString();

    // One route, joined by ids: source Mic feeds Channel, and Send carries Channel into Mix.
    parv::session::Config config;
    config.sources = {{Mic, true}};
    config.channels.resize(1);
    config.channels[0].nodeId = Channel;
    config.channels[0].sourceIds = {Mic};
    config.sends.resize(1);
    config.sends[0].nodeId = Send;
    config.sends[0].channelId = Channel;
    config.sends[0].mixId = Mix;
    config.mixes.resize(1);
    config.mixes[0].nodeId = Mix;
    const WasapiAudio::SessionPorts ports{Mic, 0, 0, 0, Mix, Mix};
    const QString speakerId = endpointIdForUid("BuiltInSpeakerDevice");
    const QString microphoneId = endpointIdForUid("BuiltInMicrophoneDevice");
    WasapiAudio::PreparedPlans plans;
    ASSERT_TRUE(audio.prepareInitialPlans(plans, config, ports, {{Mic, microphoneId, 0, 0}},
        {{speakerId, Mix, 0, 1, false, false}}, error))
        << error.toStdString();
    const auto receipt = audio.submitInitialPlans(plans, settings, error);
    ASSERT_NE(receipt.sequence, 0u) << error.toStdString();
    EXPECT_FALSE(emergency.load()) << "the submission carries the settings' emergency switch";

    // The device work's loop: activate until every device accepted the lease, poll until confirmed.
    std::uint32_t standing = NativeResourceSafety::Inactive;
    std::int32_t confirmed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Any nonzero result ends the loop, so a failure is reported at once instead of after the full
    // 3 seconds.
    while (confirmed == 0 && std::chrono::steady_clock::now() < deadline) {
        // Once activation has returned Healthy it is not repeated; later passes only poll.
        if (standing != NativeResourceSafety::Healthy)
            standing = audio.activatePreparedResources(plans, lease);
        confirmed = audio.pollReceipt(receipt, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(confirmed, 1) << error.toStdString() << " failure=" << std::int64_t(audio.data().failureCode.load())
                            << " running=" << audio.running() << " stop=" << audio.data().stopRequest.load()
                            << " hard=" << audio.data().hardFailure.load()
                            << " timeout=" << audio.data().controlTimeout.load()
                            << " state=" << std::uint32_t(audio.data().receiptState.load())
                            << " seq=" << audio.data().receiptSequence << "/" << receipt.sequence;
    EXPECT_EQ(standing, NativeResourceSafety::Healthy);
    EXPECT_EQ(audio.reconcileNativeFailures(), NativeResourceSafety::Healthy);
    EXPECT_EQ(audio.refreshActiveResources(lease), NativeResourceSafety::Healthy);

    // The result is dropped, so the next take leaves out the start-up audio.
    sim::takeRecorded(speakers);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto played = sim::takeRecorded(speakers);
    // Also guards the unsigned subtraction below, which takes the last 9600 two-channel frames.
    ASSERT_GT(played.size(), 2u * 9600);
    EXPECT_GT(rmsDb(played, played.size() - 2 * 9600), -20.0) << "the microphone's tone reaches the speakers";

    audio.revokeResources();
    // Lets audio already on its way play out before the recording is emptied again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim::takeRecorded(speakers);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto afterRevoke = sim::takeRecorded(speakers);
    // An empty recording would measure -300 dB and pass the silence check without proving
    // anything.
    ASSERT_FALSE(afterRevoke.empty());
    EXPECT_LT(rmsDb(afterRevoke, 0), -120.0) << "a revoked lease writes nothing";
    audio.stop();
    sim::loadDefaultMachine();
}
