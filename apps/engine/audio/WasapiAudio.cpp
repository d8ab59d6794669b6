// The audio host's control side, on the thread that owns the host: construction, start and stop, the direct
// settings, and the operations that pack one change into one command for the producer. Everything here is
// checking and bookkeeping; what the producer renders changes only through the command ring.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/DevicePathHealth.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/AnalysisPass.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"
#include "graph/GainPlan.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "sources/EffectStreamReader.h"
#include "sources/EffectVoice.h"
#include "time/PlatformClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

namespace parv::engine {

namespace {

using Command = WasapiAudio::Data::Command;
using private_audio::inputPathHealthy;
using private_audio::InputPath;
using private_audio::InputPlan;
using private_audio::MonitorStage;
using private_audio::outputPathHealthy;
using private_audio::OutputPath;
using private_audio::OutputPlan;

constexpr auto relaxed = std::memory_order_relaxed;

// The delay the session's own monitor stage can hold before a graph brings one sized for itself.
constexpr std::size_t kSessionMonitorDelayFrames = 46592;
constexpr auto kReadyTimeout = std::chrono::seconds(5);

// Lets a refusal set its message and return false in one statement.
bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

QString exclusiveRefused()
{
    return QStringLiteral("Core Audio 仅支持共享会话图入口，未打开任何兼容或虚拟设备");
}

// Compared as unsigned, so negative values are refused too.
bool knownMode(WasapiAudio::Mode mode)
{
    return std::uint32_t(mode) <= 1;
}

// Compares count, order, device and channel pair, and ignores mixes and monitor flags. setBindings
// relies on the order: equal lists mean that index i names the same device and channels in both.
bool sameRoutes(const std::vector<WasapiAudio::OutputBinding> &a, const std::vector<WasapiAudio::OutputBinding> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.endpointId == y.endpointId && x.left == y.left && x.right == y.right;
    });
}

// +0, -0 and finite values above 0 up to 1 (subnormals included).
bool unitGain(float value)
{
    return value == 0.0f || (std::isfinite(value) && value > 0.0f && value <= 1.0f);
}

// Looks a serial up without inserting anything. Serial 0 stands for "none", and an unknown serial
// also gives null, so callers need one check for both. The result shares ownership with the
// registry.
template <class Map>
std::shared_ptr<typename Map::mapped_type::element_type> registered(const Map &map, std::uint64_t serial)
{
    if (serial == 0)
        return {};
    const auto it = map.find(serial);
    return it == map.end() ? nullptr : it->second;
}

} // namespace

WasapiAudio::WasapiAudio(std::atomic<bool> &emergency) : d(std::make_unique<Data>(emergency)) {}

// Takes the run-safety word, the stop context and the lease's session number that a startable host
// needs; startInternal refuses when the word, the context or the lease is missing.
WasapiAudio::WasapiAudio(std::atomic<bool> &emergency, std::shared_ptr<parv::audio::RunSafety> safety,
                         std::shared_ptr<AudioStopContext> stopContext, std::uint64_t instance)
    : d(std::make_unique<Data>(emergency))
{
    d->safety = std::move(safety);
    d->stopContext = std::move(stopContext);
    d->lease = std::make_unique<parv::audio::NativeResourceSafety>();
    d->lease->sessionId = instance;
    d->lease->resourceId = 1; // the host's own record is generation 1; device paths count from the plans
}

WasapiAudio::~WasapiAudio()
{
    // The threads run on the Data object that d owns, so they have to be joined before it is
    // destroyed.
    stop();
}

// ---- lifetime ----

