/*
 * Asks the kernel for the user id at the other end of a connected local socket and compares it
 * with this process's effective user id, treating a failed query as no match.
 */
#include "control/PeerCredentials.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace parv::engine::control {

bool peerIsCurrentUser(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return false;
#if defined(SO_PEERCRED)
    struct ucred credentials{};
    socklen_t size = sizeof credentials;
    // A returned size other than the full structure means the credentials can't be relied on.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(int(socketDescriptor), &uid, &gid) != 0)
        return false;
    return uid == ::geteuid();
#endif
}

} // namespace parv::engine::control
