#pragma once
// The managed restic: when no restic is configured, backups use a pinned restic release
// that the daemon downloads once, checks against its SHA-256 digest, unpacks with
// /usr/bin/bunzip2 and keeps as "restic-bin/restic-{version}" beside the configuration.
// Once that file exists every later call, in any process, uses it without touching the
// network. On a platform without a pinned archive (Linux, for instance) the bare name
// "restic" is used and found through PATH; `restic_path` in the configuration points the
// daemon at any other restic.
//
//   auto program = co_await ensure_restic(settings.restic_bin_dir);   // Result<path>
//
// A failed install leaves nothing behind in `restic-bin` but what was there before.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

inline constexpr std::string_view RESTIC_VERSION = "0.19.1";

// One platform's release archive and the SHA-256 of the archive as downloaded.
struct PinnedRelease {
    std::string platform;  // the archive suffix, e.g. "darwin_amd64"
    std::string sha256;    // 64 lower-case hex digits

    bool operator==(const PinnedRelease&) const = default;
};

// The pinned archive for an operating system and processor ("macos", "x86_64"), if any.
std::optional<PinnedRelease> pinned_release(std::string_view os, std::string_view arch);

// The pinned archive of the platform this daemon was built for, if any.
std::optional<PinnedRelease> pinned_release_here();

// `dir` / "restic-{version}".
std::filesystem::path managed_restic_path(const std::filesystem::path& dir);

// Where and how the release is fetched. The defaults are the release site of the build
// setting MORVANE_RESTIC_RELEASE_SITE, this platform's pinned archive, five minutes for
// the whole download and the system's bunzip2.
struct ResticSource {
    std::string site = default_release_site();
    std::optional<PinnedRelease> release = pinned_release_here();
    std::chrono::nanoseconds timeout = std::chrono::seconds(300);
    std::filesystem::path bunzip2 = "/usr/bin/bunzip2";

    // site + "/restic/restic/releases/download/v{version}/restic_{version}_{platform}.bz2"
    std::string url(const PinnedRelease& release) const;
    static std::string default_release_site();
};

// The restic program to run: the installed file when present, else "restic" on a
// platform without a pinned release, else a fresh install. The daemon may run as root, so
// an installed file is taken only when it and "restic-bin" are out of other users' reach
// (see files/walk_path.hpp; no one but root and this user may own or write either), and
// the install goes into such a directory. Failures: "untrusted restic {path} ({what is
// wrong})", "unsafe state directory {dir} (...)", "build http client",
// "download restic", "read restic download", "restic {platform} download checksum
// mismatch", "create {dir}", "write restic download", "create restic binary", "run
// bunzip2", "bunzip2 restic exited with {status}", "mark restic executable", "install
// restic".
runtime::Task<Result<std::filesystem::path>> ensure_restic(std::filesystem::path dir, ResticSource source = {});

}  // namespace morvane::host_core::backup
