#pragma once

// The microphone permission as the system reports it (Qt 6.4 has no permission API). Never requests it.

namespace parv::platform {

enum class MicrophonePermission { Undetermined, Denied, Granted };

MicrophonePermission microphonePermission();

} // namespace parv::platform
