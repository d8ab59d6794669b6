// Building simulated machines: the built-in default machine and machines described in JSON.

#include "sim/DeviceIo.h"
#include "sim/DeviceIoState.h"
#include "sim/SimulatorState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace parv::platform::sim::detail {

namespace {

// Numbers are stored as the four raw bytes of the value in host byte order, so a reader must copy
// out exactly four bytes of the same type. A value is read-only unless the caller passes settable.
Value u32Value(UInt32 value, bool settable = false)
{
    Value v;
    v.bytes.resize(4);
    std::memcpy(v.bytes.data(), &value, 4);
    v.settable = settable;
    return v;
}

Value f32Value(Float32 value, bool settable = false)
{
    Value v;
    v.bytes.resize(4);
    std::memcpy(v.bytes.data(), &value, 4);
    v.settable = settable;
    return v;
}

// String values travel as a CF object in cf, with bytes left empty, where u32Value and f32Value do
// the reverse.
Value stringValue(const QString &text)
{
    Value v;
    v.cf = makeString(text);
    return v;
}

// Most properties here are global and on element 0, so only the selector has to be given.
// Direction-dependent ones, such as volume or mute, must pass their scope, or the input and output
// values would overwrite each other.
Key key(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
    AudioObjectPropertyElement element = 0)
{
    return {selector, scope, element};
}

// Creates one stream object per spec, owned by the device, while jack, volume and mute become
// properties of the device itself in the scope of this direction. It is called once for input and
// once for output, and a direction with no streams and no optionals adds nothing.
void addDirection(Registry &r, AudioObjectID device, const DeviceSpec &spec, const DirectionSpec &direction,
    bool isInput)
{
    const AudioObjectPropertyScope scope = isInput ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    for (const StreamSpec &stream : direction.streams) {
        const AudioObjectID id = addObjectLocked(r, kAudioStreamClassID, device);
        setValueLocked(r, id, key(parv::platform::sim::kAudioStreamPropertyDirection), u32Value(isInput ? 1 : 0));
        setValueLocked(r, id, key(kAudioStreamPropertyTerminalType), u32Value(stream.terminalType));
        // The stream is described at the device's own sample rate, so that its format agrees with
        // the nominal rate addDeviceLocked sets on the device.
        const AudioStreamBasicDescription asbd = describe(stream, spec.sampleRate);
        Value format;
        format.bytes.resize(sizeof asbd);
        std::memcpy(format.bytes.data(), &asbd, sizeof asbd);
        setValueLocked(r, id, key(kAudioStreamPropertyVirtualFormat), format);
    }
    // The three optionals tell "has no such property" from "has it, with value false or 0": an
    // unset one creates no property at all. The jack state is read-only, volume and mute are
    // settable.
    if (direction.jack)
        setValueLocked(r, device, key(kAudioDevicePropertyJackIsConnected, scope), u32Value(*direction.jack ? 1 : 0));
    // The same level is stored under two selectors, the virtual main volume and the scalar volume
    // of element 0. They start equal but are separate entries from here on.
    if (direction.volume) {
        setValueLocked(r, device, key(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, scope),
            f32Value(*direction.volume, true));
        setValueLocked(r, device, key(kAudioDevicePropertyVolumeScalar, scope), f32Value(*direction.volume, true));
    }
    if (direction.mute)
        setValueLocked(r, device, key(kAudioDevicePropertyMute, scope), u32Value(*direction.mute ? 1 : 0, true));
}

std::vector<StreamSpec> oneStream(UInt32 channels, UInt32 terminal)
{
    return {StreamSpec{channels, terminal}};
}

// Packs four Latin-1 characters with the first in the highest byte: "bltn" gives 0x626C746E. Text
// of any other length, including a missing JSON string, gives 0 and no error.
UInt32 fourCC(const QString &text)
{
    const QByteArray b = text.toLatin1();
    if (b.size() != 4)
        return 0;
    // The cast through uint8_t keeps a character above 0x7F from being sign-extended, which would
    // set all the bits above its own byte.
    return (UInt32(std::uint8_t(b[0])) << 24) | (UInt32(std::uint8_t(b[1])) << 16) | (UInt32(std::uint8_t(b[2])) << 8)
        | UInt32(std::uint8_t(b[3]));
}

// A stream's "format", "bigEndian" and "nonInterleaved", each taken from the stream or else its direction.
bool readStreamFormat(const QJsonObject &stream, const QJsonObject &direction, StreamSpec &spec, QString &error)
{
    static const std::pair<const char *, SampleFormat> names[] = {{"Float32", SampleFormat::Float32},
        {"Float64", SampleFormat::Float64}, {"Int16", SampleFormat::Int16}, {"Int24", SampleFormat::Int24},
        {"Int24High", SampleFormat::Int24High}, {"Int24Low", SampleFormat::Int24Low}, {"Int32", SampleFormat::Int32}};
    // Presence decides, not type: a key the stream has, even as null, hides the direction's value
    // and then falls to the built-in default. With "format" Int16 on the direction and Int32 on
    // one stream, that stream is Int32 and its siblings without the key are Int16.
    auto value = [&](const char *k) {
        const QString key = QLatin1String(k);
        return stream.contains(key) ? stream.value(key) : direction.value(key);
    };
    const QString format = value("format").toString(QStringLiteral("Float32"));
    // Names match exactly, including case. An unknown one fails before spec is touched, whereas a
    // missing or non-string format has already become Float32.
    const auto found = std::find_if(std::begin(names), std::end(names),
        [&](const auto &n) { return format == QLatin1String(n.first); });
    if (found == std::end(names)) {
        error = QStringLiteral("unknown stream format ") + format;
        return false;
    }
    spec.format = found->second;
    spec.bigEndian = value("bigEndian").toBool(false);
    spec.nonInterleaved = value("nonInterleaved").toBool(false);
    return true;
}

// Fills in the description of a signal without opening any file. It serves both a device's input
// and the audio a scripted process plays. An absent or null value succeeds and leaves signal as
// the caller had it.
bool readSignal(const QJsonValue &value, InputSignal &signal, QString &error)
{
    if (value.isUndefined() || value.isNull())
        return true;
    const QJsonObject o = value.toObject();
    const QString kind = o.value(QStringLiteral("kind")).toString(QStringLiteral("silence"));
    if (kind == QLatin1String("silence"))
        signal.kind = InputSignal::Kind::Silence;
    else if (kind == QLatin1String("tone"))
        signal.kind = InputSignal::Kind::Tone;
    else if (kind == QLatin1String("wav"))
        signal.kind = InputSignal::Kind::Wav;
    else {
        error = QStringLiteral("unknown input signal ") + kind;
        return false;
    }
    // The parameters are read whatever the kind is, each with its own default, so a bare {"kind":
    // "tone"} is a 1000 Hz tone at amplitude 0.5.
    signal.frequency = o.value(QStringLiteral("frequency")).toDouble(1000.0);
    signal.amplitude = o.value(QStringLiteral("amplitude")).toDouble(0.5);
    signal.path = o.value(QStringLiteral("path")).toString();
    signal.loop = o.value(QStringLiteral("loop")).toBool(true);
    return true;
}

// Reads one side of a device in either of two forms: a "streams" array, or the short form with the
// stream's keys directly on the direction. An absent or null value is valid and leaves the
// direction without streams. On failure the direction may be partly filled, and the caller drops
// the whole spec.
bool readDirection(const QJsonValue &value, DirectionSpec &direction, QString &error)
{
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        error = QStringLiteral("\"input\" and \"output\" must be objects");
        return false;
    }
    const QJsonObject o = value.toObject();
    // A "streams" key wins over the short form even when its array is empty, so an empty array
    // gives a direction with no streams, while leaving the key out gives one stereo stream.
    if (o.contains(QStringLiteral("streams"))) {
        for (const QJsonValue &s : o.value(QStringLiteral("streams")).toArray()) {
            const QJsonObject so = s.toObject();
            // The stream is added before its format is read, because readStreamFormat writes into
            // the element already in the list. The direction object goes along as the fallback for
            // format keys.
            direction.streams.push_back({UInt32(so.value(QStringLiteral("channels")).toInt(2)),
                fourCC(so.value(QStringLiteral("terminal")).toString())});
            if (!readStreamFormat(so, o, direction.streams.back(), error))
                return false;
        }
    } else {
        const int channels = o.value(QStringLiteral("channels")).toInt(2);
        // Zero channels in the short form means no stream, yet jack, volume and mute below are
        // still read, so a side can have controls without any stream.
        if (channels > 0) {
            direction.streams = oneStream(UInt32(channels), fourCC(o.value(QStringLiteral("terminal")).toString()));
            // The object is passed as both stream and direction since the short form has just one
            // level, so the fallback finds the same keys.
            if (!readStreamFormat(o, o, direction.streams.back(), error))
                return false;
        }
    }
    // Only a value of the right JSON type sets the optional. Anything else leaves it unset, and
    // addDirection then creates no property for it.
    if (o.value(QStringLiteral("jack")).isBool())
        direction.jack = o.value(QStringLiteral("jack")).toBool();
    if (o.value(QStringLiteral("volume")).isDouble())
        direction.volume = Float32(o.value(QStringLiteral("volume")).toDouble());
    if (o.value(QStringLiteral("mute")).isBool())
        direction.mute = o.value(QStringLiteral("mute")).toBool();
    return true;
}

