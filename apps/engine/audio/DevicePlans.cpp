// Control or prepare thread: building the device output and input plans. Validation, device opening and
// filter design all happen here, so the producer only ever sees a finished plan. Never on the producer.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/CoreAudioHalReads.h"
#include "audio/DevicePathHealth.h"
#include "hal/CoreAudio.h"
#include "audio/EndpointTransport.h"
#include "base/EndpointIds.h"
#include "audio/NativeResourceSafety.h"
#include "session/SessionConfig.h"

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace private_audio {

// Builds the plans that connect device channels to mixes and sources. Each build validates the
// bindings, takes over healthy paths from the current plan where a device's channel pairs carry
// on, then opens and starts the remaining devices, once per endpoint. An output plan has one path
// per channel pair, an input plan one path per device with the pairs as lanes of a group. A
// failure after validation drops the new plan, and a cancel request counts as such a failure. The
// caller's generation counter numbers the leases and lanes handed out on the way.
OutputPath::OutputPath() = default;
OutputPath::~OutputPath() = default;
InputPath::InputPath() = default;
InputPath::~InputPath() = default;

// Turns an endpoint id into UID text and tells why it cannot. uid is cleared first and filled only
// in the last step, so it is empty with every result but Ok.
UidCheck checkHalUid(const QString &endpointId, QString &uid)
{
    uid.clear();
    if (endpointId.isEmpty())
        return UidCheck::Empty;
    QByteArray bytes;
    if (!uidForEndpointId(endpointId, bytes) || bytes.isEmpty())
        return UidCheck::Encoding;
    // A NUL byte would survive the UTF-8 round trip below, so it needs a test of its own.
    if (bytes.contains('\0'))
        return UidCheck::Nul;
    const QString text = QString::fromUtf8(bytes);
    // A lone byte 0xFF, for example, becomes U+FFFD and encodes back as EF BF BD, so the
    // comparison differs.
    if (text.toUtf8() != bytes) // invalid sequences decode to replacement characters
        return UidCheck::Utf8;
    uid = text;
    return UidCheck::Ok;
}

bool halUid(const QString &endpointId, QString &uid, QString &error)
{
    if (checkHalUid(endpointId, uid) == UidCheck::Ok)
        return true;
    error = QStringLiteral("Core Audio 设备标识无效，请重新选择原设备");
    return false;
}

namespace {

bool channelInRange(std::int32_t channel)
{
    return channel >= 0 && channel <= 63;
}

bool hasMix(const parv::session::Config &config, std::uint64_t mixId)
{
    return std::any_of(config.mixes.begin(), config.mixes.end(), [&](const auto &m) { return m.nodeId == mixId; });
}

bool hasSource(const parv::session::Config &config, std::uint64_t sourceId)
{
    return std::any_of(config.sources.begin(), config.sources.end(),
        [&](const auto &s) { return s.nodeId == sourceId; });
}

// One common channel is enough, on either side: 0/1 and 1/2 collide over channel 1, 0/1 and 2/3 do
// not.
template <class Binding>
bool sharesChannel(const Binding &a, const Binding &b)
{
    return a.left == b.left || a.left == b.right || a.right == b.left || a.right == b.right;
}

} // namespace

WasapiAudio::InitialOutputBindingBranch outputBindingBranch(const WasapiAudio::OutputBinding &binding,
    const parv::session::Config &config)
{
    using Branch = WasapiAudio::InitialOutputBindingBranch;
    if (!channelInRange(binding.left) || !channelInRange(binding.right))
        return Branch::ChannelRange;
    // An output needs two different channels; validateHalInputs has no such rule, so an input may
    // take both sides from one channel.
    if (binding.left == binding.right)
        return Branch::ChannelPair;
    if (!hasMix(config, binding.mixId))
        return Branch::MixMissing;
    QString uid;
    switch (checkHalUid(binding.endpointId, uid)) {
    case UidCheck::Ok:
        return Branch::None;
    case UidCheck::Empty:
        return Branch::IdEmpty;
    case UidCheck::Encoding:
        return Branch::IdEncoding;
    case UidCheck::Nul:
        return Branch::IdNul;
    case UidCheck::Utf8:
        return Branch::IdUtf8;
    }
    return Branch::None;
}

// Checks the whole list without opening anything. diagnostic may be null and is filled only when a
// single binding breaks a rule of outputBindingBranch; a list that is too long, a second monitor
// or a repeated channel sets error alone.
bool validateHalOutputs(const std::vector<WasapiAudio::OutputBinding> &bindings, const parv::session::Config &config,
    QString &error, WasapiAudio::InitialOutputBindingDiagnostic *diagnostic)
{
    using Branch = WasapiAudio::InitialOutputBindingBranch;
    if (bindings.size() > 32) {
        error = QStringLiteral("Core Audio 输出计划无效");
        return false;
    }
    bool monitorSeen = false;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto &binding = bindings[i];
        // std::exchange sets the flag and returns its earlier value, so the first monitor binding
        // passes and the second fails.
        if (binding.monitor && std::exchange(monitorSeen, true)) {
            error = QStringLiteral("主监听只能绑定一个输出声道对");
            return false;
        }
        const Branch branch = outputBindingBranch(binding, config);
        if (branch != Branch::None) {
            if (diagnostic)
                *diagnostic = {branch, std::int32_t(i), binding.left, binding.right, hasMix(config, binding.mixId)};
            // The choice of message depends on the enum's order: the device id branches must stay
            // below ChannelRange, the channel and mix branches at or above it.
            error = branch >= Branch::ChannelRange ? QStringLiteral("Core Audio 输出混音组或声道无效")
                                                   : QStringLiteral("Core Audio 设备标识无效，请重新选择原设备");
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (bindings[j].endpointId == binding.endpointId && sharesChannel(bindings[j], binding)) {
                error = QStringLiteral("同一物理输出声道不得被重复声明");
                return false;
            }
        }
    }
    return true;
}

