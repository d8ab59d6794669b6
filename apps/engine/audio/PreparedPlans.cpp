// A session's first graph and device plans: prepared on the device-work prepare thread, then submitted to
// the producer without waiting, leased and confirmed on the main thread. Lease words and the run-safety
// word change only by compare-and-swap (the producer and the IO procedures publish failures on them too).

#include "audio/PreparedPlans.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/NativeResourceSafety.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <QLoggingCategory>

#include <algorithm>
#include <limits>

namespace parv::engine {

using private_audio::InputPath;
using private_audio::OutputPath;
using R = parv::audio::NativeResourceSafety;

WasapiAudio::PreparedPlans::PreparedPlans() : d(std::make_unique<Storage>()) {}
WasapiAudio::PreparedPlans::~PreparedPlans() = default;

WasapiAudio::InitialOutputBindingDiagnostic WasapiAudio::PreparedPlans::initialOutputBindingDiagnostic() const
{
    return d->diagnostic;
}

bool WasapiAudio::PreparedPlans::devicesChanged() const
{
    // A plan not prepared yet, or a path without a device, counts as unchanged.
    const auto changed = [](const auto &plan) {
        return plan && std::any_of(plan->paths.begin(), plan->paths.end(), [](const auto &path) {
                   return path && path->device && path->device->deviceChanged();
               });
    };
    return changed(d->inputPlan) || changed(d->outputPlan);
}

QString WasapiAudio::initialOutputBindingBranchName(InitialOutputBindingBranch branch)
{
    static const char *const names[] = {
        "none", "id-empty", "id-encoding", "id-nul", "id-utf8", "channel-range", "channel-pair", "mix-missing",
    };
    // The enum value is the index, so a new branch needs its name at the same position in the
    // table; a value past the end reads as "none".
    const auto index = std::size_t(branch);
    return QString::fromLatin1(index < std::size(names) ? names[index] : names[0]);
}

QString graphPreparationMessage(parv::session::Error error)
{
    static const char *const messages[] = {
        "场景对象数量超过容量，请减少对象数量",
        "场景对象标识不能为零，请检查场景文档",
        "场景对象标识重复，请检查场景文档",
        "场景引用的对象不存在，请检查通道和混音组",
        "同一音源在混音组中重复计入，请检查通道路由",
        "通道到混音组的发送重复，请检查发送设置",
        "输出设备声道对已被绑定，请检查输出绑定",
        "场景参数无效或不是有限数值，请检查参数设置",
        "场景包含尚不支持的效果，请移除该效果后重试",
        "场景采样率不受支持，请检查音频设置",
        "音频块容量无效，请检查音频配置",
        "变声与音高校正必须相邻，且每条效果链各只能有一个，请检查效果顺序",
        "线性相位效果无法满足当前参数的精度要求，请调整效果参数",
        "效果图超过可用准备资源，请减少效果数量或资源需求",
        "插件格式、侧链或固定延迟与已准备的插件不一致，请重新配置插件",
        "同一插件实例不能处理多个效果，请使用独立插件实例",
        "原生效果格式或固定时序与已准备的实例不一致，请检查效果配置",
        "同一原生效果实例不能处理多个效果，请使用独立实例",
        "压低触发通道不能同时作为同一混音组的压低目标，请检查压低路由",
        "变声效果准备失败：请检查系统资源。原音频配置已保留",
    };
    // Error codes start at 1 and the table at 0, so code 10 takes messages[9], the text about the
    // sample rate. The order of the texts must follow the enum; a code outside the table gets the
    // general text.
    const auto code = std::int32_t(error);
    if (code >= 1 && code <= std::int32_t(std::size(messages)))
        return QString::fromUtf8(messages[code - 1]);
    return QStringLiteral("音频图准备失败，请检查场景设置");
}

namespace {

bool cancelled(const WasapiAudio::Data &d)
{
    // Without a stop context nothing counts as cancelled, so callers that need one must test for
    // it themselves.
    return d.stopContext && d.stopContext->requested();
}

// The longest delay the monitor stage must hold: any mix's latency, or any channel or send meter's.
std::size_t monitorCapacity(const parv::session::SessionGraph &graph, const parv::session::Config &config)
{
    // Starting at 0 keeps the result valid for the unsigned cast, even without mixes or meters.
    // Latencies of 256 and 1024 for two mixes and 480 for a channel meter give 1024.
    std::int64_t longest = 0;
    for (const auto &mix : config.mixes)
        longest = std::max<std::int64_t>(longest, graph.mixLatencyFrames(mix.nodeId));
    for (const auto &meter : graph.channelMeters())
        longest = std::max<std::int64_t>(longest, meter.latencyFrames);
    for (const auto &meter : graph.sendMeters())
        longest = std::max<std::int64_t>(longest, meter.latencyFrames);
    return std::size_t(longest);
}

// A record's standing for the verdict: a deferred failure is carried under the lease in force; records that
// are not (or no longer) in use count as clean.
std::uint32_t reconcileRecord(R &record, parv::audio::RunSafety &safety)
{
    const std::uint32_t standing = record.settle(safety);
    // combine ranks Inactive ahead of Healthy, so without this mapping a single revoked record
    // would turn a healthy verdict inactive.
    return standing == R::Inactive ? std::uint32_t(R::Healthy) : standing;
}

// The standing of a device after a lease call: a refused call with nothing to report counts as inactive.
std::uint32_t deviceStanding(CoreAudioHal &device, bool accepted)
{
    // The device is asked even after a refused call, so that a failure behind the refusal is
    // reported rather than a plain Inactive.
    const std::uint32_t answer = device.reconcile();
    return !accepted && answer == R::Healthy ? std::uint32_t(R::Inactive) : answer;
}

bool failureStanding(std::uint32_t standing)
{
    // Relies on the numeric order of Standing: 1 to 3 are failures, while Healthy (0) and Inactive
    // (4) lie outside the range.
    return standing >= R::Pending && standing <= R::FailedBeforeLease;
}

// Every path of every plan the control side still holds (the current one and those not yet retired).
template <class Plans, class Visit>
void forEachPath(Plans &plans, Visit &&visit)
{
    // Plans and paths are dereferenced untested, so neither the map nor a plan may hold a null
    // entry.
    for (auto &[serial, plan] : plans) {
        for (auto &path : plan->paths)
            visit(*path);
    }
}

// Queues an asynchronous submission: the receipt is recorded and marked pending before the command can
// be applied, so the producer always finds it.
WasapiAudio::Receipt submitAsync(WasapiAudio::Data &host, const WasapiAudio::Data::Command &command, bool emergency,
    QString &error)
{
    // One receipt slot serves all submissions, so callers must have found the state Idle before
    // they get here; otherwise a receipt still being polled would be overwritten.
    host.receiptToken = command.sessionToken;
    host.receiptSequence = command.sequence;
    // Release: the producer that sees state 1 also sees the receipt and the registrations.
    host.receiptState.store(ReceiptState::Pending, std::memory_order_release);
    host.sharedEmergency->store(emergency);
    if (!host.commands.push(command)) {
        // The command never reached the queue, so the slot is freed for another try. The caller
        // gets an empty receipt, and pollReceipt treats sequence 0 as not current.
        host.receiptState.store(ReceiptState::Idle, std::memory_order_release);
        error = QStringLiteral("音频命令队列已满，请等待当前操作完成后重试");
        return {};
    }
    host.signalCommand();
    return {command.sessionToken, command.sequence};
}

} // namespace

// Builds everything the first submission needs into the plans' storage: graph, monitor stage,
// ports, then the output and input paths. Nothing is handed to the producer here;
// submitInitialPlans does that. A false return may leave the storage partly filled, and storage
// that already holds a graph is refused, so another attempt needs fresh PreparedPlans.
bool WasapiAudio::prepareInitialPlans(PreparedPlans &plans, const parv::session::Config &config,
    const SessionPorts &ports, const std::vector<InputBinding> &inputs, const std::vector<OutputBinding> &outputs,
    QString &error, EndpointTransport *transport, const std::array<std::uint64_t, 5> *slotMixes)
{
    Data &host = *d;
    auto &storage = plans.storage();
    storage.diagnostic = {};
    host.deviceMissing.store(false);
    host.deviceLeft.store(false);
    // Tested before the graph or a device is touched, so a cancellation at this point has nothing
    // to undo.
    if (cancelled(host)) {
        qWarning("Initial audio preparation canceled: stage=no-native-call");
        error = QStringLiteral("初始音频准备已取消，设备未启动");
        return false;
    }
    // The stop context must exist because the cancel test below dereferences it without a check.
    if (!host.safety || !host.stopContext || storage.graph || inputs.size() > 64 || outputs.size() > 32) {
        error = QStringLiteral("初始音频计划无效，请检查场景和设备绑定");
        return false;
    }
    parv::session::Error graphError = parv::session::Error::Ok;
    storage.graph = parv::session::SessionGraph::prepare(config, 48000, 256, &graphError);
    if (!storage.graph) {
        qWarning("Initial graph preparation failed: error=%d; reason=%s", int(graphError),
            parv::session::errorMessage(graphError));
        error = graphPreparationMessage(graphError);
        return false;
    }
    // A null array or one holding only zeros asks for no virtual output and passes; one nonzero
    // mix id, or a transport, ends the preparation.
    const bool anySlot = slotMixes && std::any_of(slotMixes->begin(), slotMixes->end(), [](std::uint64_t m) { return m != 0; });
    if (transport || anySlot) {
        error = QStringLiteral("此平台尚未提供虚拟系统输出，场景保持不变");
        return false;
    }
    storage.virtualSlots = {};
    // Needs the finished graph, since the latencies that size the stage are read from it.
    storage.monitorStage = std::make_shared<private_audio::MonitorStage>(monitorCapacity(*storage.graph, config));
    storage.ports = ports;
    storage.outputPlan = std::make_shared<Data::OutputPlan>();
    storage.outputPlan->bindings = outputs;
    storage.inputPlan = std::make_shared<Data::InputPlan>();
    storage.inputPlan->bindings = inputs;
    storage.inputPlan->valid = true;
    std::uint64_t generation = 2;
    // Both binding lists are checked before the start-up buffer requests and the path preparation
    // below, so a bad input binding is found before those steps begin. Only the output check fills
    // the diagnostic.
    if (!private_audio::validateHalOutputs(outputs, config, error, &storage.diagnostic)
        || !private_audio::validateHalInputs(inputs, config, error))
        return false;
    // Small start-up buffers first, each device once, outputs before inputs.
    std::vector<QString> uids;
    const auto collect = [&](const QString &endpointId) {
        QString uid;
        private_audio::halUid(endpointId, uid, error);
        // Keeps the order of first use: outputs on A, B and A with inputs on B and C give A, B, C.
        if (std::find(uids.begin(), uids.end(), uid) == uids.end())
            uids.push_back(uid);
    };
    for (const auto &binding : outputs)
        collect(binding.endpointId);
    for (const auto &binding : inputs)
        collect(binding.endpointId);
    // Handed to each buffer request so that a stop can be noticed between and during the devices'
    // turns.
    const auto cancel = [stop = host.stopContext] { return stop->requested(); };
    for (const QString &uid : uids) {
        if (!CoreAudioHal::requestStartupBuffer(uid, cancel, error))
            return false;
    }
    if (!host.prepareHalOutputs(storage.outputPlan, outputs, config, error, generation)
        || !host.prepareHalInputs(storage.inputPlan, inputs, config, error, generation))
        return false;
    // Preparing devices takes time in which a stop may have been requested, so it is tested again
    // before success is reported. submitInitialPlans repeats the test for a stop that comes later
    // still.
    if (cancelled(host)) {
        qWarning("Initial audio preparation canceled: stage=before-adoption");
        error = QStringLiteral("初始音频准备已在启动确认前取消，输出保持静音");
        return false;
    }
    return true;
}

// Hands the prepared plans to the producer as one command and returns at once; the caller follows
// the receipt with pollReceipt. It serves the first graph only: the graph registry must be empty,
// the host running and ready, and no other receipt open.
WasapiAudio::Receipt WasapiAudio::submitInitialPlans(PreparedPlans &plans, const parv::Settings &settings,
    QString &error)
{
    Data &host = *d;
    auto &storage = plans.storage();
    if (!host.runningFlag.load() || !storage.graph || !storage.inputPlan || !storage.outputPlan
        || !host.graphRegistry.empty() || !host.ready.load() || host.receiptState.load() != ReceiptState::Idle
        || cancelled(host)) {
        error = QStringLiteral("当前无法接管初始音频资源，请检查音频状态");
        return {};
    }
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    // Refusing at the maximum keeps the increments below from wrapping to 0, which pollReceipt
    // reads as no receipt.
    if (host.commandSequence == last || host.serialCounter == last) {
        error = QStringLiteral("音频命令标识已耗尽，请重新启动程序");
        return {};
    }
    Data::Command command;
    command.kind = Data::Command::SubmitInitialPlans;
    command.settings = settings;
    // One id keys the graph, monitor stage, ports and both plans, so the registry entries of a
    // submission belong together.
    command.id = ++host.serialCounter;
    command.sequence = ++host.commandSequence;
    command.sessionToken = host.sessionToken.load();
    // The command carries raw pointers. The registry entries below share ownership of the same
    // objects and must be in place before the command is queued, so that the producer's pointers
    // do not depend on the PreparedPlans object.
    command.graph = storage.graph.get();
    command.monitorStage = storage.monitorStage.get();
    command.ports = storage.ports;
    command.inputPlan = storage.inputPlan.get();
    command.outputPlan = storage.outputPlan.get();
    command.flushMonitor = true;
    command.flushOutputs = true;
    command.flag = storage.transportValue != 0;
    command.transportSlots = storage.virtualSlots;
    host.graphRegistry[command.id] = storage.graph;
    host.monitorStageRegistry[command.id] = storage.monitorStage;
    host.portsRegistry[command.id] = storage.ports;
    host.outputPlans[command.id] = storage.outputPlan;
    host.inputPlans[command.id] = storage.inputPlan;
    // pollReceipt finds the output paths it must see confirmed through this serial.
    host.outputPlanSerial = command.id;
    host.inputPlanSerial = command.id;
    return submitAsync(host, command, settings.emergency, error);
}

// Sends settings and flushes without a graph or plans, under the same single receipt as
// submitInitialPlans. It tests neither ready nor a requested stop, so it can still be queued after
// a stop; pollReceipt, however, does not confirm a receipt once a stop is requested.
WasapiAudio::Receipt WasapiAudio::submitSafety(const parv::Settings &settings, bool endVoicesAndCaptures,
    QString &error)
{
    Data &host = *d;
    if (!host.runningFlag.load() || host.receiptState.load() != ReceiptState::Idle
        || host.commandSequence == std::numeric_limits<std::uint64_t>::max()) {
        error = QStringLiteral("当前无法提交音频安全命令，输出保持静音");
        return {};
    }
    Data::Command command;
    command.kind = Data::Command::SubmitSafety;
    command.settings = settings;
    command.flag = endVoicesAndCaptures;
    command.flushMonitor = true;
    command.flushOutputs = true;
    command.sequence = ++host.commandSequence;
    command.sessionToken = host.sessionToken.load();
    return submitAsync(host, command, settings.emergency, error);
}

// Settles the host's record and those of all held output paths, and returns the most urgent
// standing. Input paths are not visited; pollReceipt looks at those itself. The diagnostic
// receives the last device answer other than Healthy, or 0 when there is none.
std::uint32_t WasapiAudio::reconcileNativeFailures(std::uint64_t *diagnostic)
{
    Data &host = *d;
    if (diagnostic)
        *diagnostic = 0;
    if (!host.safety || !host.lease)
        return R::Healthy;
    std::uint32_t verdict = reconcileRecord(*host.lease, *host.safety);
    forEachPath(host.outputPlans, [&](OutputPath &path) {
        if (path.lease)
            verdict = R::combine(verdict, reconcileRecord(*path.lease, *host.safety));
        if (path.device) {
            const std::uint32_t answer = path.device->reconcile();
            // An inactive device does not lower the verdict, but its answer still reaches the
            // diagnostic below.
            if (answer != R::Inactive)
                verdict = R::combine(verdict, answer);
            if (diagnostic && answer != R::Healthy)
                *diagnostic = answer;
        }
    });
    return verdict;
}

// Returns 0 to keep waiting, 1 when confirmed, 2 for a latched fault, 3 for a failure before the
// lease, and 4 for a cancelled or failed command with error set. Lease failures come first, then
// the receipt, then output flushes, output devices and inputs. It never blocks, so the caller
// repeats it while it returns 0. Only the result 1 frees the receipt slot for another submission.
std::int32_t WasapiAudio::pollReceipt(const Receipt &receipt, QString &error, std::uint64_t *deviceAnswer)
{
    Data &host = *d;
    // A failure the leases already tell about wins over any message.
    const auto leaseVerdict = [&](std::int32_t otherwise) -> std::int32_t {
        const std::uint32_t s = reconcileNativeFailures(deviceAnswer);
        // Pending waits, because the fault may still latch; Healthy and Inactive leave the
        // decision to the caller's value.
        return s == R::Pending ? 0 : s == R::Latched ? 2 : s == R::FailedBeforeLease ? 3 : otherwise;
    };
    // -1 is no result of its own; it marks that the leases have nothing to tell, so that 0 can
    // keep its meaning of waiting.
    const std::int32_t verdict = leaseVerdict(-1);
    if (verdict >= 0)
        return verdict;
    // Acquire: the witnesses the producer wrote before it stored "applied" are visible from here on.
    const ReceiptState state = host.receiptState.load(std::memory_order_acquire);
    const bool current = receipt.sequence != 0 && receipt.token == host.receiptToken
        && receipt.sequence == host.receiptSequence;
    if (!current || !host.runningFlag.load() || host.failureCode.load() != BlockFailure::None || cancelled(host)) {
        // Asked anew because a fault may have been published since the first look; its 2 or 3 then
        // replaces the general 4, and error stays unset.
        const std::int32_t again = leaseVerdict(4);
        if (again == 4)
            error = QStringLiteral("音频设备确认已取消或失败，输出保持静音，请检查音频状态");
        return again;
    }
    if (state == ReceiptState::Pending)
        return 0;
    // Neither pending nor applied, for instance Idle when the same receipt is polled again after
    // its confirmation.
    if (state != ReceiptState::Applied) {
        const std::int32_t again = leaseVerdict(4);
        if (again == 4)
            error = QStringLiteral("音频设备未能应用命令，输出保持静音，请检查当前故障提示");
        return again;
    }
    for (std::uint32_t i = 0; i < host.receiptOutputCount; ++i) {
        // Each output must have completed the flush of this command or a later one: for generation
        // 7, a completed 6 still waits.
        const auto &witness = host.receiptOutputs[i];
        // Acquire: pairs with the producer's release once the device confirmed the flush.
        if (witness.path->flushCompleted.load(std::memory_order_acquire) < witness.generation)
            return 0;
    }
    if (host.receiptTransportFlush != 0 && host.transport) {
        // No endpoint transport runs on this platform; a receipt naming one cannot be confirmed.
        error = QStringLiteral("虚拟输出重置已取消或失败，输出保持静音，请检查虚拟端点服务");
        return 4;
    }
    const auto outputs = host.outputPlans.find(host.outputPlanSerial);
    if (outputs != host.outputPlans.end()) {
        for (const auto &path : outputs->second->paths) {
            // A path without a device holds the receipt at 0, just like a device that has not been
            // witnessed yet.
            if (!path->device || !path->device->witnessed())
                return 0;
        }
    }
    for (std::uint32_t i = 0; i < host.receiptInputCount; ++i) {
        const auto &witness = host.receiptInputs[i];
        CoreAudioHal *device = witness.path->device.get();
        // A failed input counts as latched (2) once its record has left Prepared; with a prepared
        // record, or none, it failed before the lease (3).
        if (!device || device->failed())
            return witness.path->lease && R::lease(witness.path->lease->state.load()) != R::Prepared ? 2 : 3;
        // The input must have run and also have completed the flush that carries this receipt's
        // token.
        if (!device->witnessed() || !device->flushComplete(witness.token, 0))
            return 0;
    }
    // Frees the slot, which both submit methods require to be Idle.
    host.receiptState.store(ReceiptState::Idle, std::memory_order_release);
    return 1;
}

// Places the host's record first, then each prepared path's record and device, under one lease id.
// The verdict starts with the host's standing and combine keeps the most urgent one, so Healthy
// means that every resource asked accepted the lease. A failure does not end the walk; the
// remaining paths are still activated.
std::uint32_t WasapiAudio::activatePreparedResources(PreparedPlans &plans, std::uint32_t leaseId)
{
    Data &host = *d;
    auto &storage = plans.storage();
    if (!host.safety || !host.lease)
        return R::Inactive;
    auto &safety = *host.safety;
    std::uint32_t verdict = host.lease->activate(safety, leaseId);
    const auto activatePath = [&](auto &path) {
        if (path.lease)
            verdict = R::combine(verdict, path.lease->activate(safety, leaseId));
        if (path.device)
            verdict = R::combine(verdict, deviceStanding(*path.device, path.device->activatePrepared(leaseId)));
    };
    if (storage.outputPlan) {
        for (auto &path : storage.outputPlan->paths)
            activatePath(*path);
    }
    if (storage.inputPlan) {
        for (auto &path : storage.inputPlan->paths) {
            // A path without a record reads as 0, which is a clean prepared word, so its device is
            // still activated.
            const std::uint32_t word = path->lease ? path->lease->state.load() : 0;
            // Skipped because activating a revoked record would answer Inactive and spoil the
            // verdict for the inputs still in use.
            if (R::lease(word) == R::Revoked)
                continue;
            // An input that lost its health after it was leased is withdrawn and left out of the
            // verdict, so it does not fail the activation of the others.
            if (R::lease(word) == R::Active && path->status.load() != InputPathStatus::Healthy) {
                path->lease->revoke();
                continue;
            }
            activatePath(*path);
        }
    }
    return verdict;
}

// Moves all held resources to a new lease id, including plans that are no longer current but not
// yet retired, because their faults must still match the gate token. A fault deferred under the
// older id is published on the way.
std::uint32_t WasapiAudio::refreshActiveResources(std::uint32_t leaseId)
{
    Data &host = *d;
    if (!host.safety || !host.lease)
        return R::Inactive;
    auto &safety = *host.safety;
    // An id of 0 or above MaxLeaseId renews no record and makes the result Inactive, unless a
    // failure is reported.
    const bool valid = R::validLeaseId(leaseId);
    std::uint32_t verdict = valid ? host.lease->renew(safety, leaseId) : std::uint32_t(R::Inactive);
    const auto refreshPath = [&](auto &path) {
        if (!path.lease) {
            // Inactive replaces only a healthy verdict; a failure already found is kept.
            verdict = failureStanding(verdict) ? verdict : std::uint32_t(R::Inactive);
            return;
        }
        verdict = R::combine(verdict, valid ? path.lease->renew(safety, leaseId) : std::uint32_t(R::Inactive));
        // A device that refuses the new id, or a path without one, makes the verdict Inactive
        // under the same rule.
        if (path.device && path.device->refreshActive(leaseId))
            verdict = R::combine(verdict, path.device->reconcile());
        else if (!failureStanding(verdict))
            verdict = R::Inactive;
    };
    forEachPath(host.outputPlans, [&](OutputPath &path) { refreshPath(path); });
    forEachPath(host.inputPlans, [&](InputPath &path) {
        // Unlike activation, this withdraws any unhealthy input that has a record, prepared ones
        // included, and leaves it out of the verdict.
        if (path.lease && path.status.load() != InputPathStatus::Healthy) {
            path.lease->revoke();
            return;
        }
        refreshPath(path);
    });
    return verdict;
}

// Ends the lease of the host and of every path still held. A revoked record accepts neither
// activate nor renew, so using these resources again takes new records; repeating the call leaves
// the records unchanged. Faults stay in the words, but their standing now reads Inactive.
void WasapiAudio::revokeResources()
{
    Data &host = *d;
    if (host.lease)
        host.lease->revoke();
    forEachPath(host.outputPlans, [](OutputPath &path) {
        if (path.lease)
            path.lease->revoke();
        if (path.device)
            path.device->revoke();
    });
    forEachPath(host.inputPlans, [](InputPath &path) {
        if (path.lease)
            path.lease->revoke();
        if (path.device) {
            path.device->revoke();
            // Inputs also get their privacy switched on, a step that the record's revoke does not
            // include.
            path.device->setInputPrivacy(true);
        }
    });
}

} // namespace parv::engine