// Unlike readStreamFormat, an unknown name is no error here: it becomes code 0 and the format
// entry is kept with it.
int sampleFormatCode(const QString &name)
{
    if (name == QLatin1String("UInt8"))
        return 1;
    if (name == QLatin1String("Int16"))
        return 2;
    if (name == QLatin1String("Int32"))
        return 3;
    if (name == QLatin1String("Float32"))
        return 4;
    return 0;
}

// A CF array of the JSON array's strings (owned by the caller).
CFMutableArrayRef stringArray(const QJsonArray &strings)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, nullptr);
    for (const QJsonValue &s : strings) {
        CFStringRef str = makeString(s.toString());
        CFArrayAppendValue(array, str);
        CFRelease(str);
    }
    return array;
}

// A JSON scalar as the CF value a composition carries: a bool as the number 0 or 1, a number, or a string.
CFTypeRef cfOf(const QJsonValue &v)
{
    if (v.isBool()) {
        const std::int32_t n = v.toBool() ? 1 : 0;
        return CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    }
    if (v.isDouble()) {
        const double n = v.toDouble();
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &n);
    }
    return makeString(v.toString());
}

// Builds the dictionary for an aggregate's composition property. The uid and name come from the
// device spec, so they cannot differ from the device's own properties, and the rest comes from the
// JSON object. The caller owns the result.
CFTypeRef compositionFrom(const QString &uid, const QString &name, const QJsonObject &c)
{
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    // put uses up the caller's reference to v as well as its own key, so a value passed in must be
    // freshly created and must not be released again.
    auto put = [&](const char *k, CFTypeRef v) {
        CFStringRef ks = makeString(QString::fromLatin1(k));
        CFDictionarySetValue(dict, ks, v);
        CFRelease(ks);
        CFRelease(v);
    };
    put("uid", makeString(uid));
    put("name", makeString(name));
    put("master", makeString(c.value(QStringLiteral("master")).toString()));
    // "private" is always present, as the number 0 when the JSON leaves it out, while "stacked",
    // "clock" and "taps" appear only if the description names them.
    put("private", cfOf(c.contains(QStringLiteral("private")) ? c.value(QStringLiteral("private")) : QJsonValue(false)));
    CFMutableArrayRef subdevices = CFArrayCreateMutable(nullptr, 0, nullptr);
    // Each sub-device UID is wrapped in a dictionary of its own with the single key "uid". The
    // device's full sub-device list, set in fillMachineJson, holds the same UIDs as plain strings.
    for (const QJsonValue &s : c.value(QStringLiteral("subdevices")).toArray()) {
        CFMutableDictionaryRef entry = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
        CFStringRef k = makeString(QStringLiteral("uid"));
        CFStringRef v = makeString(s.toString());
        CFDictionarySetValue(entry, k, v);
        CFRelease(k);
        CFRelease(v);
        CFArrayAppendValue(subdevices, entry);
        CFRelease(entry);
    }
    put("subdevices", subdevices);
    for (const char *optional : {"stacked", "clock"}) {
        if (c.contains(QLatin1String(optional)))
            put(optional, cfOf(c.value(QLatin1String(optional))));
    }
    if (c.contains(QStringLiteral("taps")))
        put("taps", stringArray(c.value(QStringLiteral("taps")).toArray()));
    return dict;
}

} // namespace

