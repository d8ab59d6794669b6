// The push-mode audio source: opening and closing run on the owning thread; ioProc and Io::capture run on
// the device's IO thread; the property listener runs on the HAL's notification thread and only posts.
//
// A cycle in progress may still call the procedure after it was stopped and destroyed, so the procedure's
// client data is not a pointer but a slot of a process-wide table with a generation: a cycle enters the
// slot (counted), finds the source's state only while the slot still lends it to that generation, and the
// closing side takes the state away and waits for the count to drain before freeing it.

#include "media/AudioSource.h"

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "sim/SampleCodec.h"

#include <QIODevice>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace parv::platform {

namespace {

constexpr std::size_t SlotCount = 32;
constexpr UInt32 MaxChannels = 64;
constexpr qsizetype DefaultChunkFrames = 4096;

// One input stream of the device as the IO procedure hands it over.
struct StreamLayout {
    AudioStreamBasicDescription format{};
    UInt32 channels = 0;
    UInt32 buffers = 0;      // channels when non-interleaved, else 1
    UInt32 firstChannel = 0; // of the device's channels
};

int bytesOf(SampleFormat format)
{
    switch (format) {
    case SampleFormat::UInt8: return 1;
    case SampleFormat::Int16: return 2;
    case SampleFormat::Int32:
    case SampleFormat::Float: return 4;
    case SampleFormat::Unknown: break;
    }
    return 0;
}

// One sample in the requested container, little-endian.
void encode(SampleFormat format, float value, std::uint8_t *out)
{
    const float v = std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
    switch (format) {
    case SampleFormat::UInt8: out[0] = std::uint8_t(std::clamp(std::lrint(v * 128.0f) + 128, 0L, 255L)); break;
    case SampleFormat::Int16: {
        const auto s = std::int16_t(std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L));
        std::memcpy(out, &s, 2);
        break;
    }
    case SampleFormat::Int32: {
        const auto s = std::int32_t(std::clamp(std::llrint(double(v) * 2147483648.0), -2147483648LL, 2147483647LL));
        std::memcpy(out, &s, 4);
        break;
    }
    case SampleFormat::Float: std::memcpy(out, &value, 4); break; // as delivered, unclamped
    case SampleFormat::Unknown: break;
    }
}

} // namespace

struct AudioSource::Io {
    AudioSource *owner = nullptr;
    AudioObjectID deviceId = kAudioObjectUnknown;
    AudioDeviceIOProcID procId = nullptr;
    std::size_t slot = SlotCount;
    std::uint32_t generation = 0;
    bool listening = false;

    std::vector<StreamLayout> streams;
    UInt32 bufferCount = 0;
    UInt32 deviceChannels = 0;
    int outChannels = 0;
    SampleFormat outFormat = SampleFormat::Unknown;
    int outSampleBytes = 0;
    QIODevice *target = nullptr;

    // Linear interpolation from the device rate to the requested one; bypassed when they are equal.
    bool resample = false;
    double step = 1.0;     // device frames per output frame
    double position = 0.0; // of the next output frame, in device frames after previous
    bool havePrevious = false;
    std::vector<float> previous, current, mixed;

    std::vector<std::uint8_t> chunk; // requested-format bytes not yet written
    std::size_t chunkUsed = 0;

    // IO thread.
    void capture(const AudioBufferList &list);
    void emitFrame(const float *frame);
    void flush();
};

namespace {

struct Slot {
    std::atomic<AudioSource::Io *> io{nullptr};
    std::atomic<unsigned> inside{0};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<bool> taken{false};
};

std::array<Slot, SlotCount> &slotTable()
{
    static auto *table = new std::array<Slot, SlotCount>; // outlives every IO thread
    return *table;
}

void *clientDataOf(std::size_t slot, std::uint32_t generation)
{
    return reinterpret_cast<void *>((std::uintptr_t(slot) << 32) | generation);
}

OSStatus ioProc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *input, const AudioTimeStamp *,
    AudioBufferList *, const AudioTimeStamp *, void *clientData)
{
    const auto word = reinterpret_cast<std::uintptr_t>(clientData);
    Slot &slot = slotTable()[std::min<std::size_t>(word >> 32, SlotCount - 1)];
    // Sequentially consistent with the closing side's store of null and load of the count: either this
    // cycle sees the state gone, or the closing side sees this cycle inside and waits.
    slot.inside.fetch_add(1, std::memory_order_seq_cst);
    AudioSource::Io *io = slot.io.load(std::memory_order_seq_cst);
    if (io && slot.generation.load(std::memory_order_seq_cst) == std::uint32_t(word) && input)
        io->capture(*input);
    slot.inside.fetch_sub(1, std::memory_order_release); // the closing side's acquire sees this cycle's writes done
    return 0;
}

