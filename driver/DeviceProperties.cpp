// The property tables of the plug-in, the device "Parv", its two streams and its two controls, answered on
// the audio server's property threads.

#include "DriverEntries.h"
#include "DriverState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace parv::audiodriver {

namespace {

// Answers property queries from one table, kRows, in which a row names the objects, selector,
// scopes and elements it serves and a function that builds the value. The size and data entries
// find the row through lookUp and run the same function into a local Answer, so the two agree on a
// value's layout; only then is anything copied to the caller. Writes bypass the row's function:
// ParvAudio_SetPropertyData checks the size and dispatches by selector to setters that update
// shared state and report real changes. Shared state is either atomic or read under the state
// mutex.
constexpr UInt32 fcc(const char (&c)[5]) { return parvFourCC(c); }

// Scopes a row answers in.
enum Scopes : std::uint8_t { G = 1, I = 2, O = 4, All = G | I | O, IO = I | O };

// The id must be below 32, or the shift is undefined; findRow and lookUp test that before calling.
constexpr std::uint32_t bit(AudioObjectID id) { return 1u << id; }
constexpr std::uint32_t kStreams = bit(InputStream) | bit(OutputStream);
constexpr std::uint32_t kControls = bit(Volume) | bit(Mute);
constexpr std::uint32_t kAllObjects = bit(PlugIn) | bit(Device) | kStreams | kControls;

// An unrecognised scope gives 0, which shares no bit with any row, so the lookup finds nothing.
std::uint8_t scopeBit(AudioObjectPropertyScope scope)
{
    if (scope == kAudioObjectPropertyScopeGlobal)
        return G;
    if (scope == kAudioObjectPropertyScopeInput)
        return I;
    return scope == kAudioObjectPropertyScopeOutput ? O : 0;
}

// A property read: what was asked and the value it answers.
struct Ask {
    AudioObjectID object;
    const AudioObjectPropertyAddress &address;
    // The qualifier narrows or parameterises a query; here only deviceOwned and translateUid read
    // it.
    UInt32 qualifierSize;
    const void *qualifier;
    void *data; // the caller's buffer (in-place conversions read it), or null when only the size is asked
    UInt32 dataSize;
};

// Collects a value piece by piece before anything reaches the caller's buffer, so a failed query
// leaves that buffer as it was.
struct Answer {
    // put does not check for room, so a new row must fit in this. The largest answer now is
    // rangedFormats: two entries of 40 + 16 bytes, 112 in all.
    std::uint8_t bytes[128]{};
    UInt32 size = 0;
    bool objectList = false; // short reads return as many whole ids as fit
    OSStatus status = kAudioHardwareNoError;

