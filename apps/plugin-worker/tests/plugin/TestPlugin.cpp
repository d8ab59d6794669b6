// A small VST3 module for the worker's tests. Class 0 is a clean stereo gain with a sidechain input, a
// latency it reports and plays (its inputs come out that many frames late) and a state; its "mode"
// parameter switches on one misbehaviour at a time. Other classes break open-time rules or re-describe
// themselves, and PARV_FACTORY_SHAPE builds factories that crash or hang in ModuleEntry, list 513 classes,
// or hold the quirky classes.

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unistd.h>
#include <vector>

using namespace Steinberg;

namespace {

// The values are spelled out because getClassInfo2 uses a Kind as an index into its array of class
// names. A new kind needs a name at the same position there, and an entry in one of the Kinds
// tables below before a factory offers it.
enum Kind {
    Gain = 0,
    Instrument = 1,
    BigState = 2,
    ManyParameters = 3,
    MonoOnly = 4,
    NoState = 5,       // getState is not implemented
    WideSidechain = 6, // the sidechain bus has three channels
    Echoing = 7,       // the controller settles a requested gain on a quarter step and echoes it
    Retitling = 8,     // a mix request of 1 renames parameters and buses and announces it
};

// Selected by the "Mode" parameter, whose normalized value is the mode divided by ModeSteps: 3/7
// selects NanOutput. The component acts on a mode in process; NanWithValuesRestart also needs the
// controller, which announces the restart.
enum Mode {
    Clean = 0,
    CrashInProcess = 1,
    HangInProcess = 2,
    NanOutput = 3,
    NanWithValuesRestart = 4,
    ThrowInProcess = 5,
    LatencyRestart = 6,
    FloodOutputChanges = 7,
};
// The highest Mode value, used both as the parameter's step count and as the scale between
// normalized value and mode. A mode added after FloodOutputChanges has to raise it, and callers
// that send mode / 7 have to follow.
constexpr int ModeSteps = 7;
// The ids equal the parameter indexes, since getParameterInfo reports the index as the id and
// picks titles by it.
constexpr Vst::ParamID GainId = 0;
constexpr Vst::ParamID ModeId = 1;
constexpr Vst::ParamID MixId = 2;
// Frames the delay holds: more than the longest latency the module reports (a latency restart's).
constexpr int32 DelayFrames = 128;

#if PARV_FACTORY_SHAPE == 3
// With one Kinds entry for 513 classes, kindOf makes every class a Gain. The count passes 256, so
// class indexes no longer fit in one id byte.
constexpr int ClassCount = 513;
constexpr Kind Kinds[] = {Gain};
#elif PARV_FACTORY_SHAPE == 4 || PARV_FACTORY_SHAPE == 5
constexpr int ClassCount = 1;
constexpr Kind Kinds[] = {ManyParameters};
#elif PARV_FACTORY_SHAPE == 6
constexpr int ClassCount = 4;
constexpr Kind Kinds[] = {NoState, WideSidechain, Echoing, Retitling};
#else
constexpr int ClassCount = 4;
constexpr Kind Kinds[] = {Gain, Instrument, BigState, MonoOnly};
#endif

// Builds a class id that is unique per index and per factory shape. The index is split over two
// bytes: 300 gives 'B' and 44, 512 gives 'C' and 0. Byte 12 is left as the last letter of the
// text, and controllerId changes it.
void classId(int index, TUID id)
{
    // The literal is 13 letters and three explicit zeros, so the 16 bytes copied leave out its own
    // terminator.
    std::memcpy(id, "ParvTestClass\0\0\0", 16);
    id[13] = char('A' + index / 256);
    id[14] = char(index % 256);
    id[15] = char(PARV_FACTORY_SHAPE);
}

// A table with one entry per class is indexed directly; otherwise the first entry stands for every
// class. The callers pass an index already checked against ClassCount.
Kind kindOf(int index)
{
    return ClassCount == int(std::size(Kinds)) ? Kinds[index] : Kinds[0];
}

// Widens ASCII text to UTF-16, one unit per character. Text longer than capacity - 1 is cut, so
// the terminator always fits; callers pass 128, the size of a String128.
void copyText(char16 *to, char const *from, int capacity)
{
    int i = 0;
    for (; from[i] && i < capacity - 1; ++i)
        to[i] = char16(from[i]);
    to[i] = 0;
}

// Shape 5 has as many parameters as a worker accepts, shape 4 one more.
constexpr int32 ManyParameterCount = PARV_FACTORY_SHAPE == 5 ? 16384 : 16385;

// Plug-ins reach their host's handler from inside process through their controller; one instance per
// worker process, so the test plug-in keeps it here.
std::atomic<Vst::IComponentHandler *> handlerOfProcess{nullptr};
// Set once a retitling plug-in was asked to rename; its component and controller both read it.
std::atomic<bool> retitled{false};

// Maps a title to its renamed form once `retitled` is set. Titles without a renamed form, such as
// "Mode", come back unchanged. The result is a literal or the argument itself, so nobody has to
// free it.
char const *titled(char const *title)
{
    return retitled.load() ? (std::strcmp(title, "Input") == 0 ? "Input 2"
                                 : std::strcmp(title, "Output") == 0 ? "Output 2"
                                 : std::strcmp(title, "Sidechain") == 0 ? "Sidechain 2"
                                 : std::strcmp(title, "Gain") == 0 ? "Gain 2"
                                 : title)
                           : title;
}

// Derives the controller's id from the component's by turning byte 12 from 's' into 'C'.
// createInstance rebuilds both ids the same way to tell which of the two objects is wanted.
void controllerId(int index, TUID id)
{
    classId(index, id);
    id[12] = 'C';
}

// The audio half of a class. It shares no members with its TestController: gain and mix reach it
// through parameter changes in process or through setState, and the controller keeps its own
// copies. What the two have in common is the process-wide `retitled` flag and `handlerOfProcess`.
class TestPlugin : public Vst::IComponent, public Vst::IAudioProcessor {
public:
    TestPlugin(Kind kind, int index) : kind_(kind), index_(index) {}
    virtual ~TestPlugin() = default;

