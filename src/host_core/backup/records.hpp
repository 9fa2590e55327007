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
// replaces the file, all under an exclusive lock on "backups.json.lock" beside it that
// every process of the daemon takes (files/lock_file.hpp). Readers take no lock: they see
// the old file or the new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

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

// The lock file of the state file at `path`: "{path}.lock".
std::filesystem::path records_lock_path(const std::filesystem::path& path);

// Longest wait for another process's update of the file to end.
inline constexpr std::chrono::seconds RECORDS_LOCK_WAIT{60};

// Puts `records` into the file at `path` under its lock, each replacing the record of its
// environment, and keeps every other record the file holds. A file that cannot be read is
// moved aside (set_aside_path) and replaced by one holding `records` alone, unless another
// user may have put it there (files::state_file_refusal): that refusal is returned and the
// file left alone. Returns the records of the file as written. Failures: "create
// {parent}", the lock's ("lock {lock path}", see files/lock_file.hpp), that refusal ("read
// {path}"), "could not move {path} aside", and write_records'.
Result<RecordMap> update_records(const std::filesystem::path& path, const RecordMap& records);

// Where an unreadable state file is moved before it is first overwritten:
// "{path}.unreadable-{ms}".
std::filesystem::path set_aside_path(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace morvane::host_core::backup
