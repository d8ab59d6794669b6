#pragma once

// Where the service's control socket lives, and what may already be there. Main thread, before listening.

#include <QString>

namespace parv::engine::control {

// The path to listen on. A name with a folder, or any name while TMPDIR is set (isolated runs, tests), is
// kept as the server would place it. Otherwise the shared /tmp is not used: the socket goes into
// $XDG_RUNTIME_DIR when that folder is this user's own and closed to others (mode 0700), else into
// /tmp/parv-<uid>, made with mode 0700 and then checked (a folder, not a link, this user's, mode 0700).
// Empty with an English message when no private folder can be had.
// sharedTemp is the system-wide temporary folder (a parameter for tests).
QString serviceSocketPath(const QString &name, QString &error, const QString &sharedTemp = QStringLiteral("/tmp"));

// The private folder's check: a real folder (not a link) owned by this user with no group or other rights.
bool isPrivateFolder(const QString &path);

enum class ExistingSocket {
    None,     // nothing there, or a file that is not a socket (left to the server)
    Removed,  // a dead socket, removed
    Serving,  // an engine answers on it: never replaced
    Blocked,  // a dead socket that could not be removed
};

// Before listening: a socket that answers belongs to a running engine and is left alone; only a dead one is
// removed, so a second service can never take the first one's socket.
ExistingSocket clearDeadSocket(const QString &path);

} // namespace parv::engine::control
