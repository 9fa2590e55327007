/*
 * Makes sure that the binary taken after a cargo build was made by that build and not left by an
 * earlier one. The caller reads the clock and removes the old binary with its hashed copies in
 * deps before cargo runs, then opens the product with that same time, which the file's change time
 * must not precede. Directories are opened from descriptors one name at a time, and both ways of
 * opening the product share one set of checks, differing only in how they reach the target. The
 * record of what was removed later tells which paths in the target the build is expected to write
 * again.
 */
#include "host_core/builder/tree/built_product.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {
// A directory below the open target `dir` (shown as `shown`), never through a link;
// absent when it is not there.
Result<std::optional<UniqueFd>> open_below(UniqueFd dir, const fs::path& shown, const fs::path& below) {
    // O_NOFOLLOW guards only the last component of a path, so "release/deps" is opened as
    // "release" and then "deps", and a link at either step is refused.
    for (const auto& name : below) {
        const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing name counts as absent; a link or a plain file in a directory's place is a
        // failure.
        if (fd < 0 && errno == ENOENT) return std::optional<UniqueFd>();
        if (fd < 0) {
            return std::unexpected(schema_error::context_error(
                last_error(), fmt::format("open builder directory {}", path_text(shown / below))));
        }
        dir = UniqueFd(fd);
    }
    return std::optional<UniqueFd>(std::move(dir));
}

// A directory below the build target, never through a link; absent when it is not there.
Result<std::optional<UniqueFd>> open_target_dir(const BuilderPaths& paths, const fs::path& below) {
    auto target = open_private_dir(paths.work_dir, paths.build_target().lexically_relative(paths.work_dir), false);
    if (!target) return std::unexpected(std::move(target.error()));
    return open_below(std::move(*target), paths.build_target(), below);
}

// The name cargo gives `bin` in deps, before the hash: "-" made "_".
std::string twin_prefix(std::string_view bin) {
    std::string prefix(bin);
    for (auto& c : prefix) {
        if (c == '-') c = '_';
    }
    return prefix;
}

