#pragma once

// Core Audio as the maintenance tool sees it: the legacy device scan and removal (`NativeAudio`) and the
// native endpoint inspection. Private to the program; the class lives in NativeAudio.cpp.

#include "AudioControl.h"
#include "Result.h"

#include <memory>
#include <string>

namespace parv::maintenance::native {

// The console-user guard: the real uid is not 0, equals the effective uid, and owns the console.
bool consoleUser(const std::string &consolePath);

std::unique_ptr<AudioControl> makeNativeAudio(const std::string &consolePath);

// The driver and its live device, checked in order: "native_ready" or the first failing check's word.
Result inspectNativeEndpoint();

} // namespace parv::maintenance::native