// Checks the bindings against the session and each other. A source may appear only once, even
// across devices, while one device may serve several sources through separate channels.
bool validateHalInputs(const std::vector<WasapiAudio::InputBinding> &bindings, const parv::session::Config &config,
    QString &error)
{
    if (bindings.size() > 64) {
        error = QStringLiteral("Core Audio 输入计划无效");
        return false;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto &binding = bindings[i];
        if (!hasSource(config, binding.sourceId) || !channelInRange(binding.left) || !channelInRange(binding.right)) {
            error = QStringLiteral("Core Audio 输入音源或声道无效");
            return false;
        }
        QString uid;
        if (!halUid(binding.endpointId, uid, error))
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (bindings[j].sourceId == binding.sourceId) {
                error = QStringLiteral("同一音源不能绑定多个物理输入，请复用已有音源进行发送");
                return false;
            }
            if (bindings[j].endpointId == binding.endpointId && sharesChannel(bindings[j], binding)) {
                error = QStringLiteral("同一物理输入声道不得被重复声明，请复用已有音源进行发送");
                return false;
            }
        }
    }
    return true;
}

namespace {

// Not failed and leased without failure.
bool deviceHealthy(const std::shared_ptr<CoreAudioHal> &device)
{
    return device && !device->failed() && device->reconcile() == 0;
}

} // namespace

bool outputPathHealthy(const OutputPath &path)
{
    return path.started.load(std::memory_order_acquire) && path.active.load(std::memory_order_acquire)
        && deviceHealthy(path.device);
}

bool inputPathHealthy(const InputPath &path)
{
    return path.started.load(std::memory_order_acquire) && path.active.load(std::memory_order_acquire)
        && path.opened && path.status.load(std::memory_order_acquire) == InputPathStatus::Healthy
        && deviceHealthy(path.device);
}

} // namespace private_audio

using namespace private_audio;

