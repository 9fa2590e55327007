#pragma once
// The per-environment outcome of the latest backup run, and backups.json, where the
// records survive restarts: one pretty JSON object from environment id to record, keys
// in byte order, every field written (absent values as null), no final line break.
// A file is replaced whole: written to a fresh "backups.{random}.json.tmp", synced and renamed
// over the old one (files/replace_file.hpp).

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

// Where an unreadable state file is moved before it is first overwritten:
// "{path}.unreadable-{ms}".
std::filesystem::path set_aside_path(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace morvane::host_core::backup