    // Appends the raw bytes with no padding between values, so T must be trivially copyable and
    // the calls must follow the field order of the structure the caller expects.
    template <class T>
    void put(const T &value)
    {
        std::memcpy(bytes + size, &value, sizeof value);
        size += sizeof value;
    }
    void ids(std::initializer_list<AudioObjectID> list)
    {
        // Set even for an empty list, which is a valid answer of size 0.
        objectList = true;
        for (AudioObjectID id : list)
            put(id);
    }
    // Stores the string reference itself, not its characters, so the answer's size is that of a
    // pointer.
    void string(const char *text) { put(CFSTR(text)); }
};

using Fill = void (*)(const Ask &, Answer &);

// One property of one or more objects. findRow returns the first row that matches, so two rows
// must not overlap in objects, selector and scope.
struct Row {
    std::uint32_t objects;
    UInt32 selector;
    std::uint8_t scopes;
    // The highest element answered, counting from 0; a fill function may use the element as an
    // index on the strength of this.
    UInt32 lastElement;
    bool settable;
    Fill fill;
};

// Takes the state mutex itself, so it must be called without it; setRate and the format rows do
// so.
Float64 currentRate()
{
    std::lock_guard state(gPlugIn_StateMutex);
    return gDevice_SampleRate;
}

// Interleaved stereo Float32: flags 9 are float (1) plus packed (8), and a packet is one frame of
// 2 * 4 = 8 bytes. acceptedFormat tests for the same numbers, so change both together.
AudioStreamBasicDescription streamFormat(Float64 rate)
{
    return {rate, fcc("lpcm"), 9, 8, 1, 8, 2, 32, 0};
}

float decibelsOf(float scalar)
{
    // Written as a negation so that NaN takes this branch along with zero and negative values,
    // none of which has a usable logarithm.
    if (!(scalar > 0))
        return kMinimumDecibels;
    // Held between the floor and 0 dB: 0.5 gives about -6.02, and anything above 1 gives 0.
    return std::max(kMinimumDecibels, 20.0f * std::log10(std::min(scalar, 1.0f)));
}

// The inverse of decibelsOf, except that the floor itself becomes true silence: -20 gives 0.1, the
// minimum gives 0, and values above 0 dB give 1. NaN would pass through, so both callers refuse
// non-finite input first.
float scalarOf(float decibels)
{
    return decibels <= kMinimumDecibels ? 0.0f : std::pow(10.0f, std::min(decibels, 0.0f) / 20.0f);
}

// In-place conversion of the Float32 in the caller's buffer ('lcsd', 'lcds').
void convert(const Ask &ask, Answer &a, float (*rule)(float))
{
    // A size query has no buffer, so the rule runs on 0 merely to put four bytes. A buffer shorter
    // than four bytes is not read either, and ParvAudio_GetPropertyData then rejects it for its
    // size.
    float value = 0;
    if (ask.data && ask.dataSize >= 4) {
        std::memcpy(&value, ask.data, 4);
        if (!std::isfinite(value)) {
            a.status = kAudioHardwareIllegalOperationError;
            return;
        }
    }
    a.put(rule(value));
}

// Lists the device's streams and controls, filtered by scope and by an optional qualifier of class
// codes. Global scope counts as both directions, and the controls belong to the output side: input
// scope without a qualifier yields InputStream alone.
void deviceOwned(const Ask &ask, Answer &a)
{
    const AudioObjectPropertyScope scope = ask.address.mScope;
    const bool input = scope != kAudioObjectPropertyScopeOutput;
    const bool output = scope != kAudioObjectPropertyScopeInput;
    bool streams = true, volume = true, mute = true;
    if (ask.qualifierSize != 0) {
        // The qualifier is an array of four-byte class codes, so a null pointer or a partial code
        // is an error.
        if (!ask.qualifier || ask.qualifierSize % 4 != 0) {
            a.status = kAudioHardwareBadPropertySizeError;
            return;
        }
        // With a qualifier nothing is listed until a code asks for it. An object matches its own
        // class or a base class: 'levl' selects the volume, 'actl' both controls, 'aobj'
        // everything.
        streams = volume = mute = false;
        for (UInt32 i = 0; i < ask.qualifierSize / 4; ++i) {
            UInt32 c;
            // Copied out byte by byte because the caller's pointer need not be aligned for a
            // UInt32.
            std::memcpy(&c, static_cast<const std::uint8_t *>(ask.qualifier) + 4 * i, 4);
            streams |= c == fcc("aobj") || c == fcc("astr");
            volume |= c == fcc("actl") || c == fcc("aobj") || c == fcc("levl") || c == fcc("vlme");
            mute |= c == fcc("actl") || c == fcc("aobj") || c == fcc("mute") || c == fcc("togl");
        }
    }
    // The ids are added one at a time, so the flag that ids() would set has to be set here.
    a.objectList = true;
    if (streams && input)
        a.put(AudioObjectID(InputStream));
    if (streams && output)
        a.put(AudioObjectID(OutputStream));
    if (volume && output)
        a.put(AudioObjectID(Volume));
    if (mute && output)
        a.put(AudioObjectID(Mute));
}

// Turns a device UID into an object id. A string that is not this device's UID is no error: the
// answer is id 0 with a success status.
void translateUid(const Ask &ask, Answer &a)
{
    CFStringRef uid = nullptr;
    // The qualifier holds a string reference, not text, so its size must be exactly that of the
    // pointer. Otherwise uid stays null and is refused below.
    if (ask.qualifierSize == sizeof uid && ask.qualifier)
        std::memcpy(&uid, ask.qualifier, sizeof uid);
    if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) {
        a.status = kAudioHardwareBadPropertySizeError;
        return;
    }
    char text[32];
    // A UID too long for the buffer makes the conversion fail, which rightly counts as not ours.
    // The literal must stay equal to the device's 'uid ' row.
    const bool ours = CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8)
        && std::strcmp(text, "io.parv.live.v1") == 0;
    a.put(ours ? AudioObjectID(Device) : AudioObjectID(0));
}

