#pragma once
// The one place that starts restic. A `Restic` is a prepared invocation (the program and
// the restic variables of one repository); `run` starts restic in a cleared environment,
// reads its output as it comes and waits for it under a time limit.
//
//   Restic restic{program, {{"RESTIC_REPOSITORY", repo}, {"RESTIC_PASSWORD", pw}, ...}};
//   auto out = co_await restic.run({"backup", "--json", dir}, {.limit = hours(6), .keep = Keep::Summary});
//   if (auto ok = out->ok("restic backup"); !ok) ...
//
// restic prints status lines many times a second when its output is no terminal, so a
// run never holds restic's whole output: it keeps what its caller asks for (the last
// summary line of `backup --json`, or the text up to a bound) and a tail of standard error,
// with terminal control sequences taken out.
//
// A run that must end early (its time limit passed, or the invocation's `stop` event was
// set) asks restic to stop first, with SIGINT, so that restic ends its work cleanly;
// restic is killed when it has not ended after RESTIC_STOP_GRACE. A restic that a signal
// ended or interrupted (whoever sent it) may have left its lock in the repository, and
// `restic unlock` then removes it (unlock removes only the locks of restic processes that
// are gone).

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/backup/relay_calls.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

using runtime::Task;

// Most other keys a run that found its key damaged tries (see Restic::run).
inline constexpr std::size_t OTHER_KEYS_TRIED = 8;
// Without a limit of its own a run may take ten minutes.
inline constexpr std::chrono::seconds DEFAULT_RESTIC_LIMIT{600};
// How long restic has, once asked to stop, to end; and the limit of the `restic unlock`
// after a restic that was stopped.
inline constexpr std::chrono::seconds RESTIC_STOP_GRACE{10};
// Most of standard output a run keeps in `Keep::Text` mode; what comes after is dropped.
inline constexpr std::size_t MAX_STDOUT_BYTES = 32 * 1024 * 1024;
// Lines of standard error kept for messages, and the longest line kept whole.
inline constexpr std::size_t STDERR_TAIL_LINES = 64;
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// What of standard output a run keeps.
enum class Keep {
    Text,     // the text, up to MAX_STDOUT_BYTES (a snapshot listing, a config)
    Summary,  // only the last line that is a JSON object with "message_type": "summary"
};

struct RunOptions {
    std::optional<std::chrono::steady_clock::duration> limit{};  // DEFAULT_RESTIC_LIMIT when absent
    Keep keep = Keep::Text;
    // An open directory that restic gets as its descriptor 3, to be named to it as
    // "/proc/self/fd/3"; -1 for none.
    int directory_fd = -1;
    // In Keep::Summary mode, called with each status line of standard output (`backup
    // --json` prints "message_type": "status" many times a second), as restic wrote it.
    std::function<void(std::string_view)> on_status{};
};

struct ResticOutput {
    // What was kept of standard output (see Keep), invalid UTF-8 replaced.
    std::string stdout_text;
    // The last STDERR_TAIL_LINES lines of standard error, joined by line feeds.
    std::string stderr_tail;
    // The line of standard error that says what failed, as written (without its CR): the
    // last that is not blank and not part of a Go stack trace, or the Go runtime's first
    // line ("panic: ...") when restic panicked.
    std::string last_error_line;
    // restic's line saying it could not load a snapshot and went on without it, if one did.
    std::string skipped;
    // Set when standard error anywhere said the repository's config file cannot be opened.
    bool config_unopenable = false;
    // Set when standard error said that what restic read of an object was not what was
    // stored ("invalid data returned"), did not decrypt ("decrypting blob ...", "ciphertext
    // verification failed"), or that it could not load one, and when restore said it could
    // not restore some files ("Fatal: There were N errors"): restic may have read the object
    // from its cache, where a bad answer it once got stays.
    bool unreadable_object = false;
    // The line of standard error that said the repository is already locked, if one did.
    std::string lock_refusal;
    // The key ("keys/{name}") restic opened the repository with, when it then failed on the
    // config file: "Fatal: config or key {name} is damaged: ...", restic 0.14's words when
    // the first key listed that the password opens holds a master key the config file is
    // not encrypted with (a key of another `init` with the same password).
    std::string damaged_key;
    // The exit code; absent when a signal ended restic.
    std::optional<int> code;
    // The signal that ended restic, when one did.
    std::optional<int> signal;
    // What the control plane answered to the run's calls, as the relay kept them; absent
    // for a run whose repository is not reached through the relay.
    std::optional<ControlPlaneAnswers> control_plane;

