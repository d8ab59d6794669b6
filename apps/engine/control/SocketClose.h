#pragma once

class QLocalSocket;

namespace parv::engine::control {

// How long a closing connection may take to hand over what is queued before it is cut.
inline constexpr int CloseGraceMs = 2000;

// Graceful close (queued output still goes out) that cannot hang on a peer that never reads: after the
// grace period the connection is aborted. The socket is deleted once disconnected. Main thread.
void closeGracefully(QLocalSocket *socket);

} // namespace parv::engine::control
