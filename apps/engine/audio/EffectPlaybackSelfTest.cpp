// The audio host's contract tests of sound-effect playback and of the calibration queue: a bare host, the
// producer's own code driven on the calling thread, no devices.

#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "sources/EffectStreamReader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace parv::engine {

namespace {

// Checks effect playback and calibration by calling the host's producer steps directly and
// comparing its buffers with exact values. For playback, commands are pushed, applied and then
// rendered into a block before the buses are read. Calibration is armed, fed with captured frames
// and polled from its queue. A failed check prints its line and returns false from the enclosing
// function, since later steps build on the state the earlier ones left. The sample values are
// exactly representable in float, which is why == is enough.
#define PLAYBACK_CHECK(condition)                                                                                  \
    do {                                                                                                           \
        if (!(condition)) {                                                                                        \
            std::fprintf(stderr, "native cue PCM contract failed at %d\n", __LINE__);                              \
            return false;                                                                                          \
        }                                                                                                          \
    } while (false)

#define CALIBRATION_CHECK(condition)                                                                               \
    do {                                                                                                           \
        if (!(condition)) {                                                                                        \
            std::fprintf(stderr, "calibration privacy contract failed at %d\n", __LINE__);                         \
            return false;                                                                                          \
        }                                                                                                          \
    } while (false)

// A streamed clip that always has 0.25 ready.
class StreamSource final : public EffectStreamReader {
public:
    bool read(float *out, std::size_t frames) override
    {
        std::fill(out, out + 2 * frames, 0.25f);
        return true;
    }
    bool ready(std::size_t) const override { return true; }
    std::int64_t sampleCount() const override { return 96000; }
    bool failure() const override { return false; }
};

} // namespace

bool WasapiAudio::effectPlaybackSelfTest()
{
    std::atomic<bool> emergency{false};
    WasapiAudio host(emergency);
    Data &d = host.data();
    d.sessionToken.store(1);

    // Left and right differ in B and C so that swapped channels show, and the clips differ from
    // each other so that a bus sample tells which clip it came from.
    std::vector<float> clipA(2048, 0.0625f), clipB(2048), clipC(2048);
    for (std::size_t i = 0; i < 2048; i += 2) {
        clipB[i] = 0.125f;
        clipB[i + 1] = -0.25f;
        clipC[i] = -0.375f;
        clipC[i + 1] = 0.5f;
    }
    auto play = [&](std::uint64_t sequence, std::int32_t slot, std::int32_t effectId, const float *clip, bool preview) {
        Data::Command command;
        command.kind = Data::Command::Play;
        command.sessionToken = 1;
        command.sequence = sequence;
        command.slot = slot;
        command.effect.effectId = effectId;
        command.effect.samples = clip;
        command.effect.end = 2048;
        command.effect.active = true;
        command.effect.preview = preview;
        command.effect.formal = !preview;
        return d.commands.push(command);
    };
    // Both commands wait in the queue and are applied in one go: a normal cue in slot 0 and a
    // preview in slot 1, which must reach separate buses.
    PLAYBACK_CHECK(play(1, 0, 0, clipB.data(), false));
    PLAYBACK_CHECK(play(2, 1, 1, clipA.data(), true));
    d.applyCommands();
    d.renderEffectBlocks(128);
    PLAYBACK_CHECK(d.effectsBus[0] == 0.125f && d.effectsBus[1] == -0.25f);
    PLAYBACK_CHECK(d.previewBus[0] == 0.0625f);

    PLAYBACK_CHECK(play(3, 2, 2, clipC.data(), false));
    d.applyCommands();
    d.renderEffectBlocks(128);
    PLAYBACK_CHECK(d.appliedSequence.load() == 3);
    // The new normal cue ends the one in slot 0 although it plays in slot 2, while the preview in
    // slot 1 goes on.
    PLAYBACK_CHECK(!d.voices[0].active && d.voices[1].active && d.voices[2].active);
    // Were the old cue still mixed in, the left side would be 0.125 - 0.375 = -0.25 and the right
    // -0.25 + 0.5 = 0.25.
    PLAYBACK_CHECK(d.effectsBus[0] == -0.375f && d.effectsBus[1] == 0.5f);
    PLAYBACK_CHECK(d.effectMonitorSend[0] == -0.375f);
    PLAYBACK_CHECK(d.effectLiveSend[1] == 0.5f);
    PLAYBACK_CHECK(d.previewBus[0] == 0.0625f);
    std::printf("PASS native Play owner replaces all normal cues at one command boundary; first next-block PCM "
                "L=%.6f R=%.6f, independent preview=%.6f\n",
                -0.375, 0.5, 0.0625);

    // The running preview's 0.0625 would otherwise add to the sums checked next.
    for (Data::RawEffect &voice : d.voices)
        d.retire(voice);
    StreamSource stream;
    Data::RawEffect &voice = d.voices[0];
    // The voice is set up by hand, past the command queue, and points at a local object. It is
    // retired at the end while stream still exists, because host is declared earlier and outlives
    // it.
    voice.stream = &stream;
    voice.end = 96000;
    voice.active = true;
    voice.preview = true;
    // The stream's 0.25 times this gain gives the 0.125 expected in the following checks.
    voice.gain = 0.5f;
    d.renderEffectBlocks(128);
    PLAYBACK_CHECK(d.previewBus[0] == 0.125f);
    PLAYBACK_CHECK(d.effectsBus[0] == 0.0f && d.effectLiveSend[0] == 0.0f && d.voiceBlocks[0][0] == 0.0f);
    PLAYBACK_CHECK(d.voiceSources[0] == 0);

    voice.preview = false;
    d.renderEffectBlocks(128);
    PLAYBACK_CHECK(d.effectsBus[0] == 0.125f && d.voiceBlocks[0][0] == 0.0f);

    // With a source id the same 0.125 moves from the effects bus to the voice's own block, and the
    // bus must fall silent so that the cue is not counted twice.
    voice.sourceId = 123;
    d.renderEffectBlocks(128);
    PLAYBACK_CHECK(d.effectsBus[0] == 0.0f && d.voiceBlocks[0][0] == 0.125f);
    PLAYBACK_CHECK(d.voiceSources[0] == 123);

    d.retire(voice);
    std::printf("PASS native streamed cue preview and legacy PCM stay outside formal source buffers; routed source "
                "uses actual cue gain\n");
    return true;
}