    // Success for exit code `success` (0 unless given), else "{what} exited with {code or 'a signal'}: {last error
    // line}", followed by "; " and the first call the control plane did not answer
    // (ControlPlaneAnswers::failure) when there was one. restic exits with 0 after going on
    // without what it asked for; a run that did is no success either: "{what} exited with
    // {success}, but {the first call still unanswered}[ (and {n} more calls it did not answer)]",
    // or "{what} exited with 0, but restic said: {the line of the snapshot it skipped}".
    // `success` is the exit code that means the command did its work (restic backup's 3,
    // a snapshot without the files it could not read, is one to its caller).
    Status ok(std::string_view what, int success = 0) const;
    // restic's answer that the repository does not exist yet: exit code 10, or exit code 1
    // with "unable to open config file" on standard error; through the relay, only when
    // the control plane itself answered the last call on the repository's config file
    // with 404 (restic says the same of a 500, a failed call or another URL's 404 that a
    // redirect led to).
    bool repository_missing() const;
    // restic could not lock the repository because a lock is in it: exit code 11 (restic
    // 0.17 on), or a failure with "repository is already locked" on standard error. The
    // lock may be a live restic's, or one that a killed restic left behind.
    bool repository_locked() const;
    // restic was interrupted rather than failing: SIGINT, SIGTERM or SIGHUP ended it, or it ended
    // itself on SIGINT (its exit code 130, after removing its lock).
    bool interrupted() const;
};

// `configured` (restic_path) when it is there and no other user could have written it
// (files::trusted_program): its path without links. Else "untrusted restic {path} ({why})",
// where a program that is not there is "No such file or directory".
Result<std::filesystem::path> check_restic_program(const std::filesystem::path& configured);

struct Restic {
    std::filesystem::path program;
    std::vector<std::pair<std::string, std::string>> env;  // the RESTIC_* variables, in order
    // Once set, every run of this invocation ends early and no new one starts.
    runtime::Event stop{};
    // Set when a run of this invocation ended interrupted (ResticOutput::interrupted).
    runtime::Event interrupted{};
    // The program is checked with check_restic_program right before each start, and what
    // the check gives is what is started: a program changed since it was chosen is refused.
    bool checked = false;
    // The relay's record of the calls of the repository's environment, when restic reaches
    // it through the relay: each run begins it afresh and reads it back into its output.
    std::shared_ptr<RelayCalls> relay_calls = {};
    std::string environment_id = {};
    // The key ("{name}") restic is told to try first (RESTIC_KEY_HINT), once a run found the
    // one it tried first damaged and another key opened the repository: shared by the copies
    // of the invocation, so that its later runs open the repository with it at once.
    std::shared_ptr<std::optional<std::string>> opening_key = std::make_shared<std::optional<std::string>>();

    // Runs restic with `args` (the first names the command, e.g. "backup"). An exit code
    // other than 0 is no failure of `run`; failures: "start {program} (install restic or set
    // restic_path): {error}", "restic {command} timed out", "restic {command} stopped"
    // (`stop` was set, before or during the run), "wait for restic".
    //
    // A run that failed opening the repository with a damaged key (ResticOutput::damaged_key)
    // is made again with each other key its listing of keys/ named told to restic to try
    // first (up to OTHER_KEYS_TRIED, none twice), and the first run that does not fail so is
    // taken, with a warning naming the damaged key; when none does, the first run's outcome
    // stands. Nothing is removed from the store: this machine cannot tell a key of its own
    // from another's.
    Task<Result<ResticOutput>> run(std::vector<std::string> args, RunOptions options = {}) const;
    // `run`, and when restic found the repository locked, `restic unlock` and one more try
    // (logged with `environment_id`). A restic that was killed leaves its lock behind, and
    // every later run would fail on it; `unlock` removes only locks whose restic is gone (or
    // that are older than 30 minutes), so a live restic's lock stays and the second try
    // fails as the first did; its last error line then says that the lock is a live
    // process's, followed by restic's line naming the lock.
    Task<Result<ResticOutput>> run_unlocking(std::vector<std::string> args, std::string environment_id,
                                             RunOptions options = {}) const;

    // The child's whole environment: `env`, then HOME, PATH and TMPDIR of this process when
    // set and valid UTF-8.
    std::vector<std::pair<std::string, std::string>> child_env() const;

private:
    // One restic child from its start to its end, ended early by its limit or by
    // `stop_event` (when given); true beside the outcome when restic may have left its
    // lock behind. What the control plane answers it is kept afresh (RelayCalls::begin),
    // unless it `follows` a run whose record must stay whole for a read-back of what that
    // run uploaded.
    Task<std::pair<Result<ResticOutput>, bool>> execute(std::vector<std::string> args, RunOptions options,
                                                        const runtime::Event* stop_event, bool follows = false) const;
};

}  // namespace morvane::host_core::backup
