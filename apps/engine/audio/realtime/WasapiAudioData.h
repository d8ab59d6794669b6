#pragma once

// The audio host's private state: one record allocated by the host's constructor and never resized.
// Every ring, block buffer, voice, capture slot and statistic the producer touches lives here, so the
// producer allocates nothing. The producer thread is the only writer of real-time state; the control
// side reaches it through the rings and the atomic words below.

#include "graph/AnalysisBlock.h"
#include "audio/WasapiAudio.h"
#include "audio/realtime/AnalysisRecords.h"
#include "audio/realtime/BlockTiming.h"
#include "audio/realtime/DevicePlans.h"
#include "audio/realtime/EffectVoices.h"
#include "audio/realtime/FixedQueue.h"
#include "audio/realtime/HostCommand.h"
#include "audio/realtime/HostStateWords.h"
#include "audio/realtime/MacAudioWorkInterval.h"
#include "audio/realtime/PreparedComparison.h"
#include "audio/realtime/ProducerSchedule.h"
#include "audio/realtime/SessionAudioHost.h"
#include "audio/realtime/Spectrum.h"
#include "audio/realtime/SteadySemaphore.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace parv::audio {
class RunSafety;
struct NativeResourceSafety;
} // namespace parv::audio

namespace parv::engine::private_audio {
struct AnalysisWork;
} // namespace parv::engine::private_audio

namespace parv::engine {

class AudioStopContext;
class EffectStreamReader;
class EndpointTransport;
class ExternalMusic;

struct WasapiAudio::Data : private_audio::SessionAudioHost {
    using Command = private_audio::HostCommand;
    using RawEffect = private_audio::RawEffect;
    using OutputPath = private_audio::OutputPath;
    using OutputRoute = private_audio::OutputRoute;
    using OutputPlan = private_audio::OutputPlan;
    using InputPath = private_audio::InputPath;
    using InputLane = private_audio::InputLane;
    using InputGroup = private_audio::InputGroup;
    using InputPlan = private_audio::InputPlan;
    using PreparedComparison = private_audio::PreparedComparison;

    using BlockTiming = private_audio::BlockTiming;

    // Producer timing: sample counts saturate instead of wrapping.
    struct ProducerTiming {
        std::atomic<std::uint64_t> wakeSamples{0}, worstWakeLatenessUs{0}, wakesOverPeriod{0};
        std::atomic<std::uint64_t> commandSamples{0}, worstCommandUs{0}, commandsOverPeriod{0};
        std::atomic<std::uint64_t> dispatchSamples{0}, worstDispatchUs{0}, dispatchesOverPeriod{0};
        std::atomic<std::uint64_t> catchUpResets{0};
    };

    struct OutputWitness {
        OutputPath *path = nullptr;
        std::uint64_t generation = 0;
    };
    struct InputWitness {
        InputPath *path = nullptr;
        std::uint64_t token = 0;
    };

    explicit Data(std::atomic<bool> &emergency);
    ~Data();
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;

    // Control thread: the command protocol.
    bool send(Command command, QString &error, bool *queued = nullptr);
    // Control thread: the clock the control side's waits run on (the hand-driven host's time line or the
    // steady clock), and a hand-driven host's way to let time pass: one step of the test's world while the
    // wait has steps left (false once it has none).
    std::int64_t controlNowNs() const;
    bool stepByHand(std::uint32_t &steps);
    // Waits until done holds or timeoutNs passed on controlNowNs: a threaded host sleeps in 1 ms slices, a
    // hand-driven one steps (until its steps run out). Returns done's last answer.
    bool waitFor(const std::function<bool()> &done, std::int64_t timeoutNs);
    // Control side: the ports sent with the graph the producer installed last (none before the first). The
    // producer's own copy changes under the control side whenever a graph is installed.
    WasapiAudio::SessionPorts installedPorts() const;
    void signalCommand();