namespace {

// Disarms the capture and empties its queue (the slots are zeroed as they are taken).
void drainCalibration(WasapiAudio::Data &d)
{
    d.calibrationTarget.store(0, relaxed);
    d.calibrationArmed.store(0, relaxed);
    WasapiAudio::CalibrationBlock discard;
    while (d.calibrationBlocks.popAndClear(discard)) {
    }
}

// Back to the constructed value, whatever members the record has. Only while no thread uses it.
template <class T>
void renew(T &record)
{
    // Destroying and rebuilding in place also works for records with atomic members, which cannot
    // be assigned. A thread still reading the record would see it vanish, hence the rule above.
    record.~T();
    ::new (static_cast<void *>(&record)) T();
}

// The wake, command and dispatch statistics start again; the catch-up count lasts for the host's life.
void resetProducerTiming(WasapiAudio::Data::ProducerTiming &timing)
{
    // Read before renew, which would set the count back with everything else.
    const std::uint64_t catchUps = timing.catchUpResets.load(relaxed);
    renew(timing);
    timing.catchUpResets.store(catchUps, relaxed);
}

// Everything but what outlives a session (run-safety word, stop context, lease, mode, session token, preview
// gain target, calibration token and drops, failure latches, sequences, serial counter, drop counters, the
// producer's catch-up count, QoS results and block size) back to its constructed value. Both threads have
// been joined.
void resetSessionState(WasapiAudio::Data &d)
{
    d.sharedGraphEntry = false;
    d.sessionRoutingReady.store(false, relaxed);
    d.hostEmergency = true; // outputs stay muted until the next start copies the settings
    d.outputsHeld = false;  // a hold ends with the session that was held
    d.holdFadeLeft = 0;
    d.holdSettledAt = 0;
    d.outputsQuiet.store(false, relaxed);
    d.copyMonitoringAllowed.store(true, relaxed);
    d.copyPresent.store(false, relaxed);
    d.previewBlocked.store(false, relaxed);
    d.additionalMonitorBlocked.store(false, relaxed);
    // Target and applied gain start out equal, so the next session begins at the volume already
    // chosen.
    d.appliedPreviewGain = d.previewGainTarget.load(relaxed);

    // The producer's plain pointers go first, then the owners they pointed into.
    d.currentOutputPlan = nullptr;
    d.currentInputPlan = nullptr;
    d.currentOutputSerial.store(0, relaxed);
    d.currentInputSerial.store(0, relaxed);
    d.installedComparison = nullptr;
    d.graph = nullptr;
    d.graphIdentity = 0;
    d.monitorStage = nullptr;
    d.ports = {};
    d.voices.fill({});
    d.builtInCaptures.fill(nullptr);
    for (auto &slot : d.captureSlots) {
        slot.sourceId = 0;
        slot.music = nullptr;
    }
    d.transport = nullptr;
    d.transportSlots.fill(0);
    d.transportSlotMode = 0;
    d.transportPresent = false;
    d.transportFailed.store(false, relaxed);

    d.comparisonRegistry.clear(); // destroys the prepared comparisons
    d.clipRegistry.clear();
    d.readerRegistry.clear();
    d.graphRegistry.clear();
    d.monitorStageRegistry.clear();
    d.portsRegistry.clear();
    d.outputPlans.clear();
    d.leavingOutputs.clear();
    d.inputPlans.clear();
    // Serial 0 makes currentOutputPlan and currentInputPlan return null. The serial counter itself
    // is not reset, so a serial from the old session cannot name an object of the next one.
    d.outputPlanSerial = 0;
    d.inputPlanSerial = 0;
    d.mixer.reset();
    d.ownMonitorStage.reset();

    // Queued commands carry plain pointers to the graphs, stages, plans and clips released above.
    // None may survive into the next session, where they would dangle.
    d.commands.reset();
    d.retiredEffects.reset();
    d.retiredGraphs.reset();
    d.retiredComparisons.reset();
    d.retiredOutputPlans.reset();
    d.retiredInputPlans.reset();
    d.meterFrames.reset();
    d.comparisonSnapshots.reset();
    d.analysisBlocks.reset();
    d.spectra.reset();
    // stop releases a permit to each thread whether or not one is there to take it. A leftover
    // permit would wake the next session's threads for nothing.
    d.wake.drain();
    d.acknowledge.drain();
    d.analysisWake.drain();

    // Zero marks a free slot, so source and play find all of them unoccupied again.
    d.captureSlotSources.fill(0);
    d.voiceSlotSources.fill(0);
    d.latestComparison = {};
    // With epoch 0 installedGraph returns null, so setBindings and setInputBindings refuse until
    // the producer has installed a graph of the new session.
    d.formalEpoch.store(0, relaxed);
    d.refusedComparisonSequence.store(0, relaxed);
    d.detachedComparisonId.store(0, relaxed);
    d.detachedComparisonAborted.store(false, relaxed);
    d.analysisStaging = {};
    d.analysisSequence = 0;
    d.analysisRequestedEffect = 0;
    d.latestSpectrum = {};
    d.activeEffectMask.store(0, relaxed);
    d.activeVoiceMask.store(0, relaxed);
    d.processedFrames.store(0, relaxed);
    d.monitorLatency.store(0, relaxed);
    d.monitorProtectionLatency.store(0, relaxed);
    d.monitorPathLatency = 0;
    d.previewMix = 0;
    d.monitorHandover = {};
    d.currentAuditionEffect = d.requestedAuditionEffect = 0;
    d.currentAuditionMode = d.requestedAuditionMode = parv::session::AuditionMode::Off;
    d.auditionFade = 1.0f;
    d.clockMark = 0;
    d.carry = 0.0;
    d.receiptState.store(ReceiptState::Idle, relaxed);
    d.receiptToken = d.receiptSequence = 0;
    d.receiptOutputs.fill({});
    d.receiptInputs.fill({});
    d.receiptOutputCount = d.receiptInputCount = 0;
    d.receiptTransportFlush = 0;
    d.ready.store(false, relaxed);
    // Stored last and with release: whoever reads false through running() also sees the reset
    // above as done.
    d.runningFlag.store(false, std::memory_order_release);
}

} // namespace

