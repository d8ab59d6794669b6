#pragma once

// The macOS version the machine runs (the simulated machine says which).

namespace parv::platform {

bool systemVersionAtLeast(int major, int minor);

} // namespace parv::platform