    // Producer thread.
    void runHal();
    // One pass of the time line (the thread's, or a hand-driven host's on the test's thread): commands,
    // flush settling, the render of what is due. carryOn is false once a stop was asked before the render.
    struct TickOutcome {
        bool carryOn = true;
        std::uint32_t block = private_audio::nominalBlock;
        std::int64_t now = 0; // where the time line stood for the render
    };
    TickOutcome tick(private_audio::MacAudioWorkInterval *interval, std::int64_t deadline);
    // Silences every path, then clears ready, routing-ready and running: how the time line ends.
    void leaveTimeLine(std::optional<private_audio::MacAudioWorkInterval> &interval);
    void applyCommandsTimed();
    bool stopPending() const;
    // The time line's clock: the steady clock, or for a hand-driven host the instant of the tick it runs.
    std::int64_t producerNowNs() const;
    // A hand-driven host's time line: entered at start, then one tick per call at the test's instants.
    void enterHandTimeLine(std::int64_t nowNs);
    void tickByHand(std::int64_t nowNs);
    void applyCommands();
    void resetInputSource(std::uint64_t sourceId, bool drain);
    void flushPrivateOutputs(Command &command, bool auditionActive);
    void detachComparison(bool aborted);
    void publishComparison(bool aborted);
    void updateMask();
    bool prepareMonitorHandover(std::uint64_t oldMix, std::uint64_t newMix, std::uint32_t &frames);
    // Producer thread: steps of command application and of graph and plan hand-over.
    void controlFault();
    std::uint64_t effectiveMix(const OutputRoute &route) const;
    std::uint64_t previewMixOf(bool previewLive) const;
    void clearMixHistory(const Command &command);
    bool switchOutputPlan(const Command &command);
    bool switchInputPlan(const Command &command);
    void completeRouting();
    void validateHandover();
    void completeReceipt(const Command &command);
    bool process(std::uint64_t frames);
    // The one way a failure is latched (the render's, a control fault, a command's wait): the first code
    // stays, a pending receipt fails, outputs mute and, with stop, the producer ends after this tick.
    void failBlock(BlockFailure code, bool stop);
    void processInputs(std::uint64_t frames);
    void renderEffectBlocks(std::uint64_t frames);
    void retire(RawEffect &voice);
    void captureCalibration(std::uint64_t sourceId, const float *samples, std::uint64_t frames);

    // Analysis thread.
    void analyze();

    // Control or prepare thread: device plans.
    bool prepareHalOutputs(std::shared_ptr<OutputPlan> &plan, const std::vector<WasapiAudio::OutputBinding> &bindings,
                           const parv::session::Config &config, QString &error, std::uint64_t &deviceGeneration);
    bool prepareHalInputs(std::shared_ptr<InputPlan> &plan, const std::vector<WasapiAudio::InputBinding> &bindings,
                          const parv::session::Config &config, QString &error, std::uint64_t &deviceGeneration);

    // --- members, in order ---
    std::shared_ptr<parv::audio::RunSafety> safety;
    std::shared_ptr<AudioStopContext> stopContext;
    std::unique_ptr<parv::audio::NativeResourceSafety> lease;
    std::atomic<bool> acknowledgedUserPanic{true};
    std::atomic<WasapiAudio::Mode> mode{WasapiAudio::Shared};
    bool sharedGraphEntry = false;
    std::atomic<bool> sessionRoutingReady{false};

    // Calibration capture.
    FixedQueue<WasapiAudio::CalibrationBlock, 128> calibrationBlocks;
    std::atomic<std::uint64_t> calibrationTarget{0};
    std::atomic<std::uint64_t> calibrationArmed{0};
    std::atomic<std::uint64_t> calibrationToken{0};
    std::atomic<std::uint64_t> calibrationDrops{0};
    // The armed source whose input delivered fewer frames than the block this time (still priming, or a
    // short block) and how many it did: the silence after them is no part of the take. Producer thread only.
    std::uint64_t calibrationHeldSource = 0;
    std::uint64_t calibrationHeldFrames = 0;