template <class T>
bool readProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, T &out)
{
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &out) == 0 && size == sizeof(T);
}

AudioObjectID deviceForUid(const QByteArray &uid)
{
    CFStringRef text = CFStringCreateWithCString(nullptr, uid.constData(), kCFStringEncodingUTF8);
    if (!text)
        return kAudioObjectUnknown;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    const OSStatus status =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof text, &text, &size, &device);
    CFRelease(text);
    return status == 0 && size == sizeof device ? device : kAudioObjectUnknown;
}

// The device's input streams in order, with their formats; false when any is unreadable or not linear PCM.
bool inputStreams(AudioObjectID device, std::vector<StreamLayout> &streams)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
        kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 || size % sizeof(AudioObjectID))
        return false;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (!ids.empty() && AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ids.data()) != 0)
        return false;
    ids.resize(size / sizeof(AudioObjectID));
    UInt32 channel = 0;
    for (AudioObjectID id : ids) {
        StreamLayout s;
        if (!readProperty(id, kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, s.format)
            || s.format.mFormatID != kAudioFormatLinearPCM || s.format.mChannelsPerFrame == 0
            || sim::detail::sampleBytes(s.format) == 0)
            return false;
        s.channels = s.format.mChannelsPerFrame;
        s.buffers = (s.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? s.channels : 1;
        s.firstChannel = channel;
        channel += s.channels;
        streams.push_back(s);
    }
    return channel > 0 && channel <= MaxChannels;
}

const AudioObjectPropertyAddress kAliveAddress{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};

} // namespace

// Notification thread. Removal of this listener returns only once it is not running, so io is alive here.
struct AudioSourceListener {
    static OSStatus changed(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *clientData)
    {
        auto *io = static_cast<AudioSource::Io *>(clientData);
        UInt32 alive = 0;
        if (!readProperty(io->deviceId, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, alive) || !alive)
            QMetaObject::invokeMethod(
                io->owner, [owner = io->owner] { owner->deviceLost(); }, Qt::QueuedConnection);
        return 0;
    }
};

void AudioSource::Io::capture(const AudioBufferList &list)
{
    if (list.mNumberBuffers != bufferCount)
        return; // the device's streams changed under the procedure: nothing here can be read safely
    const StreamLayout &first = streams.front();
    const UInt32 firstBytes = sim::detail::sampleBytes(first.format) * (first.channels / first.buffers);
    const UInt32 frames = firstBytes ? list.mBuffers[0].mDataByteSize / firstBytes : 0;
    for (UInt32 f = 0; f < frames; ++f) {
        std::fill(current.begin(), current.end(), 0.0f);
        std::size_t b = 0;
        for (const StreamLayout &s : streams) {
            const UInt32 size = sim::detail::sampleBytes(s.format);
            const UInt32 perBuffer = s.channels / s.buffers;
            for (UInt32 k = 0; k < s.buffers; ++k, ++b) {
                const AudioBuffer &buffer = list.mBuffers[b];
                const std::size_t offset = (std::size_t(f) * perBuffer) * size;
                if (!buffer.mData || offset + std::size_t(perBuffer) * size > buffer.mDataByteSize)
                    continue;
                const auto *data = static_cast<const std::uint8_t *>(buffer.mData) + offset;
                for (UInt32 c = 0; c < perBuffer; ++c)
                    current[s.firstChannel + k * perBuffer + c] = sim::detail::decodeSample(s.format, data + c * size);
            }
        }
        if (!resample) {
            emitFrame(current.data());
            continue;
        }
        if (!havePrevious) {
            previous = current; // same size: no allocation
            havePrevious = true;
            continue;
        }
        for (; position < 1.0; position += step) {
            const float t = float(position);
            for (UInt32 c = 0; c < deviceChannels; ++c)
                mixed[c] = previous[c] + (current[c] - previous[c]) * t;
            emitFrame(mixed.data());
        }
        position -= 1.0;
        std::swap(previous, current);
    }
    flush();
}

void AudioSource::Io::emitFrame(const float *frame)
{
    const std::size_t frameBytes = std::size_t(outChannels) * std::size_t(outSampleBytes);
    if (chunkUsed + frameBytes > chunk.size())
        flush();
    // The first channels in order; a wider request repeats the device's last channel.
    for (int c = 0; c < outChannels; ++c) {
        const float value = frame[std::min<UInt32>(UInt32(c), deviceChannels - 1)];
        encode(outFormat, value, chunk.data() + chunkUsed + std::size_t(c) * std::size_t(outSampleBytes));
    }
    chunkUsed += frameBytes;
}

void AudioSource::Io::flush()
{
    if (chunkUsed)
        target->write(reinterpret_cast<const char *>(chunk.data()), qint64(chunkUsed));
    chunkUsed = 0;
}

