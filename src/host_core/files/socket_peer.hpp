#pragma once
// Who listens on a Unix socket the daemon connected to. A socket file of root's in a
// directory of root's may still be listened to by another user's process (one bound
// elsewhere and moved there, or a listening socket handed over), and whoever listens
// answers as the engine or the agent would.

#include <optional>
#include <string>

namespace morvane::host_core::files {

// What keeps the peer of the connected Unix socket `fd` from being trusted: "listened to
// by uid N, neither root nor this user" (or "peer unknown (...)") when its listener is
// neither root's nor this process's user's; absent when it is.
std::optional<std::string> foreign_listener(int fd);

}  // namespace morvane::host_core::files