// Ends the session in a fixed order: ask both threads to stop, wake them, join them, and only then
// release what they used. It also runs when nothing was started, since the joinable checks skip
// absent threads. Both stop flags stay set afterwards; startInternal clears them for the next
// session.
void WasapiAudio::stop()
{
    drainCalibration(*d);
    // Both threads may be asleep until their next deadline: a permit wakes each to see its request at once,
    // and both wind down together.
    d->stopRequest.store(true, std::memory_order_release);
    d->wake.release();
    d->analysisStop.store(true, std::memory_order_release);
    d->analysisWake.release();
    if (d->producer.joinable())
        d->producer.join();
    // Without a producer thread there is nothing to join, so the caller does the leaving itself,
    // and only if the session had actually been entered.
    if (d->handDriven && d->runningFlag.load(std::memory_order_acquire)) {
        std::optional<private_audio::MacAudioWorkInterval> none; // the thread's end, on the test's thread
        d->leaveTimeLine(none);
    }
    if (d->analysis.joinable())
        d->analysis.join();
    // The producer's current plan pointers lead into these maps, so they may be emptied only after
    // the joins.
    d->outputPlans.clear();
    d->inputPlans.clear();
    resetProducerTiming(d->timing);
    renew(d->telemetry);
    renew(d->blockTiming);
    // The first drain ran while the producer could still be working; this one takes whatever was
    // queued between it and the join.
    drainCalibration(*d);
    resetSessionState(*d);
}

// Only asks and returns at once: nothing is joined or released, so stop() is still needed. With a
// stop context the request is recorded there and not in stopRequest, which is why startInternal
// looks at both.
void WasapiAudio::requestStop()
{
    if (d->stopContext)
        d->stopContext->request();
    else
        d->stopRequest.store(true, std::memory_order_release);
    d->wake.release();
}

bool WasapiAudio::running() const
{
    // Acquire pairs with the release stores of the flag, so a caller that sees a change also sees
    // the state written before it.
    return d->runningFlag.load(std::memory_order_acquire);
}

// ---- starting ----

bool WasapiAudio::start(const QString &, const QString &, const QString &, const parv::Settings &,
                        EndpointTransport *, QString &error, Mode mode)
{
    // An unknown mode is refused before stop(), so a running session survives that mistake. A
    // known mode ends the session, and the call then still reports that only the shared session
    // graph entry is supported.
    if (!knownMode(mode))
        return fail(error, QStringLiteral("未知原生音频模式"));
    stop();
    d->mode.store(mode, relaxed);
    d->sharedGraphEntry = false;
    return fail(error, exclusiveRefused());
}

// The common path of startSession and prepareSession: check, reset the per-session flags, build
// the monitor stage and mixer, start the threads, then wait until the producer reports ready.
// keepRunning leaves out every stop() in here, the one up front and those after a failure, so
// cleaning up is then left to the caller.
bool WasapiAudio::startInternal(const QString &a, const QString &b, const QString &c, const parv::Settings &settings,
                                EndpointTransport *transport, QString &error, Mode mode, bool sharedGraphEntry,
                                bool keepRunning)
{
    if (!knownMode(mode))
        return fail(error, QStringLiteral("未知原生音频模式"));
    if (!keepRunning)
        stop();
    d->mode.store(mode, relaxed);
    d->sharedGraphEntry = sharedGraphEntry;
    // startSession and prepareSession pass no device names and no transport, so for them only the
    // mode can fail this test.
    if (!sharedGraphEntry || transport || mode != Shared || !a.isEmpty() || !b.isEmpty() || !c.isEmpty())
        return fail(error, exclusiveRefused());
    // A stop requested through the context before the start counts as a cancellation; nothing in
    // this function clears that request.
    if (!d->stopContext || d->stopContext->requested() || !d->safety || !d->lease)
        return fail(error, QStringLiteral("Core Audio 会话准备已取消或安全资源未就绪"));

    // Advanced only after the refusals above, so a refused attempt does not use up a host.
    // prepareSession takes any value but 0 as a session already begun.
    d->sessionToken.fetch_add(1, relaxed);
    d->startSettings = settings;
    d->hostEmergency = settings.emergency;
    // stop() leaves both requests set, and threads started without clearing them would leave at
    // once.
    d->stopRequest.store(false, relaxed);
    d->analysisStop.store(false, relaxed);
    d->failureCode.store(BlockFailure::None, relaxed);
    d->ready.store(false, relaxed);

    try {
        d->ownMonitorStage = std::make_unique<MonitorStage>(kSessionMonitorDelayFrames);
        d->mixer = std::make_unique<parv::Mixer>(48000);
        if (d->handDriven && !d->handAnalysis) // its ticks run the analysis passes, with no thread to hold this
            d->handAnalysis = std::make_unique<private_audio::AnalysisWork>();
    } catch (const std::bad_alloc &) {
        // The stage may already exist when building the mixer or the analysis work runs out of
        // memory, so it is given back here.
        d->ownMonitorStage.reset();
        return fail(error, QStringLiteral("Core Audio 会话线程创建失败，输出保持静音"));
    }
    // The producer's stage until a graph installs its own; the plain pointer stays good because
    // ownMonitorStage is released only after the threads are joined.
    d->monitorStage = d->ownMonitorStage.get();
    d->monitorProtectionLatency.store(d->monitorStage->latencyFrames(), relaxed);
    d->mixer->configure(settings);
    d->mixer->reset();

    // Release: the threads start from the state prepared above.
    d->runningFlag.store(true, std::memory_order_release);
    // In hand-driven mode the calling thread enters the time line itself, and the block below
    // starts no threads.
    if (d->handDriven)
        d->enterHandTimeLine(parv::platform::steadyNanoseconds());
    try {
        if (!d->handDriven) {
            d->producer = std::thread(&Data::runHal, d.get());
            d->analysis = std::thread(&Data::analyze, d.get());
        }
    } catch (const std::system_error &) {
        // The producer may be running already when creating the analysis thread fails. It has to
        // be stopped and joined here, because with keepRunning no stop() follows.
        d->stopRequest.store(true, std::memory_order_release);
        d->analysisStop.store(true, std::memory_order_release);
        d->wake.release();
        d->analysisWake.release();
        if (d->producer.joinable())
            d->producer.join();
        // If the producer never started, no thread is left to lower this flag.
        d->runningFlag.store(false, std::memory_order_release);
        error = QStringLiteral("Core Audio 会话线程创建失败，输出保持静音");
        if (!keepRunning)
            stop();
        return false;
    }

    // A stop can arrive by either route: through the shared context, or through the host's own
    // flag when it has no context.
    auto stopAsked = [this] {
        return (d->stopContext && d->stopContext->requested()) || d->stopRequest.load(std::memory_order_acquire);
    };
    // Three things end the wait early: the producer is ready, it has left again, or a stop was
    // asked for. Without the second, a producer that fails at once would cost the full five
    // seconds.
    auto settled = [this, &stopAsked] {
        return d->ready.load(std::memory_order_acquire) || !d->runningFlag.load(std::memory_order_acquire)
               || stopAsked();
    };
    d->waitFor(settled, std::chrono::nanoseconds(kReadyTimeout).count());
    // The flags are read again because the wait can end for any of those reasons or by timeout. A
    // stop that arrives together with ready still counts as a failed start.
    if (d->ready.load(std::memory_order_acquire) && !stopAsked())
        return true;

    // Both threads are asked to leave but not joined here. With keepRunning the producer stays
    // joinable until the owner calls stop(), and until then prepareSession refuses.
    d->stopRequest.store(true, std::memory_order_release);
    d->analysisStop.store(true, std::memory_order_release);
    d->wake.release();
    d->analysisWake.release();
    if (d->handDriven)
        d->tickByHand(d->handNowNs); // sees the stop and leaves, as the thread would
    error = QStringLiteral("Core Audio 会话线程准备超时或已取消，输出保持静音");
    if (!keepRunning)
        stop();
    return false;
}