    // Command ring and retirements.
    FixedQueue<Command, 64> commands;
    FixedQueue<std::uint64_t, 256> retiredEffects;
    FixedQueue<std::uint64_t, 64> retiredGraphs;
    FixedQueue<std::uint64_t, 64> retiredComparisons;
    FixedQueue<std::uint64_t, 64> retiredOutputPlans;
    FixedQueue<std::uint64_t, 64> retiredInputPlans;
    std::uint64_t commandSequence = 0; // control side only

    FixedQueue<WasapiAudio::MeterFrame, 128> meterFrames;
    // Control side: the frame being popped by poll, kept rather than made (tens of kilobytes) at every poll.
    std::unique_ptr<WasapiAudio::MeterFrame> pollScratch = std::make_unique<WasapiAudio::MeterFrame>();
    FixedQueue<WasapiAudio::ComparisonSnapshot, 32> comparisonSnapshots;

    // Comparison bookkeeping.
    WasapiAudio::ComparisonSnapshot latestComparison{}; // control side
    std::atomic<std::uint64_t> formalEpoch{0};
    std::atomic<std::uint64_t> refusedComparisonSequence{0};
    std::atomic<std::uint64_t> detachedComparisonId{0};
    std::atomic<bool> detachedComparisonAborted{false};

    // Analysis: producer staging, ring to the analysis thread, spectra to the control side.
    FixedQueue<private_audio::AnalysisRingBlock, 8> analysisBlocks;
    private_audio::AnalysisRingBlock analysisStaging{};
    parv::AnalysisBlock graphAnalysis{}; // what the graph records of the inspected effect in one block
    std::uint64_t analysisSequence = 0;
    std::uint64_t analysisRequestedEffect = 0;
    FixedQueue<private_audio::SpectrumRecord, 4> spectra;
    private_audio::SpectrumRecord latestSpectrum{}; // control side

    // Control-side registries: objects the producer may use, dropped only after their retirement.
    std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<float>>> clipRegistry;
    std::unordered_map<std::uint64_t, std::shared_ptr<EffectStreamReader>> readerRegistry;
    std::unordered_map<std::uint64_t, std::unique_ptr<PreparedComparison>> comparisonRegistry;
    std::unordered_map<std::uint64_t, WasapiAudio::SessionPorts> portsRegistry; // sent with each graph
    PreparedComparison *installedComparison = nullptr; // producer side

    std::array<private_audio::CaptureSlot, 60> captureSlots{};

    // Control-side slot tables.
    std::array<std::uint64_t, 60> captureSlotSources{};
    std::array<std::uint64_t, 8> voiceSlotSources{};
    std::uint64_t serialCounter = 0;
    std::atomic<std::uint64_t> sessionToken{0};

    std::atomic<std::uint64_t> appliedSequence{0};
    std::atomic<std::uint64_t> activeEffectMask{0}; // bit 2 x effect id + preview
    std::atomic<std::uint32_t> activeVoiceMask{0};  // bit per voice slot

    std::atomic<std::uint64_t> analysisDrops{0};
    std::atomic<std::uint64_t> meterDrops{0};
    std::atomic<std::uint64_t> processedFrames{0};
    std::atomic<std::int32_t> monitorLatency{0};
    std::atomic<std::int32_t> monitorProtectionLatency{0}; // the stage's, as the producer last used it

    // The first latched failure: the producer or a timed-out command latches it, the control side reads it.
    std::atomic<BlockFailure> failureCode{BlockFailure::None};
    std::atomic<bool> runningFlag{false};

    std::array<RawEffect, 8> voices{};
    std::array<ExternalMusic *, 2> builtInCaptures{};

    // Endpoint transport publication.
    EndpointTransport *transport = nullptr;
    std::array<std::uint64_t, 5> transportSlots{};
    std::uint32_t transportSlotMode = 0;
    bool transportPresent = false;
    std::atomic<bool> transportFailed{false};

