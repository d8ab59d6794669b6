#pragma once

// `audioIdentity`: Core Audio is asked only from a process that runs as exactly the user at the console, in
// that user's session. A root caller is switched to that user for good. Private to the program.

#include "Result.h"

#include <string>

namespace parv::maintenance::native {

// "console_ready" when the caller now runs as the console user, else the refusal's word; affected is 0.
Result audioIdentity(const std::string &consolePath, const std::string &launchctlPath);

} // namespace parv::maintenance::native
