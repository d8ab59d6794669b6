// Configuration of the fixed mixer: construction, clamping, which block drives which bus, transitions, reset and
// latency. Runs on whichever single thread owns the mixer; nothing but the constructor allocates.

#include "effects/Mixer.h"
#include "effects/MixerBusState.h"
#include "effects/RoutingGraph.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv {

namespace {

using voice::clampSetting;

// Turns an integer switch into 0 or 1: -3 and 0 give 0, while 2 gives 1.
std::int32_t oneIfPositive(std::int32_t value)
{
    return value > 0 ? 1 : 0;
}

} // namespace

// The rate is held within 8000 to 96000 Hz before the smoothing factor is derived from it;
// sampleRate_ is declared ahead of smoothing_, so it is ready by then. The factor is a one-pole
// step with a time constant of 8 ms: at 48000 Hz that is 384 frames, and 1 - exp(-1/384) is about
// 0.0026.
Mixer::Mixer(int sampleRate)
    : phases_(std::make_unique<Phases>())
    , decimator_(std::make_unique<Decimator>())
    , sampleRate_(sampleRate < 8001 ? 8000 : std::min(sampleRate, 96000))
    , smoothing_(1.0f - std::exp(-1.0f / (float(sampleRate_) * 0.008f)))
{
    routing_ = std::make_unique<routing::RoutingGraph>(sampleRate_);
    buses_.reset(new BusState[4]);
    limiterFilters(*phases_, *decimator_);
    // Throws std::bad_alloc; the bus states then free the model states made so far.
    for (std::size_t b = 0; b < 4; ++b) {
        voice::VoiceState &v = buses_[b].voiceState;
        v.denoiseLeft = parv_rnnoise_create();
        if (!v.denoiseLeft)
            throw std::bad_alloc();
        v.denoiseRight = parv_rnnoise_create();
        if (!v.denoiseRight)
            throw std::bad_alloc();
    }
    warmDenoiseModel(buses_[0].voiceState.denoiseLeft);
    // configure has to come first: it computes the targets, such as ceilingTarget, that reset then
    // copies into the running values.
    configure(Settings());
    reset();
}

// Defined here because the header only declares BusState and RoutingGraph, and the unique_ptr
// members need the complete types to delete them.
Mixer::~Mixer() = default;