namespace {

// A missing or stopped device may come back by itself; any other failure is the configuration's.
bool deviceMissingStatus(std::int32_t status)
{
    return status == kAudioHardwareBadDeviceError || status == kAudioHardwareNotRunningError
        || status == kAudioHardwareIllegalOperationError;
}


std::unique_ptr<parv::audio::NativeResourceSafety> newLease(const parv::audio::NativeResourceSafety &host,
    std::uint64_t &generation)
{
    auto lease = std::make_unique<parv::audio::NativeResourceSafety>();
    lease->sessionId = host.sessionId;
    lease->resourceId = generation++;
    return lease;
}

// The frame buffer and the lanes' interpolation filters, for the device's native rate.
void configureGroup(InputGroup &group)
{
    const auto &capability = group.path->device->capability();
    const double rate = capability.sampleRate;
    // Native frames matching 1024 frames at 48000, with 0.2 percent headroom, rounded up, plus
    // two. At 44100 that is 940.8, then 942.68, then 943 and 945 frames; at 48000 it is 1029.
    const std::size_t framesPerBlock = std::size_t(std::ceil(rate * 1024 / 48000 * 1.002)) + 2;
    group.frames.assign(std::size_t(capability.channels) * framesPerBlock, 0.0f);
    for (InputLane &lane : group.lanes)
        lane.converter.configure(int(capability.sampleRate), 48000);
}

// Opens and starts one device with one lane per pair; null with a message when it cannot. An input is made
// private at once: the producer sets the settings' privacy when it installs the plan.
std::shared_ptr<CoreAudioHal> openDevice(WasapiAudio::Data &host, const QString &endpointId, bool output,
    const std::vector<CoreAudioHal::Pair> &pairs, QString &error, std::uint64_t &generation)
{
    QString uid;
    if (!halUid(endpointId, uid, error))
        return nullptr;
    CoreAudioHal::Request request;
    request.uid = uid;
    request.direction = output ? 1 : 0;
    request.pairs = pairs;
    if (host.stopContext->requested()) {
        error = output ? QStringLiteral("Core Audio 输出准备已取消，设备保持静音")
                       : QStringLiteral("Core Audio 输入准备已取消，设备保持静音");
        return nullptr;
    }
    // One number per pair is reserved from base on, even if prepare then fails: with generation 10
    // and three pairs, base is 10 and the next taker gets 13.
    const std::uint64_t base = generation;
    generation += pairs.size();
    std::int32_t status = 0;
    std::shared_ptr<CoreAudioHal> device =
        CoreAudioHal::prepare(request, host.safety, host.lease->sessionId, base, error, &status);
    // A device that left while it was being opened may come back: that failure is worth a retry too.
    if (!device) {
        host.deviceLeft.store(coreaudio_reads::deviceGone(uid));
        host.deviceMissing.store(deviceMissingStatus(status) || host.deviceLeft.load());
        return nullptr;
    }
    // Has to come before start, or input could arrive while the privacy is still off.
    if (!output)
        device->setInputPrivacy(true);
    status = 0;
    // The request is read once and kept, so that the test and both stores below agree. A cancelled
    // start is not the device's failure: both flags become false and start is not called.
    const bool cancelled = host.stopContext->requested();
    if (cancelled || !device->start(error, &status)) {
        host.deviceLeft.store(!cancelled && coreaudio_reads::deviceGone(uid));
        host.deviceMissing.store(!cancelled && (deviceMissingStatus(status) || host.deviceLeft.load()));
        if (error.isEmpty())
            error = output ? QStringLiteral("Core Audio 输出启动已取消") : QStringLiteral("Core Audio 输入启动已取消");
        return nullptr;
    }
    return device;
}

bool preparationCancelled(const WasapiAudio::Data &host, QString &error)
{
    if (!host.stopContext->requested())
        return false;
    error = QStringLiteral("Core Audio 设备准备已取消，输出保持静音");
    return true;
}

} // namespace

