#pragma once
// The ssh tunnel that publishes the builder-loop's port on the tunnel server in one of
// four builder slots and gives the builder-loop a local forward to the control plane's
// authorization endpoint. Its parameters come from the heartbeat, so every value that
// reaches ssh's command line or its known-hosts file is checked first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"

namespace morvane::host_core::builder {

struct Inner;
class TreeWatch;

// A tunnel that ran this long counts as having held its slot; younger ones are
// reported as connecting.
inline constexpr std::chrono::seconds TUNNEL_SETTLED{20};
// How long after a settled tunnel ended a quick failure on its slot is still retried
// on that slot.
inline constexpr std::chrono::seconds HELD_SLOT_MEMORY{60};
inline constexpr std::uint16_t BUILDER_SLOTS = 4;

struct TunnelProcess {
    Child child;
    HomeBuilderTunnel params;  // what it was started with, compared with each heartbeat
    Instant started;
    std::uint16_t slot = 0;
    // Held for the tunnel's life: closing it ends the task that stops ssh with the
    // builder-loop (end_tunnel_with).
    UniqueFd watch;
};

// A settled tunnel on `slot` was found ended at `at`.
struct HeldSlot {
    std::uint16_t slot = 0;
    Instant at;
};

// The checks on the heartbeat's values. A user is [A-Za-z0-9._-]+ not starting with
// "-"; a host is a host name or an IPv4/IPv6 address; a forward target is
// "host:port" or "[v6]:port"; a host key is one line without control characters.
bool valid_ssh_user(std::string_view user);
bool valid_ssh_host(std::string_view host);
bool valid_forward_target(std::string_view target);
bool valid_host_key(std::string_view key);
Status validate_tunnel(const HomeBuilderTunnel& tunnel);

// "[host]:port key\n", the key with surrounding white space removed.
std::string known_hosts_line(const HomeBuilderTunnel& tunnel);

// A file name as the value of an -o option. ssh expands "%" tokens in file names, splits
// option values at blanks and reads quotes and backslashes in them: each "%" is doubled
// and the name put in double quotes, with quotes and backslashes escaped. (A name given
// with -i would be looked up before that expansion and opened after it, so the key file
// goes in an option too.)
std::string ssh_option_file(std::string_view name);
// ssh expands "${NAME}" in file names and has no escape for it: such a name fails here,
// with the name in the error.
Status check_ssh_file_name(const std::filesystem::path& path);

// ssh's arguments for a tunnel to `server_port` on the tunnel server. ssh runs in the
// tunnel directory, where its forwards meet the daemon's (forwards.hpp).
std::vector<std::string> tunnel_args(const HomeBuilderTunnel& tunnel, std::uint16_t server_port,
                                     const std::filesystem::path& key_file, const std::filesystem::path& known_hosts);

// Writes the key and known-hosts files, each a new file every time (with `tree`, as the
// daemon's own files, TreeWatch::own_file, a change of the tree found meanwhile failing
// with "{why}; the work directory is made afresh"), and starts ssh for `slot` without
// waiting for it to connect.
Result<Child> spawn_tunnel_process(const BuilderPaths& paths, const ChildEnv& env,
                                   const HomeBuilderTunnel& tunnel, std::uint16_t slot, TreeWatch* tree = nullptr);
// The same for an explicit port on the tunnel server.
Result<Child> start_tunnel_ssh(const BuilderPaths& paths, const ChildEnv& env,
                               const HomeBuilderTunnel& tunnel, std::uint16_t server_port, TreeWatch* tree = nullptr);

// Collects an ended tunnel and picks the slot of the next one. The end is kept as the
// last error (and as `tunnel_error`), with the last line of `log` when one is given.
void reap_tunnel(Inner& inner, const Clock& clock, const std::filesystem::path& log = {});

// Kills the ssh child and waits for it. The slot is empty afterwards.
Task<void> stop_tunnel(std::optional<TunnelProcess>& tunnel);

// Replaces the file with `bytes` whatever it holds: a new private file (0600, a new inode)
// renamed into place by `files::replace_file`, so that a descriptor anyone kept open on
// the file that was there reaches nothing that is read by that name afterwards. Fails as
// `files::replace_file` does.
Status write_afresh(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morvane::host_core::builder
