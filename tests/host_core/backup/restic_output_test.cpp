// What the backup service reads from restic's JSON output: the backup summary, and the
// snapshot a restore starts from.

#include <gtest/gtest.h>

#include "host_core/backup/snapshots.hpp"

namespace morvane::host_core::backup {
namespace {

std::string listing(std::initializer_list<std::pair<const char*, const char*>> id_time) {
    std::string out = "[";
    for (const auto& [id, time] : id_time) {
        if (out.size() > 1) out += ",";
        out += std::string(R"({"time":")") + time + R"(","tree":"t","paths":["/data/e1/ai"],"hostname":"h","id":")" +
               id + R"(","short_id":"x"})";
    }
    return out + "]";
}

TEST(RestoreSource, SelectorChoosesTheSnapshot) {
    struct Case {
        const char* name;
        std::string listing;
        const char* selector;
        const char* expected;  // the source, or the error's display text
    };
    const std::vector<Case> cases = {
        {"latest by time", listing({{"aaa", "2024-05-01T10:00:00Z"}, {"bbb", "2024-05-01T09:00:00Z"}}), "latest",
         "aaa:/data/e1/ai"},
        {"latest on equal times is the later entry",
         listing({{"aaa", "2024-05-01T10:00:00Z"}, {"bbb", "2024-05-01T10:00:00Z"}}), "latest", "bbb:/data/e1/ai"},
        // 10:30+02:00 is 08:30Z, earlier than 09:00Z although its text sorts later.
        {"latest compares instants across offsets",
         listing({{"aaa", "2024-05-01T10:30:00+02:00"}, {"bbb", "2024-05-01T09:00:00Z"}}), "latest", "bbb:/data/e1/ai"},
        {"latest compares fractions of a second",
         listing({{"aaa", "2024-05-01T09:00:00.5-00:00"}, {"bbb", "2024-05-01T09:00:00.123456789Z"}}), "latest",
         "aaa:/data/e1/ai"},
        {"a prefix of one id", listing({{"40bc1836", "2024-01-01T00:00:00Z"}, {"4744d594", "2025-01-01T00:00:00Z"}}),
         "47", "4744d594:/data/e1/ai"},
        {"a prefix of two ids names both",
         listing({{"40bc1836", "2024-01-01T00:00:00Z"}, {"4744d594", "2025-01-01T00:00:00Z"}}), "4",
         R"(snapshot "4" is ambiguous: it begins 2 snapshots (40bc1836, 4744d594))"},
        {"a whole id names its own, however many begin with it",
         listing({{"abc1", "2024-01-01T00:00:00Z"}, {"abc", "2025-01-01T00:00:00Z"}}), "abc", "abc:/data/e1/ai"},
        {"capitalised Latest is an id prefix", listing({{"aaa", "2024-05-01T10:00:00Z"}}), "Latest",
         R"(no snapshot "Latest" for this environment)"},
        {"empty selector matches nothing", listing({{"aaa", "2024-05-01T10:00:00Z"}}), "",
         R"(no snapshot "" for this environment)"},
        {"latest of nothing", "[]", "latest", R"(no snapshot "latest" for this environment)"},
        {"selector quoted with escapes", "[]", "a\"b\\", R"(no snapshot "a\"b\\" for this environment)"},
        {"snapshot without paths", R"([{"id":"abc","time":"2024-05-01T10:00:00Z"}])", "abc",
         "snapshot abc records no path"},
        {"missing time", R"([{"id":"abc","paths":["/x"]}])", "abc", "decode restic snapshots (missing field `time`"},
        {"key given twice", R"([{"id":"abc","id":"abd","time":"2024-05-01T10:00:00Z"}])", "abc",
         "decode restic snapshots (duplicate field `id`"},
        {"not a listing", "Fatal: nope", "latest", "decode restic snapshots ("},
        {"unreadable time", R"([{"id":"abc","time":"yesterday","paths":["/x"]}])", "latest",
         R"(decode restic snapshots (snapshot abc has an unreadable time "yesterday"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = restore_source(c.listing, c.selector);
        const std::string got = source ? *source : source.error().display();
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
}

TEST(BackupSummary, LastReadableSummaryLineCounts) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<BackupSummary> expected;
    };
    const std::string status = R"({"message_type":"status","percent_done":0.5})";
    const std::vector<Case> cases = {
        {"summary after status lines",
         status + "\n" + R"({"message_type":"summary","data_added":1234,"snapshot_id":"abc"})" + "\n",
         BackupSummary{"abc", 1234}},
        {"CR LF line ends", R"({"message_type":"summary","snapshot_id":"abc","data_added":5})" "\r\n",
         BackupSummary{"abc", 5}},
        {"without data_added", R"({"message_type":"summary","snapshot_id":"abc"})", BackupSummary{"abc", std::nullopt}},
        {"broken last summary skipped for an earlier one",
         R"({"message_type":"summary","snapshot_id":"old","data_added":1})" "\n" R"({"message_type":"summary",)",
         BackupSummary{"old", 1}},
        {"negative data_added is no summary", R"({"message_type":"summary","snapshot_id":"abc","data_added":-1})",
         std::nullopt},
        {"no summary line", status + "\nnot json\n", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backup_summary(c.output), c.expected);
    }
}

TEST(Rfc3339, TimesBecomeInstants) {
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), (Instant{0, 0}));
    EXPECT_EQ(parse_rfc3339("2024-02-29T12:00:00.25+01:30"), (Instant{1709202600, 250'000'000}));
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.999999999999Z"), (Instant{-1, 999'999'999}));
    for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01 10:00", "2024-05-01T10:00:00.Z",
                            "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00Zjunk", ""}) {
        EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace morvane::host_core::backup