// Replaces whatever session is running: the old one is stopped first, and a failed start is fully
// cleaned up before this returns.
bool WasapiAudio::startSession(const parv::Settings &settings, QString &error, Mode mode)
{
    return startInternal({}, {}, {}, settings, nullptr, error, mode, true, false);
}

// Sets or, with an empty stepper, clears hand-driven mode. startInternal and stop both branch on
// it, so changing it during a session would leave threads unjoined or a time line never left.
bool WasapiAudio::driveByHand(std::function<void()> stepper, QString &error)
{
    if (running() || d->producer.joinable())
        return fail(error, QStringLiteral("手动驱动只能在音频停止时设置"));
    if (stepper && !parv::platform::manualClock())
        return fail(error, QStringLiteral("手动驱动只在模拟的手动时钟下可用"));
    d->handDriven = bool(stepper);
    d->stepper = std::move(stepper);
    return true;
}

void WasapiAudio::tick(std::int64_t nowNs)
{
    if (d->handDriven)
        d->tickByHand(nowNs);
}

bool WasapiAudio::prepareSession(const parv::Settings &settings, QString &error, Mode mode)
{
    // A device-work host runs one session in its life: stop keeps the session token.
    if (d->producer.joinable() || d->sessionToken.load(relaxed) != 0)
        return fail(error, QStringLiteral("音频准备需要新的会话，请等待当前会话停止"));
    // The last argument is keepRunning: after a failure the threads have been told to stop, but
    // the caller must still call stop() to join them.
    return startInternal({}, {}, {}, settings, nullptr, error, mode, true, true);
}

// ---- direct settings ----

bool WasapiAudio::setPreviewGain(float gain, QString &error)
{
    if (!unitGain(gain))
        return fail(error, QStringLiteral("监听音量必须是 0 到 1 的有限值"));
    d->previewGainTarget.store(gain == 0.0f ? 0.0f : gain, relaxed); // -0 reads back as 0
    error.clear();
    return true;
}

// The generation advances only when the inspected effect changes. Inspecting 7, 7 and then 9 from
// a fresh state advances it twice, and going back to 7 advances it again, so windows from the
// first visit to 7 count as stale.
void WasapiAudio::inspectEffect(std::uint64_t effectId)
{
    // The producer only needs each word on its own; the generation tells old telemetry from new.
    if (d->inspectedEffect.exchange(effectId, relaxed) != effectId)
        d->inspectionGeneration.fetch_add(1, relaxed);
}

void WasapiAudio::inspectDuck(std::uint64_t mixId, std::uint64_t targetChannelId)
{
    d->duckTarget.store(targetChannelId, relaxed);
    d->duckMix.store(mixId, relaxed);
}

// Each effect has two neighbouring bits, the even one for its normal voice and the odd one for its
// preview. Effect 5 in preview is bit 11; effect 31 ends at bit 63, which is why larger ids are
// turned away before the shift.
bool WasapiAudio::active(std::int32_t effectId, bool preview) const
{
    if (effectId < 0 || effectId > 31)
        return false;
    return (d->activeEffectMask.load(relaxed) >> (2 * effectId + (preview ? 1 : 0))) & 1u;
}

