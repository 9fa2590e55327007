#pragma once
// The one door through which the daemon starts a child process. Whatever it starts
// (docker, restic, bunzip2, git, cargo, ssh, iptables, the builder-loop, the staged
// daemon, the system's tools) comes through `start`, which takes
//   - a `Program` (program.hpp): found by the checked lookup, nothing else makes one;
//   - an `Environment`: the variables named one by one, with values of the caller's or
//     the daemon's own for names the caller lists; never the daemon's whole environment,
//     and never the control plane's API key;
//   - a `WorkDir`: a directory walked and checked on its real path, held open, and
//     entered by that descriptor; none means "/";
//   - directories it is to see covered by a file system of its own (`Launch::covered`).
// Every child ends with the daemon, however the daemon ends (SIGKILL included: the
// kernel's parent-death signal), and starts with the descriptor limit the daemon was
// started with, not the one it raised for itself. Nothing else in the daemon starts a
// process; a test reads the sources to keep it so.
//
//   launch::Launch run(std::move(*git.found), {"fetch", "--quiet"});
//   run.env.set("PATH", tool_path).pass("LANG").pass({"TMPDIR", launch::Place::temp_dir});
//   run.cwd = std::move(*repo_dir);
//   auto child = launch::start(run);   // Result<runtime::Child>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/files/walk_path.hpp"
#include "host_core/launch/program.hpp"
#include "host_core/launch/variables.hpp"
#include "runtime/child.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::launch {

using runtime::Task;
using schema_error::Result;

// The name of the variable that carries the control plane's API key. No child gets it.
inline constexpr std::string_view API_KEY_VARIABLE = "MORVANE_API_KEY";

// A child's whole environment, in order; a later entry of a name replaces an earlier one.
class Environment {
public:
    Environment() = default;
    // `name` = `value`.
    Environment& set(std::string name, std::string value);
    // `name` with the daemon's own value, when the daemon has it set to valid UTF-8.
    Environment& pass(std::string_view name);
    // The same, held to the rule of its place when it names one (variables.hpp).
    Environment& pass(const Passed& variable);
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    // The value given to `name`, if any.
    std::optional<std::string> value(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

class WorkDir;
std::expected<WorkDir, files::PathFault> checked_work_dir(const std::filesystem::path& path);

// A directory a child works in: walked as files::walk_path walks one (every directory on
// its real path root's or the daemon's user's and closed to others, a sticky one
// allowed; no other user's link), held open, and entered by that descriptor.
class WorkDir {
public:
    const std::filesystem::path& path() const { return path_; }  // absolute, without links
    int fd() const { return dir_.get(); }

private:
    WorkDir(runtime::Fd dir, std::filesystem::path path) : dir_(std::move(dir)), path_(std::move(path)) {}
    runtime::Fd dir_;
    std::filesystem::path path_;
    friend std::expected<WorkDir, files::PathFault> checked_work_dir(const std::filesystem::path& path);
};

struct Launch {
    explicit Launch(Program program, std::vector<std::string> args = {})
        : program(std::move(program)), args(std::move(args)) {}

    Program program;
    std::vector<std::string> args;
    Environment env;
    std::optional<WorkDir> cwd;  // absent: "/"
    // The name the child is given as its argv[0]; empty: the program's name.
    std::string arg0;
    runtime::Stdio in = runtime::Stdio::Null;
    runtime::Stdio out = runtime::Stdio::Null;
    runtime::Stdio err = runtime::Stdio::Null;
    int in_fd = -1;  // for Stdio::File, kept open by the caller until `start` returns
    int out_fd = -1;
    int err_fd = -1;
    // A descriptor the child gets as runtime::PASSED_FD; not with an opened program, which
    // takes that number itself.
    int pass_fd = -1;
    // The child leads a process group of its own, ended with it.
    bool own_group = false;
    // Directories (walked and held as a working directory is) that the child and all it
    // starts see empty, covered by a file system in memory of their own that no other
    // process reaches by any name: what the child writes there is out of every other
    // user's reach for as long as it runs, whatever names of the directory exist, and is
    // gone when it ends. Only for a daemon running as root (the start fails otherwise).
    std::vector<WorkDir> covered;
    // A mount namespace the daemon holds (`hold_space`) that the child runs in, and its
    // working directory there, in place of `cwd`; `covered` is made in a copy of it.
    std::optional<runtime::EnteredSpace> entered;
};

// Starts the child. Failures as runtime::start_process words them ("spawn {path}").
Result<runtime::Child> start(const Launch& launch);

// Whether the system lets the daemon cover `dir` for a child (Launch::covered): tried in a
// child that runs nothing. How the system refused it, or none; fails when no child could be
// made.
Result<std::optional<runtime::CoverRefusal>> cover_refused(const WorkDir& dir);

// A mount namespace held for children to run in (Launch::entered), in which each of
// `covered` (walked and held as a working directory is) is covered by a file system in
// memory that no other process reaches by any name (runtime::hold_mount_namespace).
Result<runtime::HeldSpace> hold_space(const std::vector<const WorkDir*>& covered);

// Whether the system lets the daemon start a child in a held space (Launch::entered): tried
// in a child that runs nothing. How the system refused it, or none; fails when no child
// could be made.
Result<std::optional<runtime::CoverRefusal>> enter_refused(const runtime::EnteredSpace& space);

// Runs the child to its end, its standard output and error collected in full.
Task<Result<runtime::Output>> output(Launch launch);

// The soft descriptor limit children start with: the one the daemon had before it raised
// its own (descriptor_table.hpp), or absent when it raised none.
std::optional<unsigned long> children_descriptor_limit();
void set_children_descriptor_limit(unsigned long soft);

}  // namespace morvane::host_core::launch
