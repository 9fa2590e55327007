#pragma once
// The daemon's variables that name a place its children use by name: a temporary
// directory, a runtime directory, an agent's or a bus's socket. A child runs as the
// daemon's user (root, perhaps) and trusts what it finds there, so such a value is passed
// on only when the place is one no other user can change, judged by files::walk_path and
// files::open_to_others as every other path of the daemon is. A value that fails is left
// out, and the child does without it as it was written to (its files in /tmp, no agent,
// no session bus); the log says why, once.
//
//   env.pass({"TMPDIR", launch::Place::temp_dir});
//   if (auto agent = launch::passed_value({"SSH_AUTH_SOCK", launch::Place::socket})) ...

#include <optional>
#include <string>
#include <string_view>

namespace morvane::host_core::launch {

// The rule a variable's value is held to. Every directory on the way to the place is
// walked as files::walk_path walks one (root's or the daemon's user's and closed to
// others, or sticky; no other user's link).
enum class Place {
    // A directory of root's or the daemon's user's that others cannot write in, or may
    // only add names to under the sticky bit, as in /tmp: programs make their temporary
    // files with names no one else holds, as they do in /tmp.
    temp_dir,
    // A directory of theirs that others cannot write in at all, sticky or not: what is
    // found there by name is used.
    private_dir,
    // A socket of theirs in a directory no one else can add a name to, whose listener is
    // root's or the daemon's user's: whoever answers an agent's socket signs with its keys.
    socket,
    // A D-Bus address list of "unix:path=" addresses alone, each such a socket: an
    // abstract socket name, a TCP port and the rest are names anyone may take first.
    bus_address,
};

// A variable a child may be given the daemon's own value of; with a place, only as the
// place's rule allows.
struct Passed {
    std::string_view name;
    std::optional<Place> place = std::nullopt;
};

// Why `value` is not passed as a `place`, naming what is wrong ("{path} is owned by uid
// 65534", "{dir} can be written by group or others (mode 1777)", "connect to {path}:
// listened to by uid 65534, neither root nor this user", ...); absent when it may be.
std::optional<std::string> place_refusal(std::string_view value, Place place);

// The daemon's value of `variable` when it is set, valid UTF-8, not the control plane's
// API key, and passes its place's rule. A value refused is left out and logged
// ("variable left out", with the variable, its value and the reason) the first time this
// process refuses it for that reason: every child's environment is built anew.
std::optional<std::string> passed_value(const Passed& variable);

}  // namespace morvane::host_core::launch