// Whether `name` is cargo's copy of `bin` in deps: "{bin with _ for -}-{hex hash}".
bool is_twin(std::string_view name, std::string_view bin) {
    std::string prefix = twin_prefix(bin) + '-';
    // For `bin` "a-b" the prefix is "a_b-": "a_b-12ef" is a twin, while "a_b-" has no hash and
    // "a_b-12ef.d" fails on the dot.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The twins of `bin` in the open deps directory.
std::expected<std::vector<std::string>, std::error_code> twins(int deps, std::string_view bin) {
    auto names = dir_entries(deps);
    // The reason is read from errno, so no other call may come between the listing and this line.
    if (!names) return std::unexpected(last_error());
    std::erase_if(*names, [&](const std::string& name) { return !is_twin(name, bin); });
    return std::move(*names);
}

// Strict: equal times are not before, so a file stamped in the same clock tick as the start of the
// build passes.
bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

// The kernel stamps files from its coarse clock, which lags the precise one by up to a tick. A
// precise start time could be later than the stamp of a file made just after it, and a new product
// would look old.
struct timespec build_clock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Paths are relative to the target. With package "p", bin "a-b" and unit "12ef", it accepts
// "release/deps/a_b-12ef.d" and whatever lies below "release/.fingerprint/p-12ef/"; the closing
// slash keeps "p-12ef0" out.
bool ClearedProduct::made_again(std::string_view path) const {
    const auto is = [&](std::string_view other) { return path == other; };
    if (std::any_of(removed.begin(), removed.end(), is) || path == fmt::format("release/{}.d", bin)) return true;
    for (const auto& unit : units) {
        if (path == fmt::format("release/deps/{}-{}.d", twin_prefix(bin), unit) ||
            path.starts_with(fmt::format("release/.fingerprint/{}-{}/", package, unit))) {
            return true;
        }
    }
    return false;
}

// Names already missing are no failure. A failure midway leaves the earlier removals done.
Result<ClearedProduct> clear_product(const BuilderPaths& paths, std::string_view package, std::string_view bin) {
    const std::string name(bin);
    const auto failed = [&](std::error_code ec) {
        return std::unexpected(schema_error::context_error(ec, fmt::format("remove the built {}", name)));
    };
    ClearedProduct cleared{std::string(package), name, {}, {}};
    auto release = open_target_dir(paths, "release");
    if (!release) return std::unexpected(std::move(release.error()));
    if (!*release) return cleared;
    if (::unlinkat((*release)->get(), name.c_str(), 0) == 0) {
        cleared.removed.push_back("release/" + name);
    } else if (errno != ENOENT) {
        return failed(last_error());
    }
    // The copies in deps must go too: cargo could otherwise link an old one back into release, and
    // a new link renews the file's change time, so it would pass for fresh.
    auto deps = open_target_dir(paths, fs::path("release") / "deps");
    if (!deps) return std::unexpected(std::move(deps.error()));
    if (!*deps) return cleared;
    auto found = twins((*deps)->get(), bin);
    if (!found) return failed(found.error());
    for (const auto& twin : *found) {
        if (::unlinkat((*deps)->get(), twin.c_str(), 0) == 0) {
            cleared.removed.push_back("release/deps/" + twin);
            // The hash follows the prefix and its dash: for "a_b-12ef", 3 + 1 characters are
            // skipped, leaving "12ef".
            cleared.units.push_back(twin.substr(twin_prefix(bin).size() + 1));
        } else if (errno != ENOENT) {
            return failed(last_error());
        }
    }
    return cleared;
}

namespace {

// open_product's checks, the target's directories opened by `open_dir`.
template <class OpenDir>
Result<UniqueFd> checked_product(const OpenDir& open_dir, const fs::path& shown, std::string_view bin,
                                 const struct timespec& began) {
    const fs::path path = shown / "release" / std::string(bin);
    const auto untrusted = [&](std::string what) {
        return std::unexpected(
            schema_error::context_error(std::move(what), fmt::format("untrusted built {} {}", bin, path_text(path))));
    };
    auto release = open_dir("release");
    if (!release) return std::unexpected(std::move(release.error()));
    if (!*release) return untrusted("not built");
    const std::string name(bin);
    auto file = open_own_file((*release)->get(), name);
    if (!file) return untrusted(file.error().what);
    struct stat info {};
    // Taken from the open descriptor, so the checks below concern the very file that is returned,
    // even if its name is replaced meanwhile.
    if (::fstat(file->get(), &info) != 0) return untrusted(last_error().message());
    // The change time is compared because a write time can be set back by a program.
    if (before(info.st_ctim, began)) return untrusted("left from before the build (cargo did not make it anew)");
    if (info.st_nlink > 2) return untrusted(fmt::format("has {} names", info.st_nlink));
    if (info.st_nlink == 2) {
        // The second name must be cargo's own copy in deps, and nothing else.
        auto deps = open_dir(fs::path("release") / "deps");
        if (!deps) return std::unexpected(std::move(deps.error()));
        bool twin = false;
        if (*deps) {
            auto found = twins((*deps)->get(), bin);
            if (!found) return untrusted(found.error().message());
            for (const auto& candidate : *found) {
                struct stat other {};
                // An inode number is unique only within one file system, so the device must match
                // as well. A candidate that cannot be read is passed over, and without a match the
                // product is refused.
                if (::fstatat((*deps)->get(), candidate.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                    other.st_dev == info.st_dev && other.st_ino == info.st_ino) {
                    twin = true;
                }
            }
        }
        if (!twin) return untrusted("has a second name outside cargo's deps");
    }
    return std::move(*file);
}

}  // namespace

Result<UniqueFd> open_product(const BuilderPaths& paths, std::string_view bin, const struct timespec& began) {
    const auto open_dir = [&](const fs::path& below) { return open_target_dir(paths, below); };
    return checked_product(open_dir, paths.build_target(), bin, began);
}

Result<UniqueFd> open_product(int target, const fs::path& shown, std::string_view bin, const struct timespec& began) {
    const auto open_dir = [&](const fs::path& below) -> Result<std::optional<UniqueFd>> {
        // `open_below` takes over the descriptor it is given, so each call gets a new one and the
        // caller's `target` stays open.
        UniqueFd root(::openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) {
            return std::unexpected(
                schema_error::context_error(last_error(), fmt::format("open builder directory {}", path_text(shown))));
        }
        return open_below(std::move(root), shown, below);
    };
    return checked_product(open_dir, shown, bin, began);
}

}  // namespace morvane::host_core::builder
