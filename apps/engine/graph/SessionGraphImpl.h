#pragma once
// Preparing thread builds this layout; the producer thread alone runs it afterwards. Every buffer, delay
// line and processor is allocated at construction, so nothing on the producer thread allocates or locks.

#include "effects/AdaptiveEqProcessor.h"
#include "effects/BusDynamics.h"
#include "effects/DenoiseProcessor.h"
#include "effects/DuckProcessor.h"
#include "effects/LinearPhaseEq.h"
#include "effects/LoudnessMeter.h"
#include "effects/Mixer.h"
#include "effects/ResonanceSuppressor.h"
#include "effects/SoftClipProcessor.h"
#include "effects/StereoProcessor.h"
#include "effects/VoiceChangerProcessor.h"
#include "effects/VoiceModule.h"
#include "effects/VoiceState.h"
#include "effects/VoiceTransformProcessor.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct parv_lsp_handle;

namespace parv::session {

struct SessionGraph::Impl {
    static constexpr std::size_t kMaxSources = 64;
    static constexpr std::size_t kMaxMixes = 5;

    // A two-state fade with a queued next end (the send tap fade's state machine).
    struct BypassFade {
        bool present = false;
        bool running = false;
        bool from = false;
        bool to = false;
        bool target = false;
        std::int32_t counter = 0;
        float level = 0.0f;
    };

    // One built-in voice chain.
    struct Voice {
        Mixer::VoiceState state;
        float gain = 1.0f;
        float makeupGain = 1.0f;
        float reverbMix = 0.0f;
        float compressorMix = 1.0f;
        bool denoiseActive = false;
        std::array<float, 6> stageGains{}; // chain, gate, EQ, compressor, de-esser, reverb
        std::array<float, 6> eqBandGains{};
    };

    // One effect of a chain, built once with its graph.
    struct Stage {
        Stage() = default;
        Stage(Stage &&) noexcept = default;
        Stage &operator=(Stage &&) noexcept = default;
        Stage(const Stage &) = delete;
        Stage &operator=(const Stage &) = delete;
        ~Stage() = default;

        Effect effect;
        std::unique_ptr<Voice> voice;
        std::unique_ptr<VoiceModule> module;
        std::unique_ptr<effects::StereoProcessor> stereo;
        std::unique_ptr<effects::SoftClipProcessor> softClip;
        std::unique_ptr<effects::AdaptiveEqProcessor> adaptiveEq;
        std::unique_ptr<LinearPhaseEq> linearPhaseEq;
        std::unique_ptr<effects::VoiceTransformProcessor> transform;
        // What transform was configured with, its partner's half included: a carried one is reconfigured so.
        effects::MorphSettings transformMorph;
        effects::CorrectionSettings transformCorrection;
        std::unique_ptr<effects::VoiceChangerProcessor> voiceChanger;
        std::unique_ptr<effects::VoiceChangerProcessor> previousVoiceChanger;
        std::unique_ptr<effects::VoiceChangerProcessor> olderVoiceChanger;
        bool voiceChangerDry = false;
        bool transitionActive = false;
        bool modeChange = false;
        bool transitionPrimed = false;
        bool transitionCrossfade = false;
        effects::VoiceChangerSettings previousSettings;
        std::uint64_t primeCount = 0;
        std::uint64_t fadeCount = 0;
        std::int32_t fadeFrames = 1;
        std::int32_t voiceChangerLatency = 0;
        bool nestedFadeActive = false;
        std::uint64_t nestedFadeCount = 0;
        std::unique_ptr<DenoiseProcessor> denoise;
        std::unique_ptr<VoiceModule> postDenoiseExpander;
        std::unique_ptr<effects::ResonanceSuppressor> resonance;
        std::uint64_t sidechainIndex = 32;
        std::vector<float> inputCopy;
        std::vector<float> alignedDry;
        std::vector<float> sidechainInput;
        std::vector<float> sidechainDelay;
        std::vector<float> nativeOutput;
        std::vector<float> pluginAnswered; // kind 14: each frame's share of the plug-in's answer in its output
        std::uint64_t sidechainDelayWrite = 0;
        std::uint64_t streamGeneration = 0;
        bool pluginAdopted = false;
        std::int64_t pluginLatencyFrames = 0;
        std::uint64_t nativePosition = 0;
        bool nativeAdopted = false;
        bool nativeFaulted = false;
        bool eventsDelivered = false;
        bool nativeKeepRunning = false;
        bool nativeDry = false;
        bool nativeFaultPending = false;
        bool passThrough = false;
        std::uint64_t partnerEffectId = 0;
        bool partnerBypassed = false;
        BypassFade bypassFade;
        BypassFade voiceChangerBypassFade;
        std::uint64_t bypassCounter = 0;
        bool denoiseDry = false;
        std::int32_t denoiseFadeHold = 0;
        float denoiseFadeLevel = 1.0f;
        bool engagePending = false;
        float gain = 1.0f;
        float wet = 1.0f;
        float engage = 1.0f;
        float smoothedGain = 1.0f;
        double inputPower = 0.0;
        double outputPower = 0.0;
        std::vector<float> dryDelay;
        std::uint64_t dryDelayPosition = 0;
        std::uint64_t dryPrimed = 0;