    tresult PLUGIN_API queryInterface(TUID const iid, void **object) override
    {
        // Both bases derive from FUnknown, so a plain conversion would be ambiguous. FUnknown is
        // answered through the IComponent base each time, which gives the object one stable
        // identity pointer.
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
            || FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid)) {
            *object = static_cast<Vst::IComponent *>(this);
        } else if (FUnknownPrivate::iidEqual(iid, Vst::IAudioProcessor::iid)) {
            *object = static_cast<Vst::IAudioProcessor *>(this);
        } else {
            *object = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return ++refs_; }
    uint32 PLUGIN_API release() override
    {
        // The decremented value is kept in a local because refs_ no longer exists after the
        // delete.
        uint32 const left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    // IPluginBase
    tresult PLUGIN_API initialize(FUnknown *) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // IComponent
    tresult PLUGIN_API getControllerClassId(TUID id) override
    {
        controllerId(index_, id);
        return kResultOk;
    }
    tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kResultOk; }
    // Audio buses only: main and sidechain in, one main out. Event buses count zero, for the
    // Instrument kind too.
    int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection direction) override
    {
        if (type != Vst::kAudio)
            return 0;
        return direction == Vst::kInput ? 2 : 1;
    }
    tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection direction, int32 index, Vst::BusInfo &bus) override
    {
        if (type != Vst::kAudio || index < 0 || index >= getBusCount(type, direction))
            return kInvalidArgument;
        bus = Vst::BusInfo{};
        bus.mediaType = Vst::kAudio;
        bus.direction = direction;
        // Input 1 is the sidechain. It has a fixed width and is not active by default, while the
        // main buses follow the negotiated channels_.
        bool const aux = direction == Vst::kInput && index == 1;
        bus.channelCount = aux ? (kind_ == WideSidechain ? 3 : 2) : channels_;
        copyText(bus.name, titled(aux ? "Sidechain" : (direction == Vst::kInput ? "Input" : "Output")), 128);
        bus.busType = aux ? Vst::kAux : Vst::kMain;
        bus.flags = aux ? 0 : Vst::BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo &, Vst::RoutingInfo &) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool) override
    {
        // Cleared on activation and deactivation alike, so a new run starts with silence for the
        // length of the latency instead of the tail of the previous run.
        delay_ = {};
        delayWrite_ = 0;
        return kResultOk;
    }
    // The state is three doubles, 24 bytes: gain, an unused slot in the mode's place, and mix. A
    // missing stream or a short read is refused before anything is assigned, so the old values
    // stay. Slot 1 is skipped, so restoring a state cannot switch a misbehaviour on or off.
    tresult PLUGIN_API setState(IBStream *state) override
    {
        double values[3] = {};
        int32 read = 0;
        if (!state || state->read(values, sizeof values, &read) != kResultOk || read != int32(sizeof values))
            return kResultFalse;
        gain_ = values[0];
        mix_ = values[2];
        return kResultOk;
    }
    tresult PLUGIN_API getState(IBStream *state) override
    {
        if (!state)
            return kInvalidArgument;
        if (kind_ == NoState)
            return kNotImplemented;
        if (kind_ == BigState) {
            // One byte more than 16 MiB (16 * 1024 * 1024 = 16777216).
            std::vector<char> bytes(16777217, 'x');
            int32 written = 0;
            return state->write(bytes.data(), int32(bytes.size()), &written);
        }
        double values[3] = {gain_, 0.0, mix_};
        int32 written = 0;
        return state->write(values, sizeof values, &written);
    }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement *inputs, int32 inputCount,
        Vst::SpeakerArrangement *outputs, int32 outputCount) override
    {
        // Main input and main output must have the same arrangement; the one proposed for the
        // sidechain is not looked at. A refusal leaves channels_ as it was, so a host can try
        // stereo, be refused by MonoOnly, and then offer mono.
        if (inputCount != 2 || outputCount != 1 || inputs[0] != outputs[0])
            return kResultFalse;
        if (inputs[0] == Vst::SpeakerArr::kStereo && kind_ != MonoOnly)
            channels_ = 2;
        else if (inputs[0] == Vst::SpeakerArr::kMono)
            channels_ = 1;
        else
            return kResultFalse;
        return kResultOk;
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection direction, int32 index, Vst::SpeakerArrangement &arrangement) override
    {
        if (index < 0 || index >= getBusCount(Vst::kAudio, direction))
            return kInvalidArgument;
        bool const aux = direction == Vst::kInput && index == 1;
        arrangement = (aux || channels_ == 2) ? Vst::SpeakerArr::kStereo : Vst::SpeakerArr::kMono;
        // Three channels, to agree with the channelCount getBusInfo gives for this bus.
        if (aux && kind_ == WideSidechain)
            arrangement = Vst::SpeakerArr::k30Cine;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override
    {
        return size == Vst::kSample32 ? kResultOk : kResultFalse;
    }
    uint32 PLUGIN_API getLatencySamples() override { return latency_.load(); }
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup &) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 16; }
    // Works in a fixed order: take the parameter changes, act on the mode, render the audio,
    // report the gain. A mode sent with a block therefore takes effect in that same block, and it
    // stays on until another mode value arrives. A block with zero frames still goes through
    // everything except the rendering.
    tresult PLUGIN_API process(Vst::ProcessData &data) override
    {
        if (Vst::IParameterChanges *changes = data.inputParameterChanges) {
            for (int32 i = 0; i < changes->getParameterCount(); ++i) {
                Vst::IParamValueQueue *queue = changes->getParameterData(i);
                int32 offset = 0;
                Vst::ParamValue value = 0;
                // Only the last point of each queue counts and it applies to the whole block, so
                // changes are not placed at their sample offsets. A queue without a readable point
                // is skipped.
                if (!queue || queue->getPoint(queue->getPointCount() - 1, offset, value) != kResultOk)
                    continue;
                if (queue->getParameterId() == GainId)
                    gain_ = value;
                else if (queue->getParameterId() == ModeId)
                    mode_ = int(std::lround(value * ModeSteps));
                else if (queue->getParameterId() == MixId)
                    mix_ = value;
            }
        }
        switch (mode_) {
        case CrashInProcess:
            std::raise(SIGSEGV);
            break;
        // pause returns when a signal handler has run, so the loop puts the thread back to sleep.
        case HangInProcess:
            for (;;)
                ::pause();
        case ThrowInProcess:
            // Leaves process before any output is written or any parameter change is reported.
            throw std::runtime_error("test plug-in throws");
        case LatencyRestart:
            // Stored before the host is told, so a host that asks for the latency from inside
            // restartComponent already gets 64. The rendering below uses 64 from this block on.
            // The announcement repeats in every block while the mode is on.
            latency_ = 64;
            if (Vst::IComponentHandler *handler = handlerOfProcess.load())
                handler->restartComponent(Vst::kLatencyChanged);
            break;
        case FloodOutputChanges:
            if (data.outputParameterChanges) {
                // Adds 129 queues, ids 100 to 228, with no points in them. With three parameters
                // declared, none of these ids belongs to one.
                for (Vst::ParamID id = 100; id < 100 + 129; ++id) {
                    int32 index = 0;
                    data.outputParameterChanges->addParameterData(id, index);
                }
            }
            break;
        default:
            break;
        }
        if (data.numSamples > 0 && data.numOutputs > 0 && data.numInputs > 0) {
            // The default 0.5 becomes a factor of 1.0 and the maximum 1.0 a factor of 2.0. With
            // the default mix of 0 the output is then the delayed main input.
            float const gain = float(gain_ * 2.0);
            float const mix = float(mix_);
            Vst::AudioBusBuffers &in = data.inputs[0];
            Vst::AudioBusBuffers &side = data.inputs[1];
            Vst::AudioBusBuffers &out = data.outputs[0];
            // The host aligns its dry path by the reported latency: the inputs are heard exactly that late.
            int32 const late = int32(latency_.load(std::memory_order_relaxed));
            int32 const channels = out.numChannels < 2 ? out.numChannels : 2;
            for (int32 i = 0; i < data.numSamples; ++i) {
                int32 const write = (delayWrite_ + i) % DelayFrames;
                // Adding DelayFrames before the modulo keeps the index from going negative: write
                // 10 with latency 32 reads slot 106. The latency has to stay below 128, because at
                // 128 the read slot would be the one just written and the delay would vanish.
                int32 const read = (write + DelayFrames - late) % DelayFrames;
                for (int32 c = 0; c < channels; ++c) {
                    // A mono sidechain feeds both sides. Of a three-channel one, the first two
                    // channels are used.
                    float const *sc = side.channelBuffers32[c < side.numChannels ? c : 0];
                    // Both inputs go into the ring, so the sidechain is delayed by the same number
                    // of frames as the main signal and the two stay aligned in the mix.
                    delay_[write][c] = in.channelBuffers32[c][i];
                    delay_[write][2 + c] = sc[i];
                    out.channelBuffers32[c][i] = delay_[read][c] * gain + delay_[read][2 + c] * mix;
                }
            }
            // Moved on after the loop, because the loop adds i to the block's starting position.
            delayWrite_ = (delayWrite_ + data.numSamples) % DelayFrames;
            // A single sample is spoiled, the first one of the first channel, and only in the
            // output. The ring keeps the real input, so the NaN does not return in later blocks.
            if (mode_ == NanOutput || mode_ == NanWithValuesRestart)
                out.channelBuffers32[0][0] = std::numeric_limits<float>::quiet_NaN();
        }
        // Reports the gain in use at offset 0 of each block, whether it changed or not. The
        // flooding mode is left out so that its list holds nothing but the flood.
        if (data.outputParameterChanges && mode_ != FloodOutputChanges) {
            int32 index = 0;
            if (Vst::IParamValueQueue *queue = data.outputParameterChanges->addParameterData(GainId, index))
                queue->addPoint(0, gain_, index);
        }
        return kResultOk;
    }

