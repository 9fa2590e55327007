/*
 * Turns restic's JSON output into what a backup or restore needs: the summary of a backup, and the
 * snapshot and path a restore reads from. Both readers decode through the record shapes of the
 * header and share no state. Choosing "latest" goes through the date-time parser, which checks
 * fields by position and counts seconds since the Unix epoch, so that times with different offsets
 * compare as instants. Other selectors are matched against the ids and need no time.
 */
#include "host_core/backup/snapshots.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_record/reader.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

// Takes exactly `count` ASCII digits, and fails before reading when the text is too short. After a
// failure `value` may hold part of a number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day within the March-based year: March 1 gives 0, and January 1 gives (153 * 10 + 2) / 5 + 1
    // - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days; 719468 is the count at 1970-01-01, which therefore
    // gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
int month_days(int y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view t) {
    int year, month, day, hour, minute, second;
    // The size test comes before the direct indexing, which reaches t[16].
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
        t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    // The month's range is tested before month_days uses it. Second 60, a leap second, passes and
    // counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first digit is worth 100'000'000, so ".5" gives 500'000'000. After nine digits the
        // scale is 0 and further ones add nothing, so `nanos` cannot overflow.
        std::int32_t scale = 100'000'000;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            nanos += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below to reach UTC: 10:00:00+02:00 gives 7200 and becomes
        // 08:00:00.
        offset = (t[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size()) return std::nullopt;
    const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offset;
    return Instant{seconds, nanos};
}

std::optional<BackupSummary> backup_summary(std::string_view output) {
    std::size_t end = output.size();
    while (true) {
        // Lines are taken from the last to the first. Without the test for 0, `end - 1` would wrap
        // and a newline at the very start would be found again and again.
        const std::size_t newline = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = output.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Parsing without exceptions: a line that is not JSON, such as the empty one after a final
        // newline, is no object and is passed over.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object()) {
            auto type = value.find("message_type");
            if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "summary") {
                // A summary that does not decode is passed over too, and the search goes on
                // upwards.
                if (auto summary = json_record::from_json<BackupSummary>(line)) return *summary;
            }
        }
        if (newline == std::string_view::npos) return std::nullopt;
        end = newline;
    }
}

Result<std::string> restore_source(std::string_view listing, std::string_view selector) {
    auto snapshots = json_record::from_json<std::vector<Snapshot>>(listing);
    if (!snapshots) {
        return std::unexpected(schema_error::context_error(snapshots.error().display(), "decode restic snapshots"));
    }
    const Snapshot* chosen = nullptr;
    if (selector == "latest") {
        // Times are compared as instants: restic writes local times with their offset,
        // so the texts of two hosts (or two seasons) do not sort by time.
        std::optional<Instant> latest;
        for (const auto& s : *snapshots) {
            auto at = parse_rfc3339(s.time);
            if (!at) {
                return std::unexpected(schema_error::context_error(
                    fmt::format("snapshot {} has an unreadable time {}", text::excerpt(s.id),
                                text::escape_quoted(text::excerpt(s.time))),
                    "decode restic snapshots"));
            }
            if (!latest || *at >= *latest) {
                latest = at;
                chosen = &s;
            }
        }
    } else if (!selector.empty()) {
        // A prefix names a snapshot only when no other one starts with it, as restic has
        // it; the whole id always names its own.
        std::vector<const Snapshot*> matches;
        for (const auto& s : *snapshots) {
            // A whole id drops the prefix matches gathered so far, so it cannot be ambiguous.
            if (s.id == selector) {
                matches = {&s};
                break;
            }
            // Entries that repeat an id count once. With ids "ab12" and "ab34", "ab" matches two
            // and fails, while "ab1" picks the first.
            if (s.id.starts_with(selector) &&
                std::none_of(matches.begin(), matches.end(), [&](const Snapshot* m) { return m->id == s.id; })) {
                matches.push_back(&s);
            }
        }
        if (matches.size() > 1) {
            std::string ids;
            for (const Snapshot* m : matches) ids += (ids.empty() ? "" : ", ") + m->id;
            return schema_error::fail(fmt::format("snapshot {} is ambiguous: it begins {} snapshots ({})",
                                                  text::escape_quoted(selector), matches.size(), ids));
        }
        if (!matches.empty()) chosen = matches.front();
    }
    // Reached with nothing chosen for an empty listing, an empty selector or an id that matches
    // none.
    if (chosen == nullptr) {
        return schema_error::fail(fmt::format("no snapshot {} for this environment", text::escape_quoted(selector)));
    }
    if (chosen->paths.empty()) return schema_error::fail(fmt::format("snapshot {} records no path", chosen->id));
    return fmt::format("{}:{}", chosen->id, chosen->paths.front());
}

}  // namespace morvane::host_core::backup