// Each entry is a format followed by the range of rates it covers; minimum and maximum are equal
// because only these two discrete rates exist. isAllowedRate and the 'nsr#' row list the same
// rates.
void rangedFormats(const Ask &, Answer &a)
{
    for (Float64 rate : {44100.0, 48000.0}) {
        a.put(streamFormat(rate));
        a.put(AudioValueRange{rate, rate});
    }
}

// Lays out a channel layout by hand: three header words, then 20 bytes for each channel (label,
// flags, three coordinates), 12 + 2 * 20 = 52 bytes. Labels 1 and 2 are left and right.
void channelLayout(const Ask &, Answer &a)
{
    a.put(UInt32(0)); // use the channel descriptions
    a.put(UInt32(0)); // bitmap
    a.put(UInt32(2));
    for (UInt32 label : {1u, 2u}) {
        a.put(label);
        a.put(UInt32(0));
        const float coordinates[3]{};
        a.put(coordinates);
    }
}

// Marking a row settable is not enough to make it writable: ParvAudio_SetPropertyData also needs
// its size and its setter, since a selector without a branch there ends up in setVolume.
const Row kRows[] = {
    // The plug-in.
    {bit(PlugIn), fcc("bcls"), G, 0, false, [](const Ask &, Answer &a) { a.put(fcc("aobj")); }},
    {bit(PlugIn), fcc("clas"), G, 0, false, [](const Ask &, Answer &a) { a.put(fcc("aplg")); }},
    {bit(PlugIn), fcc("stdv"), G, 0, false, [](const Ask &, Answer &a) { a.put(AudioObjectID(0)); }},
    {bit(PlugIn), fcc("lmak"), G, 0, false, [](const Ask &, Answer &a) { a.string("Parv"); }},
    {bit(PlugIn), fcc("ownd"), G, 0, false, [](const Ask &, Answer &a) { a.ids({Device}); }},
    {bit(PlugIn), fcc("dev#"), G, 0, false, [](const Ask &, Answer &a) { a.ids({Device}); }},
    {bit(PlugIn), fcc("uidd"), G, 0, false, translateUid},
    {bit(PlugIn), fcc("rsrc"), G, 0, false, [](const Ask &, Answer &a) { a.string(""); }},
    // The device.
    {bit(Device), fcc("bcls"), All, 0, false, [](const Ask &, Answer &a) { a.put(fcc("aobj")); }},
    {bit(Device), fcc("clas"), All, 0, false, [](const Ask &, Answer &a) { a.put(fcc("adev")); }},
    {bit(Device), fcc("stdv"), All, 0, false, [](const Ask &, Answer &a) { a.put(AudioObjectID(PlugIn)); }},
    {bit(Device), fcc("lnam"), All, 0, false, [](const Ask &, Answer &a) { a.string("Parv"); }},
    {bit(Device), fcc("lmak"), All, 0, false, [](const Ask &, Answer &a) { a.string("Parv"); }},
    {bit(Device), fcc("lchn"), All, 2, false,
        [](const Ask &ask, Answer &a) {
            // The row's lastElement of 2 keeps the index inside this array; the two must grow
            // together.
            static const char *const names[] = {"Main", "Left", "Right"};
            a.string(names[ask.address.mElement]);
        }},
    {bit(Device), fcc("uid "), All, 0, false, [](const Ask &, Answer &a) { a.string("io.parv.live.v1"); }},
    {bit(Device), fcc("muid"), All, 0, false, [](const Ask &, Answer &a) { a.string("io.parv.model.v1"); }},
    {bit(Device), fcc("tran"), All, 0, false, [](const Ask &, Answer &a) { a.put(fcc("virt")); }},
    {bit(Device), fcc("akin"), All, 0, false, [](const Ask &, Answer &a) { a.ids({Device}); }},
    {bit(Device), fcc("clkd"), All, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(0)); }},
    {bit(Device), fcc("livn"), All, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(1)); }},
    {bit(Device), fcc("goin"), All, 0, false,
        [](const Ask &, Answer &a) {
            // StartIO and StopIO change the count under this mutex; it is a plain integer, not an
            // atomic.
            std::lock_guard state(gPlugIn_StateMutex);
            a.put(UInt32(gDevice_IOIsRunning > 0 ? 1 : 0));
        }},
    {bit(Device), fcc("hidn"), All, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(0)); }},
    {bit(Device), fcc("nsr#"), All, 0, false,
        [](const Ask &, Answer &a) {
            a.put(AudioValueRange{44100, 44100});
            a.put(AudioValueRange{48000, 48000});
        }},
    {bit(Device), fcc("nsrt"), All, 0, true, [](const Ask &, Answer &a) { a.put(currentRate()); }},
    {bit(Device), fcc("ring"), All, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(kRingFrames)); }},
    {bit(Device), fcc("stm#"), All, 0, false,
        [](const Ask &ask, Answer &a) {
            // Any scope that is neither input nor output is global here, since findRow has already
            // refused the others.
            if (ask.address.mScope == kAudioObjectPropertyScopeInput)
                a.ids({InputStream});
            else if (ask.address.mScope == kAudioObjectPropertyScopeOutput)
                a.ids({OutputStream});
            else
                a.ids({InputStream, OutputStream});
        }},
    {bit(Device), fcc("ownd"), All, 0, false, deviceOwned},
    {bit(Device), fcc("ctrl"), All, 0, false,
        [](const Ask &ask, Answer &a) {
            // Both controls act on the output side, so the input scope has an empty list, as in
            // deviceOwned.
            if (ask.address.mScope == kAudioObjectPropertyScopeInput)
                a.ids({});
            else
                a.ids({Volume, Mute});
        }},
    {bit(Device), fcc("dflt"), IO, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(1)); }},
    {bit(Device), fcc("sflt"), IO, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(1)); }},
    {bit(Device), fcc("ltnc"), IO, 0, false,
        [](const Ask &ask, Answer &a) {
            // The loopback delay is reported once, on the input side; the output adds none.
            a.put(UInt32(ask.address.mScope == kAudioObjectPropertyScopeInput ? kLoopbackFrames : 0));
        }},
    {bit(Device), fcc("saft"), IO, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(0)); }},
    {bit(Device), fcc("dch2"), IO, 0, false,
        [](const Ask &, Answer &a) {
            a.put(UInt32(1));
            a.put(UInt32(2));
        }},
    {bit(Device), fcc("srnd"), IO, 0, false, channelLayout},
    // The streams.
    {kStreams, fcc("bcls"), G, 0, false, [](const Ask &, Answer &a) { a.put(fcc("aobj")); }},
    {kStreams, fcc("clas"), G, 0, false, [](const Ask &, Answer &a) { a.put(fcc("astr")); }},
    {kStreams, fcc("stdv"), G, 0, false, [](const Ask &, Answer &a) { a.put(AudioObjectID(Device)); }},
    {kStreams, fcc("lnam"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.string(ask.object == InputStream ? "Parv Input" : "Parv Output"); }},
    {kStreams, fcc("ownd"), G, 0, false, [](const Ask &, Answer &a) { a.ids({}); }},
    {kStreams, fcc("sact"), G, 0, true,
        [](const Ask &ask, Answer &a) {
            // The row serves both streams, so the object asked about selects the switch.
            const auto &flag = ask.object == InputStream ? gStream_Input_IsActive : gStream_Output_IsActive;
            a.put(UInt32(flag.load(std::memory_order_relaxed))); // relaxed: a single word read for a caller
        }},
    {kStreams, fcc("sdir"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.put(UInt32(ask.object == InputStream ? 1 : 0)); }},
    {kStreams, fcc("term"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.put(ask.object == InputStream ? fcc("micr") : fcc("spkr")); }},
    {kStreams, fcc("schn"), G, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(1)); }},
    {kStreams, fcc("ltnc"), G, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(0)); }},
    {kStreams, fcc("sfmt"), G, 0, true, [](const Ask &, Answer &a) { a.put(streamFormat(currentRate())); }},
    {kStreams, fcc("pft "), G, 0, true, [](const Ask &, Answer &a) { a.put(streamFormat(currentRate())); }},
    {kStreams, fcc("sfma"), G, 0, false, rangedFormats},
    {kStreams, fcc("pfta"), G, 0, false, rangedFormats},
    // The controls.
    {kControls, fcc("bcls"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.put(ask.object == Volume ? fcc("levl") : fcc("togl")); }},
    {kControls, fcc("clas"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.put(ask.object == Volume ? fcc("vlme") : fcc("mute")); }},
    {kControls, fcc("stdv"), G, 0, false, [](const Ask &, Answer &a) { a.put(AudioObjectID(Device)); }},
    {kControls, fcc("lnam"), G, 0, false,
        [](const Ask &ask, Answer &a) { a.string(ask.object == Volume ? "Monitor Volume" : "Monitor Mute"); }},
    {kControls, fcc("ownd"), G, 0, false, [](const Ask &, Answer &a) { a.ids({}); }},
    {kControls, fcc("cscp"), G, 0, false, [](const Ask &, Answer &a) { a.put(fcc("outp")); }},
    {kControls, fcc("celm"), G, 0, false, [](const Ask &, Answer &a) { a.put(UInt32(0)); }},
    {bit(Volume), fcc("lcsv"), G, 0, true,
        [](const Ask &, Answer &a) { a.put(gMonitorVolume.load(std::memory_order_relaxed)); }},
    {bit(Volume), fcc("lcdv"), G, 0, true,
        [](const Ask &, Answer &a) { a.put(decibelsOf(gMonitorVolume.load(std::memory_order_relaxed))); }},
    {bit(Volume), fcc("lcdr"), G, 0, false,
        [](const Ask &, Answer &a) { a.put(AudioValueRange{kMinimumDecibels, 0.0}); }},
    {bit(Volume), fcc("lcsd"), G, 0, false, [](const Ask &ask, Answer &a) { convert(ask, a, decibelsOf); }},
    {bit(Volume), fcc("lcds"), G, 0, false, [](const Ask &ask, Answer &a) { convert(ask, a, scalarOf); }},
    {bit(Mute), fcc("bcvl"), G, 0, true,
        [](const Ask &, Answer &a) { a.put(gMonitorMute.load(std::memory_order_relaxed)); }},
};