        bool effectivelyBypassed() const { return effect.bypass && (partnerEffectId == 0 || partnerBypassed); }
        std::int32_t intrinsicLatency() const;
        std::int32_t latency() const;
        std::int32_t tail() const;
        void reset();
        void process(float &left, float &right, float keyLeft, float keyRight);
        void processVoiceChanger(float &left, float &right);
    };

    enum class Retiring : std::uint8_t { None, Replaced, Removed };

    struct Node {
        std::vector<Stage> stages;
        std::vector<float> buffer;
        std::vector<float> speechProbability;
        float gain = 1.0f;
        // A mute is a fade of the output gain to 0; only a node faded out is skipped (muteSilent). Unmuted,
        // it holds its gain at 0 for muteHold frames, while its chain plays out what it held, then fades in.
        bool muteSilent = false;
        std::uint64_t muteHold = 0;
        std::int32_t latency = 0;
        std::int32_t inputLatency = 0;
        std::int32_t maxLatency = 0;
        std::int32_t minLatency = 0;
        bool faulted = false;
        bool faultLatched = false;
        bool faultStarted = false;
        // A stage a rebuild took out of the running chain keeps playing while it hands over: one replaced (a
        // plug-in instance a commit replaced, or a stage whose place a new one took) plays in place of the
        // stage at retiringIndex until that one is usable, then crossfades to it; a removed one fades out in
        // front of the stage at retiringIndex. Once done it stays here, silent, and its processors or instance
        // are freed with the graph on the main thread.
        Retiring retiring = Retiring::None;
        std::size_t retiringIndex = 0;
        std::int32_t retiringPosition = 0; // frames of the crossfade played
        Stage retiringStage;
    };

    struct ChannelState : Node {
        std::vector<std::uint64_t> sourceIndices;
        std::vector<float> sidechainTap;
        std::unique_ptr<DenoiseProcessor> speechAnalyzer;
        bool privacyDependent = false;
        bool allSourcesPrivate = false;
    };

    struct SendState : Node {
        std::uint64_t channelIndex = 0;
        std::uint64_t mixIndex = 0;
        std::uint64_t delayWrite = 0;
        std::uint64_t silentFrames = 0;
        std::vector<float> delayLine;
        std::int64_t targetDelay = 0;
        std::int64_t previousDelay = 0;
        std::int64_t currentDelay = 0;
        std::uint64_t historyFrames = 0;
        std::int32_t crossfadeRemaining = 0;
        std::uint64_t quietFrames = 0;
        bool privacyDependent = false;
        bool rampActive = false;
        bool rampFirstStage = false;
        std::uint64_t rampWait = 0;
        std::uint64_t rampPosition = 0;
        std::uint64_t rampFirstPosition = 0;
        bool fadeMode = false;
        bool fadePresent = false; // the tap fade mirrors a stage's fade record, present flag included
        bool fadeActive = false;
        bool fadeFrom = false;
        bool fadeTo = false;
        bool fadeNext = false;
        std::uint32_t fadePosition = 0;
        float fadeLevel = 0.0f;
        std::uint64_t fadeHold = 0;
        std::array<std::uint64_t, 2> fadeDelays{};
    };

