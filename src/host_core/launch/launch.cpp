/*
 * Turns a launch description into the command the runtime layer runs, and holds the environment,
 * working directory and descriptor limit that go into it. `start` and `output` both go through
 * `command_of`, so a child is set up alike whether it is handed back running or run to its end.
 * The command carries bare descriptor numbers, so the `Launch` must outlive its use. The
 * children's limit is process-wide: a launch takes the value in force when its command is built.
 */
#include "host_core/launch/launch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace morvane::host_core::launch {

namespace fs = std::filesystem;

namespace {

// Stands for "none set", so this one value can't be stored as a limit: it reads back as absent.
constexpr unsigned long NO_LIMIT_SET = std::numeric_limits<unsigned long>::max();
std::atomic<unsigned long> children_soft_limit{NO_LIMIT_SET};

// Where an opened program is run from: the descriptor the child gets it under.
constexpr std::string_view OPENED_PROGRAM = "/proc/self/fd/3";
// The path above spells the number out, so a change of the constant must stop the build.
static_assert(runtime::PASSED_FD == 3);

Result<runtime::Command> command_of(const Launch& launch) {
    runtime::Command command;
    const bool opened = launch.program.fd() >= 0;
    command.program = opened ? std::string(OPENED_PROGRAM) : launch.program.path().string();
    // Without this an opened program would see /proc/self/fd/3 as its own name.
    command.arg0 = launch.arg0.empty() ? launch.program.name().string() : launch.arg0;
    command.args = launch.args;
    command.env = launch.env.entries();
    command.inherit_env = false;
    // A held space brings its own working directory, so `cwd` is ignored when both are given.
    if (launch.entered) {
        command.entered = launch.entered;
    } else if (launch.cwd) {
        command.cwd_fd = launch.cwd->fd();
    } else {
        command.cwd = "/";
    }
    command.in = launch.in;
    command.out = launch.out;
    command.err = launch.err;
    command.in_fd = launch.in_fd;
    command.out_fd = launch.out_fd;
    command.err_fd = launch.err_fd;
    // Only one descriptor fits here; both callers turn away a launch that needs two.
    command.pass_fd = opened ? launch.program.fd() : launch.pass_fd;
    command.own_group = launch.own_group;
    command.dies_with_parent = true;
    command.nofile_soft = children_descriptor_limit();
    for (const WorkDir& dir : launch.covered) {
        struct stat info {};
        if (::fstat(dir.fd(), &info) != 0) {
            return schema_error::fail(fmt::format("spawn {}: {}: {}", launch.program.path().string(),
                                                  dir.path().string(), std::strerror(errno)));
        }
        // Device and inode are read from the held descriptor, so they identify the directory that
        // was checked even if its path has since been renamed.
        command.covered.push_back({dir.path().string(), info.st_dev, info.st_ino});
    }
    return command;
}

}  // namespace

Environment& Environment::set(std::string name, std::string value) {
    // A replaced name moves to the end: PATH, LANG, then PATH set again gives LANG, PATH.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == name; });
    entries_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Environment& Environment::pass(std::string_view name) { return pass(Passed{name}); }

Environment& Environment::pass(const Passed& variable) {
    // When there is no value to pass, an earlier entry of that name stays as it was.
    if (auto value = passed_value(variable)) set(std::string(variable.name), std::move(*value));
    return *this;
}

std::optional<std::string> Environment::value(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::expected<WorkDir, files::PathFault> checked_work_dir(const fs::path& path) {
    // Nothing is created here: a missing directory comes back as a fault.
    auto walked = files::walk_path(path, files::WalkEnd::directory);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return WorkDir(std::move(walked->dir), std::move(walked->path));
}

Result<runtime::Child> start(const Launch& launch) {
    if (launch.program.fd() >= 0 && launch.pass_fd >= 0) {
        return schema_error::fail(fmt::format("spawn {}: an opened program takes the passed descriptor's place",
                                              launch.program.path().string()));
    }
    auto command = command_of(launch);
    if (!command) return std::unexpected(std::move(command.error()));
    return runtime::start_process(*command);
}

Result<std::optional<runtime::CoverRefusal>> cover_refused(const WorkDir& dir) {
    struct stat info {};
    if (::fstat(dir.fd(), &info) != 0) return schema_error::fail(fmt::format("{}: {}", dir.path().string(), std::strerror(errno)));
    return runtime::cover_refused({{dir.path().string(), info.st_dev, info.st_ino}});
}

Result<runtime::HeldSpace> hold_space(const std::vector<const WorkDir*>& covered) {
    std::vector<runtime::CoveredDir> dirs;
    // One directory that can't be examined fails the whole call before any namespace is asked for.
    // The pointers must not be null.
    for (const WorkDir* dir : covered) {
        struct stat info {};
        if (::fstat(dir->fd(), &info) != 0) {
            return schema_error::fail(
                fmt::format("hold a mount namespace: {}: {}", dir->path().string(), std::strerror(errno)));
        }
        dirs.push_back({dir->path().string(), info.st_dev, info.st_ino});
    }
    return runtime::hold_mount_namespace(dirs);
}

Result<std::optional<runtime::CoverRefusal>> enter_refused(const runtime::EnteredSpace& space) {
    return runtime::enter_refused(space);
}

// Taken by value so that the coroutine owns the descriptors until the child has ended.
Task<Result<runtime::Output>> output(Launch launch) {
    if (launch.program.fd() >= 0 && launch.pass_fd >= 0) {
        // `start` is called only for its wording: under this same condition it returns the error
        // before anything is spawned.
        co_return std::unexpected(start(launch).error());
    }
    auto command = command_of(launch);
    if (!command) co_return std::unexpected(std::move(command.error()));
    co_return co_await runtime::process_output(std::move(*command));
}

std::optional<unsigned long> children_descriptor_limit() {
    // Relaxed order is enough, as no other data is published along with the number.
    const auto soft = children_soft_limit.load(std::memory_order_relaxed);
    if (soft == NO_LIMIT_SET) return std::nullopt;
    return soft;
}

void set_children_descriptor_limit(unsigned long soft) { children_soft_limit.store(soft, std::memory_order_relaxed); }

}  // namespace morvane::host_core::launch
