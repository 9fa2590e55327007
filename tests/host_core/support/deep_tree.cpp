/*
 * Builds, reads and removes nested directories by holding a descriptor of the current level and
 * opening the next one relative to it, so each system call sees a single name. The path overloads
 * open the start directory and hand its descriptor to the descriptor overloads. Reading and
 * removing both decide whether to go deeper by asking what the link name is at the current level.
 */
#include "host_core/support/deep_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "runtime/fd.hpp"

namespace morvane::test {

namespace {

using runtime::Fd;

// O_NOFOLLOW makes the open fail on a symbolic link in place of a directory, so a walk cannot be
// led out of its tree.
constexpr int DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Fd open_at(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), DIRECTORY));
    if (!fd) throw std::runtime_error(fmt::format("open {}: {}", name, std::strerror(errno)));
    return fd;
}

// Opens "." anew because fdopendir takes its descriptor over and closedir closes it, while the
// caller still needs `dir`. A dup would share the read position with `dir`; a new open starts at
// the first entry.
std::vector<std::string> names_in(int dir) {
    DIR* stream = ::fdopendir(::openat(dir, ".", DIRECTORY));
    if (stream == nullptr) throw std::runtime_error("read a directory of the chain");
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

// A symbolic link is looked at itself, not followed. What cannot be opened for reading, such as a
// link, gives an empty text.
std::string content(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
    if (S_ISDIR(st.st_mode)) return "directory";
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    for (ssize_t n; file && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Fd open_path(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), DIRECTORY));
    if (!fd) throw std::runtime_error(fmt::format("open {}: {}", dir.string(), std::strerror(errno)));
    return fd;
}

}  // namespace

std::filesystem::path deep_tree_base() {
    const std::filesystem::path memory = "/dev/shm";
    return ::access(memory.c_str(), W_OK | X_OK) == 0 ? memory : std::filesystem::temp_directory_path();
}

// Works on a duplicate, so the caller's descriptor stays open. Levels that already exist are taken
// as they are, and a depth of 0 puts the files straight into `dir`.
void make_chain(int dir, std::size_t depth, const std::map<std::string, std::string>& files, const std::string& link) {
    Fd at(::dup(dir));
    for (std::size_t level = 0; level < depth; ++level) {
        if (::mkdirat(at.get(), link.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error(fmt::format("make level {}: {}", level, std::strerror(errno)));
        }
        at = open_at(at.get(), link);
    }
    for (const auto& [name, text] : files) {
        Fd file(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error(fmt::format("write {}: {}", name, std::strerror(errno)));
        }
    }
}

void make_chain(const std::filesystem::path& dir, std::size_t depth, const std::map<std::string, std::string>& files,
                const std::string& link) {
    std::filesystem::create_directories(dir);
    // The temporary descriptor lives until the end of this full expression, so it stays open
    // throughout the call.
    make_chain(open_path(dir).get(), depth, files, link);
}

Chain read_chain(int dir, const std::string& link) {
    Chain chain;
    Fd at(::dup(dir));
    for (;;) {
        const auto names = names_in(at.get());
        // Goes on only where the link is the sole entry. With depth 2 and one file "a" at the
        // bottom, two steps are counted and `end` holds just "a". A directory holding the link
        // beside something else is itself the end, and the link is listed there as "directory".
        if (names.size() == 1 && names.front() == link && content(at.get(), link) == "directory") {
            at = open_at(at.get(), link);
            ++chain.depth;
            continue;
        }
        for (const auto& name : names) chain.end[name] = content(at.get(), name);
        return chain;
    }
}

Chain read_chain(const std::filesystem::path& dir, const std::string& link) {
    return read_chain(open_path(dir).get(), link);
}

// Unlike read_chain, this follows the link even when it has siblings. The caller owns the
// descriptor returned and must close it.
int open_chain_end(const std::filesystem::path& dir, const std::string& link) {
    Fd at = open_path(dir);
    while (content(at.get(), link) == "directory") at = open_at(at.get(), link);
    return at.release();
}

void remove_chain(const std::filesystem::path& dir, const std::string& link) {
    Fd at = open_path(dir);
    std::size_t depth = 0;
    // Each level is made accessible to its owner before it is opened, so that a chain whose modes
    // were closed can still be entered and emptied. The count tells the way back how many levels
    // to climb.
    for (; content(at.get(), link) == "directory"; ++depth) {
        ::fchmodat(at.get(), link.c_str(), 0700, 0);
        at = open_at(at.get(), link);
    }
    // The end: files, and directories of files.
    for (const auto& name : names_in(at.get())) {
        // Unlinking without AT_REMOVEDIR fails on a directory, which is how directories are told
        // from files here.
        if (::unlinkat(at.get(), name.c_str(), 0) == 0) continue;
        Fd inner = open_at(at.get(), name);
        for (const auto& file : names_in(inner.get())) ::unlinkat(inner.get(), file.c_str(), 0);
        ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
    }
    // A directory can be removed only from its parent and only when empty, hence bottom up through
    // "..". For depth 2 this climbs twice and removes one link each time, leaving `dir` itself in
    // place.
    for (; depth > 0; --depth) {
        at = open_at(at.get(), "..");
        if (::unlinkat(at.get(), link.c_str(), AT_REMOVEDIR) != 0) {
            throw std::runtime_error(fmt::format("remove level {}: {}", depth, std::strerror(errno)));
        }
    }
}

}  // namespace morvane::test