// Finds or creates: devices that name the same bundle ID share one plug-in object, and a plug-in
// listed on its own is reused by a later device that names it.
AudioObjectID addPlugInLocked(Registry &r, const QString &bundleId)
{
    for (AudioObjectID id : ownedOf(r, kAudioObjectSystemObject, kAudioPlugInClassID)) {
        if (stringOf(findValue(r, id, global(kAudioPlugInPropertyBundleID))) == bundleId)
            return id;
    }
    const AudioObjectID id = addObjectLocked(r, kAudioPlugInClassID, kAudioObjectSystemObject);
    setValueLocked(r, id, key(kAudioPlugInPropertyBundleID), stringValue(bundleId));
    return id;
}

// Turns a spec into a device object with its properties, streams and controls, and returns its ID.
// It covers only what is read as properties; the signal, record file and clock error in the spec
// are not used here, and fillMachineJson passes them to configureDeviceIoLocked afterwards.
AudioObjectID addDeviceLocked(Registry &r, const DeviceSpec &spec)
{
    // The owner has to exist before the device is added, so a plug-in named for the first time is
    // created at this point. Without a bundle ID the system object owns the device.
    const AudioObjectID owner =
        spec.pluginBundleId.isEmpty() ? kAudioObjectSystemObject : addPlugInLocked(r, spec.pluginBundleId);
    const AudioObjectID id = addObjectLocked(r, spec.classId, owner);
    setValueLocked(r, id, key(kAudioDevicePropertyDeviceUID), stringValue(spec.uid));
    setValueLocked(r, id, key(kAudioObjectPropertyName), stringValue(spec.name));
    // A device without a model UID lacks the property entirely instead of having an empty string.
    if (!spec.modelUid.isEmpty())
        setValueLocked(r, id, key(kAudioDevicePropertyModelUID), stringValue(spec.modelUid));
    setValueLocked(r, id, key(kAudioDevicePropertyDeviceIsAlive), u32Value(spec.alive ? 1 : 0));
    setValueLocked(r, id, key(kAudioDevicePropertyTransportType), u32Value(spec.transport));
    setValueLocked(r, id, key(kAudioDevicePropertyDeviceCanBeDefaultDevice), u32Value(spec.canBeDefault ? 1 : 0));
    Value rate;
    rate.bytes.resize(8);
    std::memcpy(rate.bytes.data(), &spec.sampleRate, 8);
    setValueLocked(r, id, key(kAudioDevicePropertyNominalSampleRate), rate);
    addDirection(r, id, spec, spec.input, true);
    addDirection(r, id, spec, spec.output, false);
    Value range;
    range.bytes.resize(sizeof spec.bufferRange);
    std::memcpy(range.bytes.data(), &spec.bufferRange, sizeof spec.bufferRange);
    setValueLocked(r, id, key(kAudioDevicePropertyBufferFrameSizeRange), range);
    setValueLocked(r, id, key(kAudioDevicePropertyBufferFrameSize), u32Value(spec.bufferFrames, true));
    // Hog mode holds a process ID, and all bits set reads as -1, meaning that no process has the
    // device to itself.
    setValueLocked(r, id, key(kAudioDevicePropertyHogMode), u32Value(UInt32(-1)));
    // These are control objects owned by the device, apart from the volume and mute properties
    // that addDirection puts on the device itself. A spec may have either, both or neither.
    for (const ControlSpec &control : spec.controls) {
        const AudioObjectID c = addObjectLocked(r, control.classId, id);
        setValueLocked(r, c, key(kAudioControlPropertyScope), u32Value(control.scope));
        setValueLocked(r, c, key(kAudioControlPropertyElement), u32Value(control.element));
        if (!control.name.isEmpty())
            setValueLocked(r, c, key(kAudioObjectPropertyName), stringValue(control.name));
        // The class picks the property and its type: a volume control gets a float scalar, any
        // other class a boolean, where every nonzero value counts as on, so 0.3 is stored as 1.
        if (control.classId == kAudioVolumeControlClassID)
            setValueLocked(r, c, key(kAudioLevelControlPropertyScalarValue), f32Value(control.value, control.settable));
        else
            setValueLocked(r, c, key(kAudioBooleanControlPropertyValue),
                u32Value(control.value != 0 ? 1 : 0, control.settable));
    }
    // The formats are kept on the object entry itself and not as a property value.
    r.objects[id].formats = spec.formats;
    return id;
}