private:
    // Starts at one for the creator's reference, which createInstance gives up after its
    // queryInterface.
    std::atomic<uint32> refs_{1};
    Kind kind_;
    int index_;
    int32 channels_ = 2;
    double gain_ = 0.5;
    double mix_ = 0.0;
    int mode_ = Clean;
    // Atomic because process writes it while getLatencySamples may be called from another thread.
    std::atomic<uint32> latency_{32};
    // Main then sidechain samples of the last DelayFrames frames, left and right.
    std::array<std::array<float, 4>, DelayFrames> delay_{};
    int32 delayWrite_ = 0;
};

// PARV_TEST_PAD_BYTES grows a scan result by exactly that many UTF-8 bytes: the texts of the parameters
// after the first three in order take up to 360 bytes each, three-byte characters first, then at most
// two ASCII ones; a text keeps its up to five characters.
void padText(char16 *text, std::int64_t &bytes)
{
    int length = 0;
    while (text[length])
        ++length;
    // U+4E2D takes three bytes in UTF-8 but one char16 unit, so 360 bytes need only 120 units.
    for (int i = 0; i < 120 && bytes >= 3; ++i, bytes -= 3)
        text[length++] = char16(0x4E2D);
    for (; bytes > 0 && bytes < 3; --bytes)
        text[length++] = char16('x');
    text[length] = 0;
}

