// Real time, as the service runs: device threads on their own clocks, a producer thread in between.

#include "HalRig.h"

#include <QTemporaryDir>

#include <sndfile.h>

#include <chrono>
#include <thread>

#include <pthread.h>

namespace {

using namespace parv::testing;

// The result of levelOf. The frequency stays 0 when there are fewer than two rising crossings to
// measure between.
struct Level {
    double rmsDb = -400;
    double frequency = 0;
};

// Level and zero-crossing frequency of one channel over the frames [from, to).
Level levelOf(const std::vector<float> &x, std::size_t stride, std::size_t channel, std::size_t from, std::size_t to,
    double rate)
{
    // The range must hold at least one frame, since the sum is divided by its length. Pure silence
    // gives minus infinity decibels, which fails a level check as it should.
    double sum = 0;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t f = from; f < to; ++f) {
        const float v = x[f * stride + channel];
        sum += double(v) * v;
        // Counts upward crossings only, one per cycle of a sine. The first frame of the range has
        // no predecessor inside it and is left out.
        if (f > from && x[(f - 1) * stride + channel] <= 0.0f && v > 0.0f) {
            if (crossings == 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    Level l;
    l.rmsDb = 10 * std::log10(sum / double(to - from));
    // Crossings enclose one period fewer than their number. At 48000 Hz a 1000 Hz tone crosses
    // every 48 frames, so 11 crossings span 480 frames and give 10 * 48000 / 480 = 1000.
    l.frequency = crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
    return l;
}

TEST_F(HalRig, AMicrophoneWavReachesSpeakersAndTheLiveDeviceThroughAProducerThread)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE *file = sf_open(wav.toLocal8Bit().constData(), SFM_WRITE, &info);
        ASSERT_TRUE(file);
        // One second holds exactly 1000 cycles, so the loop joins without a jump that would
        // disturb level or frequency.
        const std::vector<float> tone = ToneSource{1000, 0.5}.next(48000); // one second, looped
        std::vector<float> mono(48000);
        for (std::size_t f = 0; f < mono.size(); ++f)
            mono[f] = tone[2 * f];
        sf_writef_float(file, mono.data(), sf_count_t(mono.size()));
        // Closing completes the file, which has to happen before the simulated microphone is given
        // its path.
        sf_close(file);
    }
    // The simulated devices must run in real time here, because the test measures lateness and
    // underruns with the steady clock.
    sim::setManualClock(false);
    sim::loadDefaultMachine();
    const AudioObjectID mic = sim::deviceId(QStringLiteral("BuiltInMicrophoneDevice"));
    const AudioObjectID speakers = sim::deviceId(QStringLiteral("BuiltInSpeakerDevice"));
    QString error;
    sim::InputSignal signal;
    signal.kind = sim::InputSignal::Kind::Wav;
    signal.path = wav;
    ASSERT_TRUE(sim::setInputSignal(mic, signal, error)) << error.toStdString();
    // The speakers run at 44100 Hz with 16-bit samples while the producer writes float frames at
    // 48000 per second, so this path includes rate and format conversion.
    sim::setNominalRate(speakers, 44100);
    sim::setStreamFormat(speakers + 1, {2, 0, sim::SampleFormat::Int16});

    // Opens a device end and starts it, each with a new resource number. A failed prepare returns
    // null, which the caller must check before use; a failed start is reported but the object is
    // still returned.
    auto openStarted = [&](const char *uid, std::uint32_t direction, CoreAudioHal::Pair pair = {}) {
        CoreAudioHal::Request request;
        request.uid = QString::fromLatin1(uid);
        request.direction = direction;
        request.pair = pair;
        auto hal = CoreAudioHal::prepare(request, safety, 1, ++resource, error);
        EXPECT_TRUE(hal) << uid << ": " << error.toStdString();
        if (hal)
            EXPECT_TRUE(hal->start(error)) << error.toStdString();
        return hal;
    };
    auto microphone = openStarted("BuiltInMicrophoneDevice", 0, {0, 0});
    auto speaker = openStarted("BuiltInSpeakerDevice", 1);
    auto liveOut = openStarted("io.parv.live.v1", 1);
    auto liveIn = openStarted("io.parv.live.v1", 0);
    ASSERT_TRUE(microphone && speaker && liveOut && liveIn);
    for (CoreAudioHal *hal : {microphone.get(), speaker.get(), liveOut.get(), liveIn.get()}) {
        // Each device gets its own two seconds. Running out of time merely ends the wait; the
        // activation below then has to succeed for the test to go on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!hal->witnessed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(hal->activatePrepared(token));
    }
    microphone->setInputPrivacy(false);
    liveIn->setInputPrivacy(false);
    // Throws away what was recorded so far, so that the later call returns sound from this point
    // on.
    sim::takeRecorded(speakers);

    // The producer: forwards the microphone to both outputs every 5 ms and collects what the live device's
    // input returns.
    std::vector<float> returned;
    // The producer thread writes these variables and the test reads them after join(), which is
    // why they need no lock.
    std::uint64_t speakerUnderruns = 0, liveUnderruns = 0; // while the producer still runs
    std::uint64_t speakerBase = 0, liveBase = 0;
    int dry = 0;
    // The longest the producer left each output without new frames: from one write's return to the next's.
    // A wake-up's lateness alone misses a producer held back after it woke.
    std::chrono::steady_clock::duration speakerWait{}, liveWait{};
    std::thread producer([&] {
        sched_param priority{}; // as the audio host's producer asks for, best effort
        priority.sched_priority = 20;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        std::vector<float> fifo, block, frame(2);
        // Room for four seconds of stereo, more than the three seconds the producer runs, so
        // neither vector has to reallocate in the middle of the timing.
        fifo.reserve(48000 * 8);
        returned.reserve(48000 * 8);
        bool primed = false;
        std::uint64_t produced = 0;
        std::chrono::steady_clock::time_point speakerLanded{}, liveLanded{};
        const auto landed = [](std::chrono::steady_clock::time_point &last, std::chrono::steady_clock::duration &wait) {
            const auto now = std::chrono::steady_clock::now();
            // The first write has no predecessor and just sets the starting point; otherwise the
            // time before priming would count as a wait.
            if (last != std::chrono::steady_clock::time_point{})
                wait = std::max(wait, now - last);
            last = now;
        };
        auto start = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::seconds(3);
        while (next < end) {
            // Advancing the schedule rather than sleeping a fixed time keeps lateness from adding
            // up: after a late wake-up the next sleep is shorter or returns at once. The three
            // seconds make 600 rounds.
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
            if (microphone->synchronizeInputConsumer()) {
                for (std::size_t n = microphone->inputAvailableFrames(); n > 0; --n) {
                    if (microphone->readInputFrame(frame.data())) { // mono microphone: one channel
                        fifo.push_back(frame[0]);
                        fifo.push_back(frame[0]);
                    }
                }
            }
            // Smooth output on the producer's own clock, as the audio host renders; the FIFO absorbs the
            // microphone's 512-frame bursts.
            if (!primed && fifo.size() >= 2 * 1536) {
                primed = true;
                // Restarted at priming so that the time spent filling the FIFO is not owed as
                // output.
                start = std::chrono::steady_clock::now();
            }
            if (primed) {
                // The total owed since priming, not a fixed amount per round. After 5 ms it is 240
                // frames, and after a wake-up at 12 ms it is 576, so a late round makes up what it
                // missed.
                const std::uint64_t due = std::uint64_t(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 48000.0);
                // The microphone has not delivered enough for the frames now due. This is checked
                // before the loop below drains the FIFO.
                if (produced < due && fifo.size() < 2 * (due - produced))
                    ++dry;
                while (produced < due && fifo.size() >= 2) {
                    // Bounded by 1024 frames per write, by what the FIFO holds and by what is due.
                    // The loop condition ensures at least one frame, so each pass makes progress.
                    const std::size_t frames = std::min<std::size_t>({1024, fifo.size() / 2, std::size_t(due - produced)});
                    block.assign(fifo.begin(), fifo.begin() + std::ptrdiff_t(2 * frames));
                    fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(2 * frames));
                    const float *lanes[1] = {block.data()};
                    speaker->writeOutputBatch(lanes, 1, frames);
                    landed(speakerLanded, speakerWait);
                    liveOut->writeOutputBatch(lanes, 1, frames);
                    landed(liveLanded, liveWait);
                    produced += frames;
                }
            }
            if (liveIn->synchronizeInputConsumer()) {
                for (std::size_t n = liveIn->inputAvailableFrames(); n > 0; --n) {
                    if (liveIn->readInputFrame(frame.data()))
                        returned.insert(returned.end(), frame.begin(), frame.end());
                }
            }
            // Counted from half a second after the producer primed, once both queues settled at target.
            if (primed && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
                speakerBase = speaker->outputTelemetry().underrunFrames;
                liveBase = liveOut->outputTelemetry().underrunFrames;
            }
            // The base follows the counter for the first 500 ms and then stands still, so
            // shortages during settling cancel out. With a base of 256 and a later reading of 300,
            // 44 frames remain.
            speakerUnderruns = speaker->outputTelemetry().underrunFrames - speakerBase;
            liveUnderruns = liveOut->outputTelemetry().underrunFrames - liveBase;
        }
    });
    // The counters, waits and returned samples may be read only after this.
    producer.join();
    const std::vector<float> played = sim::takeRecorded(speakers);