    struct MixState : Node {
        MixState() = default;
        MixState(MixState &&) noexcept;
        MixState &operator=(MixState &&) noexcept;
        MixState(const MixState &) = delete;
        MixState &operator=(const MixState &) = delete;
        ~MixState();

        parv_lsp_handle *limiter = nullptr; // owned; destroyed through the library
        std::int32_t lspLatency = 0;
        std::int64_t lspTail = 0;
        bool retainedFiniteHistory = false;
        bool continued = false; // the hand-over carried the previous graph's running mix into this one
        std::unique_ptr<DuckProcessor> duck;
        std::unique_ptr<LoudnessMeter> loudness;
        std::unique_ptr<Mixer::TruePeakState> truePeakState;
        std::int32_t lookahead4 = 0;
        bool truePeak = false;
        float limiterGain = 1.0f;
        float ceiling = 1.0f;
        float release = 0.0f;
        std::vector<float> duckGain;
        std::vector<float> monitorInput;
        bool privacyDependent = false;
        bool monitorInvalid = false;
    };

    struct MeterGroup {
        std::uint64_t parent = 0;
        std::vector<std::uint64_t> members;
    };

    // Rolling {min, max} history behind the inspection record.
    struct InspectionRing {
        std::array<HistoryPoint, 256> points{};
        std::uint64_t position = 0;
        std::uint64_t fill = 0;
        HistoryPoint window;
        std::int32_t windowFrames = 0;
    };
    struct InspectionHistory {
        InspectionRing input;
        InspectionRing output;
    };

    // Throws Error values or std::bad_alloc; nothing of a failed construction survives.
    Impl(const Config &config, int sampleRate, std::size_t maxFrames);
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    void prepareNode(Node &node, const std::vector<Effect> &effects, float gain);
    // Charges a delay line of frames against the budget; throws PreparationResources when it does not fit.
    void chargeDelay(std::uint64_t frames);
    void prepareDuck(MixState &mix, const Mix &source);
    void prepareSendDelays();
    void prepareSidechains();
    // Index of the first channel with that id; the channel count when there is none.
    std::uint64_t channelIndex(std::uint64_t channelId) const;
    void reset();
    // Resets the stages of a node from index first on, re-initialising voice chains before their stage.
    void resetStages(Node &node, std::size_t first = 0);
    // Recomputes which nodes carry the microphone, from the configuration and privateSources.
    void refreshPrivacyFlags();
    void setPrivacy(bool muted, bool soft);
    // source, when given, is the meter of the node whose output the buffer holds a copy of: its levels are
    // the input's, and with no stages and a settled gain of 1 the output's too (the buffer stays as it is).
    // A muted node's gain fades towards 0 and rests there exactly once it is inaudible.
    void runNode(Node &node, std::uint64_t frames, float gain, bool muted, NodeMeter &meter, AnalysisBlock *analysis,
                 const NodeMeter *source = nullptr);
    // Whether a node takes part in this block: not when skipped (a muted node that has faded out, or one
    // kept silent for another reason, whose fade then ends at once). A node rendered again after a silent
    // stretch first waits out staleFrames, what its chain still holds from before.
    static bool muteRenders(Node &node, bool muted, bool skipped, std::int64_t staleFrames);
    // Every muted node rests silent (after a reset nothing of a fade is left to hear).
    void silenceMutedNodes();
    static void resetVoice(Voice &voice, const VoiceSettings &settings, int sampleRate);