void Mixer::normalizeVoice(VoiceSettings &v, int sampleRate)
{
    const float fs = float(sampleRate);
    // The flag itself is cleared at other rates, so code that reads the normalized settings needs
    // no rate check of its own.
    if (sampleRate != 48000)
        v.denoise = false;
    v.gain = clampSetting(v.gain, 1, 0, 8);
    v.reverbMix = clampSetting(v.reverbMix, 0.15f, 0, 1);
    v.thresholdDb = clampSetting(v.thresholdDb, -18, -60, 0);
    v.ratio = clampSetting(v.ratio, 3, 1, 20);
    v.attackMs = clampSetting(v.attackMs, 10, 0.1f, 200);
    v.releaseMs = clampSetting(v.releaseMs, 150, 10, 2000);
    v.deessAmount = clampSetting(v.deessAmount, 0.25f, 0, 1);
    v.gateThresholdDb = clampSetting(v.gateThresholdDb, -55, -90, -10);
    v.kneeDb = clampSetting(v.kneeDb, 6, 0, 24);
    v.makeupGain = clampSetting(v.makeupGain, 1, 0.1f, 8);
    // Upper frequency limits follow the rate and stay below half of it. At 8000 Hz the middle
    // value is min(3200, 5500) = 3200 and the top is 3600.
    v.deessHz = clampSetting(v.deessHz, std::min(0.4f * fs, 5500.0f), 1000, 0.45f * fs);
    v.reverbSeconds = clampSetting(v.reverbSeconds, 1.2f, 0.1f, 6);
    v.preDelayMs = clampSetting(v.preDelayMs, 12, 0, 80);
    v.denoiseStrength = clampSetting(v.denoiseStrength, 1, 0, 1);
    // -0.445527911 dB is a linear gain of 0.95.
    v.limiterCeilingDb = clampSetting(v.limiterCeilingDb, -0.445527911f, -12, -0.1f);
    v.limiterReleaseMs = clampSetting(v.limiterReleaseMs, 80, 10, 1000);
    v.gateRatio = clampSetting(v.gateRatio, 4, 1, 20);
    v.gateRangeDb = clampSetting(v.gateRangeDb, 60, 0, 80);
    v.gateKneeDb = clampSetting(v.gateKneeDb, 6, 0, 24);
    v.gateAttackMs = clampSetting(v.gateAttackMs, 5, 0.1f, 200);
    v.gateHoldMs = clampSetting(v.gateHoldMs, 120, 0, 2000);
    v.gateReleaseMs = clampSetting(v.gateReleaseMs, 150, 10, 3000);
    v.gateHysteresisDb = clampSetting(v.gateHysteresisDb, 6, 0, 12);
    v.gateSidechainHPHz = clampSetting(v.gateSidechainHPHz, 0, 0, 1000);
    v.gateSidechainLPHz = clampSetting(v.gateSidechainLPHz, 0.45f * fs, 1000, 0.45f * fs);
    v.compressorRmsMs = clampSetting(v.compressorRmsMs, 10, 1, 100);
    v.compressorSidechainHPHz = clampSetting(v.compressorSidechainHPHz, 0, 0, 1000);
    v.compressorMix = clampSetting(v.compressorMix, 1, 0, 1);
    v.deessBandwidthOct = clampSetting(v.deessBandwidthOct, 1, 0.1f, 4);
    v.deessThresholdDb = clampSetting(v.deessThresholdDb, -32, -60, 0);
    v.deessRangeDb = clampSetting(v.deessRangeDb, 12, 0, 30);
    v.deessRatio = clampSetting(v.deessRatio, 4, 1, 20);
    v.deessAttackMs = clampSetting(v.deessAttackMs, 1, 0.1f, 50);
    v.deessReleaseMs = clampSetting(v.deessReleaseMs, 80, 10, 1000);
    v.reverbRoomSize = clampSetting(v.reverbRoomSize, 0.5f, 0.1f, 1);
    v.reverbDiffusion = clampSetting(v.reverbDiffusion, 0.65f, 0, 1);
    // The upper limit is the smaller of two: at 48000 Hz 0.45 * fs is 21600, so 18000 holds, while
    // at 22050 Hz it is 9922.5.
    v.reverbDampingHz = clampSetting(v.reverbDampingHz, 6000, 500, std::min(0.45f * fs, 18000.0f));
    v.reverbLowCutHz = clampSetting(v.reverbLowCutHz, 120, 20, 1000);
    v.reverbHighCutHz = clampSetting(v.reverbHighCutHz, 12000, 1000, 0.45f * fs);
    v.reverbEarlyMix = clampSetting(v.reverbEarlyMix, 0.25f, 0, 1);
    v.reverbWidth = clampSetting(v.reverbWidth, 1, 0, 2);
    v.limiterLookaheadMs = clampSetting(v.limiterLookaheadMs, 2, 1, 5);
    v.compressorDetector = oneIfPositive(v.compressorDetector);
    v.deessMode = oneIfPositive(v.deessMode);
    for (std::size_t b = 0; b < 6; ++b) {
        v.eqDb[b] = clampSetting(v.eqDb[b], 0, -18, 18);
        v.eqHz[b] = clampSetting(v.eqHz[b], 1000, 20, 0.45f * fs);
        v.eqQ[b] = clampSetting(v.eqQ[b], 0.707f, 0.1f, 10);
        v.eqThresholdDb[b] = clampSetting(v.eqThresholdDb[b], -24, -60, 0);
        v.eqRangeDb[b] = clampSetting(v.eqRangeDb[b], -6, -18, 18);
        v.eqRatio[b] = clampSetting(v.eqRatio[b], 2, 1, 20);
        v.eqAttackMs[b] = clampSetting(v.eqAttackMs[b], 10, 0.1f, 200);
        v.eqReleaseMs[b] = clampSetting(v.eqReleaseMs[b], 150, 10, 3000);
        if (v.eqType[b] >= 3)
            v.eqDynamic[b] = false; // dynamic bands are bell and shelf filters only
        v.eqType[b] = std::clamp(v.eqType[b], 0, 5);
        // An unlisted slope becomes 12 rather than the nearest step, so 40 gives 12 and not 36.
        const std::int32_t slope = v.eqSlope[b];
        if (slope != 12 && slope != 24 && slope != 36 && slope != 48)
            v.eqSlope[b] = 12;
    }
}

