/*
 * Keeps small private files outside the work tree and installs built executables in the tree so
 * that they can be held against those files. Reading, writing and removing a record all pass
 * through open_record_dir first, which begins the directory afresh when it was not the daemon's
 * own, so that older records then read as absent. install_build ties the two sides together: it
 * copies, records the copy's digest, and only then renames. recorded_digest and file_sha256 supply
 * the two values to compare, both as hex text.
 */
#include "host_core/builder/tree/build_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/os_error.hpp"
#include "host_core/sha256.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t SHA256_HEX_DIGITS = 64;

// Upper-case digits are refused too, so a digest has just one spelling and can be compared as
// text.
bool is_sha256_hex(std::string_view text) {
    return text.size() == SHA256_HEX_DIGITS && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Status renew_foreign_dir(const fs::path& dir, std::string_view what, bool open_counts) {
    fs::path normal = dir.lexically_normal();
    // A path with a trailing slash has an empty last part: "a/b/" becomes "a/b" here, so that the
    // name below is "b" and the directory above is "a", not "a/b" itself.
    if (!normal.has_filename()) normal = normal.parent_path();
    // The way there, its last directory included, must be out of other users' reach now:
    // then nobody else can put the directory back once it is gone.
    auto parent = files::walk_path(normal.parent_path(), files::WalkEnd::directory, false, 0700,
                                   files::Sticky::refused);
    if (!parent) {
        // With no directory above there is nothing to move aside, which is a success here.
        if (parent.error().kind == files::PathFault::Kind::missing) return {};
        return std::unexpected(schema_error::context_error(
            fault_text(parent.error()), fmt::format("unsafe builder directory {}", path_text(parent.error().path))));
    }
    // The lookup, the move and the removal below all start from this descriptor, so renaming a
    // directory higher up meanwhile cannot lead them elsewhere. It belongs to `parent`, which has
    // to outlive them.
    const int above = parent->dir.get();
    // The directory that holds it is refused as the work directory's way is: nothing is
    // moved or removed in a place the daemon will not work in, whoever put it there.
    struct stat holder {};
    if (::fstat(above, &holder) != 0) {
        return std::unexpected(
            schema_error::context_error(last_error(), fmt::format("open {}", path_text(normal.parent_path()))));
    }
    if (auto wrong = files::open_to_others(holder, files::Sticky::refused)) {
        // open_to_others sees only the stat result and not where it came from, so the path is
        // filled in for the message.
        wrong->path = parent->path;
        return std::unexpected(schema_error::context_error(
            fault_text(*wrong), fmt::format("unsafe builder directory {}", path_text(normal.parent_path()))));
    }
    const std::string name = normal.filename().native();
    struct stat info {};
    // A link is looked at itself, not its target; the owner and type tests below depend on that.
    if (::fstatat(above, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(schema_error::context_error(last_error(), fmt::format("open {}", path_text(normal))));
    }
    // With open_counts, one bit for group or others is enough to lose the directory: 0750 & 0077
    // leaves 0050, while 0700 leaves 0. Without it, being a directory of this user suffices
    // whatever the mode.
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (!open_counts || (info.st_mode & 0077) == 0)) return {};
    // An operator's link in its place is followed and judged by the walk.
    if (S_ISLNK(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::geteuid())) return {};
    MORVANE_WARN("home builder directory was not the daemon's own; beginning it afresh",
                 {{"directory", path_text(normal)},
                  {"what", std::string(what)},
                  {"owner", fmt::format("{}", info.st_uid)},
                  {"mode", fmt::format("{:04o}", info.st_mode & 07777)}});
    // The clock count makes a name unlikely to be taken, and RENAME_NOREPLACE makes the move fail
    // rather than overwrite if it is.
    const std::string aside = fmt::format("{}.removed-{}", name, std::chrono::system_clock::now().time_since_epoch().count());
    if (::renameat2(above, name.c_str(), above, aside.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(schema_error::context_error(last_error(), fmt::format("remove {}", path_text(normal))));
    }
    // The name itself is free since the rename, so a removal that fails is only logged and the
    // caller can still make the directory; what is left stays under the aside name.
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(above, aside.c_str(), 0) != 0) {
            MORVANE_WARN("home builder could not remove what was in its place",
                         {{"error", last_error().message()}, {"directory", path_text(normal)}});
        }
    } else if (auto removed = remove_tree(above, aside, normal.parent_path() / aside); !removed) {
        MORVANE_WARN("home builder could not remove all of it", {{"error", removed.error().display()}});
    }
    return {};
}

Result<UniqueFd> open_record_dir(const BuilderPaths& paths) {
    // Made 0700 and its files 0600: anything else (another owner, a link, access for
    // group or others, as a `chmod -R` of a directory above leaves it) shows that it was
    // open to others at some moment, and nothing in it is the daemon's record any more.
    if (auto renewed = renew_foreign_dir(paths.record_dir(), "record", true); !renewed) {
        return std::unexpected(std::move(renewed.error()));
    }
    return open_private_dir(paths.record_dir(), "", true);
}

