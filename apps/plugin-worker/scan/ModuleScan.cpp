/*
 * Loads one VST3 module and describes its audio effect classes as JSON. scanModule sets the host
 * context, filters the factory's classes and passes each match to describeClass, which creates an
 * instance, reads its buses and parameters and tries a processing set-up. Problems surface at
 * three levels: a module that fails to load, has too many classes or has no audio effect gives ok
 * false; a class that cannot run stays in the list with usable false and an error; implausible
 * counts or values throw out of scanModule.
 */
#include "scan/ModuleScan.h"

#include "vst3/HostApplication.h"
#include "vst3/Module.h"
#include "vst3/PlugProvider.h"
#include "vst3/Text.h"

#include <parv/plugins/AudioEffectCategory.h>

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <cmath>
#include <stdexcept>

namespace parv::plugin {

using namespace Steinberg;

namespace {

// Bounds on numbers the module reports about itself, checked before they drive a loop.
constexpr int MaxClasses = 512;
constexpr int MaxBuses = 64;
constexpr int MaxChannels = 64;
constexpr int MaxParameters = 16384;

QJsonArray parameters(Vst::IEditController &controller)
{
    int32 const count = controller.getParameterCount();
    if (count < 0 || count > MaxParameters)
        throw std::runtime_error("invalid parameter count");
    QJsonArray list;
    for (int32 i = 0; i < count; ++i) {
        Vst::ParameterInfo info{};
        if (controller.getParameterInfo(i, info) != kResultOk)
            throw std::runtime_error("invalid parameter information");
        // The isfinite test is needed because NaN compares false with both bounds and would pass
        // them.
        if (!std::isfinite(info.defaultNormalizedValue) || info.defaultNormalizedValue < 0.0
            || info.defaultNormalizedValue > 1.0)
            throw std::runtime_error("invalid default parameter value");
        // The id is an unsigned 32-bit number; a double holds every such value exactly, while an
        // int would turn ids above 2147483647 negative.
        list.append(QJsonObject{
            {"id", double(info.id)},
            {"title", vst3::fixedUtf16(info.title, 128)},
            {"shortTitle", vst3::fixedUtf16(info.shortTitle, 128)},
            {"unit", vst3::fixedUtf16(info.units, 128)},
            {"steps", info.stepCount},
            {"default", info.defaultNormalizedValue},
            {"automatable", (info.flags & Vst::ParameterInfo::kCanAutomate) != 0},
            {"readOnly", (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0},
            {"bypass", (info.flags & Vst::ParameterInfo::kIsBypass) != 0},
        });
    }
    return list;
}

// The controller can only be asked through a real view, so one is created, queried and released
// without being attached to a window.
bool nativeEditor(Vst::IEditController &controller)
{
    IPlugView *view = controller.createView(Vst::ViewType::kEditor);
    if (!view)
        return false;
    bool const supported = view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
    view->release(); // never opened
    return supported;
}

QJsonObject describeClass(vst3::PluginFactory const &factory, vst3::ClassInfo const &info)
{
    // Starts as unusable, so the early returns below only have to add their error.
    QJsonObject object{
        {"id", QString::fromStdString(info.id.toString())},
        {"name", QString::fromUtf8(info.name)},
        {"vendor", QString::fromUtf8(info.vendor)},
        {"version", QString::fromUtf8(info.version)},
        {"category", QString::fromUtf8(info.subCategories)},
        {"format", "VST3"},
        {"architecture", "x64"},
        {"usable", false},
    };
    // Declared before the component and controller pointers, so it is destroyed after they have
    // let go of their references.
    vst3::PlugProvider provider(factory, info, true);
    if (!provider.initialize()) {
        object.insert("error", "component/controller initialization failed");
        return object;
    }
    IPtr<Vst::IComponent> component = provider.getComponent();
    FUnknownPtr<Vst::IAudioProcessor> processor(component);
    if (!processor) {
        object.insert("error", "IAudioProcessor missing");
        return object;
    }
    object.insert("inputs", buses(*component, Vst::kInput));
    object.insert("outputs", buses(*component, Vst::kOutput));
    bool const float32 = processor->canProcessSampleSize(Vst::kSample32) == kResultOk;
    object.insert("float32", float32);
    object.insert("float64", processor->canProcessSampleSize(Vst::kSample64) == kResultOk);
    IPtr<Vst::IEditController> controller = provider.getController();
    if (controller) {
        object.insert("parameters", parameters(*controller));
        object.insert("nativeEditor", nativeEditor(*controller));
    } else {
        object.insert("parameters", QJsonArray());
        object.insert("nativeEditor", false);
    }
    bool usable = false;
    // Usable means 32-bit samples and an accepted set-up of 128 frames at 48 kHz. A class offering
    // only 64-bit samples is never tried and gets the same error text.
    if (float32) {
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, 128, 48000.0};
        usable = processor->setupProcessing(setup) == kResultOk;
    }
    object.insert("usable", usable);
    if (!usable)
        object.insert("error", "48 kHz Float32 processing setup rejected");
    // Asked after the set-up attempt, since latency can depend on it. Both values are unsigned
    // 32-bit, and VST3's infinite tail, 4294967295, would not fit an int.
    object.insert("latencyFrames", double(processor->getLatencySamples()));
    object.insert("tailFrames", double(processor->getTailSamples()));
    return object;
}

} // namespace

// Lists the audio buses of one direction, Vst::kInput or Vst::kOutput; event buses are not
// counted.
QJsonArray buses(Vst::IComponent &component, int direction)
{
    int32 const count = component.getBusCount(Vst::kAudio, direction);
    if (count < 0 || count > MaxBuses)
        throw std::runtime_error("invalid audio bus count");
    QJsonArray list;
    for (int32 i = 0; i < count; ++i) {
        Vst::BusInfo info{};
        // A bus with 0 channels is accepted; a negative count or more than 64 ends the scan with
        // an exception.
        if (component.getBusInfo(Vst::kAudio, direction, i, info) != kResultOk || info.channelCount < 0
            || info.channelCount > MaxChannels)
            throw std::runtime_error("invalid audio bus information");
        list.append(QJsonObject{
            {"index", i},
            {"name", vst3::fixedUtf16(info.name, 128)},
            {"channels", info.channelCount},
            {"main", info.busType == Vst::kMain},
            {"defaultActive", (info.flags & Vst::BusInfo::kDefaultActive) != 0},
        });
    }
    return list;
}

QJsonObject scanModule(QString const &modulePath)
{
    std::string error;
    std::shared_ptr<vst3::Module> module = vst3::Module::create(modulePath.toStdString(), error);
    if (!module)
        return QJsonObject{{"ok", false}, {"reason", "load"}, {"error", QString::fromUtf8(error)}};

    IPtr<vst3::HostApplication> host = owned(new vst3::HostApplication);
    vst3::PluginFactory const &factory = module->factory();
    // Set before any class is instantiated, so the context is there when describeClass initialises
    // the plug-in.
    factory.setHostContext(host.get());
    vst3::PluginContextFactory::instance().setPluginContext(host.get());
    // Declared after module and host, so it is destroyed before them: the global context is
    // cleared while both still exist, also when describeClass throws.
    struct ContextReset {
        ~ContextReset() { vst3::PluginContextFactory::instance().setPluginContext(nullptr); }
    } contextReset;

    // 512 classes pass and 513 are refused, before any of them is instantiated.
    if (factory.classCount() > MaxClasses)
        return QJsonObject{{"ok", false}, {"reason", "limits"}, {"error", "too many factory classes"}};
    QJsonArray classes;
    for (vst3::ClassInfo const &info : factory.classInfos()) {
        if (!isVst3AudioEffect(info.category, info.subCategories))
            continue;
        classes.append(describeClass(factory, info));
    }
    // Only an empty list fails here; a module whose classes are all unusable still returns ok
    // true, with the reasons in the entries.
    if (classes.isEmpty())
        return QJsonObject{{"ok", false}, {"reason", "no-audio-class"}, {"classes", QJsonArray()}};
    return QJsonObject{{"ok", true}, {"reason", ""}, {"classes", classes}};
}

} // namespace parv::plugin
