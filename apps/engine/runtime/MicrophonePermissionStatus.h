#pragma once

namespace parv::platform {

// The microphone permission without ever asking for it: 0 undetermined, 1 granted, 2 denied; 2 when no
// application object exists. Main thread.
int microphonePermissionStatus();

} // namespace parv::platform