const Row *findRow(AudioObjectID object, const AudioObjectPropertyAddress &address)
{
    // The range test must come first, because bit() of an id of 32 or more is undefined.
    if (object >= 32 || (kAllObjects & bit(object)) == 0)
        return nullptr;
    // Elements above the row's last one are refused as well: element 2 finds the device's 'lchn'
    // row, element 3 finds nothing.
    const std::uint8_t scope = scopeBit(address.mScope);
    for (const Row &row : kRows) {
        if ((row.objects & bit(object)) != 0 && row.selector == address.mSelector && (row.scopes & scope) != 0
            && address.mElement <= row.lastElement)
            return &row;
    }
    return nullptr;
}

// The checks every property entry but HasProperty makes first.
OSStatus lookUp(AudioServerPlugInDriverRef driver, AudioObjectID object, const AudioObjectPropertyAddress *address,
    const Row *&row)
{
    // The order decides which error the caller sees: a wrong driver or object first, then a
    // missing address, then an unknown property. On success row is never null.
    if (driver != gDriverRef || object >= 32 || (kAllObjects & bit(object)) == 0)
        return kAudioHardwareBadObjectError;
    if (!address)
        return kAudioHardwareIllegalOperationError;
    row = findRow(object, *address);
    return row ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

bool isAllowedRate(Float64 rate)
{
    // Exact comparison works because both rates are represented exactly in a Float64; NaN equals
    // neither.
    return rate == 44100.0 || rate == 48000.0;
}

OSStatus setRate(Float64 rate)
{
    if (!isAllowedRate(rate))
        return kAudioHardwareIllegalOperationError;
    // The rate is not stored here, only requested, so success does not mean that currentRate
    // already returns the new value. Asking for the present rate requests nothing.
    if (rate != currentRate())
        requestRateChange(rate);
    return kAudioHardwareNoError;
}

// Switches one stream on or off; any non-zero value means on.
OSStatus setStreamActive(AudioObjectID stream, UInt32 value)
{
    auto &flag = stream == InputStream ? gStream_Input_IsActive : gStream_Output_IsActive;
    bool changed = false;
    {
        // Held across the comparison, the store and the epoch, because advanceEpoch needs a single
        // writer. Its own scope ends the lock before the report.
        std::lock_guard state(gPlugIn_StateMutex);
        const std::uint8_t wanted = value != 0 ? 1 : 0;
        if (flag.load(std::memory_order_relaxed) != wanted) {
            flag.store(wanted, std::memory_order_release); // release: IO threads acquire it
            // A switch starts a new timeline, so frames tagged before it are not taken for current
            // ones. Writing the value already set skips this and leaves running audio undisturbed.
            advanceEpoch();
            changed = true;
        }
    }
    // Reported after the mutex is released: a listener may read the stream back at once.
    if (changed) {
        const AudioObjectPropertyAddress address{fcc("sact"), kAudioObjectPropertyScopeGlobal, 0};
        reportChanged(stream, 1, &address);
    }
    return kAudioHardwareNoError;
}

// Serves both volume selectors, storing a scalar whichever one was written; the decibel value is
// computed on each read.
OSStatus setVolume(UInt32 selector, float value)
{
    if (!std::isfinite(value))
        return kAudioHardwareIllegalOperationError;
    // The scalar selector is clamped, so 1.5 becomes 1; otherwise the value is decibels, so -20
    // becomes 0.1.
    const float scalar = selector == fcc("lcsv") ? std::clamp(value, 0.0f, 1.0f) : scalarOf(value);
    // Relaxed: a single word; the report below carries no other data.
    if (gMonitorVolume.exchange(scalar, std::memory_order_relaxed) != scalar) {
        // Both addresses are reported whichever was written, since the two values are views of one
        // stored scalar.
        const AudioObjectPropertyAddress addresses[2]{
            {fcc("lcsv"), kAudioObjectPropertyScopeGlobal, 0}, {fcc("lcdv"), kAudioObjectPropertyScopeGlobal, 0}};
        reportChanged(Volume, 2, addresses);
    }
    return kAudioHardwareNoError;
}

// Any non-zero value is stored as 1, so writing 2 over 1 changes nothing. The exchange returns the
// value it replaced, so a report goes out only for a real change.
OSStatus setMute(UInt32 value)
{
    // Relaxed: a single word; the report below carries no other data.
    if (gMonitorMute.exchange(value != 0 ? 1 : 0, std::memory_order_relaxed) != (value != 0 ? 1u : 0u)) {
        const AudioObjectPropertyAddress address{fcc("bcvl"), kAudioObjectPropertyScopeGlobal, 0};
        reportChanged(Mute, 1, &address);
    }
    return kAudioHardwareNoError;
}

// Checks everything but the rate, which setRate judges afterwards.
bool acceptedFormat(const AudioStreamBasicDescription &f)
{
    return f.mFormatID == fcc("lpcm") && f.mFormatFlags == 9 && f.mBytesPerPacket == 8 && f.mFramesPerPacket == 1
        && f.mBytesPerFrame == 8 && f.mChannelsPerFrame == 2 && f.mBitsPerChannel == 32;
}

} // namespace

