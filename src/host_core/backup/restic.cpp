#include "host_core/backup/restic.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/backup/log.hpp"
#include "host_core/backup/terminal_text.hpp"
#include "host_core/backup/white_space.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "host_core/launch/launch.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

constexpr std::string_view CONFIG_UNOPENABLE = "unable to open config file";
constexpr std::string_view ALREADY_LOCKED = "repository is already locked";
// How restic begins the line of a snapshot it could not load and went on without.
constexpr std::string_view SNAPSHOT_SKIPPED = "could not load snapshot ";
// restic's words for an object it read that is not what was stored, that does not decrypt
// ("decrypting blob {id} failed: ciphertext verification failed"), or that it could not load;
// and restore's summary of the files it could not restore ("Fatal: There were 2 errors"),
// whose causes it gives only before, if at all.
constexpr std::array<std::string_view, 4> UNREADABLE = {"invalid data returned", "could not load",
                                                        "ciphertext verification failed", "decrypting blob"};
// restic 0.14's failure when the config file does not decrypt with the master key of the
// key it opened: "Fatal: config or key {name} is damaged: ciphertext verification failed".
constexpr std::string_view DAMAGED_BEGIN = "Fatal: config or key ";
constexpr std::string_view DAMAGED_END = " is damaged: ";
constexpr std::string_view KEYS_DIR = "keys/";
constexpr std::string_view RESTORE_ERRORS = "Fatal: There were ";
constexpr std::string_view RESTORE_ERRORS_END = " errors";
// restic's exit code when it cannot lock the repository (restic 0.17 on; before, 1).
constexpr int LOCK_FAILED = 11;
// restic's exit code when SIGINT stopped it (it removed its lock first).
constexpr int INTERRUPTED = 130;
// Why a run failed when the repository is still locked after `restic unlock`.
constexpr std::string_view LIVE_LOCK =
    "the repository is locked by a live process: morvane-hostd ran `restic unlock`, which left the lock in place";
// Most characters of restic's own line that a message quotes.
constexpr std::size_t ERROR_LINE_CHARS = 300;
// Summary lines kept in Keep::Summary mode (restic prints one; the few before the last
// stand in when the last cannot be read).
constexpr std::size_t SUMMARY_LINES = 8;

bool is_summary_line(std::string_view line) {
    if (line.find("summary") == std::string_view::npos) return false;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) return false;
    auto type = value.find("message_type");
    return type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "summary";
}

Task<Status> read_text(runtime::PipeReader& pipe, std::string& kept) {
    for (;;) {
        auto chunk = co_await pipe.read_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) break;
        if (kept.size() < MAX_STDOUT_BYTES) kept.append(*chunk, 0, MAX_STDOUT_BYTES - kept.size());
    }
    kept = text::from_utf8_lossy(kept);
    co_return Status{};
}

Task<Status> read_summary(runtime::PipeReader& pipe, std::string& kept,
                          const std::function<void(std::string_view)>& on_status) {
    std::deque<std::string> summaries;
    for (;;) {
        auto line = co_await pipe.read_line(MAX_LINE_BYTES);
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (!*line) break;
        std::string_view text = **line;
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (on_status && text.find("\"status\"") != std::string_view::npos) on_status(text);
        if (!is_summary_line(text)) continue;
        summaries.emplace_back(text);
        if (summaries.size() > SUMMARY_LINES) summaries.pop_front();
    }
    kept.clear();
    for (const auto& s : summaries) {
        kept += text::from_utf8_lossy(s);
        kept += '\n';
    }
    co_return Status{};
}

// A line of a Go stack trace, which says where restic was rather than what failed: a frame's
// place ("\t/build/restic/internal/restic/lock.go:74 +0x1d") or a goroutine's head
// ("goroutine 1 [running]:"). (The line before a frame's place, its function, is one too.)
bool frame_place(std::string_view line) { return line.starts_with('\t'); }
bool goroutine_head(std::string_view line) { return line.starts_with("goroutine ") && line.ends_with("]:"); }
// What the Go runtime writes first when restic panics or fails beyond recovery.
bool runtime_failure(std::string_view line) { return line.starts_with("panic: ") || line.starts_with("fatal error: "); }
// How restic begins the message it ends with; lines after it belong to the message (the
// repository's address under "Is there a repository at the following location?").
bool fatal_message(std::string_view line) { return line.starts_with("Fatal: "); }

