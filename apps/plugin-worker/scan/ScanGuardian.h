#pragma once

namespace parv::plugin {

// Ties a scan process to the engine: a forked guardian reads descriptor 3 (the read end of the engine's
// pipe) until end of file, then kills the scan's whole process group. False when a check or the fork fails.
bool startMacScanGuardian(int descriptor);

} // namespace parv::plugin
