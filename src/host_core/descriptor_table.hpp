#pragma once
// The daemon's table of open descriptors, which it shares with whatever reaches it: each
// connection another local user makes to a port the daemon holds costs the daemon one
// descriptor from the moment it is accepted until it is closed. The daemon raises its
// limit as far as it may when it starts, and what it accepts on another's behalf comes out
// of what is free beyond a reserve kept for its own work (its turns' requests, iptables,
// the status file, its children's pipes), so that no flood can make its own calls fail.

#include <cstddef>
#include <optional>

namespace morvane::host_core {

// Descriptors kept for the daemon's own work: a quarter of the limit, and never fewer than
// DESCRIPTOR_RESERVE_LEAST.
inline constexpr std::size_t DESCRIPTOR_RESERVE_LEAST = 16;

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit, where it
// is lower; the children it starts then get the limit it had before (launch.hpp). The
// soft limit in force afterwards, and what it was before.
struct DescriptorLimit {
    std::size_t before = 0;
    std::size_t now = 0;
};
DescriptorLimit raise_descriptor_limit();

// The soft limit in force now.
std::size_t descriptor_limit();

// The descriptors kept for the daemon's own work under `limit`.
std::size_t descriptor_reserve(std::size_t limit);

// Descriptors open now (the entries of /proc/self/fd); absent when they cannot be counted,
// as when not even the one descriptor that takes is free.
std::optional<std::size_t> open_descriptors();

// Descriptors that may be taken now on another's behalf: what is free of the limit beyond
// the reserve; none when they cannot be counted.
std::size_t descriptors_to_spare();

}  // namespace morvane::host_core
