// Preparing restic for one environment: the relay's repository address, the repository
// password from the control plane, the program, and restic's environment.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "dpod_record/naming.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/log.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/backup/white_space.hpp"
#include "host_core/files/cache_dir.hpp"
#include "host_core/files/replace_file.hpp"
#include "runtime/fd.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

// A refused password request quotes the first 300 characters of its answer, controls escaped.
constexpr std::size_t PASSWORD_ERROR_CHARS = 300;
constexpr std::string_view PASSWORD_REQUEST = "backup password request";

// `work` until `stop` is set: a stop ends the wait for the control plane or the relay
// at once and fails with "backup stopped". The work goes on as a task of its own (an
// HTTP request does not always end when its awaiter is cancelled), keeping `owner`
// alive, and its outcome is dropped.
template <class T>
Task<Result<T>> until_stopped(std::shared_ptr<const void> owner, Task<Result<T>> work, const runtime::Event& stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (stop.is_set()) co_return schema_error::fail("backup stopped");
    auto outcome = std::make_shared<std::optional<Result<T>>>();
    runtime::Event done;
    runtime::spawn(
        [owner = std::move(owner), work = std::move(work), outcome, done]() mutable -> Task<void> {
            *outcome = co_await std::move(work);
            done.set();
        },
        "backup preparation");
    auto first = co_await (done.wait() || stop.wait());
    if (first.index() == 0 && *outcome) co_return std::move(**outcome);
    co_return schema_error::fail("backup stopped");
}