// Builds the machine used without a JSON description: a mono microphone, stereo speakers and
// headphones, and the hosted driver. The devices come first because the defaults refer to them by
// the IDs returned here.
void fillDefaultMachine(Registry &r)
{
    DeviceSpec microphone;
    microphone.uid = QStringLiteral("BuiltInMicrophoneDevice");
    microphone.name = QStringLiteral("Built-in Microphone");
    microphone.modelUid = QStringLiteral("BuiltInMicrophone");
    microphone.input.streams = oneStream(1, kAudioStreamTerminalTypeMicrophone);
    microphone.input.volume = 1.0f;
    const AudioObjectID mic = addDeviceLocked(r, microphone);

    DeviceSpec speakers;
    speakers.uid = QStringLiteral("BuiltInSpeakerDevice");
    speakers.name = QStringLiteral("Built-in Speakers");
    speakers.modelUid = QStringLiteral("BuiltInSpeakers");
    speakers.output.streams = oneStream(2, kAudioStreamTerminalTypeSpeaker);
    speakers.output.volume = 0.75f;
    speakers.output.mute = false;
    const AudioObjectID speaker = addDeviceLocked(r, speakers);

    DeviceSpec headphones;
    headphones.uid = QStringLiteral("BuiltInHeadphoneOutputDevice");
    headphones.name = QStringLiteral("External Headphones");
    headphones.modelUid = QStringLiteral("BuiltInHeadphones");
    headphones.output.streams = oneStream(2, kAudioStreamTerminalTypeHeadphones);
    // Only the headphones have a jack property, since the other two specs leave it unset.
    headphones.output.jack = true;
    headphones.output.volume = 0.5f;
    headphones.output.mute = false;
    addDeviceLocked(r, headphones);

    attachHostedLocked(r); // "Parv", served by the ParvAudio driver

    // The defaults are properties of the system object whose value is a device ID. They are
    // settable so that a client can switch the default device.
    auto setDefault = [&](AudioObjectPropertySelector selector, AudioObjectID device) {
        setValueLocked(r, kAudioObjectSystemObject, key(selector), u32Value(device, true));
    };
    setDefault(kAudioHardwarePropertyDefaultInputDevice, mic);
    setDefault(kAudioHardwarePropertyDefaultOutputDevice, speaker);
    setDefault(kAudioHardwarePropertyDefaultSystemOutputDevice, speaker);
}

