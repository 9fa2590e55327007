#pragma once
// What the backup service reads from restic's JSON output: the summary line of
// `backup --json`, and the entries of `snapshots --json` from which a restore picks its
// source ("latest", or an id prefix).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record/shape.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

// The summary line of `restic backup --json`.
struct BackupSummary {
    std::optional<std::string> snapshot_id{};
    std::optional<std::uint64_t> data_added{};  // bytes the backup added to the repository

    bool operator==(const BackupSummary&) const = default;
};

constexpr auto json_shape(json_record::Of<BackupSummary>) {
    using R = BackupSummary;
    using json_record::field;
    return json_record::record<R>("BackupSummary", field("snapshot_id", &R::snapshot_id),
                                  field("data_added", &R::data_added));
}

// One entry of `restic snapshots --json`.
struct Snapshot {
    std::string id{};
    std::string time{};  // RFC 3339, as restic writes it
    std::vector<std::string> paths{};

    bool operator==(const Snapshot&) const = default;
};

constexpr auto json_shape(json_record::Of<Snapshot>) {
    using R = Snapshot;
    using json_record::field;
    return json_record::record<R>("Snapshot", field("id", &R::id).required(), field("time", &R::time).required(),
                                  field("paths", &R::paths));
}

// The last readable summary line of a backup's standard output, if any.
std::optional<BackupSummary> backup_summary(std::string_view output);

// "{id}:{first path}" of the snapshot `selector` names in a listing: "latest" is the
// snapshot with the latest instant (the later entry on a tie), any other text the one
// snapshot whose id is or starts with it. Failures: "decode restic snapshots", "no
// snapshot {quoted selector} for this environment", "snapshot {quoted selector} is
// ambiguous: it begins {n} snapshots ({ids})", "snapshot {id} records no path".
Result<std::string> restore_source(std::string_view listing, std::string_view selector);

// An instant: seconds since the Unix epoch and nanoseconds within the second.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    auto operator<=>(const Instant&) const = default;
};

// Reads an RFC 3339 date-time ("2024-05-01T10:00:00.123456789+02:00", "...Z"); digits
// beyond nanoseconds are ignored. Nothing for any other text.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace morvane::host_core::backup