// The name of an object restic stores: 64 hexadecimal digits.
bool object_name(std::string_view name) {
    return name.size() == 64 && std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Puts aside the directory of restic's cache (`cache_dir`/{repository id}) that holds one of
// `listed` ("index/{name}", "snapshots/{name}"; restic keeps such an object at
// "{kind}/{first two digits}/{name}"); true when one was.
bool put_aside_cached(const fs::path& cache_dir, const std::vector<std::string>& listed) {
    runtime::Fd top(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return false;
    std::vector<std::string> repositories;
    {
        runtime::Fd listing(::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing ? ::fdopendir(listing.release()) : nullptr;
        if (dir == nullptr) return false;
        while (const dirent* entry = ::readdir(dir)) {
            if (object_name(entry->d_name)) repositories.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    bool put = false;
    for (const auto& repository : repositories) {
        const bool holds = std::ranges::any_of(listed, [&](const std::string& object) {
            const auto slash = object.find('/');
            const std::string name = object.substr(slash + 1);
            if (slash == std::string::npos || !object_name(name)) return false;
            const std::string cached = fmt::format("{}/{}/{}/{}", repository, object.substr(0, slash), name.substr(0, 2), name);
            struct stat info {};
            return ::fstatat(top.get(), cached.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        });
        if (holds && files::put_aside(top.get(), repository)) put = true;
    }
    return put;
}

// The names of the entries of directory `name` under `dir` (not followed when a link), or
// none when it cannot be read.
std::vector<std::string> entries(int dir, const std::string& name) {
    std::vector<std::string> names;
    runtime::Fd opened(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = opened ? ::fdopendir(opened.release()) : nullptr;
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
    return names;
}

// The snapshot files ("{name}") restic's cache (`cache_dir`) holds of the repository that
// holds snapshot `known` (its name or the start of it): what the listings of snapshots/ that
// restic got on this machine named, as restic keeps each such file at
// "{repository id}/snapshots/{first two digits}/{name}". None when no repository there holds
// `known`.
std::vector<std::string> cached_snapshot_names(const fs::path& cache_dir, const std::string& known) {
    runtime::Fd top(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top || known.empty()) return {};
    for (const auto& repository : entries(top.get(), ".")) {
        if (!object_name(repository)) continue;
        const std::string snapshots = repository + "/snapshots";
        std::vector<std::string> names;
        for (const auto& prefix : entries(top.get(), snapshots)) {
            if (prefix.size() != 2) continue;
            for (auto& name : entries(top.get(), snapshots + "/" + prefix)) {
                if (object_name(name) && name.starts_with(prefix)) names.push_back(std::move(name));
            }
        }
        if (std::ranges::any_of(names, [&](const std::string& name) { return name.starts_with(known); })) {
            std::ranges::sort(names);
            return names;
        }
    }
    return {};
}

}  // namespace

Task<std::vector<std::string>> Backups::seen_snapshots(const BackupRecord& record) {
    if (!record.last_snapshot || record.last_snapshot->empty()) co_return std::vector<std::string>{};
    auto noted = [dir = settings_.restic_cache_dir, known = *record.last_snapshot] {
        return cached_snapshot_names(dir, known);
    };
    co_return co_await runtime::spawn_blocking(std::move(noted));
}

Task<Status> Backups::uncached(Status outcome, const ResticOutput& output) {
    if (outcome || !output.unreadable_object || !output.control_plane || output.control_plane->listed.empty()) {
        co_return outcome;
    }
    auto put_aside = [dir = settings_.restic_cache_dir, listed = output.control_plane->listed] {
        return put_aside_cached(dir, listed);
    };
    if (!co_await runtime::spawn_blocking(std::move(put_aside))) co_return outcome;
    co_return schema_error::fail(outcome.error().display() +
                                 "; restic's cache of the repository was removed, so that the next command reads it "
                                 "afresh from the control plane");
}

Status check_environment_id(std::string_view environment_id) {
    if (dpod_record::valid_environment_id(environment_id)) return {};
    return schema_error::fail(fmt::format("invalid environment id {}", text::escape_quoted(text::excerpt(environment_id))));
}

std::string environment_tag(std::string_view environment_id) { return fmt::format("env:{}", environment_id); }

std::string literal_pattern(std::string_view path) {
    std::string pattern;
    pattern.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

Task<Result<Restic>> Backups::restic(std::string environment_id) {
    if (auto valid = check_environment_id(environment_id); !valid) co_return std::unexpected(std::move(valid.error()));
    // The program first: one that is refused asks the control plane for nothing.
    auto chosen = co_await until_stopped(shared_from_this(), program(), stop_);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto address = co_await until_stopped(shared_from_this(), repository(environment_id), stop_);
    if (!address) co_return std::unexpected(std::move(address.error()));
    // The id is the asking task's own copy: the work may outlive this frame.
    auto ask = [](std::shared_ptr<Backups> self, std::string id) -> Task<Result<std::string>> {
        co_return co_await self->password(id);
    };
    auto pass = co_await until_stopped(shared_from_this(), ask(shared_from_this(), environment_id), stop_);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    // restic keeps what it read from the repository there, trusts it and writes through it;
    // nothing in it may be another user's.
    auto make_cache = [dir = settings_.restic_cache_dir] {
        return files::private_cache_dir(dir.parent_path(), dir.filename());
    };
    auto cache = co_await runtime::spawn_blocking(std::move(make_cache));
    if (!cache) co_return std::unexpected(std::move(cache.error()));
    if (cache->renewed_because) {
        MORVANE_WARN("restic cache held what is not the daemon's own; made it afresh",
                     {{"path", cache->path}, {"reason", *cache->renewed_because}});
    }
    co_return Restic{
        .program = std::move(*chosen),
        .env = {{"RESTIC_REPOSITORY", std::move(*address)},
                {"RESTIC_PASSWORD", std::move(*pass)},
                {"RESTIC_PACK_SIZE", "4"},
                {"RESTIC_CACHE_DIR", text::from_utf8_lossy(cache->path.string())}},
        .stop = stop_,
        .interrupted = interrupted_,
        .checked = settings_.restic_program.has_value(),
        .relay_calls = relay_calls_,
        .environment_id = environment_id,
    };
}

Task<Result<std::string>> Backups::password(const std::string& environment_id) {
    // Held across the request: a second preparation for the same environment waits for
    // the first one's answer instead of asking again.
    auto passwords = co_await passwords_.lock();
    if (auto it = passwords->find(environment_id); it != passwords->end()) co_return it->second;
    BackupCall call;
    call.environment_id = environment_id;
    call.method = std::string(PASSWORD_METHOD);
    auto reply = co_await proxy_(std::move(call));
    // Said as the password request, which to restic's calls it would look like otherwise.
    if (!reply) co_return std::unexpected(schema_error::context_error(reply.error(), std::string(PASSWORD_REQUEST)));
    const std::string body = text::from_utf8_lossy(reply->body);
    const std::string trimmed(trim_unicode(body));
    if (reply->status != 200 || trimmed.empty()) {
        co_return schema_error::fail(fmt::format("{} returned {}: {}", PASSWORD_REQUEST, reply->status,
                                                 text::quoted_head(trimmed, PASSWORD_ERROR_CHARS)));
    }
    passwords->emplace(environment_id, trimmed);
    co_return trimmed;
}

Task<Result<fs::path>> Backups::program() {
    if (const auto& configured = settings_.restic_program) {
        // The daemon may run as root: a program another user could have written or
        // swapped is never run, and neither is one that is not there yet (another user
        // could put it there later). The check is made again before each start.
        auto check = [path = *configured] { return check_restic_program(path); };
        co_return co_await runtime::spawn_blocking(std::move(check));
    }
    co_return co_await ensure_restic(settings_.restic_install_dir, options_.restic_source);
}

}  // namespace morvane::host_core::backup