// Picks, line by line, the line of standard error that says what failed: the runtime's own
// first line when restic panicked, else the last line of restic's fatal message ("Fatal:
// ..."), else the last one that is not blank and not part of a stack trace (restic prints
// some errors with the stack of where they arose, and "runtime/asm_amd64.s:1594" is then its
// last line).
class ErrorLine {
public:
    void take(const std::string& line) {
        if (frame_place(line)) {
            // What came just before was the frame's function.
            pending_.reset();
            return;
        }
        commit();
        if (is_blank(line) || goroutine_head(line)) return;
        if (runtime_failure(line) && !runtime_.has_value()) runtime_ = line;
        if (fatal_message(line)) fatal_ = line;
        pending_ = line;
        last_ = line;
    }
    // The chosen line; the last line that is not blank when every one belongs to a trace.
    std::string chosen() {
        commit();
        if (runtime_) return *runtime_;
        if (fatal_) return *fatal_;
        return said_.empty() ? last_ : said_;
    }

private:
    void commit() {
        if (pending_) said_ = std::move(*pending_);
        pending_.reset();
    }
    std::optional<std::string> pending_;  // the latest line, unless the next is a frame's place
    std::string said_;
    std::string last_;
    std::optional<std::string> runtime_;
    std::optional<std::string> fatal_;
};

// The key "keys/{name}" a line of restic's says is damaged, or nothing.
std::string damaged_key(std::string_view line) {
    const auto end = line.find(DAMAGED_END);
    if (!line.starts_with(DAMAGED_BEGIN) || end == std::string_view::npos || end <= DAMAGED_BEGIN.size()) return {};
    const auto name = line.substr(DAMAGED_BEGIN.size(), end - DAMAGED_BEGIN.size());
    const bool hex = std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex ? fmt::format("{}{}", KEYS_DIR, name) : std::string();
}

Task<Status> read_stderr(runtime::PipeReader& pipe, ResticOutput& output) {
    runtime::LineTail tail(STDERR_TAIL_LINES);
    ErrorLine error_line;
    for (;;) {
        auto line = co_await pipe.read_line(MAX_LINE_BYTES);
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (!*line) break;
        std::string_view raw = **line;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        auto text = strip_terminal_controls(text::from_utf8_lossy(raw));
        if (text.find(CONFIG_UNOPENABLE) != std::string::npos) output.config_unopenable = true;
        if (text.find(ALREADY_LOCKED) != std::string::npos) output.lock_refusal = text;
        if (auto key = damaged_key(text); !key.empty()) output.damaged_key = std::move(key);
        if (output.skipped.empty() && text.starts_with(SNAPSHOT_SKIPPED)) output.skipped = text;
        if (std::ranges::any_of(UNREADABLE, [&](std::string_view words) { return text.find(words) != std::string::npos; }) ||
            (text.starts_with(RESTORE_ERRORS) && text.ends_with(RESTORE_ERRORS_END))) {
            output.unreadable_object = true;
        }
        error_line.take(text);
        tail.push(std::move(text));
    }
    output.last_error_line = error_line.chosen();
    output.stderr_tail = tail.joined();
    co_return Status{};
}

std::unexpected<ErrorInfo> stopped(const std::string& command) {
    return schema_error::fail(fmt::format("restic {} stopped", command));
}

// Completes once `event` is set; never without one.
Task<void> until_set(const runtime::Event* event) {
    if (event != nullptr) {
        co_await event->wait();
        co_return;
    }
    runtime::Event never;
    co_await never.wait();
}

