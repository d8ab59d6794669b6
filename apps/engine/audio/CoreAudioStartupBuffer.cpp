// The start-up buffer request (audio host's prepare thread, before any device of a session opens): ask an
// idle built-in or USB device for a small hardware buffer, confirm it by reading back, log one line.

#include "audio/CoreAudioHal.h"
#include "audio/CoreAudioHalReads.h"
#include "audio/CoreAudioStartupBuffer.h"

#include <QLoggingCategory>

#include <cmath>

namespace parv::engine {

namespace private_audio::buffer_policy {

namespace {

// The finiteness test is needed because floor of infinity equals infinity, so the comparison alone
// would accept it.
bool integral(double v)
{
    return std::isfinite(v) && std::floor(v) == v;
}

} // namespace

// Every condition must hold, so one doubtful fact is enough to leave the device alone. The frame
// limits arrive as doubles and must be whole numbers before they are compared. With a range of 15
// to 4096 and a current buffer of 512, a request for 128 passes; with a range of 256 to 4096 it
// fails.
bool eligible(const Facts &f, const QByteArray &expectedUid, std::uint32_t frames)
{
    return (frames == 64 || frames == 128 || frames == 256) && !f.uid.isEmpty() && f.uid == expectedUid && f.alive
        && !f.runningSomewhere && f.frameSizeSettable && f.builtInOrUsb && f.hogModePid == -1
        && integral(f.nominalSampleRate) && f.nominalSampleRate >= 8000 && f.nominalSampleRate <= 384000
        && integral(f.minFrames) && integral(f.maxFrames) && f.minFrames >= 1 && f.maxFrames <= 8192
        && f.minFrames <= frames && frames <= f.maxFrames && f.minFrames <= f.bufferFrames
        && f.bufferFrames <= f.maxFrames;
}

// The match is exact, so " 64" or "0256" gives 128, just like an unset variable.
std::uint32_t requestedFrames(const QByteArray &environment, bool &explicit256)
{
    explicit256 = environment == "256";
    return environment == "64" ? 64 : explicit256 ? 256 : 128;
}

} // namespace private_audio::buffer_policy

// Returns false only when cancelled or when the device's state after a write could not be
// confirmed. A device that is missing, ineligible or keeps its old size gives true, because
// start-up can go on with the buffer it has.
bool CoreAudioHal::requestStartupBuffer(const QString &uid, const std::function<bool()> &cancel, QString &error)
{
    using namespace private_audio::buffer_policy;
    const QString cancelled = QStringLiteral("Core Audio 缓冲准备已取消，设备未启动");
    if (cancel()) {
        error = cancelled;
        return false;
    }
    std::uint32_t device = 0;
    QString lookup;
    if (!coreaudio_reads::findDevice(uid, device, lookup))
        return true; // opening the device later reports it

    class Properties {
    public:
        Properties(std::uint32_t id, const std::function<bool()> &cancel) : id(id), cancel(cancel) {}
        // Facts may be partly filled when this returns false, so callers use them only after true.
        bool read(Facts &f) const
        {
            QString ignored, text;
            if (!coreaudio_reads::uid(id, text))
                return false;
            f.uid = text.toUtf8();
            const auto at = [](AudioObjectPropertySelector s) {
                return AudioObjectPropertyAddress{s, kAudioObjectPropertyScopeGlobal, 0};
            };
            std::uint32_t alive = 0, running = 0, transport = 0;
            std::int32_t hog = -1;
            AudioValueRange range{};
            Boolean settable = 0;
            const AudioObjectPropertyAddress fsiz = at(kAudioDevicePropertyBufferFrameSize);
            if (!coreaudio_reads::scalar(id, at(kAudioDevicePropertyDeviceIsAlive), alive, ignored)
                || !coreaudio_reads::scalar(id, at(kAudioDevicePropertyDeviceIsRunningSomewhere), running, ignored)
                || !coreaudio_reads::scalar(id, at(kAudioDevicePropertyHogMode), hog, ignored)
                || !coreaudio_reads::scalar(id, at(kAudioDevicePropertyTransportType), transport, ignored)
                || !coreaudio_reads::scalar(id, fsiz, f.bufferFrames, ignored)
                || !coreaudio_reads::scalar(id, at(kAudioDevicePropertyBufferFrameSizeRange), range, ignored)
                || !coreaudio_reads::scalar(id, at(kAudioDevicePropertyNominalSampleRate), f.nominalSampleRate, ignored)
                || AudioObjectIsPropertySettable(id, &fsiz, &settable) != 0)
                return false;
            f.alive = alive != 0;
            f.runningSomewhere = running != 0;
            f.hogModePid = hog;
            f.builtInOrUsb = transport == kAudioDeviceTransportTypeBuiltIn || transport == kAudioDeviceTransportTypeUSB;
            f.minFrames = range.mMinimum;
            f.maxFrames = range.mMaximum;
            f.frameSizeSettable = settable != 0;
            return true;
        }
        bool write(std::uint32_t frames) const
        {
            // A zero status only means the request was accepted; the caller reads the size back to
            // learn what the device did.
            const AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
            return AudioObjectSetPropertyData(id, &fsiz, 0, nullptr, 4, &frames) == 0;
        }

    private:
        std::uint32_t id;
        const std::function<bool()> &cancel;
    } properties(device, cancel);

    bool explicit256 = false;
    const std::uint32_t requested = requestedFrames(qgetenv("PARV_COREAUDIO_STARTUP_FRAMES"), explicit256);
    std::uint32_t before = 0, actual = 0;
    // state: 0 left as it was, 1 new size confirmed, 2 unconfirmed after a write, 3 cancelled.
    int attempted = 0, state = 0;
    // A lambda, so that each early return still reaches the log line below.
    [&] {
        if (cancel()) {
            state = 3;
            return;
        }
        Facts first;
        if (!properties.read(first))
            return;
        before = actual = first.bufferFrames;
        if (!eligible(first, uid.toUtf8(), requested))
            return;
        // The buffer is only ever lowered, except that an explicit 256 may raise 128. With the
        // default request of 128, a buffer of 512 is changed while 64 and 128 stay.
        if (!(first.bufferFrames > requested || (explicit256 && first.bufferFrames == 128)))
            return;
        // Nothing locks the device between reading and writing, so a second matching snapshot is
        // required to catch one that is still changing or has just been taken into use.
        Facts second;
        if (!properties.read(second) || !eligible(second, uid.toUtf8(), requested)
            || second.bufferFrames != first.bufferFrames || second.nominalSampleRate != first.nominalSampleRate
            || second.minFrames != first.minFrames || second.maxFrames != first.maxFrames)
            return;
        // Last chance to cancel before the hardware is touched.
        if (cancel()) {
            state = 3;
            return;
        }
        attempted = 1;
        const bool written = properties.write(requested);
        Facts third;
        // Without a readback the size is unknown, so the log shows 0 rather than the old value.
        if (!properties.read(third)) {
            state = 2;
            actual = 0;
            return;
        }
        actual = third.bufferFrames;
        // The write must change nothing but the buffer size; a device that started running, was
        // hogged or changed rate meanwhile is no longer the one that was checked.
        if (!eligible(third, uid.toUtf8(), requested) || third.nominalSampleRate != first.nominalSampleRate
            || third.minFrames != first.minFrames || third.maxFrames != first.maxFrames) {
            state = 2;
            return;
        }
        // Going from 512 to 128, a readback of 512 is accepted as unchanged, and 128 only if the
        // write succeeded. Anything else, such as 256, is unconfirmed.
        if (!(actual == first.bufferFrames || (actual == requested && written))) {
            state = 2;
            return;
        }
        if (cancel()) {
            state = 3;
            return;
        }
        // State 0 here means the device kept its old size, which does not stop the start.
        state = written && actual == requested ? 1 : 0;
    }();
    qInfo("Core Audio startup buffer: device=%u before=%u requested=%u actual=%u attempted=%d state=%d", device, before,
        requested, actual, attempted, state);
    if (state == 3) {
        error = cancelled;
        return false;
    }
    if (state == 2) {
        error = QStringLiteral("Core Audio 缓冲调整后的设备状态未确认，设备保持停止");
        return false;
    }
    return true;
}

} // namespace parv::engine
