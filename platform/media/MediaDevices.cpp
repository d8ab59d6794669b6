/*
 * Builds snapshots of the audio devices from the simulator's registry, one direction at a time.
 * Both public queries go through the same walk: a device's streams of that direction are summed
 * into a channel count, then its identity and formats are copied out under the registry lock. The
 * result is plain values, so later registry changes don't reach it.
 */
#include "media/MediaDevices.h"

#include "sim/SimulatorState.h"

#include <algorithm>
#include <cstring>

namespace parv::platform {

namespace {

using namespace sim::detail;

std::vector<MediaFormat> derivedFormats(int rate, int channels)
{
    // The device's own rate comes first and isn't repeated: 44100 with 2 channels gives 44100 and
    // 48000, so 2 rates x 2 channel counts x 3 sample formats = 12 entries.
    std::vector<int> rates{rate};
    for (int r : {48000, 44100}) {
        if (std::find(rates.begin(), rates.end(), r) == rates.end())
            rates.push_back(r);
    }
    std::vector<MediaFormat> formats;
    for (int r : rates) {
        for (int c = channels; c >= 1; --c) {
            for (SampleFormat f : {SampleFormat::Float, SampleFormat::Int16, SampleFormat::Int32})
                formats.push_back({r, c, f});
        }
    }
    return formats;
}

std::vector<MediaDevice> list(bool input)
{
    auto lock = lockLoaded();
    Registry &r = registry();
    const AudioObjectPropertySelector defaultSelector =
        input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice;
    const auto defaultId = u32Of(findValue(r, kAudioObjectSystemObject, sim::global(defaultSelector)));
    std::vector<MediaDevice> devices;
    for (AudioObjectID id : deviceList(r)) {
        int channels = 0;
        for (AudioObjectID stream : ownedOf(r, id, kAudioStreamClassID)) {
            // An empty direction value matches neither 1 nor 0, so such a stream counts for
            // neither list.
            if (u32Of(findValue(r, stream, sim::global(sim::kAudioStreamPropertyDirection))) != (input ? 1u : 0u))
                continue;
            const Value *format = findValue(r, stream, sim::global(kAudioStreamPropertyVirtualFormat));
            // Zeroed, so a missing or wrongly sized format adds no channels.
            AudioStreamBasicDescription asbd{};
            if (format && format->bytes.size() == sizeof asbd)
                std::memcpy(&asbd, format->bytes.data(), sizeof asbd);
            channels += int(asbd.mChannelsPerFrame);
        }
        if (channels == 0)
            continue;
        double rate = 48000;
        if (const Value *v = findValue(r, id, sim::global(kAudioDevicePropertyNominalSampleRate)); v && v->bytes.size() == 8)
            std::memcpy(&rate, v->bytes.data(), 8);
        MediaDevice device;
        device.id = stringOf(findValue(r, id, sim::global(kAudioDevicePropertyDeviceUID))).toUtf8();
        device.description = stringOf(findValue(r, id, sim::global(kAudioObjectPropertyName)));
        device.isDefault = defaultId && *defaultId == id;
        // Declared formats replace the derived ones entirely and aren't split by direction: a
        // device with input and output streams reports the same list for both.
        const auto &declared = r.objects[id].formats;
        if (declared.empty()) {
            device.supportedFormats = derivedFormats(int(rate), channels);
            device.preferredFormat = {int(rate), channels, SampleFormat::Float};
        } else {
            for (const sim::FormatSpec &f : declared)
                device.supportedFormats.push_back({f.sampleRate, f.channels, SampleFormat(f.sampleFormat)});
            device.preferredFormat = device.supportedFormats.front();
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace

bool MediaDevice::isFormatSupported(const MediaFormat &format) const
{
    // Needs an exact match of an entry; nearby rates or channel counts are refused.
    return format.isValid()
        && std::find(supportedFormats.begin(), supportedFormats.end(), format) != supportedFormats.end();
}

std::vector<MediaDevice> audioInputs()
{
    return list(true);
}

std::vector<MediaDevice> audioOutputs()
{
    return list(false);
}

} // namespace parv::platform
