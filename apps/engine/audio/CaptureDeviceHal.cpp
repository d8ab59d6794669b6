// A capture aggregate opened through the device layer, with a run-safety word of its own so that a capture
// device coming or going never touches the engine's word or its recovery.

#include "audio/CaptureDeviceHal.h"

#include "audio/CoreAudioHal.h"
#include "sources/CaptureDevice.h"
#include "sources/CaptureSession.h"
#include "time/MachTime.h"

namespace parv::engine {

namespace {

class HalCaptureDevice final : public platform::capture::CaptureDevice {
public:
    HalCaptureDevice(std::shared_ptr<audio::RunSafety> runSafety, audio::RunSafety::Ticket ticket,
        std::unique_ptr<CoreAudioHal> hal)
        : runSafety(std::move(runSafety)), ticket(ticket), hal(std::move(hal))
    {
    }

    bool start(QString &error) override { return hal->start(error); }
    bool witnessed() const override { return hal->witnessed(); }
    bool failed() const override { return hal->failed(); }
    // The ticket is released only after the device layer has accepted its gate token; if
    // activatePrepared fails, the release is not attempted and activate returns false.
    bool activate() override
    {
        return hal->activatePrepared(ticket.gateToken) && runSafety->release(ticket, audio::RunSafety::Release::Normal);
    }
    void unmuteInput() override
    {
        hal->setInputPrivacySoft(false);
        hal->setInputPrivacy(false);
    }
    std::uint32_t sampleRate() const override { return hal->capability().sampleRate; }
    std::uint32_t inputChannels() const override { return hal->capability().channels; }
    bool readInputFrame(float *frame) override { return hal->readInputFrame(frame); }
    // Estimates the wait as last arrival plus one period minus now. With 512 frames at 48000 Hz
    // the period is 10,666,666 ns, so 4 ms after an arrival the result is 6,666,666. Zero means
    // that input is overdue or that nothing is known yet. The arrival time has to be on the same
    // uptime clock for the difference to mean anything.
    std::int64_t nanosecondsToNextInput() const override
    {
        const std::uint64_t arrival = hal->inputTelemetry().lastArrivalNs;
        const CoreAudioHal::Capability &c = hal->capability();
        if (arrival == 0 || c.periodFrames == 0 || c.sampleRate == 0)
            return 0;
        const std::uint64_t due = arrival + std::uint64_t(c.periodFrames) * 1'000'000'000ull / c.sampleRate;
        const std::uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        return due > now ? std::int64_t(due - now) : 0;
    }
    bool close(QString &error) override { return hal->close(error); }

private:
    // Members are destroyed in reverse order, so hal goes first, while this object still holds its
    // share of the run-safety word; keep this order.
    std::shared_ptr<audio::RunSafety> runSafety;
    audio::RunSafety::Ticket ticket;
    std::unique_ptr<CoreAudioHal> hal;
};

// Each device gets its own RunSafety, shared between the hal and the wrapper, and the ticket
// issued here is the one activate later presents. The device is returned prepared but not started:
// start and activate are separate calls. When prepare fails the result is null, with error having
// been passed to prepare for the reason.
std::unique_ptr<platform::capture::CaptureDevice> openHalCaptureDevice(const QString &uid, std::uint32_t deviceId,
    QString &error)
{
    auto runSafety = std::make_shared<audio::RunSafety>(4);
    const audio::RunSafety::Ticket ticket = runSafety->issue(8, true, std::nullopt, false);
    CoreAudioHal::Request request;
    request.uid = uid;
    request.deviceId = deviceId;
    auto hal = CoreAudioHal::prepare(request, runSafety, 1, 1, error);
    if (!hal)
        return nullptr;
    return std::make_unique<HalCaptureDevice>(runSafety, ticket, std::move(hal));
}

} // namespace

void installLoopbackCapture()
{
    // The opener is set before the session, so it is already in place once LoopbackCapture can run
    // one.
    platform::capture::setCaptureDeviceOpener(&openHalCaptureDevice);
    platform::LoopbackCapture::setSession(&platform::capture::runSession);
}

} // namespace parv::engine
