/*
 * Turns the platform's audio device lists into the JSON inventory. The device lists and the native
 * endpoint facts are read separately and joined by device UID, one object per device. Facts are
 * attached only where the identity is unambiguous: a UID listed twice leaves the role unknown and
 * the virtual and jack flags false. The isolated-discovery switch is tested before the platform
 * reads, and the code that builds JSON from given lists and facts keeps no state between calls.
 */
#include "devices/DeviceInventory.h"

#include "base/DiscoveryMode.h"
#include "media/MediaDevices.h"

#include <QJsonArray>

#include <algorithm>
#include <array>

namespace parv::engine {

namespace {

using platform::EndpointRole;
using platform::MediaDevice;
using platform::MediaFormat;
using platform::SampleFormat;

// The order is the preference, because engineFormatFor() returns the first match. Sample format
// outranks channel count: a device supporting only 48000 Hz mono Float and 48000 Hz stereo Int16
// gets the mono Float entry.
constexpr std::array<MediaFormat, 8> engineCandidates{{
    {48000, 2, SampleFormat::Float},
    {48000, 1, SampleFormat::Float},
    {48000, 2, SampleFormat::Int16},
    {48000, 1, SampleFormat::Int16},
    {44100, 2, SampleFormat::Float},
    {44100, 1, SampleFormat::Float},
    {44100, 2, SampleFormat::Int16},
    {44100, 1, SampleFormat::Int16},
}};

// Callers compare the count with 1, so that both a missing id and a duplicated one are refused.
int countId(const std::vector<MediaDevice> &devices, const QByteArray &id)
{
    return int(std::count_if(devices.begin(), devices.end(), [&](const MediaDevice &d) { return d.id == id; }));
}

// The pointers refer into `roles`, which must outlive the result unchanged. Direction is matched
// as well as UID, so an input entry never answers for an output.
std::vector<const EndpointRole *> entriesFor(const std::vector<EndpointRole> &roles, const QString &uid,
    bool capture)
{
    std::vector<const EndpointRole *> found;
    for (const EndpointRole &role : roles) {
        if (role.input == capture && role.uid == uid)
            found.push_back(&role);
    }
    return found;
}

// The input endpoint that records what output `uid` plays, when both sides name each other unambiguously.
QString recordingEndpoint(const QString &uid, const std::vector<MediaDevice> &inputs,
    const std::vector<EndpointRole> &roles)
{
    // Example: output A must have exactly one entry, naming input B; B must be listed exactly once
    // among the inputs, and exactly one of B's input entries must name A back. Anything else gives
    // an empty string.
    const auto outputEntries = entriesFor(roles, uid, false);
    if (outputEntries.size() != 1 || outputEntries.front()->recordingEndpointNativeId.isEmpty())
        return {};
    const QString recording = outputEntries.front()->recordingEndpointNativeId;
    if (countId(inputs, recording.toUtf8()) != 1)
        return {};
    int mirrored = 0;
    for (const EndpointRole *entry : entriesFor(roles, recording, true))
        mirrored += entry->recordingEndpointNativeId == uid ? 1 : 0;
    return mirrored == 1 ? recording : QString();
}

// `list` is the list the device came from and decides whether its id is unique; `inputs` is the
// input list for both directions, needed to pair an output with its recording side.
QJsonObject deviceObject(const MediaDevice &device, bool input, const std::vector<MediaDevice> &list,
    const std::vector<MediaDevice> &inputs, const DeviceNativeFacts &facts)
{
    const QString uid = QString::fromUtf8(device.id);
    const bool unique = countId(list, device.id) == 1;
    // Invalid UTF-8 bytes are replaced during decoding, so such an id does not encode back to
    // itself. Role and recording lookups go by the decoded text and could then match another
    // device.
    const bool roundTrip = unique && uid.toUtf8() == device.id;
    const auto &roles = facts.endpointRoles;
    const auto entries = entriesFor(roles, uid, input);

    const platform::DeviceRole role = roundTrip
        ? platform::LoopbackCapture::roleForEndpoint(roles, uid, input)
        : platform::DeviceRole::Unknown;
    // With several entries for one UID the jack facts could disagree, so none is used and both
    // jack fields come out false.
    const EndpointRole *jackEntry = unique && entries.size() == 1 ? entries.front() : nullptr;
    const bool isVirtual = unique
        && std::any_of(entries.begin(), entries.end(),
            [](const EndpointRole *e) { return !e->recordingEndpointNativeId.isEmpty(); });
    const QString recording = !input && roundTrip ? recordingEndpoint(uid, inputs, roles) : QString();
    // Each of the two live devices is blocked by its own readiness flag; one being ready does not
    // unblock the other.
    const bool blocked = (uid == QLatin1String(platform::mac::LiveDeviceUid) && !facts.liveDevice.compositionReady)
        || (uid == QLatin1String(platform::mac::NativeLiveDeviceUid) && !facts.liveDevice.nativeReady);
    const MediaFormat engineFormat = engineFormatFor(device);

    QJsonObject object{
        {QStringLiteral("id"), endpointIdForUid(device.id)},
        {QStringLiteral("nativeId"), uid},
        {QStringLiteral("name"), device.description},
        {QStringLiteral("virtual"), isVirtual},
        {QStringLiteral("routingBlocked"), blocked},
        {QStringLiteral("isDefault"), device.isDefault},
        {QStringLiteral("recordingEndpointNativeId"), recording},
        {QStringLiteral("deviceRole"), QString::fromLatin1(platform::LoopbackCapture::roleName(role))},
        {QStringLiteral("roleKnown"), role != platform::DeviceRole::Unknown},
        {QStringLiteral("jackKnown"), jackEntry && jackEntry->jackKnown},
        {QStringLiteral("jackConnected"), jackEntry && jackEntry->jackConnected},
        {QStringLiteral("preferredFormat"), audioFormatJson(device.preferredFormat)},
        {QStringLiteral("supportsEngineFormat"), engineFormat.isValid()},
        {QStringLiteral("engineFormat"), audioFormatJson(engineFormat)},
    };
    // Present only when true; readers must take a missing key as false.
    if (jackEntry && jackEntry->defaultPhysicalInput)
        object.insert(QStringLiteral("defaultPhysicalInput"), true);
    return object;
}

// The media-device lists behind the discovery switch: empty under isolated discovery.
std::vector<MediaDevice> runtimeAudioInputs()
{
    return discovery::isolated() ? std::vector<MediaDevice>() : platform::audioInputs();
}

std::vector<MediaDevice> runtimeAudioOutputs()
{
    return discovery::isolated() ? std::vector<MediaDevice>() : platform::audioOutputs();
}

QJsonArray deviceArray(const std::vector<MediaDevice> &list, bool input, const std::vector<MediaDevice> &inputs,
    const DeviceNativeFacts &facts)
{
    QJsonArray array;
    for (const MediaDevice &device : list) {
        // Internal capture devices are left out of the array only. They stay in `list` and
        // `inputs`, so they still count when ids are tested for duplicates.
        if (platform::mac::internalCaptureDeviceUid(device.id))
            continue;
        array.append(deviceObject(device, input, list, inputs, facts));
    }
    return array;
}

} // namespace

QJsonObject deviceInventory()
{
    return deviceInventoryWithFacts(nullptr);
}

QJsonObject deviceInventoryWithFacts(const DeviceNativeFacts *facts)
{
    // Tested before `facts` is looked at, so isolated discovery gives the empty inventory even
    // when the caller supplies facts.
    if (discovery::isolated())
        return discovery::emptyDeviceInventory();
    // Declared outside the branch because `facts` may point at it until the inventory is built.
    DeviceNativeFacts read;
    if (!facts) {
        read = readDeviceNativeFacts();
        facts = &read;
    }
    const auto inputs = runtimeAudioInputs();
    const auto outputs = runtimeAudioOutputs();
    return deviceInventoryFrom(inputs, outputs, *facts);
}

QJsonObject deviceInventoryFrom(const std::vector<MediaDevice> &inputs, const std::vector<MediaDevice> &outputs,
    const DeviceNativeFacts &facts)
{
    // The virtual endpoint service never exists on macOS, so no virtual entries follow the outputs.
    return QJsonObject{
        {QStringLiteral("inputs"), deviceArray(inputs, true, inputs, facts)},
        {QStringLiteral("outputs"), deviceArray(outputs, false, inputs, facts)},
        {QStringLiteral("endpointService"), false},
    };
}

DeviceNativeFacts readDeviceNativeFacts()
{
    DeviceNativeFacts facts;
    if (discovery::isolated())
        return facts;
    // The live device status comes first because the endpoint roles are worked out from it.
    facts.liveDevice = platform::mac::inspectLiveDevice();
    facts.endpointRoles = platform::LoopbackCapture::endpointRoles(facts.liveDevice);
    return facts;
}

QJsonObject audioFormatJson(const MediaFormat &format)
{
    static constexpr const char *names[] = {"Unknown", "UInt8", "Int16", "Int32", "Float32"};
    // The table is indexed by the enum's numeric value, so its order must follow the enum: 2 gives
    // "Int16", and a value outside 0 to 4 gives "Unknown".
    const int index = int(format.sampleFormat);
    return QJsonObject{
        {QStringLiteral("sampleRate"), format.sampleRate},
        {QStringLiteral("channels"), format.channelCount},
        {QStringLiteral("sampleFormat"), QString::fromLatin1(index >= 0 && index <= 4 ? names[index] : names[0])},
    };
}

MediaFormat engineFormatFor(const MediaDevice &device)
{
    for (const MediaFormat &candidate : engineCandidates) {
        if (device.isFormatSupported(candidate))
            return candidate;
    }
    // This empty format is what makes deviceObject() report supportsEngineFormat as false.
    return {};
}

MediaDevice findDevice(const std::vector<MediaDevice> &devices, const QString &endpointId)
{
    for (const MediaDevice &device : devices) {
        // The endpoint id is derived again for each device in the same way as the inventory's "id"
        // field, so an id taken from the inventory can be looked up here.
        if (endpointIdForUid(device.id) == endpointId)
            return device;
    }
    return {};
}

int audioDeviceChannels(const QString &endpointId, bool input)
{
    // Searches the unfiltered list, so internal capture devices that the inventory omits can still
    // be found.
    const MediaDevice device = findDevice(input ? runtimeAudioInputs() : runtimeAudioOutputs(), endpointId);
    return device.isNull() ? 0 : device.preferredFormat.channelCount;
}

} // namespace parv::engine

namespace parv::discovery {

// Has the same three keys as deviceInventoryFrom(), so readers need no special case for isolated
// discovery.
QJsonObject emptyDeviceInventory()
{
    return QJsonObject{
        {QStringLiteral("inputs"), QJsonArray()},
        {QStringLiteral("outputs"), QJsonArray()},
        {QStringLiteral("endpointService"), false},
    };
}

} // namespace parv::discovery
