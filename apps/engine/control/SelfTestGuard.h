#pragma once

// The boundary between a self-test mode and the code it checks. Main thread.

namespace parv::engine::control {

// Runs a self test. An exception it lets pass becomes the line "self-test exception: <what>" on standard error
// and a failure, so the mode still prints its FAILED line and exits 1 instead of aborting.
bool runGuardedSelfTest(bool (*test)());

} // namespace parv::engine::control
