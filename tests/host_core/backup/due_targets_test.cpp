// Which environments a converge turn backs up, and in which order.

#include <gtest/gtest.h>

#include "host_core/backup/runs.hpp"

namespace morvane::host_core::backup {
namespace {

BackupTarget target(std::string id) { return {id, "/data/" + id + "/ai"}; }

// A record counts as failed only through its last_error text; the attempt time is set the same way
// for both outcomes, so the cases can compare a failed and a successful run of equal age.
BackupRecord attempted(std::string id, std::int64_t at, bool failed = false) {
    BackupRecord r;
    r.environment_id = std::move(id);
    r.last_attempt_ms = at;
    if (failed) r.last_error = "restic backup exited with 1: boom";
    return r;
}

std::vector<std::string> ids(const std::vector<BackupTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.environment_id);
    return out;
}

TEST(DueTargets, IntervalAndFailuresDecideWhatIsDue) {
    // Large enough that NOW minus the intervals and waits in the cases stays positive.
    constexpr std::int64_t NOW = 100'000'000'000;
    struct Case {
        const char* name;
        std::uint64_t interval_mins;
        std::vector<BackupRecord> records;
        std::vector<std::string> expected;  // of targets a, b
    };
    // The times sit on the limits: 360 minutes are 21'600'000 ms and the 15 minute retry wait is
    // 900'000 ms, so 21'599'999 and 899'999 are each one millisecond too early. Empty records mean
    // that neither target was ever attempted.
    const std::vector<Case> cases = {
        {"interval 0 turns scheduling off", 0, {}, {}},
        {"never attempted: due at once, in given order", 360, {}, {"a", "b"}},
        {"one ms short of the interval", 360, {attempted("a", NOW - 21'599'999), attempted("b", NOW - 21'599'999)}, {}},
        {"exactly the interval", 360, {attempted("a", NOW - 21'600'000), attempted("b", NOW)}, {"a"}},
        {"failed run retried after 15 minutes", 360,
         {attempted("a", NOW - 900'000, true), attempted("b", NOW - 899'999, true)}, {"a"}},
        {"interval shorter than the retry wait", 15,
         {attempted("a", NOW - 900'000, true), attempted("b", NOW - 900'000)}, {"a", "b"}},
        {"oldest attempt first, never attempted before all", 60,
         {attempted("a", NOW - 7'200'000)}, {"b", "a"}},
        {"equal attempts keep the given order", 60, {attempted("a", 5), attempted("b", 5)}, {"a", "b"}},
        // The clock was set back, or a record was written while it was ahead: waiting for
        // the time would stop the backups until then.
        {"attempt in the future is due as if never attempted", 60,
         {attempted("a", NOW - 3'600'000), attempted("b", NOW + 1)}, {"b", "a"}},
        {"attempt in the year 2100 is due", 60, {attempted("a", 4'102'444'800'000), attempted("b", NOW)}, {"a"}},
        {"damaged time stamps do not overflow", 10'080,
         {attempted("a", INT64_MIN), attempted("b", INT64_MAX)}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordMap records;
        // Keyed by environment, so a target without a record in the case is simply absent from the
        // map, which is how "never attempted" is expressed.
        for (const auto& r : c.records) records[r.environment_id] = r;
        // Targets always go in as a, b, so an expected b, a can come only from sorting by attempt.
        EXPECT_EQ(ids(due_targets({target("a"), target("b")}, records, c.interval_mins, NOW)), c.expected);
    }
}

TEST(DueTargets, SameEnvironmentTwiceIsBackedUpTwice) {
    // At time 1 less than the interval has passed since zero, yet both are due, because a missing
    // record is not read as an attempt at time 0.
    EXPECT_EQ(ids(due_targets({target("a"), target("a")}, {}, 60, 1)), (std::vector<std::string>{"a", "a"}));
}

TEST(LiteralPattern, GlobCharactersOfPathsKeepTheirLiteralMeaning) {
    EXPECT_EQ(literal_pattern("/data/plain/ai/scratch"), "/data/plain/ai/scratch");
    // Brackets, star, question mark and backslash each gain one backslash, while slashes stay
    // bare.
    EXPECT_EQ(literal_pattern(R"(/d[a]ta*/x?\y/scratch)"), R"(/d\[a\]ta\*/x\?\\y/scratch)");
}

}  // namespace
}  // namespace morvane::host_core::backup
