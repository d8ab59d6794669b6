#pragma once

// The process-tap capture handle. start hands a copy of the request to a detached capture thread of its
// own; the thread's session delivers frames through a plain sink under the handle's callback lock and
// reports through one state word and the run's first error code. stop clears the sink and waits at most
// 500 ms for the thread. Lifecycle operations belong to the control thread; state and errorCode to any.
// The static queries (support, capturable applications, playback management, endpoint roles) may run on
// any thread; those that touch processes or devices answer false, empty or 0 under isolated discovery.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parv::platform::mac {
struct LiveDeviceStatus;
}

namespace parv::platform {

// The capture's state word.
enum CaptureState : std::int32_t {
    CaptureStopped = 0,
    CaptureStarting = 1,
    CaptureCapturing = 2,
    CaptureError = 4,
    CaptureEnded = 5,
    CapturePrepared = 6, // system scope: set up, the prepared notice follows
};

// A Core Audio four-character status code, the first character in the most significant byte.
constexpr std::int32_t fourCharacterCode(const char (&code)[5])
{
    return std::int32_t((std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
                        | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3])));
}
inline constexpr std::int32_t StatusIllegalOperation = fourCharacterCode("nope");
inline constexpr std::int32_t StatusUnspecified = fourCharacterCode("what");
inline constexpr std::int32_t StatusUnsupported = fourCharacterCode("unop");
inline constexpr std::int32_t StatusBadDevice = fourCharacterCode("!dev");
inline constexpr std::int32_t StatusBadObject = fourCharacterCode("!obj");
inline constexpr std::int32_t StatusBadSize = fourCharacterCode("!siz");

// What one capture is to take. Copied by value into the capture thread.
struct LoopbackConfig {
    bool processScope = false;
    bool systemScope = false; // considered only without processScope
    std::uint32_t pid = 0;
    std::wstring deviceId; // never read by the capture
    std::wstring identity; // the executable path expected for pid; empty: whatever runs as pid now
    std::uint64_t instanceId = 0; // the start time expected for pid; 0: whatever runs as pid now
};

// Where captured frames go: interleaved stereo 48000 Hz floats; false fails the run.
using CaptureSink = bool (*)(void *context, const float *frames, std::size_t frameCount);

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
    class Impl;
    // The body a capture thread runs with its config copy: the capture session.
    using Session = void (*)(Impl &impl, const LoopbackConfig &config);

    LoopbackCapture();
    // Stops the capture; a thread still winding down keeps the private state alive on its own.
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture &) = delete;
    LoopbackCapture &operator=(const LoopbackCapture &) = delete;

    // Starts a capture thread after a full stop; false when refused. A refusal before the stop (null sink,
    // no scope, an older system, a process that is not the one asked for) changes nothing.
    bool start(const LoopbackConfig &config, CaptureSink sink, void *context);
    // Clears the sink, then waits at most 500 ms for the thread; past that the capture is unconfirmed.
    void stop();
    // Run on the capture thread, under the callback lock, once a system capture is prepared.
    void setSystemPreparedCallback(std::function<void()> callback);
    std::int32_t state() const;
    std::int32_t errorCode() const;
    // A capture's native resources were not confirmed released: no capture starts until the engine restarts.
    static bool restartRequired();

    // The session every later capture thread runs; null (none in this build) makes every start fail as a
    // thread that could not be created. Tests install scripted sessions.
    static void setSession(Session session);
    static Session session();

    static bool processSupported();
    static bool systemSupported();
    static bool processPlaybackManaged();
    static std::vector<CaptureEndpoint> endpoints();
    static std::vector<CaptureProcess> processes();
    static bool safeProcess(std::uint32_t pid);
    // The process trees of a and b overlap, or either may not be captured; equal ids overlap.
    static bool processesOverlap(std::uint32_t a, std::uint32_t b);
    // A pid_t is 32-bit signed: a larger id would turn negative (a process group, or every process).
    static bool pidInRange(std::uint32_t pid) { return pid <= 0x7fffffffu; }
    static QString processIdentity(std::uint32_t pid);
    static std::uint64_t processInstanceId(std::uint32_t pid);
    // The platform's own discovery check; none exists here, so always true.
    static bool discoverySelfTest();

    static std::vector<EndpointRole> endpointRoles(const mac::LiveDeviceStatus &liveDevice);
    static DeviceRole roleForEndpoint(const std::vector<EndpointRole> &roles, const QString &uid,
        bool input);
    static const char *roleName(DeviceRole role);

private:
    std::shared_ptr<Impl> impl;
};

} // namespace parv::platform
