// Opening a Core Audio device (control thread): lookup by UID, identity, format and layout checks, the
// endpoint state, the cookie, the IO procedure, the stream usage and the listeners.

#include "audio/CoreAudioHalData.h"
#include "audio/CoreAudioHalReads.h"
#include "base/LiveDevice.h"

#include "hal/CoreFoundation.h"
#include "time/MachTime.h"

#include <QLoggingCategory>

#include <cmath>
#include <cstring>

namespace parv::engine {

using namespace private_audio::coreaudio;

// The status is converted to unsigned first so that negative codes print as plain hexadecimal: -50
// appears as 0xffffffce.
QString nativeError(const QString &operation, std::int32_t status)
{
    return QStringLiteral("Core Audio %1失败（状态 0x%2）；设备保持静音")
        .arg(operation, QString::number(std::uint32_t(status), 16));
}

namespace coreaudio_reads {

// Reads an ID array in two steps, size first and then data. An empty list is a success, and out is
// empty after any failure.
bool list(AudioObjectID object, const AudioObjectPropertyAddress &address, std::size_t maxCount,
    std::vector<AudioObjectID> &out, QString &error)
{
    out.clear();
    UInt32 size = 0;
    const OSStatus sizeStatus = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
    // An ID takes 4 bytes, so 12 bytes are 3 IDs and a size such as 10 is malformed. The limit is
    // applied before anything is allocated.
    if (sizeStatus != 0 || size % 4 != 0 || size / 4 > maxCount) {
        error = QStringLiteral("Core Audio 设备属性列表无效或超过支持上限");
        return false;
    }
    if (size == 0)
        return true;
    out.resize(size / 4);
    const UInt32 expected = size;
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, out.data());
    // A different size means the list changed between the two calls, so the result is dropped
    // rather than used in part. With status 0 there is no system code to show, and the bad-size
    // error is reported in its place.
    if (status != 0 || size != expected) {
        qWarning("Core Audio list failed: selector=%x scope=%x expectedBytes=%u status=%d", address.mSelector,
            address.mScope, expected, int(status));
        error = nativeError(QStringLiteral("读取设备列表"), status != 0 ? status : kAudioHardwareBadPropertySizeError);
        out.clear();
        return false;
    }
    return true;
}

bool uid(AudioObjectID object, QString &out)
{
    const AudioObjectPropertyAddress where{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef text = nullptr;
    UInt32 size = sizeof text;
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &text);
    bool ok = status == 0 && text && size == sizeof text;
    if (ok) {
        const CFIndex length = CFStringGetLength(text);
        const CFIndex maxBytes = length * 3; // the largest UTF-8 size of that many UTF-16 units
        // With at most 4096 units the buffer needs no more than 12288 bytes plus the terminator.
        ok = length <= 4096 && maxBytes <= 16383;
        if (ok) {
            std::vector<char> buffer(std::size_t(maxBytes) + 1, 0);
            ok = CFStringGetCString(text, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8) != 0;
            out = ok ? QString::fromUtf8(buffer.data()) : QString();
        }
    }
    // The caller owns the string this property returns, so it is released on every path, including
    // those where a check above failed.
    if (text)
        CFRelease(text);
    return ok && !out.isEmpty();
}

// Looks the device up by UID among the system's devices and demands exactly one match. A device
// whose UID cannot be read is skipped. Use id only after a true result, since it is also written
// when several devices match.
bool findDevice(const QString &wanted, std::uint32_t &id, QString &error)
{
    const QByteArray utf8 = wanted.toUtf8();
    // A UID with an embedded zero could never match, because uid reads names as C strings that end
    // at the first zero.
    if (utf8.isEmpty() || utf8.contains('\0') || utf8.size() >= 16384) {
        error = QStringLiteral("Core Audio 设备标识无效，请重新选择设备");
        return false;
    }
    std::vector<AudioObjectID> devices;
    const AudioObjectPropertyAddress where{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    if (!list(kAudioObjectSystemObject, where, 1024, devices, error))
        return false;
    std::size_t matches = 0;
    for (AudioObjectID device : devices) {
        QString text;
        if (uid(device, text) && text == wanted) {
            ++matches;
            id = device;
        }
    }
    if (matches == 1)
        return true;
    error = matches > 1 ? QStringLiteral("Core Audio 设备标识不唯一，无法安全打开")
                        : QStringLiteral("原 Core Audio 设备已不可用，请手动选择设备");
    return false;
}

// Any failure on the way counts as gone: an unreadable device list, an ambiguous UID or a failed
// liveness read, as well as a device that reports itself dead.
bool deviceGone(const QString &wanted)
{
    std::uint32_t device = 0;
    QString error;
    if (!findDevice(wanted, device, error))
        return true;
    std::uint32_t alive = 0;
    return !scalar(device, AudioObjectPropertyAddress{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
                   alive, error)
        || alive == 0;
}

} // namespace coreaudio_reads

bool CoreAudioHal::Data::watch(AudioObjectID object, const AudioObjectPropertyAddress &address, QString &error)
{
    // Recorded before the registration, so that a registered listener has an entry for close to
    // remove. The entry is taken back on failure, or close would try to remove a listener that was
    // never added and report an error.
    watches.push_back({object, address});
    const OSStatus status = AudioObjectAddPropertyListener(object, &address, &Data::changed, cookie);
    if (status != 0) {
        watches.pop_back();
        error = nativeError(QStringLiteral("监测设备格式变化"), status);
        return false;
    }
    return true;
}

namespace {

using namespace coreaudio_reads;

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// What the streams of one device must have in common. The channel count is left out on purpose, so
// streams of different widths can be combined.
struct StreamFacts {
    // bytes is the container of one sample and bits its used part: 24-bit audio in 32-bit words
    // has bytes 4 and bits 24.
    std::uint32_t rate = 0, bytes = 0, bits = 0;
    bool integer = false, bigEndian = false, alignedHigh = false;
    bool operator==(const StreamFacts &) const = default;
};

// One stream's description checked and reduced to its facts; its buffers appended to the layout.
bool checkStream(const AudioStreamBasicDescription &f, StreamFacts &facts, std::uint32_t &channelsOut,
    std::uint32_t &buffers, QString &error)
{
    const UInt32 flags = f.mFormatFlags;
    const bool isFloat = flags & kAudioFormatFlagIsFloat, isInteger = flags & kAudioFormatFlagIsSignedInteger;
    // Comparing isFloat with isInteger refuses both flags together and neither, which excludes
    // unsigned integers. The finite test comes first because the rate is later cast to an integer,
    // and flags above 127 lie outside the seven standard linear PCM bits.
    if (f.mFormatID != kAudioFormatLinearPCM || !std::isfinite(f.mSampleRate) || f.mSampleRate < 8000
        || f.mSampleRate > 384000 || std::floor(f.mSampleRate) != f.mSampleRate || f.mChannelsPerFrame < 1
        || f.mChannelsPerFrame > 64 || flags > 127 || isFloat == isInteger || f.mFramesPerPacket != 1
        || f.mBitsPerChannel == 0) {
        error = QStringLiteral("Core Audio 当前流格式不支持；需要整数采样率的线性 PCM");
        return false;
    }
    const bool nonInterleaved = flags & kAudioFormatFlagIsNonInterleaved;
    // In a non-interleaved format the bytes per frame describe a single channel. Stereo 32-bit
    // float is 8 bytes interleaved (c 2, s 4, one buffer) or 4 bytes non-interleaved (c 1, s 4,
    // two buffers).
    const std::uint32_t c = nonInterleaved ? 1 : f.mChannelsPerFrame;
    const std::uint32_t s = f.mBytesPerFrame / c;
    const bool sizes = isInteger ? (s == 2 || s == 3 || s == 4) && f.mBitsPerChannel >= 16 && f.mBitsPerChannel <= 8 * s
                                 : (s == 4 || s == 8) && f.mBitsPerChannel == 8 * s;
    // Multiplying back catches a remainder lost in the division: 7 bytes over 2 channels give s 3,
    // but 3 * 2 is 6. A format marked packed must fill its container, so 24 bits in 4 bytes with
    // that flag is refused.
    if (!sizes || f.mBytesPerFrame != s * c || f.mBytesPerPacket != f.mBytesPerFrame
        || ((flags & kAudioFormatFlagIsPacked) && f.mBitsPerChannel != 8 * s)) {
        error = QStringLiteral("Core Audio PCM 位宽或容器布局不支持");
        return false;
    }
    facts.rate = std::uint32_t(f.mSampleRate);
    facts.bytes = s;
    facts.bits = f.mBitsPerChannel;
    facts.integer = isInteger;
    facts.bigEndian = flags & kAudioFormatFlagIsBigEndian;
    // Alignment matters only when the container has spare bits. Dropping the flag for full
    // containers lets two streams that differ in nothing else compare equal.
    facts.alignedHigh = isInteger && (flags & kAudioFormatFlagIsAlignedHigh) && f.mBitsPerChannel < 8 * s;
    channelsOut = c;
    buffers = nonInterleaved ? f.mChannelsPerFrame : 1;
    return true;
}

} // namespace

// Opens a device without starting it. All reads and checks come first, then the state and its
// cookie, and last the registrations with the system, which can trigger callbacks at once. A null
// result leaves the reason in error.
std::unique_ptr<CoreAudioHal> CoreAudioHal::prepare(const Request &request,
    std::shared_ptr<audio::RunSafety> runSafety, std::uint64_t sessionId, std::uint64_t resourceId, QString &error,
    std::int32_t *status)
{
    namespace mac = parv::platform::mac;
    // Stays 0 unless creating the IO procedure fails; the other failures are told through error
    // only.
    if (status)
        *status = 0;
    if (!runSafety || sessionId == 0 || resourceId == 0) {
        error = QStringLiteral("Core Audio 音频会话身份无效");
        return nullptr;
    }
    const bool composition = request.uid == QLatin1String(mac::LiveDeviceUid);
    const bool native = request.uid == QLatin1String(mac::NativeLiveDeviceUid);
    if (composition && !mac::inspectLiveDevice().compositionReady) {
        error = QStringLiteral("Parv 设备配置冲突，未打开音频设备");
        return nullptr;
    }
    if (native && !mac::inspectLiveDevice().nativeReady) {
        error = QStringLiteral("Parv 原生设备身份未确认，未打开音频设备");
        return nullptr;
    }

    auto data = std::make_unique<Data>();
    data->request = request;
    data->runSafety = runSafety;
    mach_timebase_info_data_t base{};
    if (mach_timebase_info(&base) == KERN_SUCCESS) {
        data->timebaseNumer = base.numer;
        data->timebaseDenom = base.denom;
    }

    // A given device ID skips the search, but it must still carry the requested UID, since the
    // number alone does not prove which device it is.
    if (request.deviceId != 0) {
        QString text;
        if (!uid(request.deviceId, text) || text != request.uid) {
            error = QStringLiteral("Core Audio 私有采集设备身份不匹配，未打开设备");
            return nullptr;
        }
        data->deviceId = request.deviceId;
    } else if (!findDevice(request.uid, data->deviceId, error)) {
        return nullptr;
    }
    const AudioObjectID device = data->deviceId;

    std::uint32_t alive = 0;
    // Emptied so that the branch below can tell a failed read, which brings its own message, from
    // a successful read that says the device is dead.
    error.clear();
    if (!scalar(device, at(kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal), alive, error)
        || alive == 0) {
        if (error.isEmpty())
            error = QStringLiteral("Core Audio 设备已失效");
        return nullptr;
    }
    const bool isInput = request.direction == 0;
    const AudioObjectPropertyScope scope = isInput ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    std::vector<AudioObjectID> streams;
    if (!list(device, at(kAudioDevicePropertyStreams, scope), 32, streams, error))
        return nullptr;
    if (streams.empty()) {
        error = QStringLiteral("Core Audio 设备不支持所选方向");
        return nullptr;
    }

    std::vector<EndpointState::Pair> pairs;
    // Without a list the single pair is used, so pairs has at least one entry and front() below is
    // valid.
    for (const Pair &p : request.pairs.empty() ? std::vector<Pair>{request.pair} : request.pairs)
        pairs.push_back({p.left, p.right});

    Layout layout;
    StreamFacts first;
    std::vector<std::uint32_t> streamChannels;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        AudioStreamBasicDescription format{};
        if (!scalar(streams[i], at(kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal), format, error))
            return nullptr;
        StreamFacts facts;
        std::uint32_t c = 0, n = 0;
        if (!checkStream(format, facts, c, n, error))
            return nullptr;
        // The first stream sets the facts that the others must equal, because the layout holds one
        // sample format for all buffers.
        if (i == 0)
            first = facts;
        else if (!(facts == first)) {
            error = QStringLiteral("Core Audio 同一设备的流格式不一致，当前不能安全组合");
            return nullptr;
        }
        // bufferCount never exceeds MaxBuffers here, so the subtraction cannot wrap, and the loop
        // below stays inside layout.channels.
        if (n > MaxBuffers - layout.bufferCount) {
            error = QStringLiteral("Core Audio 设备缓冲数量超过支持上限");
            return nullptr;
        }
        // An interleaved stereo stream adds one entry of 2; a non-interleaved one adds two entries
        // of 1.
        for (std::uint32_t k = 0; k < n; ++k)
            layout.channels[layout.bufferCount++] = c;
        // The stream's full width rather than the channels per buffer, because the stream usage
        // step below maps channel numbers onto whole streams.
        streamChannels.push_back(format.mChannelsPerFrame);
    }
    layout.sampleRate = first.rate;
    layout.bytesPerSample = first.bytes;
    layout.bitsPerSample = first.bits;
    layout.isInteger = first.integer ? 1 : 0;
    layout.bigEndian = first.bigEndian;
    layout.alignedHigh = first.alignedHigh;

    AudioValueRange range{0, 0};
    std::uint32_t current = 0;
    if (!scalar(device, at(kAudioDevicePropertyBufferFrameSizeRange, kAudioObjectPropertyScopeGlobal), range, error)
        || !scalar(device, at(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal), current, error))
        return nullptr;
    // The maximum must be a whole number because it is converted to maxFrames, and the current
    // size has to lie within the reported range. The finite tests keep a NaN from slipping through
    // the comparisons.
    if (!std::isfinite(range.mMinimum) || !std::isfinite(range.mMaximum) || range.mMinimum < 1
        || range.mMaximum > 8192 || std::floor(range.mMaximum) != range.mMaximum || current == 0
        || double(current) < range.mMinimum || double(current) > range.mMaximum) {
        error = QStringLiteral("Core Audio 设备回调帧数范围不支持");
        return nullptr;
    }
    if (native && current > 2048) {
        error = QStringLiteral("Parv 原生设备缓冲超过已验证范围，未打开音频");
        return nullptr;
    }
    // For the native device a reported maximum of 4096 becomes 2048. The current size was already
    // held to that limit, so periodFrames does not exceed maxFrames.
    layout.maxFrames = native ? std::min<std::uint32_t>(std::uint32_t(range.mMaximum), 2048) : std::uint32_t(range.mMaximum);
    layout.periodFrames = current;
    layout.leftChannel = pairs.front().left;
    layout.rightChannel = pairs.front().right;
    // Only output requires two different channels in this test, which looks at the first pair.
    if (!layout.valid() || (request.direction == 1 && layout.leftChannel == layout.rightChannel)) {
        error = QStringLiteral("Core Audio 所选声道或缓冲布局无效，请检查路由");
        return nullptr;
    }

    // The stream configuration must describe exactly the buffers the formats imply.
    {
        const AudioObjectPropertyAddress slay = at(kAudioDevicePropertyStreamConfiguration, scope);
        UInt32 size = 0;
        // An AudioBufferList takes 8 bytes before its entries and 16 for each of them, so 520
        // bytes hold 32 buffers, exactly the 65 words of storage below.
        if (AudioObjectGetPropertyDataSize(device, &slay, 0, nullptr, &size) != 0 || size < 8 || size > 520) {
            error = QStringLiteral("Core Audio 设备缓冲布局无效");
            return nullptr;
        }
        // Words of 64 bits give the alignment that the data pointers inside the list need.
        std::uint64_t storage[65] = {};
        const UInt32 expected = size;
        const OSStatus read = AudioObjectGetPropertyData(device, &slay, 0, nullptr, &size, storage);
        if (read != 0 || size != expected) {
            error = nativeError(QStringLiteral("读取缓冲布局"), read != 0 ? read : kAudioHardwareBadPropertySizeError);
            return nullptr;
        }
        const auto *configuration = reinterpret_cast<const AudioBufferList *>(storage);
        // Two buffers need 2 * 16 + 8 = 40 bytes. The count is compared with the layout first,
        // which bounds the product and the index into layout.channels in the loop.
        if (configuration->mNumberBuffers != layout.bufferCount || size < configuration->mNumberBuffers * 16 + 8) {
            error = QStringLiteral("Core Audio 流格式与设备缓冲布局不一致");
            return nullptr;
        }
        std::uint32_t channels = 0;
        for (UInt32 b = 0; b < configuration->mNumberBuffers; ++b) {
            if (configuration->mBuffers[b].mNumberChannels != layout.channels[b]) {
                error = QStringLiteral("Core Audio 声道布局尚不能安全映射");
                return nullptr;
            }
            channels += configuration->mBuffers[b].mNumberChannels;
        }
        // channels is the total over all buffers of the chosen direction, not only the channels in
        // use.
        data->capability = {request.uid, layout.sampleRate, channels, layout.maxFrames, current};
    }

    // The state is built and configured before it gets a cookie, so no callback can ever find it
    // half prepared.
    data->state = std::make_unique<EndpointState>(runSafety, sessionId, resourceId);
    data->state->hostTicksNumer = data->timebaseNumer;
    data->state->hostTicksDenom = data->timebaseDenom;
    if (!data->state->configure(layout, isInput, pairs)) {
        error = QStringLiteral("Core Audio 转换资源准备失败");
        return nullptr;
    }
    data->cookie = cookies::take(data->state.get());
    if (!data->cookie) {
        error = QStringLiteral("Core Audio 安全回调注册次数已达上限，请重新启动程序");
        return nullptr;
    }
    // The reference stays valid after the move, since moving the pointer hands over ownership and
    // leaves the object where it is.
    Data &d = *data;
    auto hal = std::make_unique<CoreAudioHal>(std::move(data));
    // Room for one listener per stream and 7 more: four in the chosen scope, two global and one
    // for the composition. The list then does not have to grow while listeners are being
    // registered.
    d.watches.reserve(streams.size() + 7);

    // From here on a failure destroys the half-built device, whose close unregisters what was registered.
    const OSStatus created = AudioDeviceCreateIOProcID(device, &Data::io, d.cookie, &d.procId);
    if (created != 0) {
        // Kept null so that the close run by the destructor does not destroy a procedure that was
        // never created.
        d.procId = nullptr;
        if (status)
            *status = created;
        error = nativeError(QStringLiteral("注册音频回调"), created);
        return nullptr;
    }

    // Tells the system which streams this procedure uses, in both directions. In the chosen one,
    // only streams holding a selected channel are on; in the other, all are switched off.
    for (const AudioObjectPropertyScope usageScope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        std::vector<AudioObjectID> scoped;
        if (!list(device, at(kAudioDevicePropertyStreams, usageScope), 32, scoped, error))
            return nullptr;
        if (scoped.empty())
            continue;
        const bool own = usageScope == scope;
        // streamChannels is matched to the streams by position, so a list that has changed since
        // the formats were read would assign channels to the wrong stream.
        if (own && scoped != streams) {
            error = QStringLiteral("Core Audio 流列表在准备期间改变，设备保持静音");
            return nullptr;
        }
        std::uint64_t storage[20] = {};
        auto *usage = reinterpret_cast<AudioHardwareIOProcStreamUsage *>(storage);
        usage->mIOProc = reinterpret_cast<void *>(d.procId);
        usage->mNumberStreams = UInt32(scoped.size());
        std::uint32_t start = 0;
        for (std::size_t i = 0; i < scoped.size(); ++i) {
            bool on = false;
            if (own) {
                // Channel numbers start at 0 and run on across the streams. With two stereo
                // streams covering 0-1 and 2-3, the pair 2/3 turns on only the second, while the
                // pair 1/2 turns on both.
                const std::uint32_t end = start + streamChannels[i];
                for (const EndpointState::Pair &p : pairs)
                    on = on || (p.left >= start && p.left < end) || (p.right >= start && p.right < end);
                start = end;
            }
            usage->mStreamIsOn[i] = on ? 1 : 0;
        }
        // Only the entries in use are sent: 12 bytes for the pointer and the count, then 4 per
        // stream, so 3 streams make 24. The limit of 32 streams gives 140 bytes, within the 160 of
        // storage.
        const UInt32 size = UInt32(offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + 4 * scoped.size());
        const AudioObjectPropertyAddress suse = at(kAudioDevicePropertyIOProcStreamUsage, usageScope);
        const OSStatus written = AudioObjectSetPropertyData(device, &suse, 0, nullptr, size, usage);
        if (written != 0) {
            error = nativeError(QStringLiteral("设置所选音频流"), written);
            return nullptr;
        }
        std::uint64_t back[20] = {};
        auto *readBack = reinterpret_cast<AudioHardwareIOProcStreamUsage *>(back);
        // The procedure must be filled in before reading, as it selects whose usage the system
        // returns.
        readBack->mIOProc = usage->mIOProc;
        readBack->mNumberStreams = usage->mNumberStreams;
        UInt32 backSize = size;
        bool confirmed = AudioObjectGetPropertyData(device, &suse, 0, nullptr, &backSize, readBack) == 0
            && backSize == size && readBack->mIOProc == usage->mIOProc
            && readBack->mNumberStreams == usage->mNumberStreams;
        // Flags are compared as on or off, because a device may report any non-zero value for on.
        // A successful write is not enough: the device must confirm the selection.
        for (std::size_t i = 0; confirmed && i < scoped.size(); ++i)
            confirmed = (readBack->mStreamIsOn[i] != 0) == (usage->mStreamIsOn[i] != 0);
        if (!confirmed) {
            error = QStringLiteral("Core Audio 未确认所选方向和音频流，设备保持静音");
            return nullptr;
        }
    }

    // These are the values the layout was built from; a change to one of them would make the
    // prepared conversion wrong, so changed then invalidates the endpoint. If a registration
    // fails, returning destroys hal, and its close removes the ones made so far.
    for (const AudioObjectPropertySelector selector : {kAudioDevicePropertyDeviceIsAlive,
             kAudioDevicePropertyBufferFrameSize, kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyStreams}) {
        if (!d.watch(device, at(selector, scope), error))
            return nullptr;
    }
    // Liveness and rate are read in the global scope, and a device may report their change there only.
    for (const AudioObjectPropertySelector selector :
         {kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyNominalSampleRate}) {
        if (!d.watch(device, at(selector, kAudioObjectPropertyScopeGlobal), error))
            return nullptr;
    }
    for (AudioObjectID stream : streams) {
        if (!d.watch(stream, at(kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal), error))
            return nullptr;
    }
    if (composition) {
        QString ignored;
        // The watch is added before the composition is inspected again: an earlier change shows up
        // in the inspection and a later one reaches the listener. With the opposite order, a
        // change between the two would go unnoticed.
        if (!d.watch(device, at(kAudioAggregateDevicePropertyComposition, kAudioObjectPropertyScopeGlobal), ignored)
            || !mac::inspectLiveDevice().compositionReady) {
            error = QStringLiteral("Parv 设备组成已改变，设备保持静音");
            return nullptr;
        }
    }
    // The identity is confirmed once more after all the registrations, since it was last checked
    // before the device was looked up.
    if (native && !mac::inspectLiveDevice().nativeReady) {
        error = QStringLiteral("Parv 原生设备身份已改变，设备保持静音");
        return nullptr;
    }
    // The device is handed over registered but not started. A listener may already have
    // invalidated it, which start detects before it starts the device.
    return hal;
}

} // namespace parv::engine
