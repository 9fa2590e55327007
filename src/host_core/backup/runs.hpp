#pragma once
// The rules of backup runs: when an environment is due, what restic is told (tag,
// excluded scratch directory, retention) and the limits of its runs. The runs themselves
// are `Backups::backup` and `Backups::schedule`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/backup/records.hpp"

namespace morvane::host_core::backup {

using services::BackupTarget;

// Minutes of `interval_mins` in milliseconds.
inline constexpr std::int64_t MS_PER_MINUTE = 60'000;
// Longest wait before an environment whose latest run failed is tried again.
inline constexpr std::int64_t RETRY_AFTER_FAILURE_MS = 900'000;
// Least time between two retention passes of one environment.
inline constexpr std::int64_t FORGET_EVERY_MS = 86'400'000;
// Limit of restic backup, forget and restore.
inline constexpr std::chrono::seconds LONG_RESTIC_LIMIT{21'600};
// Sub-directory of an .ai directory that is never backed up.
inline constexpr std::string_view SCRATCH_DIR = "scratch";

// The one rule for the environment ids of backups (and of the commands that name one):
// "invalid environment id {id, quoted}" unless dpod_record::valid_environment_id takes it.
Status check_environment_id(std::string_view environment_id);

// The restic tag of an environment: "env:{id}".
std::string environment_tag(std::string_view environment_id);

// `path` as a restic pattern that matches exactly that path: the glob characters
// '*', '?', '[', ']' and '\' are escaped with a backslash.
std::string literal_pattern(std::string_view path);

// The targets due for a backup at `now_ms`, the one attempted longest ago first (a target
// without a record, or whose record was attempted after `now_ms`, counts as attempted at 0;
// ties keep the given order). An interval of 0 gives none; after a failure the wait is at
// most RETRY_AFTER_FAILURE_MS.
std::vector<BackupTarget> due_targets(const std::vector<BackupTarget>& targets, const RecordMap& records,
                                      std::uint64_t interval_mins, std::int64_t now_ms);

}  // namespace morvane::host_core::backup
