/*
 * Asks the kernel which user is at the other end of a connected Unix socket; a failed query gives
 * a sentence too, so an unknown peer does not pass.
 */
#include "host_core/files/socket_peer.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morvane::host_core::files {

std::optional<std::string> foreign_listener(int fd) {
#if defined(__linux__)
    struct ucred peer {};
    socklen_t size = sizeof peer;
    // For the connecting side, Linux reports the credentials the peer had when it called `listen`.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return fmt::format("peer unknown ({})", std::strerror(errno));
    const uid_t uid = peer.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return fmt::format("peer unknown ({})", std::strerror(errno));
#endif
    if (uid == 0 || uid == ::geteuid()) return std::nullopt;
    return fmt::format("listened to by uid {}, neither root nor this user", uid);
}

}  // namespace morvane::host_core::files
