// The one-line text of a primary key: its present parts in a fixed order, joined by "_".
// Only the reported identifier can hold "_", so it is escaped; the other parts (times,
// hex, decimals, kind names) never do, except an address given as external text.

#include <fmt/format.h>

#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "primary_key/record_element_data_type.hpp"

namespace morvane::primary_key {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;
// Years the calendar renders; an instant outside them is shown as the epoch.
constexpr std::int64_t MIN_YEAR = -262143;
constexpr std::int64_t MAX_YEAR = 262142;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (any 64-bit day count).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// "%Y-%m-%d-%H-%M-%S-%9f" in UTC. `nanos` is taken as its unsigned 32-bit pattern; a
// leap second (nanos past one second at second 59) shows as second 60. Instants that
// cannot be represented become the epoch.
std::string time_text(const schema_base::TimeData& t) {
    const std::int64_t seconds = t.seconds_unix;
    std::uint32_t nanos = static_cast<std::uint32_t>(t.nanos);
    const std::int64_t day = floor_div(seconds, SECONDS_PER_DAY);
    const std::int64_t second_of_day = (seconds % SECONDS_PER_DAY + SECONDS_PER_DAY) % SECONDS_PER_DAY;
    const bool leap = nanos >= NANOS_PER_SECOND;
    CivilDate date = civil_from_days(day);
    const bool representable = (!leap || (nanos < 2 * NANOS_PER_SECOND && second_of_day % 60 == 59)) &&
                               date.year >= MIN_YEAR && date.year <= MAX_YEAR;
    std::int64_t sod = second_of_day;
    std::uint32_t shown_second = static_cast<std::uint32_t>(sod % 60);
    if (!representable) {
        date = {1970, 1, 1};
        sod = 0;
        shown_second = 0;
        nanos = 0;
    } else if (leap) {
        shown_second = 60;
        nanos -= NANOS_PER_SECOND;
    }
    std::string year;
    if (date.year >= 0 && date.year <= 9999) year = fmt::format("{:04}", date.year);
    else if (date.year > 9999) year = fmt::format("+{}", date.year);
    else year = fmt::format("-{:04}", -date.year);
    return fmt::format("{}-{:02}-{:02}-{:02}-{:02}-{:02}-{:09}", year, date.month, date.day, sod / 3600,
                       (sod / 60) % 60, shown_second, nanos);
}

}  // namespace

std::string escape_reported_identifier(std::string_view identifier) {
    if (identifier.find_first_of("~_") == std::string_view::npos) return std::string(identifier);
    std::string tildes;
    for (const char c : identifier) {
        if (c == '~') tildes += "~t";
        else tildes += c;
    }
    std::string out;
    for (const char c : tildes) {
        if (c == '_') out += "~u";
        else out += c;
    }
    return out;
}

std::string PrimaryKeyId::to_human_readable() const {
    std::vector<std::string> parts;
    if (transaction_key_id) {
        if (transaction_key_id->created_at) parts.push_back(time_text(*transaction_key_id->created_at));
        if (transaction_key_id->transaction_hash) parts.push_back(transaction_key_id->transaction_hash->hex());
    }
    if (record_element_key_id) {
        const RecordElementKeyId& element = *record_element_key_id;
        if (element.reported_key_id) {
            const ReportedKeyId& reported = *element.reported_key_id;
            if (reported.reported_time) parts.push_back(time_text(*reported.reported_time));
            if (reported.reported_identifier && !reported.reported_identifier->empty()) {
                parts.push_back(escape_reported_identifier(*reported.reported_identifier));
            }
        }
        if (element.data_hash) parts.push_back(element.data_hash->hex());
        if (element.dataset_reference) {
            const DatasetReference& dataset = *element.dataset_reference;
            const RecordElementDataType kind =
                try_record_element_data_type(dataset.data_type).value_or(RecordElementDataType::TransactionRecordElement);
            parts.emplace_back(as_str_name(kind));
            if (kind == RecordElementDataType::Generic && dataset.data_type_hash) {
                parts.push_back(dataset.data_type_hash->hex());
            }
        }
        parts.push_back(fmt::format("{}", element.transaction_index));
        if (element.address) {
            // An external address that is not UTF-8 has no text; the key is shown without it.
            if (auto text = element.address->render_string()) parts.push_back(std::move(*text));
        }
    }
    return fmt::format("{}", fmt::join(parts, "_"));
}

}  // namespace morvane::primary_key
