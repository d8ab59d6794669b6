#pragma once

// Who is on the other end of a local socket. Main thread.

#include <QtGlobal>

namespace parv::engine::control {

// True when the peer of the connected local socket runs as this process's effective user.
// False when that cannot be established.
bool peerIsCurrentUser(qintptr socketDescriptor);

} // namespace parv::engine::control