    // Hand-over, producer thread, inside adoptState: stage carry-over and its predicates.
    void adoptNode(Node &node, Node &previous, NodeMeter &meter, const NodeMeter &previousMeter);
    // The old stage that plays on in the new node while it hands over (Node::retiring): the replaced plug-in
    // at replacedFrom, else one the rebuild removed (replaced when a new stage took its place), else the old
    // node's own still handing over.
    void takeRetiringStage(Node &node, Node &previous, bool playing, std::size_t replacedFrom);
    bool sameNodeTimebase(const Node &node, const Node &previous, bool allowTransitions,
                          bool ignoreInputLatency) const;
    static bool ordinaryPrefixMatches(const Stage &stage, const Stage &previous);
    bool ordinaryVoiceInputMatches(const Node &node) const;
    bool sameDenoiseRouteInput(const Node &node, const Node &previous, std::size_t index,
                               std::size_t previousIndex) const;
    bool denoiseInputTransition(const Node &node, const Node &previous, std::size_t last,
                                std::size_t previousLast) const;
    // Hand-over: proven transitions and the send delay lines.
    bool exactVstTransition(const Impl &previous, std::uint64_t effectId, bool builtin) const;
    bool ordinaryVoiceRoutesMatch(const Impl &previous) const;
    bool narrowDenoiseSendPdc(const Impl &previous, const SendState &send, const SendState &previousSend) const;
    // Its per-channel half; the send pass memoises it in narrowMemo (0 unknown, 1 passes, 2 fails) while
    // narrowMemoActive is set, since no channel of either graph changes during that pass.
    bool denoiseSwitchChannel(const Impl &previous, std::size_t channel) const;
    mutable std::array<std::uint8_t, 32> narrowMemo{};
    bool narrowMemoActive = false;
    // matchedSends[i]: index of the old send that new send i was matched to, or kUnmatched.
    static constexpr std::uint32_t kUnmatched = ~std::uint32_t{0};
    void handOverSendDelays(Impl &previous, const std::uint32_t *matchedSends);
    // The voice changer in a mode-change transition whose crossfade the delays into mix index `mix` follow.
    const Stage *modeChangeFollowed(const Impl &previous, std::size_t mix) const;

    Config config;
    std::int32_t sampleRate = 48000;
    std::uint64_t maxFrames = 0;
    float gainSmoothing = 0.0f;
    std::vector<ChannelState> channels;
    std::vector<SendState> sends;
    std::vector<MixState> mixes;
    std::vector<NodeMeter> channelMeters;
    std::vector<NodeMeter> sendMeters;
    std::vector<NodeMeter> mixMeters;
    std::vector<MeterGroup> channelMeterGroups;
    std::vector<MeterGroup> sendMeterGroups;
    std::vector<float> meterScratch;
    std::vector<float> stageScratch; // a block a stage renders whole before its frames are blended in
    std::vector<float> retiringScratch; // a node's input, then its retiring stage's output (Node::retiring)
    std::array<const float *, kMaxSources> sourceSamples{};
    std::array<bool, kMaxSources> privateSources{};
    std::array<std::uint64_t, kMaxSources> naturalRetirementSourceIds{};
    std::uint64_t naturalRetirementSourceCount = 0;
    Mixer::Phases limiterPolyphase{};
    Mixer::Decimator limiterFir{};
    bool privacyApplied = false;
    bool outputMuteLatched = false;
    bool privacySoft = false;
    std::array<std::uint64_t, kMaxMixes> finiteDrainMixIds{};
    std::uint64_t finiteDrainMixCount = 0;
    std::uint64_t allocatedVoiceProcessors = 0;
    std::uint64_t preparationBytes = 0;
    std::uint64_t inspectedEffectId = 0;
    std::uint64_t inspectKey = 0;
    EffectInspection inspection;
    InspectionHistory inspectionHistory;
    std::uint64_t duckInspectMixId = 0;
    std::uint64_t duckInspectChannelId = 0;
    DuckInspection duckInspection;
    std::uint64_t auditionEffectId = 0;
    AuditionMode auditionMode = AuditionMode::Off;
    std::vector<float> auditionBuffer;
    bool auditionActive = false;
    std::uint32_t auditionLatency = 0;
    float auditionScale = 1.0f; // the matched audition's level, moving with the gain smoothing
    std::uint64_t vstTransitionEffectId = 0;
    std::uint64_t builtinTransitionEffectId = 0;
    std::uint64_t denoiseTransitionEffectId = 0;
    Impl *previousGraph = nullptr;
    bool ordinaryRoutes = false;
};

} // namespace parv::session
