#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/builder/tree/mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// A directory the walk went into: its name in the directory above, and that directory's
// identity, which ".." must lead back to.
struct Descent {
    std::string name;
    Identity above;
};

class Removal {
public:
    Removal(int parent, const fs::path& shown) : parent_(parent), shown_(shown) {}

    Status run(const std::string& name) {
        struct stat info {};
        if (::fstat(parent_, &info) != 0) return std::unexpected(schema_error::context_error(last_error(), remove_text()));
        if (::fstatat(parent_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(schema_error::context_error(last_error(), remove_text()));
        }
        struct stat above {};
        (void)::fstat(parent_, &above);
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(parent_, name.c_str(), 0) != 0) fail(last_error().message(), "");
            return result();
        }
        auto top = enter(parent_, name, info);
        if (!top) return result();
        levels_.push_back(Descent{name, identity(above)});
        UniqueFd current = std::move(*top);
        while (true) {
            auto next = clear_files_or_descend(current.get());
            if (next) {
                current = std::move(*next);
                continue;
            }
            // Nothing more to do in this directory: back up, and remove it from there.
            const Descent level = std::move(levels_.back());
            levels_.pop_back();
            struct stat mine {};
            (void)::fstat(current.get(), &mine);
            UniqueFd up;
            int up_fd = parent_;
            if (!levels_.empty()) {
                up = UniqueFd(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat seen {};
                if (!up || ::fstat(up.get(), &seen) != 0 || identity(seen) != level.above) {
                    // Only root could have moved a directory of ours that nobody else may write:
                    // stop rather than remove anything outside the tree.
                    fail("a directory on the way moved away", where(level.name));
                    return result();
                }
                up_fd = up.get();
            }
            current = UniqueFd();
            if (::unlinkat(up_fd, level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                left_.insert(identity(mine));
                fail(last_error().message(), where(level.name));
            }
            if (levels_.empty()) return result();
            current = std::move(up);
        }
    }

private:
    // Removes the files of the directory until it finds a subdirectory to go into, which
    // it opens; nothing when none is left.
    std::optional<UniqueFd> clear_files_or_descend(int dir) {
        const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            if (listed >= 0) ::close(listed);
            fail(last_error().message(), where());
            return std::nullopt;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
        ::rewinddir(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (left_.contains(identity(info))) continue;
            if (S_ISDIR(info.st_mode)) {
                if (auto inside = enter(dir, name, info)) {
                    struct stat self {};
                    (void)::fstat(dir, &self);
                    levels_.push_back(Descent{name, identity(self)});
                    return inside;
                }
                continue;
            }
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
                left_.insert(identity(info));
                fail(last_error().message(), where(name));
            }
        }
        return std::nullopt;
    }

    // Opens a subdirectory to clear it: only one that is still the entry just looked at and
    // that nobody but this user may change; another is left as it is.
    std::optional<UniqueFd> enter(int dir, const std::string& name, const struct stat& seen) {
        if (auto wrong = foreign_or_shared(seen)) {
            left_.insert(identity(seen));
            fail(*wrong, where(name));
            return std::nullopt;
        }
        UniqueFd inside(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!inside || ::fstat(inside.get(), &info) != 0 || identity(info) != identity(seen)) {
            left_.insert(identity(seen));
            fail(inside ? "replaced while it was removed" : last_error().message(), where(name));
            return std::nullopt;
        }
        // What a mount brings in lives elsewhere: it stays, and so does the mount.
        if (mounted_here(inside.get(), dir)) {
            left_.insert(identity(seen));
            fail("a mount point", where(name));
            return std::nullopt;
        }
        return inside;
    }

    // The path of an entry of the current directory, for a message.
    fs::path where(const std::string& name = {}) const {
        fs::path path = shown_;
        for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
        if (!name.empty() && !levels_.empty()) path /= name;
        return path;
    }

    std::string remove_text() const { return fmt::format("remove {}", path_text(shown_)); }

    void fail(const std::string& what, const fs::path& path) {
        if (!first_failure_) first_failure_ = fmt::format("{}: {}", path_text(path.empty() ? shown_ : path), what);
    }

    Status result() const {
        if (!first_failure_) return {};
        return std::unexpected(schema_error::context_error(*first_failure_, remove_text()));
    }

    int parent_;
    fs::path shown_;
    std::vector<Descent> levels_;
    std::set<Identity> left_;
    std::optional<std::string> first_failure_;
};

}  // namespace

Status remove_tree(int parent, const std::string& name, const fs::path& shown) {
    return Removal(parent, shown).run(name);
}

}  // namespace morvane::host_core::builder