// Each parameter works out its own part from its index, so the result does not depend on the order
// or number of calls. With a total of 1500, index 3 gets 1080 bytes, index 4 gets the remaining
// 420 (360 in the title, 60 in the short title), and index 5 gets none.
void padTexts(int32 index, Vst::ParameterInfo &info)
{
    // Read once per process; later changes to the environment have no effect.
    static std::int64_t const total = [] {
        char const *value = std::getenv("PARV_TEST_PAD_BYTES");
        return value ? std::int64_t(std::atoll(value)) : std::int64_t(0);
    }();
    std::int64_t bytes = total - std::int64_t(index - 3) * 1080;
    if (index < 3 || bytes <= 0)
        return;
    if (bytes > 1080)
        bytes = 1080;
    for (char16 *text : {info.title, info.shortTitle, info.units}) {
        std::int64_t share = bytes > 360 ? 360 : bytes;
        bytes -= share;
        padText(text, share);
    }
}

// The editor exists only when PARV_TEST_VIEW describes it: "<width>x<height>", then " fixed" (canResize
// refuses) or " reenter" (once attached it asks for 500 x 400 and, inside that onSize, for 600 x 500).
// What the host does to the view is appended to the file PARV_TEST_VIEW_LOG, one line per call.
class TestView : public IPlugView {
public:
    TestView(int width, int height, bool fixed, bool reenter)
        : width_(width), height_(height), fixed_(fixed), reenter_(reenter)
    {
    }
    virtual ~TestView() = default;

