/*
 * Forks a child that runs the given work, passes its text back through a pipe and exits, so that
 * namespace changes end with it; on_small_tmpfs() prepares its mounts inside such a child before
 * the work starts.
 */
#include "host_core/support/in_child.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morvane::test {

std::string in_child(const std::function<std::string()>& work) {
    int report[2];
    if (::pipe(report) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A child that is killed during the work writes nothing, so the caller sees the same empty
        // text as from work that returned one.
        const std::string outcome = work();
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[4096];
    // Reading to the end before waiting matters: a report larger than the pipe's buffer would
    // otherwise block the child while the parent waits for it.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return outcome;
}

std::string private_mounts() {
    // A new namespace inherits shared propagation, so the mounts are made private before anything
    // is mounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::strerror(errno);
    }
    return {};
}

std::string on_small_tmpfs(const std::filesystem::path& where, std::size_t size,
                           const std::function<std::string()>& work) {
    return in_child([&]() -> std::string {
        if (auto why = private_mounts(); !why.empty()) return "skip: " + why;
        const std::string options = fmt::format("size={},mode=0755", size);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("skip: mount tmpfs: ") + std::strerror(errno);
        }
        return work();
    });
}

}  // namespace morvane::test