void Mixer::normalizeBus(BusSettings &bus, int sampleRate)
{
    bus.mic = clampSetting(bus.mic, 1, 0, 2);
    bus.music = clampSetting(bus.music, 0.5f, 0, 2);
    bus.aux = clampSetting(bus.aux, 0, 0, 2);
    bus.system = clampSetting(bus.system, 0.7f, 0, 2);
    bus.effects = clampSetting(bus.effects, 0.7f, 0, 2);
    bus.master = clampSetting(bus.master, 0.8f, 0, 1);
    bus.duckThresholdDb = clampSetting(bus.duckThresholdDb, -32.0411987f, -60, 0);
    // -10.4575748 dB is a linear gain of 0.3.
    bus.duckAttenuationDb = clampSetting(bus.duckAttenuationDb, -10.4575748f, -30, 0);
    bus.duckAttackMs = clampSetting(bus.duckAttackMs, 15, 1, 200);
    bus.duckHoldMs = clampSetting(bus.duckHoldMs, 200, 0, 2000);
    bus.duckReleaseMs = clampSetting(bus.duckReleaseMs, 350, 20, 3000);
    bus.duckHysteresisDb = clampSetting(bus.duckHysteresisDb, 3, 0, 12);
    bus.duckSidechainHPHz = clampSetting(bus.duckSidechainHPHz, 0, 0, 1000);
    bus.duckDetector = oneIfPositive(bus.duckDetector);
    normalizeVoice(bus.voice, sampleRate);
}

// Buses 2 and 3 share the live block until their separate flag is set, and an index past 3 gets
// the live block too. The result refers into settings, so its contents change with the next
// configure.
const BusSettings &Mixer::parameters(std::size_t bus) const
{
    if (bus == 0)
        return settings.monitor;
    if (bus == 2 && settings.bus2Separate)
        return settings.bus2;
    if (bus == 3 && settings.bus3Separate)
        return settings.bus3;
    return settings.live;
}

int Mixer::lookaheadSamples(const VoiceSettings &voice) const
{
    return voice::truePeakLookahead(voice.limiterLookaheadMs, sampleRate_);
}

// An index past 3 answers the last bus instead of reading beyond the array.
const Mixer::BusState &Mixer::busState(std::size_t bus) const
{
    return buses_[std::min<std::size_t>(bus, 3)];
}

// Leaves the limiter gains, the ceiling and the voice state alone, and does not reach the routing
// sink. resetBusDelays adds the sink for one bus; the full clear in configure resets the whole
// graph instead.
void Mixer::clearBusDelay(BusState &bus)
{
    voice::resetTruePeak(bus.truePeakState);
    voice::resetTruePeak(bus.derivedTruePeakState);
    bus.outputHistoryLeft = {};
    bus.outputHistoryRight = {};
    bus.outputHistoryPosition = 0;
    voice::resetDuck(bus.duckState);
}

void Mixer::resetBusDelays(std::size_t b)
{
    clearBusDelay(buses_[b]);
    routing_->resetSink(b);
}

bool Mixer::configureRouting(const routing::Config &config, routing::Error *error)
{
    return routing_->configure(config, error);
}

