#pragma once

// The engine's audio host: one producer thread renders every block at 48 kHz on its own clock; the main
// thread reaches it only through fixed-size commands and reads back meters, spectra, retirements and
// status. Every operation here runs on the thread that owns the host (the main thread, or the device-work
// prepare thread up to the hand-over). Failures are a false result with one Chinese message.

#include "audio/realtime/MeterFrames.h"
#include "effects/LoudnessComparison.h"
#include "effects/Mixer.h"
#include "graph/BlockRecords.h"
#include "graph/InspectionRecords.h"
#include "effects/Settings.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace parv::audio {
class RunSafety;
}

namespace parv::session {
class SessionGraph;
struct Config;
struct DenoiseTransitionProof;
enum class Error : std::int32_t;
} // namespace parv::session

namespace parv::engine {

class AudioStopContext;
class EndpointTransport;
class ExternalMusic;
struct EffectVoice;

class WasapiAudio {
public:
    struct Data;

    enum Mode : std::int32_t { Shared = 0, ExclusiveLowLatency = 1 };

    // One mix routed to one stereo channel pair of one output device.
    struct OutputBinding {
        QString endpointId;
        std::uint64_t mixId = 0;
        std::int32_t left = 0;
        std::int32_t right = 1;
        bool monitor = false;        // the local monitor pair: its mix follows the preview selection
        bool monitorBinding = false; // the runtime's "binding-monitor" entry or the preview binding
        bool operator==(const OutputBinding &) const = default;
    };

    // One stereo channel pair of one input device feeding one session source.
    struct InputBinding {
        std::uint64_t sourceId = 0;
        QString endpointId;
        std::int32_t left = 0;
        std::int32_t right = 1;
        bool operator==(const InputBinding &) const = default;
    };

    // Graph ids handed over with every graph: the four built-in sources, then the monitor and live mixes.
    struct SessionPorts {
        std::uint64_t mic = 0;
        std::uint64_t music = 0;
        std::uint64_t system = 0;
        std::uint64_t effects = 0;
        std::uint64_t monitor = 0;
        std::uint64_t live = 0;
    };

    enum ComparisonMode : std::int32_t { Off = 0, Original = 1, Proposed = 2 };

    struct ComparisonSnapshot {
        std::uint64_t comparisonId = 0;
        std::uint64_t state = 0;
        std::int32_t mode = 0;
        double gainDbA = 0.0;
        double gainDbB = 0.0;
        double differenceLu = 0.0;
        // The comparison's own check that ended it (parv::LoudnessComparison::Failure); 0 when it runs or
        // ended for another reason.
        std::int32_t failure = 0;
        bool ready = false;
        bool detached = false;
    };

    using MeterFrame = parv::engine::MeterFrame;

    // One block of the calibration capture; frames beyond `frames` are zero.
    struct CalibrationBlock {
        std::uint64_t token = 0;
        std::uint64_t frames = 0;
        std::array<float, 2048> samples{};
    };

    // What an asynchronous submission returns: sequence 0 means refused.
    struct Receipt {
        std::uint64_t token = 0;
        std::uint64_t sequence = 0;
    };

    enum class InitialOutputBindingBranch : std::uint8_t {
        None = 0,
        IdEmpty = 1,
        IdEncoding = 2,
        IdNul = 3,
        IdUtf8 = 4,
        ChannelRange = 5,
        ChannelPair = 6,
        MixMissing = 7,
    };

    struct InitialOutputBindingDiagnostic {
        InitialOutputBindingBranch branch = InitialOutputBindingBranch::None;
        std::int32_t bindingIndex = -1;
        std::int32_t left = -1;
        std::int32_t right = -1;
        bool mixPresent = false;
    };

    // The graph, monitor stage and device plans of a session prepared off the main thread.
    class PreparedPlans {
    public:
        struct Storage;
        PreparedPlans();
        ~PreparedPlans();
        PreparedPlans(const PreparedPlans &) = delete;
        PreparedPlans &operator=(const PreparedPlans &) = delete;
        InitialOutputBindingDiagnostic initialOutputBindingDiagnostic() const;
        // Whether a device of the plans left or changed since it was opened: a failure that may cure itself.
        bool devicesChanged() const;
        Storage &storage() { return *d; }
        const Storage &storage() const { return *d; }

    private:
        std::unique_ptr<Storage> d;
    };

    // Self tests only.
    explicit WasapiAudio(std::atomic<bool> &emergency);
    WasapiAudio(std::atomic<bool> &emergency, std::shared_ptr<parv::audio::RunSafety> safety,
                std::shared_ptr<AudioStopContext> stopContext, std::uint64_t instance);
    ~WasapiAudio();
    WasapiAudio(const WasapiAudio &) = delete;
    WasapiAudio &operator=(const WasapiAudio &) = delete;

    // Lifetime.
    void stop();
    void requestStop();
    bool running() const;

    // Starting.
    bool start(const QString &a, const QString &b, const QString &c, const parv::Settings &settings,
               EndpointTransport *transport, QString &error, Mode mode);
    bool startInternal(const QString &a, const QString &b, const QString &c, const parv::Settings &settings,
                       EndpointTransport *transport, QString &error, Mode mode, bool sharedGraphEntry,
                       bool keepRunning);
    bool startSession(const parv::Settings &settings, QString &error, Mode mode);
    bool prepareSession(const parv::Settings &settings, QString &error, Mode mode);

    // A hand-driven host, for tests on the simulator's manual clock: the sessions it starts run no producer
    // thread. The test calls tick for each step of the time line, and every wait of the host (a command's
    // acknowledgement and flushes, the start, a hold) calls stepper for the next step instead of sleeping;
    // one that never comes ends as a failure. Set while stopped (an empty stepper goes back to the thread);
    // refused outside the manual clock.
    bool driveByHand(std::function<void()> stepper, QString &error);
    // One tick at nowNs on the host's time line (nanoseconds of the manual clock), on the calling thread.
    void tick(std::int64_t nowNs);

