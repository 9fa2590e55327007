#pragma once
// The programs the daemon starts, and the one way they are found. The daemon may run as
// root, so a program is run only when nobody but root and the daemon's user could have
// written it or swapped it: the program and every directory and link on its real path
// pass files::trusted_program, or the program is an open file whose owner and mode were
// checked on that descriptor, which is then what runs. `Program` is made by nothing else,
// and `launch::start` (launch.hpp) starts nothing else.
//
//   auto git = launch::find_on_path("git", tool_path);   // git.found, git.refused
//   auto restic = launch::checked_program(restic_path);  // Program or Refusal
//
// A candidate that is there but refused is logged ("program refused", with the program's
// path and the reason) and passed over, so the search goes on to the next one; one that
// is not there, or is no executable regular file, is passed over without a word.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/files/walk_path.hpp"
#include "runtime/fd.hpp"

namespace morvane::host_core::launch {

inline constexpr std::string_view log_target = "morvane_host_core::launch";

// Why a program is not run: the sentence of files::trusted_program (its path, owner and
// mode or the directory or link on the way, and the mend), or the system's words.
struct Refusal {
    std::filesystem::path path;  // as it was asked for
    std::string cause;
    bool missing = false;    // nothing is at that name
    bool untrusted = false;  // another user could have written it, or changed the way to it
};

class Program;
std::expected<Program, Refusal> checked_program(const std::filesystem::path& path);
std::expected<Program, Refusal> opened_program(runtime::Fd file, std::filesystem::path name);

// A program that passed the check: what `launch::start` runs.
class Program {
public:
    // The path run: without links; for an opened program, the name it was opened by.
    const std::filesystem::path& path() const { return path_; }
    // The name it was asked for by, which it is given as its argv[0]: a program reached
    // through a link may be one of many names of one file (iptables, rustup's cargo) and
    // tell by it what it is to do.
    const std::filesystem::path& name() const { return name_; }
    // The open file that runs in place of `path`, or -1.
    int fd() const { return file_ ? file_->get() : -1; }

private:
    Program(std::filesystem::path path, std::filesystem::path name, std::shared_ptr<const runtime::Fd> file = nullptr)
        : path_(std::move(path)), name_(std::move(name)), file_(std::move(file)) {}
    std::filesystem::path path_;
    std::filesystem::path name_;
    std::shared_ptr<const runtime::Fd> file_;

    friend std::expected<Program, Refusal> checked_program(const std::filesystem::path& path);
    friend std::expected<Program, Refusal> opened_program(runtime::Fd file, std::filesystem::path name);
};

// The result of a search: the first candidate that passed, and those refused before it.
struct Search {
    std::optional<Program> found;
    std::vector<Refusal> refused;

    // "{path} ({cause})" for each refused candidate, joined with "; "; empty when none was.
    std::string refusals() const;
};

// The first of `candidates` that is an executable regular file (links followed) and
// passes `checked_program`. Refused candidates are logged and listed.
Search find_program(const std::vector<std::filesystem::path>& candidates);

// `name` in each absolute entry of the PATH value `path_value`, in order. Empty and
// relative entries are skipped: the search must not depend on a working directory.
std::vector<std::filesystem::path> path_candidates(std::string_view name, std::string_view path_value);

// find_program of path_candidates.
Search find_on_path(std::string_view name, std::string_view path_value);

// Why a child could run, by name, from the directory `dir` (walked to and open for
// reading) a program the daemon would refuse: the first regular file in it that
// files::untrusted_file refuses, or link in it whose real path files::trusted_program
// refuses ("{entry} is a link: {cause}") or that leads to nothing where another user could
// make something ("{entry} is a link to {path}, which is not there, and {fault}"). What is
// neither, and a link to a directory, runs nothing and is passed over. Absent when none is.
std::optional<std::string> untrusted_program_in(const files::WalkedPath& dir);

// Why a child told to run or read `path` (a setting names it) could be given what another
// user wrote: held to the rule a directory of a search path is, whatever it names. The
// way to it is walked as files::walk_path walks (a sticky directory on the way passes,
// no link of another user's) and where it really lies
//   - a regular file is one files::untrusted_file passes;
//   - a directory, or anything else there, is root's or the daemon's user's and writable
//     by neither group nor others, sticky or not;
//   - nothing there passes only when no other user could make it: the directory that
//     would hold the first missing name is closed to others, sticky or not.
// A character device of root's or the daemon's user's (/dev/null, /dev/tty) passes
// whatever its mode: it runs nothing. Absent when it passes; else a sentence naming
// the entry at fault and its mend.
std::optional<std::string> untrusted_place(const std::filesystem::path& path);

// A PATH value for a child that looks programs up by itself (docker its credential
// helpers, cargo its rustc and cc, git its ssh): the entries of `dirs` that are
// directories only root or the daemon's user can add names to (reached as
// files::walk_path walks, a sticky directory on the way allowed as it is for a home and a
// program; the directory itself refused when sticky) and that hold no program
// untrusted_program_in names, joined with ':'. An entry that is refused is logged ("path entry refused", with the
// directory and the reason, which names the entry at fault) and left out; one that is
// missing, relative or holds ':' is left out without a word.
std::string checked_path_value(const std::vector<std::filesystem::path>& dirs);

}  // namespace morvane::host_core::launch