    std::atomic<bool> stopRequest{false};
    private_audio::SteadySemaphore wake;
    private_audio::SteadySemaphore acknowledge;
    std::int64_t clockMark = 0; // steady-clock nanoseconds
    // The same instant on the devices' raw uptime clock: the tick's frames are due then, whenever the render
    // after it reaches the write, so the outputs see the producer's time line and not its render time.
    std::uint64_t clockMarkUptimeNs = 0;
    double carry = 0.0;         // frames due but not yet rendered
    double owedFrames = 0.0;    // frames due after the block being rendered (carry and the tick's later chunks)
    std::thread producer;
    std::thread analysis;
    // A hand-driven host runs no producer thread: its test ticks the time line (handNowNs, the instant of
    // the tick it runs) and each control-side wait calls stepper for the next step. Set while stopped;
    // everything of it is the test thread's.
    bool handDriven = false;
    std::function<void()> stepper;
    std::int64_t handNowNs = 0;
    // Made by a hand-driven host's first start (no analysis thread keeps one): each tick ends with a pass.
    std::unique_ptr<private_audio::AnalysisWork> handAnalysis;
    std::uint64_t tickPeriodUs = 0; // producer: the nominal period of the tick under way
    parv::Settings startSettings{};
    std::atomic<bool> analysisStop{false};
    private_audio::SteadySemaphore analysisWake; // the stop's permit ends the analysis thread's pause at once

    ProducerTiming timing;
    std::atomic<std::int32_t> qosSetResult{-1};
    std::atomic<std::uint32_t> qosClass{0};
    private_audio::MacAudioWorkTelemetry telemetry;
    std::atomic<std::uint32_t> nominalBlockFrames{private_audio::nominalBlock};
    std::atomic<bool> ready{false};
    BlockTiming blockTiming;

    std::atomic<bool> hardFailure{false};
    std::atomic<bool> controlTimeout{false};
    std::atomic<bool> deviceMissing{false};  // the last device failure may cure itself on a retry
    std::atomic<bool> deviceLeft{false};     // and its device was gone then, not merely refusing
    std::int64_t backlogReportTime = 0;      // steady-clock nanoseconds of the last backlog check

    // Output plans: control-side registry and current serial; producer-side current plan.
    std::unordered_map<std::uint64_t, std::shared_ptr<OutputPlan>> outputPlans;
    // Control side: the paths of retired plans whose device still plays a detached lane's fade-out, kept open
    // until it has played it (closed at once, the device would stop at the level it plays), or until untilNs
    // on controlNowNs, for a device that runs no more cycles.
    struct LeavingOutput {
        std::shared_ptr<OutputPath> path;
        std::int64_t untilNs = 0;
    };
    std::vector<LeavingOutput> leavingOutputs;
    // Control side: drops a retired plan, keeping its leaving paths; closes those that have played out.
    void retireOutputPlan(std::uint64_t serial);
    void releaseLeftOutputs();
    std::uint64_t outputPlanSerial = 0;
    OutputPlan *currentOutputPlan = nullptr;
    std::atomic<std::uint64_t> currentOutputSerial{0}; // published by the producer when it installs a plan

    // Input plans, likewise, plus the generation handed to input groups.
    std::unordered_map<std::uint64_t, std::shared_ptr<InputPlan>> inputPlans;
    std::uint64_t inputPlanSerial = 0;
    InputPlan *currentInputPlan = nullptr;
    std::atomic<std::uint64_t> currentInputSerial{0};
    std::atomic<std::uint64_t> inputPlanGeneration{0};

    // Receipt of the pending asynchronous submission: the control thread submits and clears it, the producer
    // completes it.
    std::atomic<ReceiptState> receiptState{ReceiptState::Idle};
    std::uint64_t receiptToken = 0;
    std::uint64_t receiptSequence = 0;
    std::array<OutputWitness, 32> receiptOutputs{};
    std::uint32_t receiptOutputCount = 0;
    std::array<InputWitness, 64> receiptInputs{};
    std::uint32_t receiptInputCount = 0;
    std::uint64_t receiptTransportFlush = 0;

    std::uint64_t deviceGeneration = 1;
};

} // namespace parv::engine