    // Direct settings: read by the producer on its next block.
    bool setPreviewGain(float gain, QString &error);
    void inspectEffect(std::uint64_t effectId);
    void inspectDuck(std::uint64_t mixId, std::uint64_t targetChannelId);
    bool active(std::int32_t effectId, bool preview) const;
    bool activeSlot(std::int32_t slot) const;
    bool setVirtualBindings(EndpointTransport *transport, const std::array<std::uint64_t, 5> &slots,
                            QString &error);

    // Commands: each returns once the producer applied it (and the outputs confirmed any flush asked for).
    bool configure(const parv::Settings &settings, bool flushMonitor, bool flushOutputs, QString &error,
                   bool keepComparison = false);
    bool flush(bool flushMonitor, bool flushOutputs, QString &error, bool resetProcessing = true);
    // Fades every output into silence and holds it there, or fades them back in, as a scene switch does around
    // its steps. Nothing is flushed: what is queued plays out, then the fade.
    bool holdOutputs(bool held, QString &error);
    bool source(std::int32_t slot, ExternalMusic *capture, QString &error);
    bool play(std::int32_t slot, const EffectVoice &voice, QString &error);
    bool stopEffect(std::int32_t effectId, bool preview, QString &error);
    bool stopEffects(QString &error);
    bool configureSession(std::unique_ptr<parv::session::SessionGraph> graph, const SessionPorts &ports,
                          QString &error, bool flush, const std::vector<std::uint64_t> &clearMixes,
                          const parv::session::DenoiseTransitionProof &proof);
    bool updateSessionGains(const parv::session::Config &config, QString &error);
    bool setMicrophoneMutedSoft(bool muted, QString &error);
    bool source(std::uint64_t sourceId, ExternalMusic *capture, QString &error, bool drain);
    bool setBindings(const std::vector<OutputBinding> &bindings, QString &error,
                     EndpointTransport *transport = nullptr, const std::array<std::uint64_t, 5> *slots = nullptr);
    bool setInputBindings(const std::vector<InputBinding> &bindings, QString &error);
    bool auditionEffect(std::uint64_t effectId, parv::session::AuditionMode mode, QString &error);
    bool setCopyMonitorAllowed(bool allowed, QString &error);

    // Prepared plans, leases and two-phase activation.
    static QString initialOutputBindingBranchName(InitialOutputBindingBranch branch);
    bool prepareInitialPlans(PreparedPlans &plans, const parv::session::Config &config, const SessionPorts &ports,
                             const std::vector<InputBinding> &inputs, const std::vector<OutputBinding> &outputs,
                             QString &error, EndpointTransport *transport = nullptr,
                             const std::array<std::uint64_t, 5> *slots = nullptr);
    Receipt submitInitialPlans(PreparedPlans &plans, const parv::Settings &settings, QString &error);
    Receipt submitSafety(const parv::Settings &settings, bool endVoicesAndCaptures, QString &error);
    // 0 pending, 1 confirmed, 2 failure latched, 3 failure before the lease, 4 failed with a message.
    std::int32_t pollReceipt(const Receipt &receipt, QString &error, std::uint64_t *deviceAnswer = nullptr);
    std::uint32_t reconcileNativeFailures(std::uint64_t *diagnostic = nullptr);
    std::uint32_t activatePreparedResources(PreparedPlans &plans, std::uint32_t leaseId);
    std::uint32_t refreshActiveResources(std::uint32_t leaseId);
    void revokeResources();

    // Loudness comparison.
    std::uint64_t comparisonFormalEpoch() const;
    bool installComparison(std::unique_ptr<parv::session::SessionGraph> &candidate, const OutputBinding &monitor,
                           std::uint64_t comparisonId, std::uint64_t formalEpoch, parv::LoudnessComparison::Side side,
                           QString &error);
    bool selectComparison(std::uint64_t comparisonId, ComparisonMode mode, QString &error);
    bool clearComparison(QString &error);
    ComparisonSnapshot comparisonSnapshot();

    // Meters, spectrum and retirements (main thread).
    bool poll(MeterFrame &frame);
    QJsonObject spectrum();

    // Recovery predicates, failure reports and calibration.
    bool retryableDeviceFailure() const;
    // Whether that failure's device was gone from the system when it failed (it may return).
    bool deviceLeftDuringStart() const;
    bool controlRecoveryRequired() const;
    bool nativeRecoveryRequired() const;
    bool deviceRecoveryAllowed() const;
    bool deviceRecoveryRequired() const;
    void reportNativeFailure() const;
    void reportOutputBacklog();
    bool beginCalibration(std::uint64_t sourceId, std::uint64_t token, QString &error);
    void endCalibration(bool forgetSource);
    bool pollCalibration(CalibrationBlock &block);
    std::uint64_t calibrationDrops() const;

    // The status object, and its "monitorSafety" object alone, read fresh.
    QJsonObject status() const;
    QJsonObject monitorSafety() const;
    // The flags monitorSafety() is made of, one bit each, read without making the object.
    quint32 monitorSafetyBits() const;

    // Built-in contract tests: true when every check holds; the first broken one prints its line to stderr.
    static bool selfTest();
    static bool effectPlaybackSelfTest();
    static bool calibrationSelfTest();

    Data &data() { return *d; }
    const Data &data() const { return *d; }

private:
    std::unique_ptr<Data> d;
};

QString graphPreparationMessage(parv::session::Error error);

} // namespace parv::engine
