#pragma once

// CoreAudioHal's private state and its process-wide callback cookie table. Only the CoreAudioHal files
// include this.

#include "audio/CoreAudioEndpoint.h"
#include "audio/CoreAudioHal.h"

#include "hal/CoreAudio.h"

#include <atomic>
#include <cstdint>

namespace parv::engine {

namespace cookies {

inline constexpr std::uint32_t SlotCount = 4096;
inline constexpr std::uint64_t Gate = std::uint64_t(1) << 63;

// One device's slot: bit 63 of inFlight closes the gate for good; below it, the count of IO procedure,
// listener and producer-side calls inside. state is never empty while the gate is open.
struct Slot {
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<private_audio::coreaudio::EndpointState *> state{nullptr};
};

// The next never-used slot, initialised with the state; null once all 4096 were given out.
Slot *take(private_audio::coreaudio::EndpointState *state);
std::uint32_t indexOf(const Slot *slot);
// Parks a Data whose close was not confirmed until the process ends.
void retain(std::uint32_t index, CoreAudioHal::Data *data);

// Enters the slot: the state, or null (nothing entered) when the gate is set.
inline private_audio::coreaudio::EndpointState *enter(Slot *slot)
{
    if (!slot)
        return nullptr;
    std::uint64_t word = slot->inFlight.load(std::memory_order_acquire);
    while (word <= Gate - 2) {
        // Acquire on success: the state pointer stored before the slot was handed out is visible.
        if (slot->inFlight.compare_exchange_weak(word, word + 1, std::memory_order_acquire))
            return slot->state.load(std::memory_order_acquire);
    }
    return nullptr;
}

inline void leave(Slot *slot)
{
    // Release: everything done inside happens before a closer sees the count drop.
    slot->inFlight.fetch_sub(1, std::memory_order_release);
}

// Scoped entry for the control and producer sides.
class Entered {
public:
    explicit Entered(Slot *s) : slot(s), state(enter(s)) {}
    ~Entered()
    {
        if (state)
            leave(slot);
    }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
    private_audio::coreaudio::EndpointState *operator->() const { return state; }
    explicit operator bool() const { return state != nullptr; }
    private_audio::coreaudio::EndpointState &operator*() const { return *state; }

private:
    Slot *slot;
    private_audio::coreaudio::EndpointState *state;
};

} // namespace cookies

struct CoreAudioHal::Data {
    struct Watch {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };

    Request request;
    Capability capability;
    std::shared_ptr<audio::RunSafety> runSafety;
    std::unique_ptr<private_audio::coreaudio::EndpointState> state;
    std::uint32_t timebaseNumer = 0, timebaseDenom = 0;
    cookies::Slot *cookie = nullptr;
    std::uint32_t deviceId = 0;
    AudioDeviceIOProcID procId = nullptr;
    std::vector<Watch> watches;
    bool startRequested = false;
    std::atomic<bool> running{false};
    std::atomic<bool> closing{false};
    bool closeBegun = false;
    bool closed = false;
    std::int32_t closeStatus = 0;

    bool watch(AudioObjectID object, const AudioObjectPropertyAddress &address, QString &error);
    static OSStatus io(AudioObjectID device, const AudioTimeStamp *now, const AudioBufferList *inputData,
        const AudioTimeStamp *inputTime, AudioBufferList *outputData, const AudioTimeStamp *outputTime,
        void *clientData);
    static OSStatus changed(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses,
        void *clientData);
};

// "Core Audio %1失败（状态 0x%2）；设备保持静音".
QString nativeError(const QString &operation, std::int32_t status);

} // namespace parv::engine
