#pragma once

// The "shutdown" operation's early paths, taken by the dispatcher's gates. Main thread.

#include <QJsonObject>

namespace parv::engine {

class Runtime;

namespace shutdown {

// Audio is still being prepared or cleaned up: stop, drain, save nothing.
QJsonObject busyPath(Runtime &runtime);
// The device routing state failed verification: stop, drain, save nothing.
QJsonObject unverifiedRoutingPath(Runtime &runtime);
// A termination signal: the "shutdown" operation without a controller. When its save is refused the
// engine still leaves (stop and drain, nothing saved); the stored configuration stays as it was.
void terminate(Runtime &runtime);
// "generation" and "gateToken" of the lifecycle and run-safety word as decimal text.
void addLifecycleTokens(Runtime &runtime, QJsonObject &reply);

} // namespace shutdown
} // namespace parv::engine
