// Recovery predicates, failure reports and the calibration capture's control side.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::retryableDeviceFailure() const
{
    return d->deviceMissing.load(std::memory_order_relaxed);
}

bool WasapiAudio::controlRecoveryRequired() const
{
    return false;
}

bool WasapiAudio::nativeRecoveryRequired() const
{
    return false;
}

bool WasapiAudio::deviceRecoveryAllowed() const
{
    return true;
}

bool WasapiAudio::deviceRecoveryRequired() const
{
    return false;
}

void WasapiAudio::reportNativeFailure() const {}
void WasapiAudio::reportOutputBacklog() {}

bool WasapiAudio::beginCalibration(std::uint64_t, std::uint64_t, QString &error)
{
    error = QStringLiteral("请先启动并绑定当前麦克风");
    return false;
}

void WasapiAudio::endCalibration(bool) {}

bool WasapiAudio::pollCalibration(CalibrationBlock &)
{
    return false;
}

std::uint64_t WasapiAudio::calibrationDrops() const
{
    return d->calibrationDrops.load(std::memory_order_relaxed);
}

} // namespace parv::engine