// Works in two passes: the first gives each binding a path, kept or new, and the second opens the
// devices still lacking. Failed validation leaves plan as it was; later failures reset it. On
// success routes and paths have one entry per binding, in the same order.
bool WasapiAudio::Data::prepareHalOutputs(std::shared_ptr<OutputPlan> &plan,
    const std::vector<WasapiAudio::OutputBinding> &bindings, const parv::session::Config &config, QString &error,
    std::uint64_t &generation)
{
    if (bindings.size() > 32 || !safety || !lease || !stopContext) {
        error = QStringLiteral("Core Audio 输出计划无效");
        return false;
    }
    if (!validateHalOutputs(bindings, config, error))
        return false;
    plan = std::make_shared<OutputPlan>();
    plan->bindings = bindings;
    const auto found = outputPlans.find(outputPlanSerial);
    const OutputPlan *current = found != outputPlans.end() ? found->second.get() : nullptr;
    const auto onEndpoint = [&](const QString &endpointId) {
        return std::count_if(bindings.begin(), bindings.end(), [&](const auto &b) { return b.endpointId == endpointId; });
    };
    for (const auto &binding : bindings) {
        std::shared_ptr<OutputPath> path;
        if (current) {
            // A device is kept only when every lane it has carries on unchanged and no lane is added.
            bool reusable = true;
            std::ptrdiff_t kept = 0;
            for (const auto &old : current->paths) {
                if (old->endpointId != binding.endpointId)
                    continue;
                ++kept;
                // Only endpoint and channels are compared. A binding that moves to another mix or
                // becomes the monitor can keep its open device, since those two are written to the
                // new route instead.
                const bool stillBound = std::any_of(bindings.begin(), bindings.end(), [&](const auto &b) {
                    return b.endpointId == old->endpointId && b.left == old->left && b.right == old->right;
                });
                reusable = reusable && stillBound && outputPathHealthy(*old);
                if (reusable && old->left == binding.left && old->right == binding.right)
                    path = old;
            }
            // The count catches added lanes, which stillBound cannot see. With 0/1 and 2/3 open
            // and 4/5 added, kept is 2 but the endpoint has 3 bindings, so all three lanes get new
            // paths and the device is opened anew.
            if (!reusable || kept == 0 || kept != onEndpoint(binding.endpointId))
                path.reset();
        }
        if (!path) {
            path = std::make_shared<OutputPath>();
            path->emergency = sharedEmergency;
            path->hostEmergency = &hostEmergency;
            path->runSafety = safety;
            path->stopContext = stopContext;
            // Each new path takes a number before its device takes more: two new lanes on one
            // device, starting from 10, get leases 10 and 11, the device gets base 12 and the
            // counter ends at 14.
            path->lease = newLease(*lease, generation);
            path->mode = mode.load();
            path->endpointId = binding.endpointId;
            path->left = binding.left;
            path->right = binding.right;
        }
        // The route holds a plain pointer to the path that the plan owns through paths, so it must
        // be taken before the move empties path.
        plan->routes.push_back({path.get(), binding.mixId, binding.monitor, binding.monitorBinding});
        plan->paths.push_back(std::move(path));
    }
    // The first path without a device opens it for all lanes of its endpoint; the others then have
    // theirs and are skipped, as reused paths are.
    for (const auto &path : plan->paths) {
        if (path->device)
            continue;
        std::vector<OutputPath *> lanes;
        std::vector<CoreAudioHal::Pair> pairs;
        for (const auto &other : plan->paths) {
            if (other->endpointId != path->endpointId)
                continue;
            // The lane number is the index of its pair in the request, so both lists must grow
            // together in this loop.
            other->lane = std::uint32_t(lanes.size());
            lanes.push_back(other.get());
            pairs.push_back({std::uint32_t(other->left), std::uint32_t(other->right)});
        }
        auto device = openDevice(*this, path->endpointId, true, pairs, error, generation);
        if (!device) {
            plan.reset(); // closes what this call opened; reused devices stay as they were
            return false;
        }
        for (OutputPath *lane : lanes) {
            lane->device = device;
            lane->started.store(true);
        }
    }
    // Stored before the last cancel test, so numbers used by devices that did open stay counted
    // when the plan is then dropped.
    deviceGeneration = generation;
    if (preparationCancelled(*this, error)) {
        plan.reset();
        return false;
    }
    return true;
}