bool WasapiAudio::calibrationSelfTest()
{
    std::atomic<bool> emergency{false};
    WasapiAudio host(emergency);
    Data &d = host.data();
    // No device is running here, so the flag is set by hand for the running() checks below and
    // cleared again before host goes away.
    d.runningFlag.store(true);
    Settings settings;
    settings.micMuted = settings.emergency = settings.previewLive = settings.outputMuted = false;
    d.mixer = std::make_unique<Mixer>(48000);
    d.mixer->configure(settings);
    std::vector<float> eighth(2 * 256, 0.125f), sixteenth(2 * 256, 0.0625f);
    QString error;
    CalibrationBlock block;
    // Counting empties the queue, so each call sees only the blocks added since the last one.
    auto queued = [&] {
        std::size_t n = 0;
        while (host.pollCalibration(block))
            ++n;
        return n;
    };

    CALIBRATION_CHECK(host.beginCalibration(1, 1, error));
    d.captureCalibration(1, eighth.data(), 256);
    CALIBRATION_CHECK(host.pollCalibration(block) && block.token == 1 && block.samples[0] == 0.125f);

    for (std::uint64_t frames : {std::uint64_t(96), std::uint64_t(240)}) {
        // The block size doubles as the token, so a block left from the other size fails both
        // tests in drain.
        CALIBRATION_CHECK(host.beginCalibration(1, frames, error));
        const std::uint64_t drops = host.calibrationDrops();
        // Poll gaps in frames: at 48000 they are 150, 200 and 100 ms. The longest spans 9600 / 96
        // = 100 blocks, which fits the 128 slots without a drop.
        const std::uint64_t steps[] = {7200, 9600, 4800};
        std::uint64_t captured = 0, popped = 0, nextPoll = 4800;
        bool sizes = true;
        auto drain = [&] {
            while (host.pollCalibration(block)) {
                sizes = sizes && block.frames == frames && block.token == frames;
                popped += block.frames;
            }
        };
        // 384000 frames are 8 s and divide evenly by both sizes, into 4000 and 1600 blocks, so the
        // total popped can be compared exactly.
        for (std::size_t poll = 0; captured < 384000;) {
            d.captureCalibration(1, eighth.data(), frames);
            captured += frames;
            if (captured >= nextPoll) {
                drain();
                nextPoll += steps[poll++ % 3];
            }
        }
        drain();
        CALIBRATION_CHECK(sizes);
        CALIBRATION_CHECK(host.calibrationDrops() == drops);
        CALIBRATION_CHECK(popped == 384000);
    }
    // The queue's size as its two counters and 128 blocks (its counters sit on cache lines of their own).
    std::printf("Calibration queue: block=%zu bytes, slots=128, queue=%zu bytes; coverage=256ms exclusive/640ms "
                "shared; 8s at 100/150/200ms polls passed\n",
                sizeof(CalibrationBlock), 128 * sizeof(CalibrationBlock) + 2 * sizeof(std::uint64_t));

    CALIBRATION_CHECK(host.running());
    CALIBRATION_CHECK(host.beginCalibration(1, 1, error));
    // Each pass trips one stop: the microphone mute, the emergency setting, then the shared
    // emergency flag. The capture must queue nothing, count a drop and clear the target.
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t drops = host.calibrationDrops();
        settings.micMuted = i == 0;
        settings.emergency = i == 1;
        emergency.store(i == 2);
        d.mixer->configure(settings);
        d.captureCalibration(1, eighth.data(), 256);
        CALIBRATION_CHECK(queued() == 0);
        CALIBRATION_CHECK(host.calibrationDrops() > drops);
        CALIBRATION_CHECK(d.calibrationTarget.load() == 0);
        // Lifting the stop must not resume the calibration: the next capture still queues nothing,
        // and only then does a new beginCalibration arm it, with tokens 2, 3 and 4 in turn.
        settings.micMuted = settings.emergency = false;
        emergency.store(false);
        d.mixer->configure(settings);
        d.captureCalibration(1, eighth.data(), 256);
        CALIBRATION_CHECK(queued() == 0);
        CALIBRATION_CHECK(host.running());
        CALIBRATION_CHECK(host.beginCalibration(1, std::uint64_t(i) + 2, error));
    }

    // The last pass left token 4 armed. Ending with true must leave no captured block for a later
    // poll.
    d.captureCalibration(1, eighth.data(), 256);
    host.endCalibration(true);
    CALIBRATION_CHECK(queued() == 0);

    CALIBRATION_CHECK(host.beginCalibration(2, 8, error));
    // Frames of source 1 are ignored while source 2 is calibrated; the different sample value
    // shows whose block came through.
    d.captureCalibration(1, eighth.data(), 256);
    CALIBRATION_CHECK(queued() == 0);
    d.captureCalibration(2, sixteenth.data(), 256);
    CALIBRATION_CHECK(host.pollCalibration(block) && block.token == 8 && block.samples[0] == 0.0625f);
    CALIBRATION_CHECK(queued() == 0);

    host.endCalibration(true);
    CalibrationBlock stale{};
    stale.token = 7;
    stale.frames = 256;
    stale.samples[0] = 0.0625f;
    // Pushed straight into the queue with no calibration going on, like a block that arrives late;
    // ending once more must still clear it.
    CALIBRATION_CHECK(d.calibrationBlocks.push(stale));
    host.endCalibration(true);
    CALIBRATION_CHECK(queued() == 0);

    CALIBRATION_CHECK(host.beginCalibration(2, 8, error));
    const std::uint64_t drops = host.calibrationDrops();
    // After ending with false, a reset of source 1 changes nothing, while one of source 2 still
    // counts a drop and disarms, so that the capture after it queues nothing.
    host.endCalibration(false);
    d.resetInputSource(1, false);
    CALIBRATION_CHECK(host.calibrationDrops() == drops);
    d.resetInputSource(2, false);
    CALIBRATION_CHECK(host.calibrationDrops() == drops + 1);
    CALIBRATION_CHECK(d.calibrationArmed.load() == 0);
    d.captureCalibration(2, sixteenth.data(), 256);
    CALIBRATION_CHECK(queued() == 0);

    CALIBRATION_CHECK(host.beginCalibration(2, 9, error));
    d.captureCalibration(2, sixteenth.data(), 256);
    CALIBRATION_CHECK(host.pollCalibration(block) && block.token == 9);
    host.endCalibration(true);
    d.runningFlag.store(false);
    return true;
}

} // namespace parv::engine