// One bit for each of the eight voice slots that play accepts.
bool WasapiAudio::activeSlot(std::int32_t slot) const
{
    if (slot < 0 || slot > 7)
        return false;
    return (d->activeVoiceMask.load(relaxed) >> slot) & 1u;
}

// Refuses whatever is passed and changes nothing.
bool WasapiAudio::setVirtualBindings(EndpointTransport *, const std::array<std::uint64_t, 5> &, QString &error)
{
    return fail(error, QStringLiteral("此平台未提供虚拟端点传输"));
}

// ---- commands ----

namespace {

Command commandOf(Command::Kind kind)
{
    Command c;
    c.kind = kind;
    return c;
}

// The graph the producer installed last, found through the serial it published.
parv::session::SessionGraph *installedGraph(const WasapiAudio::Data &d)
{
    // A graph that is registered but not yet installed is not found here, so checks run against
    // what the producer really uses. The plain pointer stays valid only as long as the registry
    // keeps its entry.
    return registered(d.graphRegistry, d.formalEpoch.load(std::memory_order_acquire)).get();
}

// Goes by the serial of the last plan whose command succeeded, kept on this side, and not by one
// the producer publishes.
std::shared_ptr<InputPlan> currentInputPlan(const WasapiAudio::Data &d)
{
    return registered(d.inputPlans, d.inputPlanSerial);
}

std::shared_ptr<OutputPlan> currentOutputPlan(const WasapiAudio::Data &d)
{
    return registered(d.outputPlans, d.outputPlanSerial);
}

// True when the current input plan already feeds this source from a device. play and the source
// overload with an id use it to keep a source from being fed twice.
bool fedByInputPlan(const WasapiAudio::Data &d, std::uint64_t sourceId)
{
    const auto plan = currentInputPlan(d);
    return plan && std::any_of(plan->bindings.begin(), plan->bindings.end(),
                                [&](const auto &b) { return b.sourceId == sourceId; });
}

bool builtInPort(const WasapiAudio::SessionPorts &ports, std::uint64_t id)
{
    return id == ports.mic || id == ports.music || id == ports.system || id == ports.effects;
}

bool contains(const auto &table, std::uint64_t id)
{
    return std::find(table.begin(), table.end(), id) != table.end();
}

} // namespace

WasapiAudio::SessionPorts WasapiAudio::Data::installedPorts() const
{
    // Uses the serial under which installedGraph finds its graph, so ports and graph belong
    // together. Before the first graph the result is a default set.
    const auto entry = portsRegistry.find(formalEpoch.load(std::memory_order_acquire));
    return entry != portsRegistry.end() ? entry->second : WasapiAudio::SessionPorts{};
}

bool WasapiAudio::configure(const parv::Settings &settings, bool flushMonitor, bool flushOutputs, QString &error,
                            bool keepComparison)
{
    Command c = commandOf(Command::Configure);
    c.settings = settings;
    c.flushMonitor = flushMonitor;
    c.flushOutputs = flushOutputs;
    c.keepComparison = keepComparison;
    return d->send(c, error);
}

bool WasapiAudio::flush(bool flushMonitor, bool flushOutputs, QString &error, bool resetProcessing)
{
    Command c = commandOf(Command::Flush);
    c.flushMonitor = flushMonitor;
    c.flushOutputs = flushOutputs;
    c.resetProcessing = resetProcessing;
    return d->send(c, error);
}

bool WasapiAudio::holdOutputs(bool held, QString &error)
{
    // Releasing a hold returns as soon as the command is sent; taking one goes on to wait for
    // silence.
    Command c = commandOf(Command::HoldOutputs);
    c.flag = held;
    if (!d->send(c, error))
        return false;
    if (!held)
        return true;
    // What the switch changes next (a flush among it) must meet the held silence, not the audio queued before
    // it or its fade: wait until the devices have played them. A producer that renders nothing within the
    // deadline (its gate still closed) has nothing playing to wait for.
    constexpr auto holdTimeout = std::chrono::milliseconds(500);
    auto quietOrGone = [this] { return d->outputsQuiet.load(relaxed) || !running(); };
    d->waitFor(quietOrGone, std::chrono::nanoseconds(holdTimeout).count());
    // Quiet decides first: if the outputs went silent, a producer that has ended since is no
    // error. Only one that ended without reporting quiet is a failure, while a plain timeout falls
    // through to success.
    if (!d->outputsQuiet.load(relaxed) && !running())
        return fail(error, QStringLiteral("原生音频线程未运行"));
    return true;
}

bool WasapiAudio::source(std::int32_t slot, ExternalMusic *capture, QString &error)
{
    // Only the two fixed slots are taken here. Sources that have an id go through the overload
    // below, which picks the slot itself.
    if (slot != 0 && slot != 1)
        return false;
    Command c = commandOf(Command::Source);
    c.slot = slot;
    c.music = capture;
    c.flushMonitor = true;
    return d->send(c, error);
}