Boolean ParvAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
    const AudioObjectPropertyAddress *address)
{
    // Uses findRow directly, as there is no status to return: a wrong driver, a null address and
    // an unknown property all answer 0.
    return driver == gDriverRef && address && findRow(objectID, *address) ? 1 : 0;
}

OSStatus ParvAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
    const AudioObjectPropertyAddress *address, Boolean *outIsSettable)
{
    const Row *row = nullptr;
    if (const OSStatus status = lookUp(driver, objectID, address, row))
        return status;
    // Tested after the lookup, so an unknown property is reported as such even when the result
    // pointer is null.
    if (!outIsSettable)
        return kAudioHardwareIllegalOperationError;
    *outIsSettable = row->settable ? 1 : 0;
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
    const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData,
    UInt32 *outDataSize)
{
    const Row *row = nullptr;
    if (const OSStatus status = lookUp(driver, objectID, address, row))
        return status;
    if (!outDataSize)
        return kAudioHardwareIllegalOperationError;
    Answer answer;
    // Runs the full fill function with no buffer just to learn the size. The qualifier is passed
    // on because it can change the size, as it does in deviceOwned.
    row->fill(Ask{objectID, *address, qualifierDataSize, qualifierData, nullptr, 0}, answer);
    if (answer.status != kAudioHardwareNoError)
        return answer.status;
    *outDataSize = answer.size;
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
    const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData, UInt32 dataSize,
    UInt32 *outDataSize, void *outData)
{
    const Row *row = nullptr;
    if (const OSStatus status = lookUp(driver, objectID, address, row))
        return status;
    if (!outDataSize || !outData)
        return kAudioHardwareIllegalOperationError;
    Answer answer;
    // outData goes in as input too: the decibel and scalar conversions read their argument from it
    // before the result overwrites it.
    row->fill(Ask{objectID, *address, qualifierDataSize, qualifierData, outData, dataSize}, answer);
    if (answer.status != kAudioHardwareNoError)
        return answer.status;
    UInt32 size = answer.size;
    // A list is cut to the whole ids that fit: two ids take 8 bytes, and a 6-byte buffer gets 6 /
    // 4 * 4 = 4, one id. Any other value must fit completely or the call fails.
    if (answer.objectList)
        size = std::min(size, dataSize / 4 * 4);
    else if (dataSize < size)
        return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, answer.bytes, size);
    *outDataSize = size;
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
    const AudioObjectPropertyAddress *address, UInt32, const void *, UInt32 dataSize, const void *data)
{
    const Row *row = nullptr;
    if (const OSStatus status = lookUp(driver, objectID, address, row))
        return status;
    if (!data)
        return kAudioHardwareIllegalOperationError;
    // The error for a property that exists but cannot be set depends on the object: controls
    // report an illegal operation, the others an unknown property.
    const bool control = objectID == Volume || objectID == Mute;
    if (objectID == PlugIn || !row->settable)
        return control ? kAudioHardwareIllegalOperationError : kAudioHardwareUnknownPropertyError;
    const UInt32 selector = address->mSelector;
    // A rate is a Float64 of 8 bytes, a format description 40, and the remaining settable values
    // one 4-byte word. The size must match exactly; larger buffers are refused too.
    const UInt32 expected = selector == fcc("nsrt") ? 8 : (selector == fcc("sfmt") || selector == fcc("pft ")) ? 40 : 4;
    if (dataSize != expected)
        return kAudioHardwareBadPropertySizeError;
    if (selector == fcc("nsrt")) {
        Float64 rate;
        std::memcpy(&rate, data, 8);
        return setRate(rate);
    }
    if (selector == fcc("sfmt") || selector == fcc("pft ")) {
        AudioStreamBasicDescription format;
        std::memcpy(&format, data, sizeof format);
        // Only the rate of an accepted format is used, and it belongs to the device: setting the
        // format of one stream changes the rate for both.
        if (!acceptedFormat(format))
            return kAudioDeviceUnsupportedFormatError;
        return setRate(format.mSampleRate);
    }
    // The switch and the mute read the four bytes as an integer, the volume reads the same bytes
    // as a Float32.
    UInt32 word;
    std::memcpy(&word, data, 4);
    if (selector == fcc("sact"))
        return setStreamActive(objectID, word);
    if (selector == fcc("bcvl"))
        return setMute(word);
    // Only the two volume selectors are left among the settable rows; setVolume tells them apart
    // by the selector.
    float value;
    std::memcpy(&value, data, 4);
    return setVolume(selector, value);
}

} // namespace parv::audiodriver