// Compares the old and new settings to find transitions, installs the clamped settings, updates
// each bus's derived values, and only then clears what a transition made stale. Clearing happens
// on the step into a mute, not on release or while it lasts, so repeating the same settings does
// not interrupt the sound.
void Mixer::configure(const Settings &next)
{
    const bool fullClear = (next.micMuted && !settings.micMuted) || (next.emergency && !settings.emergency);
    const int oldAudition = settings.sidechainAudition;
    // Copies, not references: parameters answers a reference into settings, which the next
    // statement overwrites. The effective block of each bus is kept, so a bus that switches
    // between the live block and its own is compared with what really drove it before.
    const std::array<BusSettings, 4> old{parameters(0), parameters(1), parameters(2), parameters(3)};

    settings = next;
    settings.sidechainAudition = std::clamp(settings.sidechainAudition, 0, 6);
    // With the microphone muted or in an emergency there is no detector signal to listen to, so
    // the audition is dropped before it is compared with the old one below.
    if (settings.emergency || settings.micMuted)
        settings.sidechainAudition = 0;
    // All four blocks are clamped, including separate ones that are not in use, so parameters can
    // hand out any of them.
    for (BusSettings *bus : {&settings.monitor, &settings.live, &settings.bus2, &settings.bus3})
        normalizeBus(*bus, sampleRate_);
    // Only the monitor bus carries the monitor-only source, and the third bus never carries system audio.
    settings.live.aux = 0;
    settings.bus2.aux = 0;
    settings.bus3.aux = 0;
    settings.bus2.system = 0;

    const float fs = float(sampleRate_);
    for (std::size_t b = 0; b < 4; ++b) {
        const BusSettings &p = parameters(b);
        const BusSettings &o = old[b];
        BusState &bus = buses_[b];
        configureVoiceDSP(bus.voiceState, p.voice, sampleRate_);
        voice::prepareDuck(bus.duckState, p, sampleRate_);
        // Decibels to linear gain: -6 dB gives about 0.501. Only the target is set here; reset is
        // where the running ceiling is made equal to it.
        bus.ceilingTarget = std::pow(10.0f, p.voice.limiterCeilingDb / 20.0f);
        // One-pole factor for the release time: 80 ms at 48000 Hz is 3840 frames, so 1 -
        // exp(-1/3840) is about 0.00026.
        bus.limiterRelease = 1.0f - std::exp(-1.0f / (p.voice.limiterReleaseMs * 0.001f * fs));
        if (p.voice.limiter && p.voice.limiterTruePeak) {
            const std::int32_t lookahead = lookaheadSamples(p.voice);
            // Both limiter states are armed only when inactive or when the lookahead in samples
            // has changed. Without this test every configure would arm a running limiter again.
            for (voice::TruePeakState *tp : {&bus.truePeakState, &bus.derivedTruePeakState})
                if (!tp->active || tp->lookahead != lookahead)
                    voice::armTruePeak(*tp, p.voice.limiterLookaheadMs, sampleRate_);
        }
        const bool micMutedNow = p.micMuted && !o.micMuted;
        // A muted source has already been mixed into the delayed output, so the delays must be
        // emptied or its tail would still be heard. The voice state is cleared only for the
        // microphone, whose signal it holds.
        const bool sourceMutedNow = (p.musicMuted && !o.musicMuted) || (p.systemMuted && !o.systemMuted)
                                    || (p.effectsMuted && !o.effectsMuted);
        if (micMutedNow)
            clearVoiceDSP(bus.voiceState, p.voice, sampleRate_);
        if (micMutedNow || sourceMutedNow) {
            resetBusDelays(b);
            meters[b] = BusMeters{};
            captures[b] = Capture{};
        }
        // Muting the whole bus empties its voice and delays but leaves its meters and capture as
        // they are.
        if (p.muted && !o.muted) {
            clearVoiceDSP(bus.voiceState, p.voice, sampleRate_);
            resetBusDelays(b);
        }
    }

    const int audition = settings.sidechainAudition;
    // Audition values alternate between the buses: odd ones listen to the monitor, even ones to
    // live, so 4 gives (4 - 1) % 2 = 1. The test for 0 must stay in front, as 0 would give -1 and
    // a huge index.
    const bool listenedMuted = audition != 0 && parameters(std::size_t((audition - 1) % 2)).micMuted
                               && !old[std::size_t((audition - 1) % 2)].micMuted;
    // The audition is heard on the monitor bus, so only bus 0 is emptied when the selection
    // changes or the bus listened to has its microphone muted.
    if (audition != oldAudition || listenedMuted) {
        resetBusDelays(0);
        captures[0] = Capture{};
    }

    // Runs after the loop above so that the voice states are cleared with the new settings already
    // configured. One reset of the routing graph replaces the sink resets.
    if (fullClear) {
        for (std::size_t b = 0; b < 4; ++b) {
            clearVoiceDSP(buses_[b].voiceState, parameters(b).voice, sampleRate_);
            clearBusDelay(buses_[b]);
        }
        routing_->reset();
        meters = {};
        for (Capture &c : captures)
            c = Capture{};
    }
}