// Checks the voice completely, then sends the producer plain pointers and numbers. The owners of
// the samples stay in registries on this side under the voice's token, so the clip or reader
// outlives the caller's own copy.
bool WasapiAudio::play(std::int32_t slot, const EffectVoice &voice, QString &error)
{
    // The limit for the range check, counted in samples; when both are given, the clip sets it and
    // not the reader.
    const std::int64_t available = voice.pcm ? std::int64_t(voice.pcm->size())
                                   : voice.reader ? voice.reader->sampleCount()
                                                  : 0;
    // Offsets must be even so that a voice starts and ends on a whole pair of samples, and
    // position must lie inside [start, end). With 96000 samples and end at 96000, position 95998
    // passes while 96000 is refused as having nothing left to play.
    const bool rangeValid = slot >= 0 && slot <= 7 && (voice.pcm || voice.reader) && voice.id >= 0 && voice.id <= 31
        && voice.start >= 0 && voice.start % 2 == 0 && voice.position % 2 == 0 && voice.position >= voice.start
        && voice.position < voice.end && voice.end <= available && voice.end % 2 == 0 && voice.fadeIn >= 0
        && voice.fadeOut >= 0;
    if (!rangeValid)
        return fail(error, QStringLiteral("音效 PCM 区间或标识无效"));
    if (d->sharedEmergency && d->sharedEmergency->load(std::memory_order_acquire))
        return fail(error, QStringLiteral("紧急静音期间不能播放音效"));
    if (!unitGain(voice.gain) || !unitGain(voice.monitorSend) || !unitGain(voice.liveSend))
        return fail(error, QStringLiteral("音效增益无效"));
    const std::uint64_t sourceId = voice.routeToken;
    // Zero means the voice does not enter the graph as a source. Any other id must be a source of
    // the installed graph that nothing else feeds, and a preview may not use one, since it would
    // then reach the formal sends.
    if (sourceId != 0) {
        const auto *graph = installedGraph(*d);
        const bool inGraph = graph
            && std::any_of(graph->config().sources.begin(), graph->config().sources.end(),
                           [&](const auto &s) { return s.nodeId == sourceId; });
        bool otherVoice = false;
        // The slot itself is left out of the search, so a new voice may replace the one in its
        // slot and keep the same source.
        for (std::int32_t i = 0; i < 8; ++i)
            otherVoice = otherVoice || (i != slot && d->voiceSlotSources[std::size_t(i)] == sourceId);
        if (!inGraph || voice.preview || builtInPort(d->installedPorts(), sourceId) || contains(d->captureSlotSources, sourceId)
            || otherVoice || fedByInputPlan(*d, sourceId))
            return fail(error, QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送"));
    }

    Command c = commandOf(Command::Play);
    c.slot = slot;
    auto &e = c.effect;
    e.samples = voice.pcm ? voice.pcm->data() : nullptr;
    e.stream = voice.reader.get();
    e.position = std::uint64_t(voice.position);
    e.start = std::uint64_t(voice.start);
    e.end = std::uint64_t(voice.end);
    e.fadeIn = std::uint64_t(voice.fadeIn);
    e.fadeOut = std::uint64_t(voice.fadeOut);
    e.gain = voice.gain;
    e.monitorSend = voice.monitorSend;
    e.liveSend = voice.liveSend;
    e.effectId = voice.id;
    e.preview = voice.preview;
    e.loop = voice.loop;
    e.active = voice.active;
    // Preview wins: a voice marked as both is sent as not formal.
    e.formal = voice.formal && !voice.preview;
    e.sourceId = sourceId;
    e.token = ++d->serialCounter;
    // Registered before sending, because the producer may start reading the samples as soon as the
    // command is in the ring.
    if (voice.pcm)
        d->clipRegistry[e.token] = voice.pcm;
    if (voice.reader)
        d->readerRegistry[e.token] = voice.reader;
    bool queued = false;
    // The return value and queued are separate answers: a command can be in the ring although send
    // reports failure. The owners are dropped only when it was never queued, since otherwise the
    // producer may still use the pointers.
    const bool ok = d->send(c, error, &queued);
    if (queued) {
        d->voiceSlotSources[std::size_t(slot)] = sourceId;
    } else {
        d->clipRegistry.erase(e.token);
        d->readerRegistry.erase(e.token);
    }
    return ok;
}

bool WasapiAudio::stopEffect(std::int32_t effectId, bool preview, QString &error)
{
    Command c = commandOf(Command::StopEffect);
    c.effectId = effectId;
    c.flag = preview;
    return d->send(c, error);
}

bool WasapiAudio::stopEffects(QString &error)
{
    return d->send(commandOf(Command::StopEffects), error);
}

// Hands a finished graph to the producer along with its ports and a monitor stage sized for it.
// Ownership moves into the registries under one serial; the command carries plain pointers and
// that serial.
bool WasapiAudio::configureSession(std::unique_ptr<parv::session::SessionGraph> graph, const SessionPorts &ports,
                                   QString &error, bool flush, const std::vector<std::uint64_t> &clearMixes,
                                   const parv::session::DenoiseTransitionProof &proof)
{
    if (!graph)
        return fail(error, QStringLiteral("处理图尚未准备"));
    Command c = commandOf(Command::ConfigureSession);
    // The command has a fixed array for the mixes, so a longer list is refused before the copy
    // could run past its end.
    if (clearMixes.size() > c.mixes.size())
        return fail(error, QStringLiteral("清空混音组数量超限"));
    std::copy(clearMixes.begin(), clearMixes.end(), c.mixes.begin());
    c.mixCount = std::uint32_t(clearMixes.size());
    c.ports = ports;
    c.flushMonitor = c.flushOutputs = flush;
    // The proof vouches for a seamless hand-over only; a flush or a cleared mix breaks the continuity anyway.
    if (!flush && clearMixes.empty())
        c.proof = proof;

    // The monitor stage must delay the preview by the longest latency any mix or meter of the graph reports.
    std::int64_t capacity = 0;
    // Takes the largest value, not the sum: mixes at 480 and 960 frames with a meter at 1200 give
    // a stage of 1200 frames. A graph without latency gives 0.
    for (const auto &mix : graph->config().mixes)
        capacity = std::max<std::int64_t>(capacity, graph->mixLatencyFrames(mix.nodeId));
    for (const auto *meters : {&graph->channelMeters(), &graph->sendMeters()})
        for (const auto &meter : *meters)
            capacity = std::max<std::int64_t>(capacity, meter.latencyFrames);
    std::shared_ptr<MonitorStage> stage;
    try {
        stage = std::make_shared<MonitorStage>(std::size_t(capacity));
    } catch (const std::bad_alloc &) {
        return fail(error, QStringLiteral("监听延迟补偿内存不足"));
    }

    // One serial keys all three registries, so the epoch the producer publishes later finds the
    // graph together with its own stage and ports.
    const std::uint64_t serial = ++d->serialCounter;
    std::shared_ptr<parv::session::SessionGraph> owned(std::move(graph));
    c.graph = owned.get();
    c.monitorStage = stage.get();
    c.id = serial;
    d->graphRegistry[serial] = std::move(owned);
    d->monitorStageRegistry[serial] = std::move(stage);
    d->portsRegistry[serial] = ports;
    bool queued = false;
    const bool ok = d->send(c, error, &queued);
    // Same rule as in play: only a command that never reached the ring lets its objects go.
    if (!queued) {
        d->graphRegistry.erase(serial);
        d->monitorStageRegistry.erase(serial);
        d->portsRegistry.erase(serial);
    }
    return ok;
}

bool WasapiAudio::updateSessionGains(const parv::session::Config &config, QString &error)
{
    Command c = commandOf(Command::UpdateSessionGains);
    // Gains are worked out here, so a bad value or too many channels is refused before anything is
    // sent and the old gains stay in force.
    if (!parv::session::prepareGains(config, c.gains))
        return fail(error, QStringLiteral("音量参数或通道数量无效，未执行"));
    return d->send(c, error);
}

bool WasapiAudio::setMicrophoneMutedSoft(bool muted, QString &error)
{
    Command c = commandOf(Command::SetMicrophoneMutedSoft);
    // Only micMuted is filled in; the other settings in this command are defaults and not the
    // session's values.
    c.settings.micMuted = muted;
    return d->send(c, error);
}

bool WasapiAudio::source(std::uint64_t sourceId, ExternalMusic *capture, QString &error, bool drain)
{
    if (sourceId == 0)
        return fail(error, QStringLiteral("音源标识无效"));
    // The ownership checks apply only when attaching. Detaching skips them, so a source can be let
    // go whatever else has changed meanwhile.
    if (capture) {
        if (contains(d->voiceSlotSources, sourceId))
            return fail(error, QStringLiteral("此音源标识已由音效播放槽占用"));
        if (builtInPort(d->installedPorts(), sourceId))
            return fail(error, QStringLiteral("内置音源必须使用其专用采集入口"));
        if (fedByInputPlan(*d, sourceId))
            return fail(error, QStringLiteral("此音源已由物理输入采集，不能重复捕获应用声音"));
    }
    auto &table = d->captureSlotSources;
    // A source that already holds a slot keeps it, so passing another capture replaces the old one
    // in place. Only a new source looks for a free slot, marked by 0.
    auto held = std::find(table.begin(), table.end(), sourceId);
    if (held == table.end()) {
        if (!capture)
            return true; // nothing bound: nothing to detach
        held = std::find(table.begin(), table.end(), std::uint64_t(0));
        if (held == table.end())
            return fail(error, QStringLiteral("活动音源数量超限"));
    }
    Command c = commandOf(Command::SourceById);
    c.slot = std::int32_t(held - table.begin());
    c.music = capture;
    c.id = sourceId;
    // Draining makes sense only for a capture that is going away, so the flag is ignored when
    // attaching.
    c.drain = drain && !capture;
    c.flushMonitor = true;
    // The table changes only after the command succeeded; a failure leaves the slot recorded as it
    // was.
    if (!d->send(c, error))
        return false;
    *held = capture ? sourceId : 0;
    return true;
}

// Moves the outputs to a new set of bindings in one of three ways: nothing to do, a new plan over
// the paths already open, or a plan with newly prepared devices. Until the command succeeds, the
// current plan stays the one on record.
bool WasapiAudio::setBindings(const std::vector<OutputBinding> &bindings, QString &error,
                              EndpointTransport *transport, const std::array<std::uint64_t, 5> *virtualSlots)
{
    const auto *graph = installedGraph(*d);
    if (!running() || !graph)
        return fail(error, QStringLiteral("Core Audio 会话图尚未确认，未更改输出绑定"));
    if (transport || (virtualSlots && std::any_of(virtualSlots->begin(), virtualSlots->end(), [](std::uint64_t s) { return s != 0; })))
        return fail(error, QStringLiteral("Core Audio 虚拟端点尚未接入，原绑定保持不变"));

    const auto current = currentOutputPlan(*d);
    // Each path must exist and be healthy. One broken path rules out both shortcuts below, so
    // sending the same bindings again prepares the devices anew.
    const bool healthy = current
        && std::all_of(current->paths.begin(), current->paths.end(),
                       [](const auto &path) { return path && outputPathHealthy(*path); });
    if (healthy && current->bindings == bindings) {
        error.clear();
        return true;
    }

    std::shared_ptr<OutputPlan> plan;
    if (healthy && sameRoutes(current->bindings, bindings) && current->paths.size() == bindings.size()
        && current->routes.size() == bindings.size()) {
        // Same devices and channel pairs: keep the open paths, only the mixes and flags change.
        plan = std::make_shared<OutputPlan>();
        plan->bindings = bindings;
        plan->paths = current->paths;
        bool monitorSeen = false;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const OutputBinding &b = bindings[i];
            // std::exchange returns the old value while setting the new one, so the first monitor
            // binding passes and a second one is refused.
            if (b.monitor && std::exchange(monitorSeen, true))
                return fail(error, QStringLiteral("主监听只能绑定一个输出声道对"));
            // prepareHalOutputs is not called on this path, so the mix ids have to be checked
            // against the installed graph here.
            if (!graph->mixOutput(b.mixId))
                return fail(error, QStringLiteral("输出绑定引用了不存在的混音组"));
            // Index i is the same device and channel pair in both lists, which sameRoutes has just
            // established, so the path can be taken over by position.
            plan->routes.push_back({current->routes[i].path, b.mixId, b.monitor, b.monitorBinding});
        }
    } else if (!d->prepareHalOutputs(plan, bindings, graph->config(), error, d->deviceGeneration)) {
        return false;
    }

    const std::uint64_t serial = ++d->serialCounter;
    Command c = commandOf(Command::SetBindings);
    c.outputPlan = plan.get();
    c.id = serial;
    d->outputPlans[serial] = std::move(plan);
    bool queued = false;
    const bool ok = d->send(c, error, &queued);
    if (!queued)
        d->outputPlans.erase(serial);
    // The serial moves only on success. A plan that was queued although send failed stays in the
    // map for the producer, but is not treated as current.
    if (ok)
        d->outputPlanSerial = serial;
    return ok;
}