AudioSource::AudioSource(const MediaDevice &d, const MediaFormat &format, QObject *parent)
    : QObject(parent), device(d), requested(format)
{
}

AudioSource::~AudioSource()
{
    closeDevice();
}

void AudioSource::setBufferSize(qsizetype bytes)
{
    bufferBytes = std::max<qsizetype>(bytes, 0);
}

void AudioSource::setState(AudioState state, AudioError error)
{
    lastError = error;
    if (state == currentState)
        return;
    currentState = state;
    if (stateChanged)
        stateChanged(state);
}

void AudioSource::start(QIODevice *target)
{
    closeDevice();
    auto refuse = [this] { setState(AudioState::StoppedState, AudioError::OpenError); };
    const int sampleBytes = bytesOf(requested.sampleFormat);
    if (!target || !target->isWritable() || !device.isFormatSupported(requested) || sampleBytes == 0)
        return refuse();
    auto state = std::make_unique<Io>();
    Io &s = *state;
    s.owner = this;
    s.target = target;
    s.deviceId = deviceForUid(device.id);
    if (s.deviceId == kAudioObjectUnknown || !inputStreams(s.deviceId, s.streams))
        return refuse();
    for (const StreamLayout &stream : s.streams) {
        s.bufferCount += stream.buffers;
        s.deviceChannels = stream.firstChannel + stream.channels;
    }
    Float64 rate = s.streams.front().format.mSampleRate;
    Float64 nominal = 0;
    if (readProperty(s.deviceId, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, nominal)
        && nominal > 0)
        rate = nominal;
    if (!(rate > 0))
        return refuse();
    s.outChannels = requested.channelCount;
    s.outFormat = requested.sampleFormat;
    s.outSampleBytes = sampleBytes;
    s.resample = rate != Float64(requested.sampleRate);
    s.step = rate / Float64(requested.sampleRate);
    s.previous.assign(s.deviceChannels, 0.0f);
    s.current.assign(s.deviceChannels, 0.0f);
    s.mixed.assign(s.deviceChannels, 0.0f);
    const qsizetype frameBytes = qsizetype(s.outChannels) * sampleBytes;
    const qsizetype chunkFrames = bufferBytes >= frameBytes ? bufferBytes / frameBytes : DefaultChunkFrames;
    s.chunk.assign(std::size_t(chunkFrames * frameBytes), 0);

    for (std::size_t i = 0; i < SlotCount && s.slot == SlotCount; ++i) {
        bool expected = false;
        if (slotTable()[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            s.slot = i;
    }
    if (s.slot == SlotCount)
        return refuse();
    Slot &slot = slotTable()[s.slot];
    s.generation = slot.generation.load(std::memory_order_relaxed);
    slot.io.store(&s, std::memory_order_seq_cst);
    io = std::move(state);

    if (AudioDeviceCreateIOProcID(s.deviceId, ioProc, clientDataOf(s.slot, s.generation), &s.procId) != 0) {
        s.procId = nullptr;
        closeDevice();
        return refuse();
    }
    if (AudioDeviceStart(s.deviceId, s.procId) != 0) {
        closeDevice();
        return refuse();
    }
    s.listening = AudioObjectAddPropertyListener(s.deviceId, &kAliveAddress, &AudioSourceListener::changed, &s) == 0
        && AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevicesAddress, &AudioSourceListener::changed, &s) == 0;
    setState(AudioState::ActiveState, AudioError::NoError);
}

void AudioSource::stop()
{
    if (currentState == AudioState::StoppedState && !io)
        return;
    closeDevice();
    setState(AudioState::StoppedState, AudioError::NoError); // as Qt's stop: a stopped source has no error
}

void AudioSource::deviceLost()
{
    if (!io)
        return;
    closeDevice();
    setState(AudioState::StoppedState, AudioError::IOError);
}

void AudioSource::closeDevice()
{
    if (!io)
        return;
    Io &s = *io;
    // Both removals are tried: one that failed to register is simply not there.
    AudioObjectRemovePropertyListener(s.deviceId, &kAliveAddress, &AudioSourceListener::changed, &s);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevicesAddress, &AudioSourceListener::changed, &s);
    if (s.procId) {
        AudioDeviceStop(s.deviceId, s.procId);
        AudioDeviceDestroyIOProcID(s.deviceId, s.procId);
    }
    Slot &slot = slotTable()[s.slot];
    slot.io.store(nullptr, std::memory_order_seq_cst);
    while (slot.inside.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield(); // a cycle's conversion is short and never blocks
    // A cycle of this generation that enters later finds another generation or no state.
    slot.generation.fetch_add(1, std::memory_order_seq_cst);
    slot.taken.store(false, std::memory_order_release);
    io.reset();
}

} // namespace parv::platform