Task<void> drain(runtime::PipeReader& pipe) {
    for (;;) {
        auto chunk = co_await pipe.read_chunk();
        if (!chunk || chunk->empty()) co_return;
    }
}

Task<void> drain_and_reap(runtime::Child& child, runtime::PipeReader& out, runtime::PipeReader& err) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (drain(out) && drain(err));
    (void)co_await child.wait();
}

// Asks restic to end (on SIGINT it removes its lock and exits) and gives it the grace,
// reading its output meanwhile so that a full pipe cannot hold it up.
Task<void> end_within_grace(runtime::Child& child, runtime::PipeReader& out, runtime::PipeReader& err) {
    (void)child.signal(SIGINT);
    (void)co_await runtime::with_timeout(drain_and_reap(child, out, err), RESTIC_STOP_GRACE);
}

// Whether restic may have left its lock in the repository: it was killed (one still
// running is killed here first) or interrupted. restic removes its lock when SIGINT stops
// it, but over a REST repository restic 0.14 cannot: its requests are cancelled by then.
Task<bool> may_have_left_lock(runtime::Child& child) {
    auto status = child.try_wait();
    if (status && !*status) {
        (void)child.kill();
        auto reaped = co_await child.wait_for(std::chrono::seconds(1));
        if (reaped) status = std::move(*reaped);
    }
    co_return status && *status && ((*status)->signal || (*status)->code == INTERRUPTED);
}

Task<Result<runtime::ExitStatus>> collect(runtime::Child& child, runtime::PipeReader& out, runtime::PipeReader& err,
                                          const RunOptions& options, ResticOutput& output) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto out_task = options.keep == Keep::Summary ? read_summary(out, output.stdout_text, options.on_status)
                                                  : read_text(out, output.stdout_text);
    auto err_task = read_stderr(err, output);
    auto [out_done, err_done] = co_await (std::move(out_task) && std::move(err_task));
    if (!out_done) co_return std::unexpected(std::move(out_done.error()));
    if (!err_done) co_return std::unexpected(std::move(err_done.error()));
    co_return co_await child.wait();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Restic::child_env() const {
    launch::Environment child;
    for (const auto& [name, value] : env) child.set(name, value);
    if (opening_key && *opening_key) child.set("RESTIC_KEY_HINT", **opening_key);
    // restic writes the packs it uploads to TMPDIR first, and reads them back from there.
    child.pass("HOME").pass("PATH").pass({"TMPDIR", launch::Place::temp_dir});
    return child.entries();
}

namespace {

schema_error::ErrorInfo untrusted_restic(const std::filesystem::path& configured, const launch::Refusal& refusal) {
    return schema_error::error_info(fmt::format("untrusted restic {} ({}{})", text::from_utf8_lossy(configured.native()),
                                                refusal.cause,
                                                refusal.untrusted ? "; `config set --restic-path` can name another" : ""));
}

// The program to start: `program` as the checked lookup finds it, a bare name on the
// daemon's PATH.
Result<launch::Program> restic_to_start(const std::filesystem::path& program, bool configured) {
    if (configured) {
        auto checked = launch::checked_program(program);
        if (!checked) return std::unexpected(untrusted_restic(program, checked.error()));
        return std::move(*checked);
    }
    const auto refused = [&](std::string cause) {
        return schema_error::fail(
            fmt::format("start {} (install restic or set restic_path): {}", program.string(), cause));
    };
    if (!program.has_parent_path()) {
        const char* path = std::getenv("PATH");
        auto search = launch::find_on_path(program.native(), path != nullptr ? path : "");
        if (search.found) return std::move(*search.found);
        return refused(search.refused.empty() ? "not found in PATH" : "refused " + search.refusals());
    }
    auto checked = launch::checked_program(program);
    if (!checked) return refused(std::move(checked.error().cause));
    return std::move(*checked);
}

}  // namespace

Result<std::filesystem::path> check_restic_program(const std::filesystem::path& configured) {
    auto checked = launch::checked_program(configured);
    if (checked) return checked->path();
    return std::unexpected(untrusted_restic(configured, checked.error()));
}