bool WasapiAudio::setInputBindings(const std::vector<InputBinding> &bindings, QString &error)
{
    const auto *graph = installedGraph(*d);
    if (!running() || !graph)
        return fail(error, QStringLiteral("Core Audio 会话图尚未确认，未更改输入绑定"));
    // The counterpart of the checks in play and source: a source already fed by an app capture or
    // a voice cannot also come from a device.
    for (const InputBinding &b : bindings)
        if (contains(d->captureSlotSources, b.sourceId) || contains(d->voiceSlotSources, b.sourceId))
            return fail(error, QStringLiteral("物理输入音源已由应用或音效占用"));

    const auto current = currentInputPlan(*d);
    // Only an identical and fully healthy plan is kept. Unlike setBindings there is no middle way:
    // any difference prepares a whole new input plan.
    if (current && current->bindings == bindings
        && std::all_of(current->paths.begin(), current->paths.end(),
                       [](const auto &path) { return path && inputPathHealthy(*path); })) {
        error.clear();
        return true;
    }

    std::shared_ptr<InputPlan> plan;
    // A failure here returns before anything is registered or sent, so the current input plan
    // stays in place.
    if (!d->prepareHalInputs(plan, bindings, graph->config(), error, d->deviceGeneration))
        return false;
    const std::uint64_t serial = ++d->serialCounter;
    Command c = commandOf(Command::SetInputBindings);
    c.inputPlan = plan.get();
    c.id = serial;
    d->inputPlans[serial] = std::move(plan);
    bool queued = false;
    // Registration, sending and the serial follow the same order as for outputs: register first,
    // drop the plan only if it was never queued, and make it current only on success.
    const bool ok = d->send(c, error, &queued);
    if (!queued)
        d->inputPlans.erase(serial);
    if (ok)
        d->inputPlanSerial = serial;
    return ok;
}

bool WasapiAudio::auditionEffect(std::uint64_t effectId, parv::session::AuditionMode mode, QString &error)
{
    Command c = commandOf(Command::AuditionEffect);
    c.id = effectId;
    c.auditionMode = mode;
    return d->send(c, error);
}

bool WasapiAudio::setCopyMonitorAllowed(bool allowed, QString &error)
{
    // Refused outright without a running session, as there is no producer to apply it;
    // resetSessionState puts the permission back to allowed for every new session.
    if (!running())
        return fail(error, QStringLiteral("原生音频未运行"));
    Command c = commandOf(Command::SetCopyMonitorAllowed);
    c.flag = allowed;
    c.flushMonitor = true;
    return d->send(c, error);
}

} // namespace parv::engine
