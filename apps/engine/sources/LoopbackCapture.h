#pragma once

// The process-tap capture handle. So far only its static queries exist: platform support, the capturable
// application list and the endpoint role list; the capture itself comes later. The process queries, the
// application list, playback management and the endpoint roles pass the discovery switch first and answer
// false, empty or 0 under isolated discovery.

#include <QString>

#include <cstdint>
#include <vector>

namespace parv::platform::mac {
struct LiveDeviceStatus;
}

namespace parv::platform {

enum class DeviceRole : int { Unknown = 0, Microphone = 1, Headphones = 2, Speakers = 3, LineLevel = 4 };

// One direction of one Core Audio device.
struct EndpointRole {
    QString uid;
    bool input = false; // the input side, else the output side
    DeviceRole role = DeviceRole::Unknown;
    QString recordingEndpointNativeId; // the live devices' own UID, else empty
    bool jackKnown = false;
    bool jackConnected = false;
    bool defaultPhysicalInput = false;
};

// One capturable application as listed to the user interface.
struct CaptureProcess {
    std::uint32_t pid = 0;
    QString name;
    QString app;
    bool recognized = false;
    bool audioSession = false;
    bool activeSession = false;
    bool supported = false;
    std::uint32_t sessionPid = 0;
    QString identity;
    std::uint64_t instanceId = 0;
    bool guiApplication = false;
    bool helper = false;
    std::uint32_t applicationPid = 0;
};

// A capturable render endpoint; none on this platform.
struct CaptureEndpoint {
    QString id;
    QString name;
};

class LoopbackCapture {
public:
    static bool processSupported();
    static bool systemSupported();
    static bool processPlaybackManaged();
    static std::vector<CaptureEndpoint> endpoints();
    static std::vector<CaptureProcess> processes();
    static bool safeProcess(std::uint32_t pid);
    // The process trees of a and b overlap, or either may not be captured; equal ids overlap.
    static bool processesOverlap(std::uint32_t a, std::uint32_t b);
    // An earlier capture's native resources never confirmed their exit; no capture exists in this build.
    static bool restartRequired() { return false; }
    // A pid_t is 32-bit signed: a larger id would turn negative (a process group, or every process).
    static bool pidInRange(std::uint32_t pid) { return pid <= 0x7fffffffu; }
    static QString processIdentity(std::uint32_t pid);
    static std::uint64_t processInstanceId(std::uint32_t pid);

    static std::vector<EndpointRole> endpointRoles(const mac::LiveDeviceStatus &liveDevice);
    static DeviceRole roleForEndpoint(const std::vector<EndpointRole> &roles, const QString &uid,
        bool input);
    static const char *roleName(DeviceRole role);
};

} // namespace parv::platform
