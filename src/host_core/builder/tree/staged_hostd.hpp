#pragma once
// The daemon executable that preparation stages for self-update, and how the daemon knows
// that a staged file is its own build: when preparation stages a build it records the
// build's SHA-256 outside the work tree (build_record.hpp), and only a staged file in the
// builder's private directories that is this user's own and matches that record is
// handed out for installation.

#include <filesystem>
#include <string>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

struct StagedHostd {
    std::filesystem::path path;  // where it is staged, for messages
    UniqueFd file;               // the staged executable, opened without following a link
    std::string sha256;          // what preparation recorded when it staged the build (hex)
};

// Stages a built daemon executable (`install_build`): a private copy beside the staged
// path, the copy's SHA-256 recorded, then the copy renamed over the staged path. Fails with
// the context "stage built morvane-hostd" (the copy), the record's write error, or "stage
// morvane-hostd" (the rename).
Status stage_hostd(int built, const BuilderPaths& paths);
// The same from the file at `built`.
Status stage_hostd(const std::filesystem::path& built, const BuilderPaths& paths);

// Opens the staged executable for installation when its directories are private
// (`open_private_dir`), it is a regular file of this user that group and others cannot
// write, and its build's digest is recorded. Fails with "unsafe builder directory {}",
// "untrusted staged morvane-hostd {path}" with what is wrong, or "open the staged
// morvane-hostd {path}"; whether the content matches the record is for the reader of the
// file to see.
Result<StagedHostd> open_staged_hostd(const BuilderPaths& paths);

}  // namespace morvane::host_core::builder
