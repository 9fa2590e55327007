#pragma once
// The per-environment outcome of the latest backup run, and backups.json, where the
// records survive restarts: one pretty JSON object from environment id to record, keys
// in byte order, every field written (absent values as null), no final line break.
// A file is replaced whole: written to "backups.json.tmp" and renamed over the old one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "json_record/shape.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

struct BackupRecord {
    std::string environment_id{};
    std::string ai_dir{};  // the backed-up directory as text
    std::int64_t last_attempt_ms = 0;
    std::optional<std::int64_t> last_success_ms{};
    std::optional<std::int64_t> last_forget_ms{};  // end of the latest successful retention pass
    std::optional<std::string> last_snapshot{};
    std::optional<std::uint64_t> last_added_bytes{};
    std::optional<std::string> last_error{};  // null after a successful run

    bool operator==(const BackupRecord&) const = default;
};

constexpr auto json_shape(json_record::Of<BackupRecord>) {
    using R = BackupRecord;
    using json_record::field;
    return json_record::record<R>("BackupRecord",
        field("environment_id", &R::environment_id),
        field("ai_dir", &R::ai_dir),
        field("last_attempt_ms", &R::last_attempt_ms),
        field("last_success_ms", &R::last_success_ms),
        field("last_forget_ms", &R::last_forget_ms),
        field("last_snapshot", &R::last_snapshot),
        field("last_added_bytes", &R::last_added_bytes),
        field("last_error", &R::last_error));
}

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
