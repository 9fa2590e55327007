#pragma once
// The per-environment outcome of the latest backup run, and backups.json, where the
// records survive restarts: one pretty JSON object from environment id to record, keys
// in byte order, every field written (absent values as null), no final line break.
// A file is replaced whole: written to a fresh "backups.{random}.json.tmp", synced and renamed
// over the old one (files/replace_file.hpp).
//
// The daemon's `run` and the backup commands are separate processes that share the file,
// each storing its own environments' records. An update therefore changes only the records
// it is given, on the file as it is at that moment: it reads the file, puts them in and
// replaces the file, all under an exclusive lock that every process of the daemon's user
// takes: "backups-{device}-{inode}.lock", named by the directory that holds the file, in
// the lock directory (files/lock_dir.hpp), where no other user can open it. Readers take
// no lock: they see the old file or the new one.
//
// Two processes may also back up one environment, and a record that could not be stored
// at once is stored later: so a record never simply replaces its environment's record in
// the file. It goes in when the file still holds the record its run began from; when
// another process stored one since, the one whose run began later stays (see `resolve`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "host_core/services/backups.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

// The record and its wire shape are shared with the daemon's status (see
// host_core/services/backups.hpp).
using services::BackupRecord;

// Environment id to record, in byte order of the ids.
using RecordMap = std::map<std::string, BackupRecord>;

// Failures: "read {path}", "decode backup state".
Result<RecordMap> read_records(const std::filesystem::path& path);

// Failures: "create {parent}", "encode backup state", "write {temporary path}",
// "replace {path}".
Status write_records(const std::filesystem::path& path, const RecordMap& records);

// The records in the file at `path`; none when nothing is there. Failures as read_records.
Result<RecordMap> load_records(const std::filesystem::path& path);

// The lock files of the state file at `path`, which must be in a directory that passes the
// rule of files/state_dir.hpp: "backups-{device}-{inode}.lock" of that directory, in each
// lock directory (files/lock_dir.hpp), the home's first. Failures: "lock {directory}
// (...)", the lock directory's.
Result<std::vector<std::filesystem::path>> records_lock_paths(const std::filesystem::path& path);

// Why the state file at `path` or its lock file is not the daemon's to read or lock
// (another user may have put it, or its directory, there: files/state_dir.hpp), as
// read_records or the update's lock would fail; nothing when neither is refused so.
std::optional<ErrorInfo> records_refusal(const std::filesystem::path& path);

// Longest wait for another process's update of the file to end.
inline constexpr std::chrono::seconds RECORDS_LOCK_WAIT{60};

// A record to store, with the record of its environment that the state file held when the
// run that made it began: its base.
struct PendingRecord {
    BackupRecord record;
    // The default record when the file held none; nothing when not known (the record then
    // goes in only over an older one).
    std::optional<BackupRecord> base;

    bool operator==(const PendingRecord&) const = default;
};

// Environment id to pending record.
using PendingMap = std::map<std::string, PendingRecord>;

// What the file is to hold for the environment of `pending`, given what it holds now
// (`current`; nothing when it holds no record of it): the pending record when the file
// still holds its base, or holds nothing; otherwise, as another process stored a record
// after the pending one's run began, the record whose run began later, by
// `last_attempt_ms` (the pending one on a tie). A time after `now_ms` counts as earlier than
// any other: it was written before the clock was set back.
BackupRecord resolve(const std::optional<BackupRecord>& current, const PendingRecord& pending, std::int64_t now_ms);

// `records` with `pending` resolved over it.
RecordMap resolve_all(RecordMap records, const PendingMap& pending, std::int64_t now_ms);

// Puts the `pending` records into the file at `path` under its lock (`resolve` decides,
// at `now_ms`, what goes in for each) and keeps every other record the file holds, waiting
// up to `wait` for another process to let go of the lock, and no longer once `stop` is
// requested. A file that cannot be read is
// moved aside (set_aside_path) and replaced by one holding the pending records alone,
// unless another user may have put it there (files::state_file_refusal): that refusal is
// returned and the file left alone. Returns the records of the file as written. Failures:
// "create {parent}", the lock's ("lock {lock path}", see files/lock_file.hpp), that refusal
// ("read {path}"), "could not move {path} aside", and write_records'.
Result<RecordMap> update_records(const std::filesystem::path& path, const PendingMap& pending,
                                 std::chrono::seconds wait, std::int64_t now_ms, std::stop_token stop = {});

// Where an unreadable state file is moved before it is first overwritten:
// "{path}.unreadable-{ms}".
std::filesystem::path set_aside_path(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace morvane::host_core::backup