    // A simulated device thread that the machine held back for several periods is late hardware. An output's
    // queue holds one device period beyond the cycle it plays: a producer that leaves it longer without frames
    // (held back before or after it woke) starves any device. Neither is the layer's fault: nothing is judged.
    const auto speakerTelemetry = speaker->outputTelemetry();
    const auto liveTelemetry = liveOut->outputTelemetry();
    const std::uint64_t microphoneGap = microphone->inputTelemetry().worstGapNs;
    // The length of one device period: 512 frames at 48000 Hz would be about 10.7 ms.
    const auto periodOf = [](const CoreAudioHal &hal) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(hal.capability().periodFrames) / hal.capability().sampleRate));
    };
    const auto ns = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    // A dry FIFO counts as a late device as well, because the microphone is what fills it.
    const bool devicesOnTime = speakerTelemetry.worstGapNs < 40'000'000 && liveTelemetry.worstGapNs < 40'000'000
        && microphoneGap < 40'000'000 && dry == 0;
    const bool producerOnTime = speakerWait < periodOf(*speaker) && liveWait < periodOf(*liveOut);
    if (!devicesOnTime || !producerOnTime) {
        // The devices are closed here because the skip leaves the test at once and does not reach
        // the closing loop at the end.
        for (CoreAudioHal *hal : {microphone.get(), speaker.get(), liveOut.get(), liveIn.get()})
            hal->close(error);
        GTEST_SKIP() << "the machine held the threads back (device worst gaps " << speakerTelemetry.worstGapNs
                     << ", " << liveTelemetry.worstGapNs << " and " << microphoneGap << " ns; the producer left "
                     << "the outputs " << ns(speakerWait) << " and " << ns(liveWait) << " ns without frames, "
                     << "against periods of " << ns(periodOf(*speaker)) << " and " << ns(periodOf(*liveOut))
                     << " ns): late hardware or a starved producer, nothing to judge";
    }
    EXPECT_EQ(speakerUnderruns, 0u) << "no underrun after priming; last shortage at callback "
                                    << speakerTelemetry.shortageCallbackIndex << ", queued "
                                    << speakerTelemetry.shortageQueuedEngineFramesBefore << " of "
                                    << speakerTelemetry.shortageTargetEngineFrames;
    EXPECT_EQ(liveUnderruns, 0u);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, which is about -9.03 dB.
    const double expectedDb = 20 * std::log10(0.5 / std::sqrt(2.0));
    const double tolerance = 5.0; // Hz
    // Besides showing that most of the three seconds arrived, this keeps the measured range valid:
    // at least 110250 frames less the 2048 at the end is well beyond the start at 44100.
    ASSERT_GT(played.size() / 2, std::size_t(44100 * 2.5));
    // Leaves out the first second, with its priming silence and settling, and the last 2048
    // frames, where the producer has stopped. The recording is at the speakers' rate, so that rate
    // turns crossings into hertz.
    const Level speakerLevel = levelOf(played, 2, 0, 44100, played.size() / 2 - 2048, 44100);
    EXPECT_NEAR(speakerLevel.rmsDb, expectedDb, 0.5);
    EXPECT_NEAR(speakerLevel.frequency, 1000, tolerance);
    ASSERT_GT(returned.size() / 2, std::size_t(48000 * 2.5));
    // Measures the right channel, where the speaker check took the left; the mono microphone was
    // copied to both, so the same level is expected.
    const Level liveLevel = levelOf(returned, 2, 1, 48000, returned.size() / 2 - 2048, 48000);
    EXPECT_NEAR(liveLevel.rmsDb, expectedDb, 0.5) << "the live input returns what it played";
    EXPECT_NEAR(liveLevel.frequency, 1000, tolerance);
    for (CoreAudioHal *hal : {microphone.get(), speaker.get(), liveOut.get(), liveIn.get()}) {
        EXPECT_FALSE(hal->failed()) << hal->failureReason();
        EXPECT_TRUE(hal->close(error)) << error.toStdString();
    }
}

} // namespace