Task<Result<ResticOutput>> Restic::run(std::vector<std::string> args, RunOptions options) const {
    const std::string command = args.empty() ? std::string() : args.front();
    if (stop.is_set()) co_return stopped(command);
    auto [result, lock_left] = co_await execute(args, options, &stop);
    if (result && !result->damaged_key.empty() && result->control_plane && opening_key) {
        const std::string damaged = result->damaged_key;
        const std::vector<std::string> listed = result->control_plane->listed_keys;
        std::vector<std::string> tried = {damaged};
        bool taken = false;
        for (const auto& key : listed) {
            if (tried.size() > OTHER_KEYS_TRIED || stop.is_set()) break;
            if (std::ranges::find(tried, key) != tried.end() || !key.starts_with(KEYS_DIR)) continue;
            tried.push_back(key);
            *opening_key = key.substr(KEYS_DIR.size());
            auto [again, left] = co_await execute(args, options, &stop);
            lock_left = lock_left || left;
            if (!again || again->damaged_key.empty()) {
                if (again && again->code == 0) {
                    MORVANE_WARN("a key of the backup repository opens with its password but not its config file; "
                                 "restic was told to try another key first",
                                 {{"environment", environment_id}, {"key", damaged}, {"opened with", key}});
                }
                result = std::move(again);
                taken = true;
                break;
            }
        }
        if (!taken) {
            opening_key->reset();
            if (tried.size() > 1) {
                MORVANE_WARN("a key of the backup repository opens with its password but not its config file, "
                             "and no other key listed opens it",
                             {{"environment", environment_id}, {"key", damaged}, {"keys tried", tried.size()}});
            }
        }
    }
    if (result && result->interrupted()) interrupted.set();
    // Not for commands that take no lock; `unlock` itself would only try again.
    if (lock_left && command != "version" && command != "unlock") {
        std::vector<std::string> unlock_args{"unlock"};
        const RunOptions unlock_options{.limit = RESTIC_STOP_GRACE};
        // The stopped run's record stays: `init` is read back after it.
        auto unlock = (co_await execute(std::move(unlock_args), unlock_options, nullptr, true)).first;
        Status unlocked = unlock ? unlock->ok("restic unlock") : Status(std::unexpected(std::move(unlock.error())));
        if (!unlocked) {
            MORVANE_WARN("could not remove the lock of a restic that was stopped",
                         {{"command", command}, {"error", unlocked.error()}});
        }
    }
    co_return std::move(result);
}

