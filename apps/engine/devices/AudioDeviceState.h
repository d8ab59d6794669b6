#pragma once

// The runtime's record of leased audio: the device-work service, the start in flight, the prepared and the
// running session's leases, the receipts the audio host still has to confirm and the times every watch is
// measured from. Main thread only; the leases' own flags are what the audio threads see.

#include "audio/WasapiAudio.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioLifecycle.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace parv::engine {

class AudioDeviceWork;
class AudioSessionLease;
class RoutingSettingsWrite;

struct AudioDeviceState {
    // Ticks of 100 ns: the limits of a preparation (per ms of its budget), a receipt or resume, a clean-up.
    static constexpr std::int64_t TicksPerMillisecond = 10000;
    static constexpr std::int64_t ConfirmationTicks = 5000000;
    static constexpr std::int64_t CleanupTicks = 50000000;

    std::shared_ptr<AudioDeviceWork> deviceWork; // made by the first start; one per process
    std::optional<AudioDeviceRequest> pendingDeviceStart; // the start in flight, until committed or cleaned up
    std::shared_ptr<RoutingSettingsWrite> routingWriteInFlight;
    std::shared_ptr<AudioSessionLease> preparedLease;
    std::shared_ptr<AudioSessionLease> activeLease;

    WasapiAudio::Receipt initialPlansReceipt;
    WasapiAudio::Receipt safetyReceipt;
    bool initialPlansConfirmed = false;
    bool safetyConfirmed = false;
    bool safetyResubmitPending = false; // a panic came while a safety receipt was outstanding

    audio::AudioLifecycle::Operation resumeOperation;
    audio::AudioLifecycle::Operation stopOperation;

    std::int64_t deviceStartSubmittedAt = 0;
    std::int64_t confirmationStartedAt = 0;
    std::int64_t stopRequestedAt = 0;
    std::int64_t resumeStartedAt = 0;

    WasapiAudio::InitialOutputBindingDiagnostic lastPrepareDiagnostic;
    std::uint64_t lastPrepareDiagnosticOperation = 0;

    static bool outstanding(const WasapiAudio::Receipt &receipt) { return receipt.sequence != 0; }
};

} // namespace parv::engine