Result<std::optional<std::string>> read_record(const BuilderPaths& paths, std::string_view name) {
    // Even a read can change the disk: a directory that is not the daemon's own is replaced by an
    // empty one here, and the record then reads as absent.
    auto dir = open_record_dir(paths);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path path = paths.record_dir() / name;
    const auto refused = [&](std::string what) {
        return std::unexpected(
            schema_error::context_error(std::move(what), fmt::format("read builder record {}", path_text(path))));
    };
    const std::string file_name(name);
    // O_NOFOLLOW makes a link fail with ELOOP, named below. O_NONBLOCK keeps the open from waiting
    // for a writer when a FIFO stands there. The checks then use fstat on this descriptor, so they
    // judge the very file that is read.
    const int fd = ::openat(dir->get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return refused(errno == ELOOP ? "a symbolic link" : last_error().message());
    }
    const UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return refused(last_error().message());
    if (!S_ISREG(info.st_mode)) return refused("not a regular file");
    if (info.st_uid != ::geteuid()) return refused(fmt::format("owned by uid {}, not {}", info.st_uid, ::geteuid()));
    // Written 0600: a file others could read or write at some moment is no record.
    if ((info.st_mode & 0077) != 0) return std::optional<std::string>();
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return std::unexpected(
                schema_error::context_error(last_error(), fmt::format("read builder record {}", path_text(path))));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // Checked after each chunk, so memory stays within one buffer of the limit however long
        // the file is; a file of exactly SMALL_FILE_BYTES still passes.
        if (text.size() > SMALL_FILE_BYTES) {
            return std::unexpected(
                schema_error::context_error("too large", fmt::format("read builder record {}", path_text(path))));
        }
    }
    return std::optional<std::string>(std::move(text));
}

Status write_record(const BuilderPaths& paths, std::string_view name, std::string_view text) {
    // Opened for its checks and to have the directory exist; the descriptor closes at once, as
    // replace_file works by path.
    if (auto dir = open_record_dir(paths); !dir) return std::unexpected(std::move(dir.error()));
    return files::replace_file(paths.record_dir() / name, text, 0600, "tmp");
}

Status remove_record(const BuilderPaths& paths, std::string_view name) {
    auto dir = open_record_dir(paths);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string file(name);
    if (::unlinkat(dir->get(), file.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(schema_error::context_error(
            last_error(), fmt::format("remove builder record {}", path_text(paths.record_dir() / name))));
    }
    return {};
}

std::string digest_record(std::string_view build) { return fmt::format("{}.sha256", build); }

Result<std::optional<std::string>> recorded_digest(const BuilderPaths& paths, std::string_view build) {
    const std::string name = digest_record(build);
    auto text = read_record(paths, name);
    // A failure and an absent record are both handed on unchanged, so the caller can tell them
    // apart.
    if (!text || !*text) return text;
    // install_build ends the digest with a line feed, so the file's 65 bytes trim to the 64 digits
    // tested next.
    const std::string_view sha256 = trim_whitespace(**text);
    if (!is_sha256_hex(sha256)) {
        // Malformed text is an error and not an absent record, so damage is not mistaken for a
        // build that was never recorded.
        return schema_error::fail(fmt::format("builder record {}: not a SHA-256", path_text(paths.record_dir() / name)));
    }
    return std::optional<std::string>(std::string(sha256));
}

// pread leaves the descriptor's own position alone, so it does not matter where that stood, and
// the caller finds it unmoved. The offset grows by what each call returned, as a read may come up
// short.
std::expected<std::string, std::error_code> file_sha256(int fd) {
    Sha256 digest;
    std::array<char, 64 * 1024> buffer{};
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
    return digest.hex();
}

Status install_build(const fs::path& built, const fs::path& dest, const BuilderPaths& paths, std::string_view build,
                     const std::string& copy_context, const std::string& rename_context) {
    // A failed open is reported under copy_context, like a failed copy. `file` keeps the
    // descriptor open until the other overload has returned.
    const int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(schema_error::context_error(last_error(), copy_context));
    const UniqueFd file(fd);
    return install_build(file.get(), dest, paths, build, copy_context, rename_context);
}

Status install_build(int built, const fs::path& dest, const BuilderPaths& paths, std::string_view build,
                     const std::string& copy_context, const std::string& rename_context) {
    fs::path next = dest;
    // Appends to the file name instead of adding a path part: "bin/x" becomes "bin/x.new". Being
    // in the same directory, the copy can be renamed over `dest` in one step.
    next += ".new";
    auto digest = copy_fresh(built, next, copy_context);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The digest is of the copy as copy_fresh wrote it. If this write fails, `dest` is untouched.
    // If the rename fails afterwards, the record already describes the new copy, so an older,
    // different executable at `dest` no longer matches it.
    if (auto recorded = write_record(paths, digest_record(build), *digest + "\n"); !recorded) return recorded;
    std::error_code ec;
    fs::rename(next, dest, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, rename_context));
    return {};
}

}  // namespace morvane::host_core::builder
