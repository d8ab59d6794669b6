#pragma once

// Pure rules of the automatic system capture: its phase for the start-up output confirmation and the
// spacing of its start attempts.

#include <cstdint>
#include <optional>

namespace parv::engine {

struct SystemCaptureFacts {
    bool audioUp = false;         // a host runs, not stopping, no emergency
    bool sourceUsed = false;      // a document channel mixes "source-system"
    bool restartRequired = false; // an earlier capture's exit is unconfirmed
    bool active = false;
    int errorCode = 0;
    int state = 0;                // the capture's own state: 2 capturing, 4 error, 5 ended, 6 prepared
    bool admitted = false;        // its admission gate is open
    bool ready = false;           // readyForAdmission
};

// 0 nothing applies or not admitted, 1 admitted and prepared, 2 admitted and ready, 3 restart needed,
// 4 inactive, failed, or admitted but neither ready nor prepared.
int systemCapturePhase(const SystemCaptureFacts &facts);

// Start attempts at least 2000 ms apart, on the steady clock (nanoseconds).
bool systemCaptureAttemptDue(std::optional<std::int64_t> lastAttempt, std::int64_t now);

} // namespace parv::engine