    // Returns null when the variable is unset or does not start with a size, and createView passes
    // that on as "no editor". The words are searched for anywhere in the text, so both can be
    // given together.
    static TestView *fromEnvironment()
    {
        char const *text = std::getenv("PARV_TEST_VIEW");
        int width = 0;
        int height = 0;
        if (!text || std::sscanf(text, "%dx%d", &width, &height) != 2)
            return nullptr;
        return new TestView(width, height, std::strstr(text, "fixed") != nullptr, std::strstr(text, "reenter") != nullptr);
    }

    tresult PLUGIN_API queryInterface(TUID const iid, void **object) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugView::iid)) {
            *object = static_cast<IPlugView *>(this);
            addRef();
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++refs_; }
    uint32 PLUGIN_API release() override
    {
        uint32 const left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override
    {
        return std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk : kResultFalse;
    }
    // The reentrant case needs setFrame to have been called first; without a frame nothing is
    // requested. If the host calls onSize from inside resizeView, the log reads: attached, onSize
    // 500x400, onSize 600x500, then the inner result and last the outer one.
    tresult PLUGIN_API attached(void *, FIDString) override
    {
        log("attached");
        if (reenter_ && frame_) {
            ViewRect wanted{0, 0, 500, 400};
            log("outer %d", int(frame_->resizeView(this, &wanted)));
        }
        return kResultOk;
    }
    tresult PLUGIN_API removed() override
    {
        log("removed");
        return kResultOk;
    }
    tresult PLUGIN_API onWheel(float) override { return kResultFalse; }
    tresult PLUGIN_API onKeyDown(char16, int16, int16) override { return kResultFalse; }
    tresult PLUGIN_API onKeyUp(char16, int16, int16) override { return kResultFalse; }
    tresult PLUGIN_API getSize(ViewRect *size) override
    {
        if (!size)
            return kInvalidArgument;
        *size = ViewRect{0, 0, width_, height_};
        return kResultOk;
    }
    tresult PLUGIN_API onSize(ViewRect *size) override
    {
        if (!size)
            return kInvalidArgument;
        // The size is stored before the nested request, so after a nested onSize the members hold
        // the inner size, 600 x 500, and the outer call does not overwrite it.
        width_ = size->getWidth();
        height_ = size->getHeight();
        log("onSize %dx%d", width_, height_);
        // The width test ends the recursion: the nested call arrives with 600 and asks for nothing
        // more.
        if (reenter_ && frame_ && width_ == 500) {
            ViewRect bigger{0, 0, 600, 500};
            log("inner %d", int(frame_->resizeView(this, &bigger)));
        }
        return kResultOk;
    }
    tresult PLUGIN_API onFocus(TBool) override { return kResultOk; }
    tresult PLUGIN_API setFrame(IPlugFrame *frame) override
    {
        // Kept without taking a reference. Passing null clears it and stops further resize
        // requests.
        frame_ = frame;
        return kResultOk;
    }
    tresult PLUGIN_API canResize() override { return fixed_ ? kResultFalse : kResultOk; }
    tresult PLUGIN_API checkSizeConstraint(ViewRect *) override { return kResultOk; }

private:
    template <typename... Values>
    static void log(char const *format, Values... values)
    {
        char const *path = std::getenv("PARV_TEST_VIEW_LOG");
        if (!path)
            return;
        // Opened and closed for each line, so what is already logged reaches the file even if the
        // process dies later.
        if (std::FILE *file = std::fopen(path, "a")) {
            std::fprintf(file, format, values...);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }

    std::atomic<uint32> refs_{1};
    int width_;
    int height_;
    bool fixed_;
    bool reenter_;
    IPlugFrame *frame_ = nullptr;
};

// The parameter half of a class, with its own copies of the values. It also publishes the host's
// handler in `handlerOfProcess`, through which the component's process sends its latency restart.
class TestController : public Vst::IEditController {
public:
    explicit TestController(Kind kind) : kind_(kind) {}
    // Withdraws the handler, so a process call after this point finds null and skips its
    // announcement.
    virtual ~TestController() { handlerOfProcess.store(nullptr); }

    tresult PLUGIN_API queryInterface(TUID const iid, void **object) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
            || FUnknownPrivate::iidEqual(iid, Vst::IEditController::iid)) {
            *object = static_cast<Vst::IEditController *>(this);
            addRef();
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++refs_; }
    uint32 PLUGIN_API release() override
    {
        uint32 const left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    tresult PLUGIN_API initialize(FUnknown *) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // Reads the 24-byte layout written by the component's getState and skips the mode slot again.
    // A missing or short state keeps the present values and still reports success.
    tresult PLUGIN_API setComponentState(IBStream *state) override
    {
        double values[3] = {};
        int32 read = 0;
        if (state && state->read(values, sizeof values, &read) == kResultOk && read == int32(sizeof values)) {
            controllerGain_ = values[0];
            controllerMix_ = values[2];
        }
        return kResultOk;
    }
    tresult PLUGIN_API setState(IBStream *) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream *) override { return kNotImplemented; }
    int32 PLUGIN_API getParameterCount() override { return kind_ == ManyParameters ? ManyParameterCount : 3; }
    tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo &info) override
    {
        if (index < 0 || index >= getParameterCount())
            return kInvalidArgument;
        info = Vst::ParameterInfo{};
        info.id = Vst::ParamID(index);
        info.flags = Vst::ParameterInfo::kCanAutomate;
        char const *titles[] = {"Gain", "Mode", "Sidechain Mix"};
        // The long title follows a rename and the short one does not. Of the three named
        // parameters, only "Gain" has a renamed form.
        copyText(info.title, index < 3 ? titled(titles[index]) : "Extra", 128);
        copyText(info.shortTitle, index < 3 ? titles[index] : "Extra", 128);
        if (kind_ == ManyParameters)
            padTexts(index, info);
        info.stepCount = index == int32(ModeId) ? ModeSteps : 0;
        info.defaultNormalizedValue = index == int32(GainId) ? 0.5 : 0.0;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kResultFalse; }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID, Vst::TChar *, Vst::ParamValue &) override { return kResultFalse; }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override
    {
        if (id == GainId)
            return controllerGain_;
        if (id == ModeId)
            return controllerMode_;
        if (id == MixId)
            return controllerMix_;
        return 0.0;
    }
    // Quarter settling comes first, so the settled value is the one stored. Handler calls are made
    // from inside this function, so the host has to cope with being called back before its own
    // call returns.
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue value) override
    {
        // A request of 0.3 settles on 0.25 and is echoed. One of 0.75 already lies on a step and
        // is stored without an echo.
        if (id == GainId && kind_ == Echoing && value != std::round(value * 4.0) / 4.0) {
            // Settled on the nearest quarter; the host hears it through performEdit, inside this call.
            value = std::round(value * 4.0) / 4.0;
            if (Vst::IComponentHandler *handler = handlerOfProcess.load())
                handler->performEdit(GainId, value);
        }
        // The exchange comes last in the condition, so other kinds, ids or values leave the flag
        // alone. It also makes the announcement happen once per process. The flag is set before
        // the host is told, so titles read from inside restartComponent are already the new ones.
        if (kind_ == Retitling && id == MixId && value == 1.0 && !retitled.exchange(true))
            if (Vst::IComponentHandler *handler = handlerOfProcess.load())
                handler->restartComponent(Vst::kParamTitlesChanged | Vst::kIoTitlesChanged);
        if (id == GainId)
            controllerGain_ = value;
        else if (id == ModeId)
            controllerMode_ = value;
        else if (id == MixId)
            controllerMix_ = value;
        // Announced from the main thread, so the flag is pending before the first NaN block.
        if (id == ModeId && std::lround(value * ModeSteps) == NanWithValuesRestart)
            if (Vst::IComponentHandler *handler = handlerOfProcess.load())
                handler->restartComponent(Vst::kParamValuesChanged);
        return kResultOk;
    }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler *handler) override
    {
        handlerOfProcess.store(handler);
        return kResultOk;
    }
    // Asks for any other view name, or for none, get null.
    IPlugView *PLUGIN_API createView(FIDString name) override
    {
        return name && std::strcmp(name, Vst::ViewType::kEditor) == 0 ? TestView::fromEnvironment() : nullptr;
    }

