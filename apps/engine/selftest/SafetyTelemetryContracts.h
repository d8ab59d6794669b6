#pragma once

// The engine IO self test's checks on its first runtimes: safety switches and the default workspace, the live
// output status, and effect telemetry with A/B and the cached spectrum. Each returns false at its first failing
// check, having written its line. Main thread only.

namespace parv::engine::selftest {

bool safetySwitchesAndWorkspace();
bool liveOutputStatus();
bool effectTelemetryContracts();

} // namespace parv::engine::selftest
