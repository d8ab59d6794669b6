// Main thread: opening the plug-in, negotiating buses and processing, activation, reconfiguration and
// teardown. Set-up only runs while the audio thread is held outside process.

#include "host/WorkerPluginHandler.h"
#include "host/StateStream.h"

#include <parv/plugins/AudioEffectCategory.h>

#include <bit>
#include <cmath>

namespace parv::plugin {

using namespace Steinberg;

namespace {

// Shared limits for metadata at opening: a step count of 0 is allowed (a continuous parameter), a
// negative one is not, and NaN fails the finite check.
bool validParameterInfo(Vst::ParameterInfo const &info)
{
    return info.stepCount >= 0 && std::isfinite(info.defaultNormalizedValue) && info.defaultNormalizedValue >= 0.0
        && info.defaultNormalizedValue <= 1.0;
}

} // namespace

// Remembers the constructing thread as the main thread. Handler compares each callback against it,
// so an Impl has to be created on the thread that will drive the controller.
WorkerPlugin::Impl::Impl()
    : host(owned(new vst3::HostApplication)), mainThread(std::this_thread::get_id())
{
    handler = owned(new Handler(this));
    initialState = QJsonObject{{"componentCapture", "notProbed"}, {"controllerSync", "notAttempted"},
        {"capturedBytes", 0}};
}

WorkerPlugin::Impl::~Impl()
{
    teardown();
}

// Takes everything down in dependency order: editor, processing, callbacks, cached data, interface
// pointers, provider, module. The steps check for null pointers because an Impl whose opening
// failed early also ends here.
void WorkerPlugin::Impl::teardown()
{
    // Nothing of the editor can still be running now: tear it down whatever the lifecycle says.
    editorLifecycle.busyDepth = 0;
    editorLifecycle.opening = editorLifecycle.closing = false;
    requestEditorClose();
    drainEditorClose();
    // Processing stops before the component is deactivated, the reverse of the order in activate.
    if (active.load(std::memory_order_relaxed) && processor && component) {
        processor->setProcessing(false);
        component->setActive(false);
    }
    active.store(false, std::memory_order_relaxed);
    // Detach the handler while the controller is still held, so it gets no callbacks after this
    // point.
    if (controller)
        controller->setComponentHandler(nullptr);
    modulePath.clear();
    classId.clear();
    initialState = QJsonObject();
    busCache = AudioBusCache{};
    parameterTable.clear();
    idList.clear();
    returned.clear();
    lastRequests.clear();
    processData.unprepare();
    editorOwner.reset();
    // The interface pointers go before the provider and the provider before the module, because
    // releasing a plug-in object runs code that lives in the loaded library.
    processor = nullptr;
    controller = nullptr;
    component = nullptr;
    provider.reset();
    module.reset();
    if (handler)
        handler->clearRunLoop();
    handler = nullptr;
    host = nullptr;
}

WorkerPlugin::WorkerPlugin() : d(std::make_unique<Impl>()) {}

WorkerPlugin::~WorkerPlugin() = default;

std::uint32_t WorkerPlugin::restartFlags() const
{
    return d->restartFlags.load(std::memory_order_acquire);
}

std::uint32_t WorkerPlugin::tailFrames() const
{
    return d->tailFrames.load(std::memory_order_relaxed);
}

bool WorkerPlugin::faulted() const noexcept
{
    return d->fault.load(std::memory_order_acquire);
}

std::uint64_t WorkerPlugin::parameterRevision() const
{
    return d->parameterRevision.load(std::memory_order_relaxed);
}

// Builds a complete new Impl in next and swaps it in only at the very end. Every failure return
// destroys next through teardown and leaves d as it was, so the object can be opened again. An
// instance that already holds a module refuses.
bool WorkerPlugin::open(QString const &modulePath, QString const &classId, int sampleRate, int maxFrames,
    bool sidechain, QString &error)
{
    error.clear();
    // Limits are inclusive: 1 to 512 frames and 8000 to 96000 Hz.
    if (maxFrames < 1 || maxFrames > 512 || sampleRate < 8000 || sampleRate > 96000 || d->module) {
        error = QStringLiteral("插件初始化参数无效，已拒绝启动");
        return false;
    }
    auto next = std::make_unique<Impl>();
    std::string loadError;
    next->module = vst3::Module::create(modulePath.toStdString(), loadError);
    if (!next->module) {
        error = QString::fromUtf8(loadError);
        return false;
    }
    vst3::PluginFactory const &factory = next->module->factory();
    factory.setHostContext(next->host.get());

    // Only the requested id is upper-cased, so ids in lower case match as well, given that
    // toString yields upper-case digits.
    QString const wanted = classId.toUpper();
    for (vst3::ClassInfo const &info : factory.classInfos()) {
        if (isVst3AudioEffect(info.category, info.subCategories)
            && QString::fromStdString(info.id.toString()) == wanted) {
            next->provider = std::make_unique<vst3::PlugProvider>(factory, info, true);
            break;
        }
    }
    if (!next->provider) {
        error = QStringLiteral("插件类型不可用或初始化失败，已拒绝启动");
        return false;
    }
    // The context factory is a shared singleton. The host context is set only around initialize,
    // and the previous one is restored before the result is looked at, so the failure path
    // restores it too.
    auto &contexts = vst3::PluginContextFactory::instance();
    FUnknown *const previousContext = contexts.getPluginContext();
    contexts.setPluginContext(next->host.get());
    bool const initialized = next->provider->initialize();
    contexts.setPluginContext(previousContext);
    if (!initialized) {
        error = QStringLiteral("插件类型不可用或初始化失败，已拒绝启动");
        return false;
    }
    next->component = next->provider->getComponent();
    next->controller = next->provider->getController();
    // Asks the component for its processor interface; the pointer is null if the plug-in does not
    // implement it.
    FUnknownPtr<Vst::IAudioProcessor> processor(next->component);
    if (!next->component || !processor) {
        error = QStringLiteral("插件未提供音频处理器，已拒绝启动");
        return false;
    }
    next->processor = processor;

    // A controller is optional. Without one the parameter table stays empty, nativeEditorAvailable
    // is not probed, and parameter() refuses every request.
    if (Vst::IEditController *controller = next->controller.get()) {
        controller->setComponentHandler(next->handler.get());

        // Initial state probe: the controller starts from what the component holds now.
        IPtr<StateStream> probe = owned(new StateStream);
        tresult const componentResult = next->component->getState(probe.get());
        next->initialState.insert("componentResult", int(componentResult));
        // Checked before the result code, so a stream that broke its limits refuses the plug-in
        // even if getState returned kResultOk.
        if (probe->failed()) {
            error = QStringLiteral("插件初始组件状态超出受限数据流约定，已拒绝启动");
            return false;
        }
        // Neither result is an error: the plug-in simply has no state to hand over, and the
        // controller keeps its own defaults.
        if (componentResult == kResultFalse || componentResult == kNotImplemented) {
            next->initialState.insert("componentCapture", componentResult == kResultFalse ? "unavailable" : "unsupported");
        } else if (componentResult == kResultOk) {
            next->initialState.insert("componentCapture", "available");
            next->initialState.insert("capturedBytes", double(probe->bytes().size()));
            // Writing left the position at the end of the data; the controller must read from the
            // start.
            probe->seek(0, IBStream::kIBSeekSet, nullptr);
            tresult const controllerResult = controller->setComponentState(probe.get());
            next->initialState.insert("controllerResult", int(controllerResult));
            // A controller may leave setComponentState unimplemented. The stream is checked again
            // because the controller has used it since the first check.
            if ((controllerResult != kResultOk && controllerResult != kNotImplemented) || probe->failed()) {
                error = QStringLiteral("插件控制器拒绝初始组件状态，已拒绝启动");
                return false;
            }
            next->initialState.insert("controllerSync", controllerResult == kResultOk ? "synchronized" : "notImplemented");
        } else {
            error = QStringLiteral("插件初始组件状态捕获失败（%1）").arg(int(componentResult));
            return false;
        }

        int32 const count = controller->getParameterCount();
        if (count < 0 || count > MaxParameters) {
            error = QStringLiteral("插件参数数量无效，已拒绝读取");
            return false;
        }
        for (int32 i = 0; i < count; ++i) {
            Vst::ParameterInfo info{};
            // Ids key every table here, so a duplicate would make two parameters share one entry.
            // A duplicate, a failed read or bad metadata refuses the whole plug-in.
            if (controller->getParameterInfo(i, info) != kResultOk || next->parameterTable.count(info.id) != 0
                || !validParameterInfo(info)) {
                error = QStringLiteral("插件参数标识或元数据无效，已拒绝读取");
                return false;
            }
            // The table finds a parameter by id, while idList keeps the controller's index order,
            // which refreshParameterInfo later compares index by index.
            next->parameterTable.emplace(info.id, info);
            next->idList.push_back(info.id);
        }

        // createView hands over a reference, so the view is released right after the question
        // whether it can embed in an X11 window. It is never attached here.
        if (IPlugView *view = controller->createView(Vst::ViewType::kEditor)) {
            next->nativeEditorAvailable = view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
            view->release();
        }
    }
    // Each id gets its entries now: enqueueParameter refuses an id without a lastRequests entry,
    // and drainReturned only visits slots that exist. The returned slots hold atomics, which
    // cannot be moved, so they are constructed in place.
    for (auto const &entry : next->parameterTable) {
        next->lastRequests.emplace(entry.first, ParameterRequest{});
        next->returned.try_emplace(entry.first);
        next->carriedIds.push_back(entry.first);
    }
    // One element per entry of carriedIds, with -1 as the empty mark that resetParameterFlow also
    // writes back.
    next->carriedAt.assign(next->carriedIds.size(), -1);
    next->carried.resize(next->carriedIds.size());

    next->modulePath = modulePath;
    next->classId = classId;
    next->sampleRate = sampleRate;
    next->maxFrames = maxFrames;
    next->sidechainRequested = sidechain;
    if (!next->setup(error))
        return false;
    // Only the owning pointer moves. The Impl stays at its address, so the pointers to its members
    // that setup stored in processData and the one held by the handler remain valid.
    d = std::move(next);
    return true;
}

// Reads the description and arrangement of every audio bus, inputs then outputs. On failure the
// cache may be partly filled, so both callers pass a fresh local one and take it over only on
// success.
bool WorkerPlugin::Impl::readAudioBuses(AudioBusCache &cache)
{
    for (Vst::BusDirection direction : {Vst::kInput, Vst::kOutput}) {
        int32 const count = component->getBusCount(Vst::kAudio, direction);
        if (count < 0 || count > 16)
            return false;
        auto &infos = direction == Vst::kInput ? cache.inputs : cache.outputs;
        auto &arrangements = direction == Vst::kInput ? cache.inputArrangements : cache.outputArrangements;
        infos.assign(std::size_t(count), Vst::BusInfo{});
        arrangements.assign(std::size_t(count), 0);
        for (int32 i = 0; i < count; ++i) {
            if (component->getBusInfo(Vst::kAudio, direction, i, infos[std::size_t(i)]) != kResultOk
                || processor->getBusArrangement(direction, i, arrangements[std::size_t(i)]) != kResultOk)
                return false;
        }
    }
    return true;
}

// Negotiates buses and processing for an inactive plug-in, both at opening and from reconfigure.
// The order matters: arrangements are settled first, then buses are switched, processing is set
// up, buffers are prepared from the result, and only then are metadata, latency and tail read.
bool WorkerPlugin::Impl::setup(QString &error)
{
    if (processor->canProcessSampleSize(Vst::kSample32) != kResultOk) {
        error = QStringLiteral("VST3 插件不支持 Float32 音频处理");
        return false;
    }
    int32 const inputCount = component->getBusCount(Vst::kAudio, Vst::kInput);
    int32 const outputCount = component->getBusCount(Vst::kAudio, Vst::kOutput);
    if (inputCount < 1 || inputCount > 16 || outputCount < 1 || outputCount > 16) {
        error = QStringLiteral("VST3 插件音频总线数量不受支持");
        return false;
    }
    // -1 means not found. The indexes are reset because reconfigure runs this again and the bus
    // order may have changed.
    mainInput = mainOutput = sidechainBus = -1;
    std::vector<Vst::SpeakerArrangement> inputs(std::size_t(inputCount), 0);
    std::vector<Vst::SpeakerArrangement> outputs(std::size_t(outputCount), 0);
    // The vectors are held by reference, so the loop below fills inputs and outputs directly.
    struct Direction {
        Vst::BusDirection direction;
        std::vector<Vst::SpeakerArrangement> &arrangements;
        char const *refusal;
    };
    Direction const directions[] = {
        {Vst::kInput, inputs, "插件输入总线布局无效，已拒绝启动"},
        {Vst::kOutput, outputs, "插件输出总线布局无效，已拒绝启动"},
    };
    for (Direction const &side : directions) {
        for (int32 i = 0; i < int32(side.arrangements.size()); ++i) {
            Vst::BusInfo info{};
            Vst::SpeakerArrangement &arrangement = side.arrangements[std::size_t(i)];
            // An arrangement is a bit mask with one bit per speaker, so its bit count must equal
            // the channel count: stereo has two bits set and needs channelCount 2. A mismatch
            // means the plug-in contradicts itself.
            if (component->getBusInfo(Vst::kAudio, side.direction, i, info) != kResultOk || info.channelCount > 64
                || processor->getBusArrangement(side.direction, i, arrangement) != kResultOk
                || std::popcount(std::uint64_t(arrangement)) != info.channelCount) {
                error = QString::fromUtf8(side.refusal);
                return false;
            }
            // The first main bus in each direction and the first auxiliary input win; later ones
            // are ignored and stay switched off.
            if (side.direction == Vst::kInput) {
                if (info.busType == Vst::kMain && mainInput < 0)
                    mainInput = i;
                if (info.busType == Vst::kAux && sidechainBus < 0)
                    sidechainBus = i;
            } else if (info.busType == Vst::kMain && mainOutput < 0) {
                mainOutput = i;
            }
        }
    }
    if (mainInput < 0 || mainOutput < 0 || (sidechainRequested && sidechainBus < 0)) {
        error = QStringLiteral("所需的插件主总线或侧链总线不存在，已拒绝启动");
        return false;
    }
    // The sidechain keeps the layout the plug-in reports, provided it has one or two speakers.
    // Negotiation does not change it.
    if (sidechainRequested) {
        int const speakers = std::popcount(std::uint64_t(inputs[std::size_t(sidechainBus)]));
        if (speakers != 1 && speakers != 2) {
            error = QStringLiteral("插件侧链布局不受支持，已拒绝启动");
            return false;
        }
    }
    // Overwrites only the two main entries; all other buses are offered back with their current
    // arrangement, since the call takes the full list. A second attempt simply replaces the mains
    // again.
    auto negotiate = [&](Vst::SpeakerArrangement mains) {
        inputs[std::size_t(mainInput)] = mains;
        outputs[std::size_t(mainOutput)] = mains;
        return processor->setBusArrangements(inputs.data(), inputCount, outputs.data(), outputCount) == kResultOk;
    };
    // Stereo is preferred and mono is the fallback. Input and output mains always get the same
    // layout, so a plug-in that insists on different ones is refused.
    if (negotiate(Vst::SpeakerArr::kStereo)) {
        mainChannels = 2;
    } else if (negotiate(Vst::SpeakerArr::kMono)) {
        mainChannels = 1;
    } else {
        error = QStringLiteral("VST3 插件拒绝单声道或双声道布局，已拒绝启动");
        return false;
    }
    for (int32 i = 0; i < inputCount; ++i) {
        // Unused buses are switched off explicitly, which also undoes an earlier activation when
        // reconfigure runs.
        bool const on = i == mainInput || (sidechainRequested && i == sidechainBus);
        if (component->activateBus(Vst::kAudio, Vst::kInput, i, on) != kResultOk) {
            error = QStringLiteral("插件输入总线启用失败，已拒绝启动");
            return false;
        }
    }
    for (int32 i = 0; i < outputCount; ++i) {
        if (component->activateBus(Vst::kAudio, Vst::kOutput, i, i == mainOutput) != kResultOk) {
            error = QStringLiteral("插件输出总线启用失败，已拒绝启动");
            return false;
        }
    }
    // The buffers are prepared after negotiation so that their channel counts follow the agreed
    // layout, with room for maxFrames samples per channel.
    Vst::ProcessSetup setupRecord{Vst::kRealtime, Vst::kSample32, maxFrames, double(sampleRate)};
    if (processor->setupProcessing(setupRecord) != kResultOk
        || !processData.prepare(*component, maxFrames, Vst::kSample32)) {
        error = QStringLiteral("VST3 插件处理配置失败，已拒绝启动");
        return false;
    }
    for (int32 i = 0; i < processData.numInputs; ++i) {
        if (processData.inputs[i].numChannels > 64) {
            error = QStringLiteral("协商后的插件声道数量无效，已拒绝启动");
            return false;
        }
    }
    for (int32 i = 0; i < processData.numOutputs; ++i) {
        if (processData.outputs[i].numChannels > 64) {
            error = QStringLiteral("协商后的插件声道数量无效，已拒绝启动");
            return false;
        }
    }
    // Accepting the arrangement is not taken as proof: the channel counts that processData took
    // from the component must match mainChannels, for example 2 and 2 after a stereo agreement.
    if (processData.inputs[mainInput].numChannels != mainChannels
        || processData.outputs[mainOutput].numChannels != mainChannels) {
        error = QStringLiteral("VST3 插件返回的主总线布局不一致，已拒绝启动");
        return false;
    }
    if (sidechainRequested) {
        int32 const channels = processData.inputs[sidechainBus].numChannels;
        if (channels != 1 && channels != 2) {
            error = QStringLiteral("VST3 插件返回了不支持的侧链声道，已拒绝启动");
            return false;
        }
    }
    processData.inputParameterChanges = &inputChanges;
    processData.outputParameterChanges = &outputChanges;
    processData.inputEvents = &inputEvents;
    processData.outputEvents = &outputEvents;
    processData.processContext = &processContext;
    processData.processMode = Vst::kRealtime;
    // Read after negotiation, because refreshBusTitles compares later readings with this cache and
    // must find the agreed arrangements in it.
    AudioBusCache cache;
    if (!readAudioBuses(cache)) {
        error = QStringLiteral("插件音频总线元数据读取失败，已拒绝启动");
        return false;
    }
    busCache = std::move(cache);
    processContext = Vst::ProcessContext{};
    processContext.sampleRate = sampleRate;
    // Latency and tail may depend on sample rate and layout, so they are asked for after both are
    // set.
    latency = processor->getLatencySamples();
    tailFrames.store(processor->getTailSamples(), std::memory_order_relaxed);
    // Cleared only after the last step that can fail, so a failed set-up keeps its pending restart
    // flags and its fault.
    restartFlags.store(0, std::memory_order_release);
    fault.store(false, std::memory_order_release);
    return true;
}

// Switches the component and then processing, doing nothing if the state already matches. On a
// failed start the component is deactivated again where needed and active stays false.
bool WorkerPlugin::activate(bool on, QString &error)
{
    if (!d->component) {
        error = QStringLiteral("插件尚未初始化，已拒绝该操作");
        return false;
    }
    if (on == d->active.load(std::memory_order_relaxed))
        return true;
    if (on) {
        if (d->component->setActive(true) != kResultOk) {
            error = QStringLiteral("VST3 插件启用失败，已保持停止");
            return false;
        }
        tresult const processing = d->processor->setProcessing(true);
        // setProcessing is optional for a plug-in, so kNotImplemented counts as success.
        if (processing != kResultOk && processing != kNotImplemented) {
            d->component->setActive(false);
            error = QStringLiteral("VST3 插件音频处理启用失败，已保持停止");
            return false;
        }
    } else {
        // The results are ignored when stopping: the plug-in counts as inactive whatever it
        // answers.
        d->processor->setProcessing(false);
        d->component->setActive(false);
    }
    d->active.store(on, std::memory_order_release); // the held audio thread sees it when released
    return true;
}

// Repeats the set-up with the values remembered from open. The plug-in must be inactive, and the
// parameter tables are kept as they are.
bool WorkerPlugin::reconfigure(QString &error)
{
    error.clear();
    if (d->active.load(std::memory_order_relaxed)) {
        error = QStringLiteral("修改插件总线或延迟前必须完成暂停，已拒绝操作");
        return false;
    }
    if (!d->component) {
        error = QStringLiteral("插件尚未初始化，已拒绝该操作");
        return false;
    }
    // Frees the old buffers first, since setup may agree on other bus or channel counts and
    // prepares them anew.
    d->processData.unprepare();
    return d->setup(error);
}

} // namespace parv::plugin