private:
    std::atomic<uint32> refs_{1};
    Kind kind_;
    double controllerGain_ = 0.5;
    double controllerMode_ = 0.0;
    double controllerMix_ = 0.0;
};

// Lists the classes of the selected shape and creates their components and controllers. Nothing is
// stored per class: ids, kinds and names are recomputed from the index on every call.
class Factory : public IPluginFactory2 {
public:
    tresult PLUGIN_API queryInterface(TUID const iid, void **object) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) {
            *object = static_cast<IPluginFactory2 *>(this);
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    // The factory is a static object, so references are not counted and release never deletes it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo *info) override
    {
        *info = PFactoryInfo{};
        std::strcpy(info->vendor, "Parv tests");
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return ClassCount; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo *info) override
    {
        // Filled from getClassInfo2, so the short and the long description cannot disagree.
        PClassInfo2 full;
        if (getClassInfo2(index, &full) != kResultOk)
            return kInvalidArgument;
        *info = PClassInfo{};
        std::memcpy(info->cid, full.cid, 16);
        info->cardinality = full.cardinality;
        std::strcpy(info->category, full.category);
        std::strcpy(info->name, full.name);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2 *info) override
    {
        if (index < 0 || index >= ClassCount)
            return kInvalidArgument;
        *info = PClassInfo2{};
        classId(index, info->cid);
        info->cardinality = PClassInfo::kManyInstances;
        std::strcpy(info->category, kVstAudioEffectClass);
        char const *names[] = {"Parv Test Gain", "Parv Test Instrument", "Parv Test Big State",
            "Parv Test Many Parameters", "Parv Test Mono", "Parv Test No State", "Parv Test Wide Sidechain",
            "Parv Test Echoing", "Parv Test Retitling"};
        std::strcpy(info->name, names[kindOf(index)]);
        std::strcpy(info->subCategories, kindOf(index) == Instrument ? "Instrument|Synth" : "Fx|Dynamics");
        std::strcpy(info->vendor, "Parv tests");
        std::strcpy(info->version, "1.0.0");
        std::strcpy(info->sdkVersion, "VST 3.7.2");
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void **object) override
    {
        *object = nullptr;
        // Rebuilds both ids of each class and compares them with the requested one, so one loop
        // serves components and controllers.
        for (int i = 0; i < ClassCount; ++i) {
            TUID id;
            classId(i, id);
            TUID controller;
            controllerId(i, controller);
            FUnknown *created = nullptr;
            // The component is converted through IComponent because TestPlugin has two FUnknown
            // bases.
            if (std::memcmp(id, cid, 16) == 0)
                created = static_cast<Vst::IComponent *>(new TestPlugin(kindOf(i), i));
            else if (std::memcmp(controller, cid, 16) == 0)
                created = new TestController(kindOf(i));
            else
                continue;
            // queryInterface adds the caller's reference and the release drops the creator's,
            // which leaves a count of one. If the interface is unknown, the count falls to zero
            // and the object deletes itself while `object` stays null. The iid arrives as a string
            // pointer but holds 16 raw bytes.
            tresult const result = created->queryInterface(*reinterpret_cast<TUID const *>(iid), object);
            created->release();
            return result;
        }
        return kInvalidArgument;
    }
};

} // namespace

extern "C" {

// The entry points have C linkage and default visibility so that a host can look them up by name,
// even in a module built with hidden symbols. Shapes 1 and 2 do not return from here, so loading
// fails before any factory can be asked for.
__attribute__((visibility("default"))) bool ModuleEntry(void *)
{
#if PARV_FACTORY_SHAPE == 1
    std::raise(SIGSEGV);
#elif PARV_FACTORY_SHAPE == 2
    for (;;)
        ::pause();
#endif
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit()
{
    return true;
}

__attribute__((visibility("default"))) IPluginFactory *PLUGIN_API GetPluginFactory()
{
    // Built on the first call and shared by later ones, so each caller gets the same pointer.
    static Factory factory;
    return &factory;
}
}
