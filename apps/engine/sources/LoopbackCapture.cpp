#include "sources/LoopbackCapture.h"

#include "audio/LiveDevice.h"

namespace parv::platform {

bool LoopbackCapture::processSupported() { return false; }
bool LoopbackCapture::systemSupported() { return false; }
bool LoopbackCapture::processPlaybackManaged() { return false; }
std::vector<CaptureEndpoint> LoopbackCapture::endpoints() { return {}; }
std::vector<CaptureProcess> LoopbackCapture::processes() { return {}; }
bool LoopbackCapture::safeProcess(std::uint32_t) { return false; }
QString LoopbackCapture::processIdentity(std::uint32_t) { return {}; }
std::uint64_t LoopbackCapture::processInstanceId(std::uint32_t) { return 0; }

std::vector<EndpointRole> LoopbackCapture::endpointRoles(const mac::LiveDeviceStatus &) { return {}; }

DeviceRole LoopbackCapture::roleForEndpoint(const std::vector<EndpointRole> &roles, const QString &endpointId,
    bool capture)
{
    if (endpointId.isEmpty() || endpointId.contains(QChar(0)))
        return DeviceRole::Unknown;
    const EndpointRole *found = nullptr;
    for (const EndpointRole &role : roles) {
        if (role.capture != capture || role.endpointId != endpointId)
            continue;
        if (found)
            return DeviceRole::Unknown;
        found = &role;
    }
    return found ? found->role : DeviceRole::Unknown;
}

const char *LoopbackCapture::roleName(DeviceRole role)
{
    switch (role) {
    case DeviceRole::Microphone: return "microphone";
    case DeviceRole::Headphones: return "headphones";
    case DeviceRole::Speakers: return "speakers";
    case DeviceRole::LineLevel: return "line-level";
    default: return "unknown";
    }
}

} // namespace parv::platform
