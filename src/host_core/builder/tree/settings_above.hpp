#pragma once
// git, cargo and rustup, run below the work directory, read settings from every directory
// above the one they run in: a `.cargo/config.toml` can name the compiler cargo runs, a
// `rust-toolchain.toml` the toolchain rustup runs, a `.git` the programs git runs. A
// directory that is closed now may have been open once, and what another user left in it
// then is still theirs. So each of those names, from "/" down to the work directory, must
// be absent or, with everything below it, belong to root or the daemon's user and be
// writable by neither group nor others; and what cargo's settings there (.cargo/config.toml,
// .cargo/config) and a rust-toolchain(.toml) name is held to what a kept setting may name
// (kept_settings.hpp), as root's own files there name a linker or a toolchain cargo and
// rustup run. ~/.cargo/config.toml is one of them wherever the work directory lies below
// the home.

#include <filesystem>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Fails with "unsafe builder directory {work_dir}" and "{entry} is owned by uid N",
// "{entry} can be written by group or others (mode M)" or why an entry could not be read,
// for the first entry above (or in) the work directory that fails the rule, or with that
// context and the refusal of check_cargo_settings for a setting such a file holds. A work
// directory that is not there yet is checked up to its nearest existing ancestor. The
// directories checked are those of the path as written, and then those the work directory
// (or that ancestor) really lies in, found from it upward by "..": a link on the way puts
// other directories above it, which the entry names by their own path.
Status check_settings_above(const std::filesystem::path& work_dir);

}  // namespace morvane::host_core::builder