Task<std::pair<Result<ResticOutput>, bool>> Restic::execute(std::vector<std::string> args, RunOptions options,
                                                            const runtime::Event* stop_event, bool follows) const {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string command = args.empty() ? std::string() : args.front();
    auto check = [path = program, configured = checked] {
        return std::optional<Result<launch::Program>>(restic_to_start(path, configured));
    };
    auto looked = co_await runtime::spawn_blocking(std::move(check));
    auto& start = *looked;
    if (!start) co_return std::pair{Result<ResticOutput>(std::unexpected(std::move(start.error()))), false};
    launch::Launch cmd(std::move(*start), std::move(args));
    for (auto& [name, value] : child_env()) cmd.env.set(std::move(name), std::move(value));
    cmd.in = runtime::Stdio::Null;
    cmd.out = runtime::Stdio::Pipe;
    cmd.err = runtime::Stdio::Pipe;
    cmd.pass_fd = options.directory_fd;

    if (relay_calls && !follows) relay_calls->begin(environment_id);
    auto child = launch::start(cmd);
    if (!child) {
        const auto& message = child.error().message;
        const std::string cause = message && !message->detail.empty() ? message->detail : child.error().display();
        co_return std::pair{schema_error::fail(fmt::format("start {} (install restic or set restic_path): {}",
                                                           program.string(), cause)),
                            false};
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();

    ResticOutput output;
    auto work = collect(*child, *out, *err, options, output);
    auto ended = co_await (std::move(work) || runtime::sleep_for(options.limit.value_or(DEFAULT_RESTIC_LIMIT)) ||
                           until_set(stop_event));
    Result<ResticOutput> result = ResticOutput{};
    if (ended.index() == 0) {
        auto& finished = std::get<0>(ended);
        if (finished) {
            output.code = finished->code;
            output.signal = finished->signal;
            if (relay_calls) output.control_plane = relay_calls->answers(environment_id);
            result = std::move(output);
        } else {
            result = std::unexpected(schema_error::context_error(finished.error(), "wait for restic"));
        }
    } else {
        co_await end_within_grace(*child, *out, *err);
        result = ended.index() == 1 ? schema_error::fail(fmt::format("restic {} timed out", command)) : stopped(command);
    }
    const bool lock_left = co_await may_have_left_lock(*child);
    co_return std::pair{std::move(result), lock_left};
}

Task<Result<ResticOutput>> Restic::run_unlocking(std::vector<std::string> args, std::string environment_id,
                                                 RunOptions options) const {
    auto first = co_await run(args, options);
    if (!first || !first->repository_locked()) co_return first;
    MORVANE_WARN("backup repository locked; removing stale locks and trying again",
                 {{"environment", environment_id}, {"command", args.front()}, {"error", first->lock_refusal}});
    std::vector<std::string> unlock_args{"unlock"};
    auto unlock = co_await run(std::move(unlock_args));
    if (!unlock) co_return std::unexpected(std::move(unlock.error()));
    if (auto ok = unlock->ok("restic unlock"); !ok) co_return std::unexpected(std::move(ok.error()));
    auto second = co_await run(std::move(args), options);
    if (second && second->repository_locked()) {
        // restic's own last line would advise running `unlock`, which has just been done.
        second->last_error_line = std::string(LIVE_LOCK) +
                                  (second->lock_refusal.empty() ? "" : " (" + second->lock_refusal + ")");
    }
    co_return second;
}

Status ResticOutput::ok(std::string_view what, int success) const {
    // What restic went on without, although the control plane did not give it or restic
    // could not read it: the command did not do what it was asked, whatever restic's exit
    // status says.
    std::optional<std::string> missed;
    if (control_plane && !control_plane->unanswered.empty()) {
        missed = control_plane->unanswered.front().second;
        if (const auto more = control_plane->unanswered.size() - 1 + control_plane->more_unanswered; more > 0) {
            *missed += fmt::format(" (and {} more call{} it did not answer)", more, more == 1 ? "" : "s");
        }
    } else if (control_plane && control_plane->more_unanswered > 0) {
        missed = fmt::format("the control plane did not answer {} calls", control_plane->more_unanswered);
    } else if (!skipped.empty()) {
        missed = "restic said: " + text::quoted_head(skipped, ERROR_LINE_CHARS);
    }
    if (code == success) {
        if (missed) return schema_error::fail(fmt::format("{} exited with {}, but {}", what, success, *missed));
        return {};
    }
    const std::string status = code ? std::to_string(*code) : std::string("a signal");
    const std::string line = last_error_line.empty() ? std::string("no error output")
                                                     : text::quoted_head(last_error_line, ERROR_LINE_CHARS);
    // The first failure of the run tends to be the cause of restic's.
    if (control_plane && control_plane->failure) {
        return schema_error::fail(fmt::format("{} exited with {}: {}; {}", what, status, line, *control_plane->failure));
    }
    return schema_error::fail(fmt::format("{} exited with {}: {}", what, status, line));
}

bool ResticOutput::repository_missing() const {
    const bool restic_says_so = code == 10 || (code == 1 && config_unopenable);
    return restic_says_so && (!control_plane || control_plane->config_status == 404);
}

bool ResticOutput::interrupted() const {
    return code == INTERRUPTED || signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

bool ResticOutput::repository_locked() const { return code == LOCK_FAILED || (code && *code != 0 && !lock_refusal.empty()); }

}  // namespace morvane::host_core::backup