// Looks only at the "drivers" list and needs no registry, so it can be asked before a machine is
// filled. Malformed JSON simply gives false here; fillMachineJson is the one that reports it.
bool machineHostsDriver(const QByteArray &json)
{
    const QJsonArray drivers = QJsonDocument::fromJson(json).object().value(QStringLiteral("drivers")).toArray();
    return std::any_of(drivers.begin(), drivers.end(), [](const QJsonValue &d) { return d.toString() == QLatin1String("ParvAudio"); });
}

// Fills the registry stage by stage: version and permission, drivers, plug-ins, devices, defaults,
// bundles, processes. The first failure sets error and returns false, and nothing added until then
// is taken back, so after false the registry holds part of a machine.
bool fillMachineJson(Registry &r, const QByteArray &json, QString &error)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject()) {
        error = QStringLiteral("machine description is not a JSON object: ") + parseError.errorString();
        return false;
    }
    const QJsonObject machine = document.object();

    const QString version = machine.value(QStringLiteral("systemVersion")).toString(QStringLiteral("14.4"));
    const QStringList parts = version.split(QLatin1Char('.'));
    // A missing part counts as 0 and parts after the second are ignored: "15" gives 15 and 0,
    // "14.4.1" gives 14 and 4.
    r.versionMajor = parts.value(0).toInt();
    r.versionMinor = parts.value(1).toInt();

    const QString permission = machine.value(QStringLiteral("microphonePermission")).toString(QStringLiteral("granted"));
    if (permission == QLatin1String("granted"))
        r.permission = MicrophonePermission::Granted;
    else if (permission == QLatin1String("denied"))
        r.permission = MicrophonePermission::Denied;
    else if (permission == QLatin1String("undetermined"))
        r.permission = MicrophonePermission::Undetermined;
    else {
        error = QStringLiteral("unknown microphonePermission ") + permission;
        return false;
    }

    for (const QJsonValue &d : machine.value(QStringLiteral("drivers")).toArray()) {
        if (d.toString() != QLatin1String("ParvAudio")) {
            error = QStringLiteral("unknown driver ") + d.toString();
            return false;
        }
        attachHostedLocked(r);
    }
    // Needed only for plug-ins that own no device, since a device's "plugin" key creates its
    // plug-in by itself.
    for (const QJsonValue &p : machine.value(QStringLiteral("plugins")).toArray())
        addPlugInLocked(r, p.toObject().value(QStringLiteral("bundleId")).toString());

    for (const QJsonValue &d : machine.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject o = d.toObject();
        DeviceSpec spec;
        spec.uid = o.value(QStringLiteral("uid")).toString();
        // The UID is the one required key: the default devices are looked up by it, errors about
        // the device are prefixed with it, and it stands in for a missing name.
        if (spec.uid.isEmpty()) {
            error = QStringLiteral("every device needs a \"uid\"");
            return false;
        }
        spec.name = o.value(QStringLiteral("name")).toString(spec.uid);
        spec.modelUid = o.value(QStringLiteral("model")).toString();
        spec.classId = o.value(QStringLiteral("class")).toString() == QLatin1String("aagg")
            ? kAudioAggregateDeviceClassID
            : kAudioDeviceClassID;
        spec.transport = fourCC(o.value(QStringLiteral("transport")).toString(QStringLiteral("bltn")));
        spec.pluginBundleId = o.value(QStringLiteral("plugin")).toString();
        spec.alive = o.value(QStringLiteral("alive")).toBool(true);
        spec.canBeDefault = o.value(QStringLiteral("canBeDefault")).toBool(true);
        spec.sampleRate = o.value(QStringLiteral("sampleRate")).toDouble(48000.0);
        // The readers run in order and stop at the first failure, so error holds that one's
        // message. The signal is nested in "input" but belongs to the device spec, which is why it
        // is read apart from readDirection.
        if (!readDirection(o.value(QStringLiteral("input")), spec.input, error)
            || !readDirection(o.value(QStringLiteral("output")), spec.output, error)
            || !readSignal(o.value(QStringLiteral("input")).toObject().value(QStringLiteral("signal")), spec.signal, error))
            return false;
        spec.recordPath = o.value(QStringLiteral("output")).toObject().value(QStringLiteral("record")).toString();
        spec.clockPpm = o.value(QStringLiteral("clockPpm")).toDouble(0);
        spec.bufferFrames = UInt32(o.value(QStringLiteral("bufferFrames")).toInt(512));
        if (o.value(QStringLiteral("bufferFrameRange")).isArray()) {
            const QJsonArray range = o.value(QStringLiteral("bufferFrameRange")).toArray();
            // Each bound has its own default, so [64] gives 64 to 4096, and an entry past the end
            // of the array reads as undefined.
            spec.bufferRange = {range.at(0).toDouble(15.0), range.at(1).toDouble(4096.0)};
        }
        for (const QJsonValue &c : o.value(QStringLiteral("controls")).toArray()) {
            const QJsonObject co = c.toObject();
            ControlSpec control;
            control.classId = fourCC(co.value(QStringLiteral("class")).toString(QStringLiteral("vlme")));
            control.scope = fourCC(co.value(QStringLiteral("scope")).toString(QStringLiteral("outp")));
            control.element = UInt32(co.value(QStringLiteral("element")).toInt(0));
            // The default depends on the class read just above: full level for a volume control,
            // off for any other.
            control.value = Float32(co.value(QStringLiteral("value")).toDouble(
                control.classId == kAudioVolumeControlClassID ? 1.0 : 0.0));
            control.settable = co.value(QStringLiteral("settable")).toBool(true);
            control.name = co.value(QStringLiteral("name")).toString();
            spec.controls.push_back(control);
        }
        for (const QJsonValue &f : o.value(QStringLiteral("formats")).toArray()) {
            const QJsonObject fo = f.toObject();
            spec.formats.push_back({fo.value(QStringLiteral("sampleRate")).toInt(), fo.value(QStringLiteral("channels")).toInt(),
                sampleFormatCode(fo.value(QStringLiteral("sampleFormat")).toString())});
        }
        const AudioObjectID id = addDeviceLocked(r, spec);
        // IO is set up by device ID, so the device must already be in the registry. The UID is put
        // before the message because a machine can have many devices.
        if (!configureDeviceIoLocked(r, id, spec, error)) {
            error = spec.uid + QStringLiteral(": ") + error;
            return false;
        }
        // The composition's presence decides, not the device class. Its data is spread over
        // several properties: the whole as a dictionary, the sub-device UIDs as a flat list, and
        // the main sub-device as a string.
        if (o.value(QStringLiteral("composition")).isObject()) {
            const QJsonObject c = o.value(QStringLiteral("composition")).toObject();
            Value composition;
            composition.cf = compositionFrom(spec.uid, spec.name, c);
            setValueLocked(r, id, key(kAudioAggregateDevicePropertyComposition), composition);
            Value groupValue;
            groupValue.cf = stringArray(c.value(QStringLiteral("subdevices")).toArray());
            setValueLocked(r, id, key(kAudioAggregateDevicePropertyFullSubDeviceList), groupValue);
            setValueLocked(r, id, key(kAudioAggregateDevicePropertyMainSubDevice),
                stringValue(c.value(QStringLiteral("master")).toString()));
            // "tapList" feeds the device's tap list property, while "taps" goes into the
            // composition dictionary; neither is derived from the other. An empty array still
            // creates the property, a missing key does not.
            if (c.contains(QStringLiteral("tapList"))) {
                Value tapValue;
                tapValue.cf = stringArray(c.value(QStringLiteral("tapList")).toArray());
                setValueLocked(r, id, key(kAudioAggregateDevicePropertyTapList), tapValue);
            }
        }
        r.objects[id].listed = o.value(QStringLiteral("listed")).toBool(true);
    }

    // Runs after the device loop because it turns a UID into the ID of an existing device. The
    // first match wins. A missing key or a UID that matches no device leaves the property unset
    // without an error.
    auto defaultFor = [&](const char *name, AudioObjectPropertySelector selector) {
        const QString uid = machine.value(QLatin1String(name)).toString();
        if (uid.isEmpty())
            return;
        for (AudioObjectID id : deviceList(r)) {
            if (stringOf(findValue(r, id, global(kAudioDevicePropertyDeviceUID))) == uid) {
                setValueLocked(r, kAudioObjectSystemObject, key(selector), u32Value(id, true));
                return;
            }
        }
    };
    defaultFor("defaultInput", kAudioHardwarePropertyDefaultInputDevice);
    defaultFor("defaultOutput", kAudioHardwarePropertyDefaultOutputDevice);
    defaultFor("defaultSystemOutput", kAudioHardwarePropertyDefaultSystemOutputDevice);

    const QString capture = machine.value(QStringLiteral("audioCapturePermission")).toString(QStringLiteral("granted"));
    static const std::pair<const char *, CapturePermission> permissions[] = {{"granted", CapturePermission::Granted},
        {"denied", CapturePermission::Denied}, {"silent", CapturePermission::Silent}};
    const auto chosen = std::find_if(std::begin(permissions), std::end(permissions),
        [&](const auto &p) { return capture == QLatin1String(p.first); });
    if (chosen == std::end(permissions)) {
        error = QStringLiteral("unknown \"audioCapturePermission\" ") + capture;
        return false;
    }
    r.capturePermission = chosen->second;
    for (const QJsonValue &b : machine.value(QStringLiteral("bundles")).toArray()) {
        const QJsonObject o = b.toObject();
        SimBundle bundle;
        bundle.path = o.value(QStringLiteral("path")).toString();
        bundle.packageType = o.value(QStringLiteral("packageType")).toString(QStringLiteral("APPL"));
        // The two names are set only from real strings, so a bundle without them keeps the
        // defaults of SimBundle and not an empty text read from the JSON.
        if (o.value(QStringLiteral("displayName")).isString())
            bundle.displayName = o.value(QStringLiteral("displayName")).toString();
        if (o.value(QStringLiteral("name")).isString())
            bundle.name = o.value(QStringLiteral("name")).toString();
        bundle.backgroundOnly = o.value(QStringLiteral("backgroundOnly")).toBool();
        bundle.executable = o.value(QStringLiteral("executable")).toString();
        r.bundles.push_back(bundle);
    }
    for (const QJsonValue &p : machine.value(QStringLiteral("processes")).toArray()) {
        const QJsonObject o = p.toObject();
        SimProcess process;
        // Read as a double because toInt falls back to its default outside the signed 32-bit
        // range: a pid of 3000000000 fits the unsigned field but would come out of toInt as 0.
        process.pid = std::uint32_t(o.value(QStringLiteral("pid")).toDouble());
        process.parentPid = std::uint32_t(o.value(QStringLiteral("parentPid")).toDouble(1));
        // A double holds whole numbers exactly up to 2^53, about 9 × 10^15, which is enough for a
        // present-day time in microseconds. Zero stands for "not given" and is replaced by the
        // current time.
        process.startMicroseconds = std::uint64_t(o.value(QStringLiteral("startMicroseconds")).toDouble(0));
        if (process.startMicroseconds == 0)
            process.startMicroseconds = nowMicroseconds();
        process.path = o.value(QStringLiteral("path")).toString().toUtf8();
        ScriptedProcess life;
        life.process = process;
        life.startAfterMs = o.value(QStringLiteral("startAfterMs")).toInt(0);
        life.exitAfterMs = o.value(QStringLiteral("exitAfterMs")).toInt(0);
        // The presence of an "audio" object makes this an audio process, even if the object is
        // empty. The device is kept as text and is not looked up or checked here.
        if (o.value(QStringLiteral("audio")).isObject()) {
            const QJsonObject audio = o.value(QStringLiteral("audio")).toObject();
            life.audio = true;
            life.runningOutput = audio.value(QStringLiteral("runningOutput")).toBool();
            life.plays.device = audio.value(QStringLiteral("device")).toString();
            if (audio.contains(QStringLiteral("signal"))
                && !readSignal(audio.value(QStringLiteral("signal")), life.plays.signal, error))
                return false;
        }
        // Processes are scheduled one by one, so when one fails, those before it in the list stay
        // scheduled.
        if (!scheduleProcessLocked(r, life, error))
            return false;
    }
    return true;
}

} // namespace parv::platform::sim::detail