// Keeps the configured settings except for the audition, which is switched off. It relies on
// configure having run, since the ceiling is taken from ceilingTarget.
void Mixer::reset()
{
    routing_->reset();
    meters = {};
    for (Capture &c : captures)
        c = Capture{};
    settings.sidechainAudition = 0;
    for (std::size_t b = 0; b < 4; ++b) {
        const BusSettings &p = parameters(b);
        BusState &bus = buses_[b];
        clearVoiceDSP(bus.voiceState, p.voice, sampleRate_);
        bus.levels = {};
        voice::resetDuck(bus.duckState);
        // Engaged at once when the chain and the suppression are on, so busLatency includes the
        // 960 frames straight after a reset.
        bus.voiceState.denoiseEngaged = p.voice.enabled && p.voice.denoise && bus.voiceState.denoiseLeft
                                        && bus.voiceState.denoiseRight;
        const bool truePeak = p.voice.limiter && p.voice.limiterTruePeak;
        for (voice::TruePeakState *tp : {&bus.truePeakState, &bus.derivedTruePeakState}) {
            voice::resetTruePeak(*tp);
            // Set after resetTruePeak, so the final armed state and lookahead come from the
            // settings and not from what the limiter did before.
            tp->active = truePeak;
            tp->lookahead = lookaheadSamples(p.voice);
        }
        bus.outputHistoryLeft = {};
        bus.outputHistoryRight = {};
        bus.outputHistoryPosition = 0;
        bus.limiterGain = bus.derivedLimiterGain = 1.0f;
        bus.ceiling = bus.ceilingTarget;
        voice::snapVoice(bus.voiceState, p.voice);
    }
}

// Unmuting does not bring an earlier audition back. As micMuted is already set here, a later
// configure that also has it set sees no new mute and skips the full clear.
void Mixer::setMicrophoneMuted(bool muted)
{
    settings.micMuted = muted;
    if (muted || settings.emergency)
        settings.sidechainAudition = 0;
}

// Read from the limiter state rather than the settings, so it reports the delay the limiter is
// really armed for.
int Mixer::truePeakPart(std::size_t bus) const
{
    return voice::truePeakLatency(buses_[bus].truePeakState);
}

// Once engaged, suppression adds 960 frames, which is 20 ms at 48000 Hz; the limiter's lookahead
// delay comes on top.
int Mixer::busLatency(std::size_t bus) const
{
    return (buses_[bus].voiceState.denoiseEngaged ? 960 : 0) + truePeakPart(bus);
}

int Mixer::latencyFrames(bool live) const
{
    return busLatency(live ? 1 : 0);
}

int Mixer::latencyFrames(Bus bus) const
{
    // A bus without its own block reports the latency of live, which drives it. The return after
    // the switch covers a value outside the enum.
    switch (bus) {
    case Bus::Monitor: return busLatency(0);
    case Bus::Live: return busLatency(1);
    case Bus::LiveWithoutSystem: return busLatency(settings.bus2Separate ? 2 : 1);
    case Bus::RawMicrophone: return busLatency(settings.bus3Separate ? 3 : 1);
    }
    return 0;
}

int Mixer::monitorLatencyFrames() const
{
    const int audition = settings.sidechainAudition;
    if (audition != 0) {
        // The delay is made of two buses: suppression from the bus listened to, and the limiter
        // from the monitor, which carries the signal out. Audition 2 listens to live, so with
        // suppression engaged there it is 960 + 1 plus the monitor's limiter part.
        const std::size_t listened = std::size_t((audition - 1) % 2);
        // The monitor renders before the live bus in each frame: a live detector signal is one frame old.
        return (buses_[listened].voiceState.denoiseEngaged ? 960 : 0) + (listened == 1 ? 1 : 0) + truePeakPart(0);
    }
    // With the live preview on, the monitor reports the latency of live instead of its own.
    return busLatency(settings.previewLive ? 1 : 0);
}

} // namespace parv