// Follows the passes of prepareHalOutputs, but gathers a device's bindings into the lanes of one
// group. paths and groups run in step, one entry per endpoint in order of first appearance.
bool WasapiAudio::Data::prepareHalInputs(std::shared_ptr<InputPlan> &plan,
    const std::vector<WasapiAudio::InputBinding> &bindings, const parv::session::Config &config, QString &error,
    std::uint64_t &generation)
{
    if (bindings.size() > 64 || !safety || !lease || !stopContext) {
        error = QStringLiteral("Core Audio 输入计划无效");
        return false;
    }
    if (!validateHalInputs(bindings, config, error))
        return false;
    plan = std::make_shared<InputPlan>();
    plan->bindings = bindings;
    plan->valid = true;
    const auto found = inputPlans.find(inputPlanSerial);
    const InputPlan *current = found != inputPlans.end() ? found->second.get() : nullptr;
    const auto bindingsOn = [](const std::vector<WasapiAudio::InputBinding> &list, const QString &endpointId) {
        std::vector<WasapiAudio::InputBinding> on;
        std::copy_if(list.begin(), list.end(), std::back_inserter(on),
            [&](const auto &b) { return b.endpointId == endpointId; });
        return on;
    };
    for (const auto &binding : bindings) {
        const bool grouped = std::any_of(plan->paths.begin(), plan->paths.end(),
            [&](const auto &p) { return p->endpointId == binding.endpointId; });
        // The endpoint's first binding has already gathered the later ones: bindings on A, B, A
        // give two paths, and A's group has two lanes.
        if (grouped)
            continue;
        const auto lanes = bindingsOn(bindings, binding.endpointId);
        std::shared_ptr<InputPath> path;
        // The lists must match in content and order, so swapping two different bindings of a
        // device, or adding or removing one, opens it again.
        if (current && bindingsOn(current->bindings, binding.endpointId) == lanes) {
            for (const auto &old : current->paths) {
                if (old->endpointId == binding.endpointId && inputPathHealthy(*old))
                    path = old;
            }
        }
        if (!path) {
            path = std::make_shared<InputPath>();
            path->runSafety = safety;
            path->stopContext = stopContext;
            path->lease = newLease(*lease, generation);
            path->mode = mode.load();
            path->endpointId = binding.endpointId;
        }
        auto group = std::make_unique<InputGroup>();
        group->path = path.get();
        group->lanes = std::vector<InputLane>(lanes.size());
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            group->lanes[i].sourceId = lanes[i].sourceId;
            group->lanes[i].left = lanes[i].left;
            group->lanes[i].right = lanes[i].right;
        }
        plan->paths.push_back(std::move(path));
        plan->groups.push_back(std::move(group));
    }
    for (const auto &group : plan->groups) {
        InputPath &path = *group->path;
        if (!path.device) {
            std::vector<CoreAudioHal::Pair> pairs;
            for (const InputLane &lane : group->lanes)
                pairs.push_back({std::uint32_t(lane.left), std::uint32_t(lane.right)});
            path.device = openDevice(*this, path.endpointId, false, pairs, error, generation);
            if (!path.device) {
                plan.reset();
                return false;
            }
            path.started.store(true);
            path.opened = true;
        }
        // Runs for reused paths too, because the group with its buffer and converters is new in
        // each plan even when the device stays open.
        configureGroup(*group);
    }
    deviceGeneration = generation;
    // Catches a cancel that came during the last opening. Dropping the plan releases the paths it
    // alone holds, while reused ones are still held by the current plan.
    if (preparationCancelled(*this, error)) {
        plan.reset();
        return false;
    }
    return true;
}

} // namespace parv::engine
