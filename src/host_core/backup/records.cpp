/*
 * Loads, merges and rewrites the JSON file of backup records. `update_records` runs the whole
 * cycle: it makes the directory, takes the locks, loads the file, settles the pending records
 * through `resolve_all` and writes the result while the locks are still held. The order matters,
 * since the lock names derive from the directory's identity and the merge must start from contents
 * read under the locks. `records_refusal` looks at the same file and lock paths without changing
 * the records.
 */
#include "host_core/backup/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "host_core/backup/log.hpp"
#include "host_core/files/lock_dir.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "json_record/json_record.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

Status create_parent(const fs::path& path) {
    // A bare file name has no parent path, so there is nothing to create.
    if (!path.has_parent_path()) return {};
    return files::make_directories(path.parent_path());
}

// Keeps an unreadable state file (it may hold other environments' records) beside the one
// that replaces it.
Status move_aside(const fs::path& path) {
    const auto aside = set_aside_path(path, text::now_ms());
    std::error_code ec;
    fs::rename(path, aside, ec);
    // A file that is already gone leaves nothing to keep, so that counts as success.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        MORVANE_LOG(log_init::Level::Warn, "could not move unreadable backup state aside",
                    {{"path", path}, {"error", ec.message()}});
        return schema_error::fail(fmt::format("could not move {} aside", path.string()));
    }
    if (!ec) MORVANE_LOG(log_init::Level::Warn, "moved unreadable backup state aside", {{"path", aside}});
    return {};
}

}  // namespace

Result<RecordMap> read_records(const fs::path& path) {
    auto text = files::read_state_file(path, files::STATE_FILE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    auto records = json_record::from_json<RecordMap>(*text);
    if (!records) return std::unexpected(schema_error::context_error(records.error().display(), "decode backup state"));
    return std::move(*records);
}

Status write_records(const fs::path& path, const RecordMap& records) {
    if (auto created = create_parent(path); !created) return created;
    // Encoded before the file is touched, so records that cannot be encoded leave the old file as
    // it was.
    auto text = json_record::to_json_pretty(records);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup state"));
    return files::replace_file(path, *text, files::READABLE_FILE_MODE, "json.tmp");
}

Result<RecordMap> load_records(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as present and goes to
    // read_records instead of passing for an empty set of records.
    if (!fs::exists(fs::symlink_status(path, ec))) return RecordMap{};
    return read_records(path);
}

Result<std::vector<fs::path>> records_lock_paths(const fs::path& path) {
    const fs::path dir = path.parent_path();
    auto state = files::open_state_dir(dir);
    if (!state) {
        return std::unexpected(schema_error::context_error(files::dir_fault_cause(state.error()).cause,
                                                           "lock " + text::from_utf8_lossy(dir.native())));
    }
    // Taken from the open descriptor rather than the path, so the lock names belong to the very
    // directory that was opened, and two paths to one directory give the same names.
    struct stat info {};
    if (::fstat(state->fd.get(), &info) != 0) {
        return std::unexpected(schema_error::context_error(files::errno_message(errno),
                                                           "lock " + text::from_utf8_lossy(state->path.native())));
    }
    auto locks = files::open_lock_dirs();
    if (!locks) return std::unexpected(std::move(locks.error()));
    std::vector<fs::path> paths;
    for (const auto& dir : *locks) paths.push_back(dir.path / files::identity_lock_name("backups", info));
    return paths;
}

std::optional<ErrorInfo> records_refusal(const fs::path& path) {
    if (auto refused = files::state_file_refusal(path)) return refused;
    auto locks = records_lock_paths(path);
    if (!locks) return std::nullopt;  // state_file_refusal names an untrusted directory; the update names the rest
    for (const auto& lock : *locks) {
        auto dir = files::open_state_dir(lock.parent_path());
        if (!dir) continue;
        auto fd = files::open_state_file(*dir, lock.filename(), O_RDWR, false);
        // Only an untrusted lock file is a refusal; one that opens, or fails for another reason,
        // does not end the search.
        if (fd || !fd.error().untrusted) continue;
        return schema_error::context_error(fd.error().cause, "lock " + text::from_utf8_lossy(lock.native()));
    }
    return std::nullopt;
}

BackupRecord resolve(const std::optional<BackupRecord>& current, const PendingRecord& pending, std::int64_t now_ms) {
    // Without a base the equality test is skipped and the start times below decide.
    if (!current || (pending.base && *current == *pending.base)) return pending.record;
    // Time stamps ahead of the clock were taken before it was set back.
    const auto began = [now_ms](const BackupRecord& r) {
        return r.last_attempt_ms > now_ms ? std::numeric_limits<std::int64_t>::min() : r.last_attempt_ms;
    };
    // With now_ms at 1000, a current record from 5000 drops to the minimum and a pending one from
    // 900 wins. If both lie ahead of the clock they tie at the minimum, and the pending one wins
    // too.
    return began(pending.record) >= began(*current) ? pending.record : *current;
}

RecordMap resolve_all(RecordMap records, const PendingMap& pending, std::int64_t now_ms) {
    for (const auto& [id, p] : pending) {
        auto it = records.find(id);
        auto resolved = resolve(it == records.end() ? std::nullopt : std::optional(it->second), p, now_ms);
        records.insert_or_assign(id, std::move(resolved));
    }
    return records;
}

Result<RecordMap> update_records(const fs::path& path, const PendingMap& pending, std::chrono::seconds wait,
                                 std::int64_t now_ms, std::stop_token stop) {
    // The directory must exist first: records_lock_paths opens it to name the locks.
    if (auto created = create_parent(path); !created) return std::unexpected(std::move(created.error()));
    auto lock_paths = records_lock_paths(path);
    if (!lock_paths) return std::unexpected(std::move(lock_paths.error()));
    // In every lock directory, in their one order: the home's first.
    std::vector<runtime::Fd> held;
    for (const auto& lock_path : *lock_paths) {
        auto lock = files::lock_exclusive(lock_path, wait, stop);
        if (!lock) return std::unexpected(std::move(lock.error()));
        held.push_back(std::move(*lock));
    }
    // Read only now that the locks are held: contents read earlier could miss another process's
    // update, which the write below would then undo.
    auto current = load_records(path);
    if (!current) {
        // A file another user may have put there is not ours to move.
        if (auto refused = files::state_file_refusal(path)) return std::unexpected(std::move(*refused));
        if (auto moved = move_aside(path); !moved) return std::unexpected(std::move(moved.error()));
        current = RecordMap{};
    }
    auto updated = resolve_all(std::move(*current), pending, now_ms);
    if (auto written = write_records(path, updated); !written) return std::unexpected(std::move(written.error()));
    return updated;
}

fs::path set_aside_path(const fs::path& path, std::int64_t now_ms) {
    // For "backups.json" at 1700000000000 this gives "backups.json.unreadable-1700000000000". A
    // rename replaces an existing target, so the time in the name keeps files set aside at
    // different moments apart.
    return fs::path(fmt::format("{}.unreadable-{}", path.string(), now_ms));
}

}  // namespace morvane::host_core::backup
