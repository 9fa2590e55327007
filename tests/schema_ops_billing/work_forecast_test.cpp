// Forecast records: the default encodings, one conformance row per record, the float and
// integer widths, absent against present-empty optional lists, and the read errors that
// tell the records' value kinds apart.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record_codec.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/golden.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_ops_billing/work_forecast.hpp"

namespace morvane::schema_ops_billing {

// How a holder record carries the forecast: one optional member.
struct ForecastHolder {
    // Absent and present-but-default are different states here: null leaves this empty, while an
    // empty map gives a forecast with default members.
    std::optional<WorkstreamForecast> forecast;
    bool operator==(const ForecastHolder&) const = default;
};
MORVANE_CBOR_DECLARE(ForecastHolder);
MORVANE_CBOR_DEFINE(ForecastHolder, record<ForecastHolder>("ForecastHolder",
    field("forecast", &ForecastHolder::forecast)));

namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::read_error;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;
using schema_base::testing::written;

// Both numbers are exact in half precision, which gives the three-byte floats and the 18-byte
// total in the defaults test.
const CostRange RANGE{1.5, 2.0};
// Copies RANGE, so it must stay below it: objects in one source file are initialised in the order
// they are defined.
const PlanCostRange PLAN{"x", RANGE};

// The braces fill members in declaration order, so a member inserted in the middle shifts the
// later values. The integers 3 to 9 all differ, so no two of those members hold equal values.
WorkActual full_actual() {
    return WorkActual{"t1", "w1", 3, 4, 5, 6, 7, 8, 9, {PlanDrawdown{"b", 0.5, 10}}, true};
}

TicketForecast full_ticket() {
    return TicketForecast{"t1", 2, {"t2", "t3"}, "small", RANGE, RANGE, RANGE, RANGE, {PLAN}};
}

// The optional list of plan ranges is present but empty, and the limitations list holds one entry.
// The vector type has to be spelled out, since bare braces would leave the optional absent. The -1
// covers a negative value in a signed member.
RecurringForecast full_recurring() {
    return RecurringForecast{"w1", 7, 3.0, 2.0, -1, {PLAN}, {PLAN}, "daily", "auto", true,
                             std::vector<PlanCostRange>{}, std::vector<std::string>{"slow"}};
}

// Mixes a fraction that fits half precision, 0.25, with one that needs a full double, 0.1.
AccountWeekBudget full_account() { return AccountWeekBudget{"a", 0.25, 10, 11, 0.1, 12, 13, false}; }

ProviderWeekBudget full_provider() {
    return ProviderWeekBudget{"claude", "green", "ok", 2, 0.1, 0.2, 0.3, 99, ForecastCoverage{3, 2, {"w7"}},
                              RANGE, RANGE, RANGE, 0.4, "amber", std::vector<AccountWeekBudget>{full_account()}};
}

// Nests the other full records, so one value reaches the record types at their deepest. Its
// 24-hour list of observed work is present but empty, which must not turn into an absent one.
WorkstreamForecast full_forecast() {
    return WorkstreamForecast{"w1", 1700000000000, 1690000000000, 0.5, {full_actual()}, {full_ticket()},
                              {full_recurring()}, {full_provider()}, 4, {"partial"}, "hold",
                              std::uint64_t{5}, std::vector<WorkActual>{}, 6, 7, "team"};
}

// In each row the text is the name used in type errors, and the last number is the record's member
// count. That count also shows in the first byte of the default encoding: 16 members give b0,
// which is a0 plus 16.
TEST(ForecastRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<CostRange>{"struct CostRange", RANGE, 2});
    check_conformance(ConformanceCase<PlanCostRange>{"struct PlanCostRange", PLAN, 2});
    check_conformance(ConformanceCase<PlanDrawdown>{"struct PlanDrawdown", PlanDrawdown{"b", 0.5, 10}, 3});
    check_conformance(ConformanceCase<WorkActual>{"struct WorkActual", full_actual(), 11});
    check_conformance(ConformanceCase<TicketForecast>{"struct TicketForecast", full_ticket(), 9});
    check_conformance(ConformanceCase<RecurringForecast>{"struct RecurringForecast", full_recurring(), 12});
    check_conformance(ConformanceCase<AccountWeekBudget>{"struct AccountWeekBudget", full_account(), 8});
    check_conformance(ConformanceCase<ForecastCoverage>{"struct ForecastCoverage", ForecastCoverage{3, 2, {"w7"}}, 3});
    check_conformance(ConformanceCase<ProviderWeekBudget>{"struct ProviderWeekBudget", full_provider(), 15});
    check_conformance(ConformanceCase<WorkstreamForecast>{"struct WorkstreamForecast", full_forecast(), 16});
}

// Later checks search this text for short runs such as `73 00 65 74`, which crosses a line break.
// The space at the start of each continued line keeps the joined text evenly spaced, and without
// it such a search would fail.
const char* const DEFAULT_WORK_ACTUAL =
    "ab 69 74 69 63 6b 65 74 5f 69 64 60 6d 77 6f 72 6b 73 74 72 65 61 6d 5f 69 64 60 68 72 65 71 75 65 73 74 73 00 65"
    " 74 75 72 6e 73 00 6f 77 65 69 67 68 74 65 64 5f 74 6f 6b 65 6e 73 00 70 73 70 65 6e 64 5f 6d 69 63 72 6f 63 65"
    " 6e 74 73 f6 6a 65 6c 61 70 73 65 64 5f 6d 73 00 68 66 69 72 73 74 5f 6d 73 f6 67 6c 61 73 74 5f 6d 73 f6 65 70"
    " 6c 61 6e 73 80 68 63 6f 6d 70 6c 65 74 65 f4";
const char* const DEFAULT_PLAN_DRAWDOWN =
    "a3 67 62 61 63 6b 65 6e 64 60 68 66 72 61 63 74 69 6f 6e f6 6f 77 65 69 67 68 74 65 64 5f 74 6f 6b 65 6e 73 00";
const char* const DEFAULT_TICKET =
    "a9 69 74 69 63 6b 65 74 5f 69 64 60 67 73 61 6d 70 6c 65 73 00 75 63 6f 6d 70 61 72 61 62 6c 65 5f 74 69 63 6b"
    " 65 74 5f 69 64 73 80 66 63 6f 68 6f 72 74 60 6f 77 65 69 67 68 74 65 64 5f 74 6f 6b 65 6e 73 f6 70 73 70 65 6e"
    " 64 5f 6d 69 63 72 6f 63 65 6e 74 73 f6 6a 65 6c 61 70 73 65 64 5f 6d 73 f6 65 74 75 72 6e 73 f6 65 70 6c 61 6e"
    " 73 80";
// CBOR puts a text length of 24 or more in a byte of its own. The key `requested_plans_per_week`
// has exactly 24 characters, so it starts with 78 18, where a shorter key has a single head byte.
const char* const DEFAULT_RECURRING =
    "ac 6d 77 6f 72 6b 73 74 72 65 61 6d 5f 69 64 60 67 73 61 6d 70 6c 65 73 00 78 18 72 65 71 75 65 73 74 65 64 5f"
    " 74 75 72 6e 73 5f 70 65 72 5f 77 65 65 6b f6 78 1a 72 65 63 6f 6d 6d 65 6e 64 65 64 5f 74 75 72 6e 73 5f 70 65"
    " 72 5f 77 65 65 6b f6 73 6d 69 6e 69 6d 75 6d 5f 69 6e 74 65 72 76 61 6c 5f 6d 73 f6 6e 70 6c 61 6e 73 5f 70 65"
    " 72 5f 74 75 72 6e 80 6e 70 6c 61 6e 73 5f 70 65 72 5f 77 65 65 6b 80 65 74 69 74 6c 65 f6 68 72 75 6e 5f 6d 6f"
    " 64 65 f6 67 65 6e 61 62 6c 65 64 f6 78 18 72 65 71 75 65 73 74 65 64 5f 70 6c 61 6e 73 5f 70 65 72 5f 77 65 65"
    " 6b f6 6b 6c 69 6d 69 74 61 74 69 6f 6e 73 f6";
// The number test patches one timestamp here by searching for `6d 73 00 77`. The final 77 begins
// the next key and is what tells this zero from the earlier timestamp's, which is followed by 6e.
const char* const DEFAULT_ACCOUNT =
    "a8 6d 61 63 63 6f 75 6e 74 5f 6c 61 62 65 6c 60 6b 75 74 69 6c 69 7a 61 74 69 6f 6e f9 00 00 6b 72 65 73 65 74"
    " 5f 61 74 5f 6d 73 00 6e 6f 62 73 65 72 76 65 64 5f 61 74 5f 6d 73 00 77 64 61 69 6c 79 5f 64 72 61 77 64 6f 77"
    " 6e 5f 66 72 61 63 74 69 6f 6e f6 6d 74 72 65 6e 64 5f 73 70 61 6e 5f 6d 73 f6 70 65 78 68 61 75 73 74 69 6f 6e"
    " 5f 61 74 5f 6d 73 f6 75 65 78 68 61 75 73 74 73 5f 62 65 66 6f 72 65 5f 72 65 73 65 74 f6";
const char* const DEFAULT_PROVIDER =
    "af 67 62 61 63 6b 65 6e 64 60 64 62 61 6e 64 60 66 72 65 61 73 6f 6e 60 68 61 63 63 6f 75 6e 74 73 00 72 75 73"
    " 65 64 5f 70 6c 61 6e 5f 66 72 61 63 74 69 6f 6e f6 77 61 6c 6c 6f 77 61 6e 63 65 5f 70 6c 61 6e 5f 66 72 61 63"
    " 74 69 6f 6e f6 76 66 6f 72 65 63 61 73 74 5f 70 6c 61 6e 5f 66 72 61 63 74 69 6f 6e f6 6b 72 65 73 65 74 5f 61"
    " 74 5f 6d 73 f6 68 63 6f 76 65 72 61 67 65 f6 78 1c 6b 6e 6f 77 6e 5f 66 6f 72 65 63 61 73 74 5f 70 6c 61 6e 5f"
    " 66 72 61 63 74 69 6f 6e f6 76 66 6f 72 65 63 61 73 74 5f 70 6f 6f 6c 5f 66 72 61 63 74 69 6f 6e f6 78 1c 6b 6e"
    " 6f 77 6e 5f 66 6f 72 65 63 61 73 74 5f 70 6f 6f 6c 5f 66 72 61 63 74 69 6f 6e f6 72 75 73 65 64 5f 70 6f 6f 6c"
    " 5f 66 72 61 63 74 69 6f 6e f6 6b 77 65 65 6b 6c 79 5f 62 61 6e 64 f6 6f 77 65 65 6b 6c 79 5f 61 63 63 6f 75 6e"
    " 74 73 f6";
// The coverage check patches this text by offsets taken from the unpatched copy. The two count
// replacements keep the length, 8 characters for 8, so the last offset still points at the closing
// 80, and the one replacement that grows the text comes last.
const char* const DEFAULT_COVERAGE =
    "a3 74 65 78 70 65 63 74 65 64 5f 77 6f 72 6b 73 74 72 65 61 6d 73 00 75 65 73 74 69 6d 61 74 65 64 5f 77 6f 72"
    " 6b 73 74 72 65 61 6d 73 00 76 6d 69 73 73 69 6e 67 5f 77 6f 72 6b 73 74 72 65 61 6d 5f 69 64 73 80";
// Spaced hex items joined into one spaced hex text.
std::string join(std::initializer_list<std::string> items) {
    std::string out;
    // The first item gets no space before it, as `out` is still empty then.
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    // Parsing and printing again gives the same spacing as the encoder's output in hex, so the
    // result can be compared and searched as plain text.
    return to_hex(hex(out));
}

// Written as pairs of key and default value, in member order. Absent optionals are written as null
// (f6) and not left out, so the map head stays b0 whatever is set. The target fraction is a float
// zero, f9 00 00, not the integer 00.
const std::string DEFAULT_FORECAST = join({
    "b0", text_hex("workstream_id"), "60", text_hex("as_of_ms"), "00", text_hex("since_ms"), "00",
    text_hex("weekly_target_fraction"), "f9 00 00", text_hex("actuals"), "80", text_hex("tickets"), "80",
    text_hex("recurring"), "80", text_hex("providers"), "80", text_hex("unattributed_requests"), "00",
    text_hex("limitations"), "80", text_hex("admission_hold"), "f6", text_hex("enabled_workstreams"), "f6",
    text_hex("observed_workstreams_24h"), "f6", text_hex("owner_requests_24h"), "f6",
    text_hex("unattributed_requests_24h"), "f6", text_hex("ledger_scope"), "f6"});

TEST(ForecastRecords, DefaultsWriteTheirFixedBytesAndReadBack) {
    struct Case {
        const char* name;
        std::string written;
        std::string bytes;
        std::size_t size;
    } cases[] = {
        {"CostRange(1.5, 2.0)", written(RANGE), "a2 66 6d 65 64 69 61 6e f9 3e 00 63 70 38 30 f9 40 00", 18},
        {"PlanCostRange(x)", written(PlanCostRange{"x", std::nullopt}),
         "a2 67 62 61 63 6b 65 6e 64 61 78 68 66 72 61 63 74 69 6f 6e f6", 21},
        {"WorkActual", written(WorkActual{}), DEFAULT_WORK_ACTUAL, 127},
        {"PlanDrawdown", written(PlanDrawdown{}), DEFAULT_PLAN_DRAWDOWN, 37},
        {"TicketForecast", written(TicketForecast{}), DEFAULT_TICKET, 113},
        {"RecurringForecast", written(RecurringForecast{}), DEFAULT_RECURRING, 200},
        {"AccountWeekBudget", written(AccountWeekBudget{}), DEFAULT_ACCOUNT, 141},
        {"ProviderWeekBudget", written(ProviderWeekBudget{}), DEFAULT_PROVIDER, 262},
        {"ForecastCoverage", written(ForecastCoverage{}), DEFAULT_COVERAGE, 70},
        {"WorkstreamForecast", written(WorkstreamForecast{}), DEFAULT_FORECAST, 264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are in the same hex form, so only the bytes matter and not how the table is
        // spaced.
        EXPECT_EQ(c.written, to_hex(hex(c.bytes)));
        // Counts the bytes of the expected text, not of the written one, so a slip made while
        // editing a table shows up separately from an encoder change.
        EXPECT_EQ(hex(c.bytes).size(), c.size);
    }

    // Each default reads back from its bytes, and from the empty map and array.
    const auto reads_default = [](auto value, const std::string& bytes) {
        using T = decltype(value);
        // The empty map and the empty array name no member at all, so they must give the same
        // record as the full default bytes.
        for (const std::string& input : {bytes, std::string("a0"), std::string("80")}) {
            const auto r = from_cbor<T>(hex(input));
            // A failed assertion leaves just this lambda: the remaining inputs for the type are
            // dropped, but the calls for the other types still run.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(*r == T{}) << input;
        }
    };
    // The argument passed in these calls serves to select the type; its contents are not read.
    reads_default(WorkActual{}, DEFAULT_WORK_ACTUAL);
    reads_default(PlanDrawdown{}, DEFAULT_PLAN_DRAWDOWN);
    reads_default(TicketForecast{}, DEFAULT_TICKET);
    reads_default(RecurringForecast{}, DEFAULT_RECURRING);
    reads_default(AccountWeekBudget{}, DEFAULT_ACCOUNT);
    reads_default(ProviderWeekBudget{}, DEFAULT_PROVIDER);
    reads_default(ForecastCoverage{}, DEFAULT_COVERAGE);
    reads_default(WorkstreamForecast{}, DEFAULT_FORECAST);

    // Coverage (3, 2, ["w7"]) replaces the two zero counts and the empty list.
    EXPECT_EQ(written(ForecastCoverage{3, 2, {"w7"}}),
              to_hex(hex(std::string(DEFAULT_COVERAGE)
                             .replace(std::string(DEFAULT_COVERAGE).find("73 00 75"), 8, "73 03 75")
                             .replace(std::string(DEFAULT_COVERAGE).find("73 00 76"), 8, "73 02 76")
                             .replace(std::string(DEFAULT_COVERAGE).size() - 2, 2, "81 62 77 37"))));
}

TEST(ForecastRecords, NumbersTakeTheShortestExactWidth) {
    // Returns just the hex of the fraction's value: it finds the key, steps over it and one space,
    // and stops before the space ahead of the next key, `actuals`. For 0.25 the result is `f9 34
    // 00`. It relies on `actuals` directly following the fraction in the record.
    const auto fraction = [](double v) {
        WorkstreamForecast f;
        f.weekly_target_fraction = v;
        const auto bytes = written(f);
        const auto key = to_hex(hex(text_hex("weekly_target_fraction")));
        const auto at = bytes.find(key) + key.size() + 1;
        return bytes.substr(at, bytes.find(' ' + to_hex(hex(text_hex("actuals"))), at) - at);
    };
    // A value takes the narrowest float that holds it exactly. 0.5 fits a half (f9), 100000 is
    // above the half maximum of 65504 but exact as a single (fa), and 0.1 is exact in neither, so
    // it takes a double (fb). Negative zero keeps its sign, while NaN of either sign is written as
    // the same three bytes.
    struct FloatCase {
        double value;
        const char* bytes;
    } floats[] = {
        {0.25, "f9 34 00"},
        {0.5, "f9 38 00"},
        {0.0, "f9 00 00"},
        {-0.0, "f9 80 00"},
        {1.5, "f9 3e 00"},
        {100000.0, "fa 47 c3 50 00"},
        {0.1, "fb 3f b9 99 99 99 99 99 9a"},
        {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
        {-std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
        {std::numeric_limits<double>::infinity(), "f9 7c 00"},
        {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.bytes);
        // Comparing hex text lets the NaN rows be checked, as NaN never equals itself as a number.
        EXPECT_EQ(fraction(c.value), c.bytes);
    }

    // Integers, each inside its record: the written value and the value read back.
    const auto as_of = [](std::int64_t v) {
        WorkstreamForecast f;
        f.as_of_ms = v;
        return f;
    };
    const auto actual = [](std::int64_t requests, std::int64_t elapsed) {
        WorkActual a;
        a.requests = requests;
        a.elapsed_ms = elapsed;
        return a;
    };
    // 1700000000000 is above 2^32, so the value needs the eight-byte integer form, 1b followed by
    // 00 00 01 8b cf e5 68 00.
    AccountWeekBudget observed;
    observed.observed_at_ms = 1700000000000;
    TicketForecast most_samples;
    // The largest unsigned value does not fit a signed 64-bit integer, so a sample count passing
    // through one would change.
    most_samples.samples = std::numeric_limits<std::uint64_t>::max();

    const std::string as_of_key = text_hex("as_of_ms");
    const auto as_of_bytes = [&](const std::string& v) {
        std::string d = DEFAULT_FORECAST;
        // Swaps the three characters after the key, a space and the default 00, for the new value.
        // Negative n is stored as -1 - n: -1 gives 20, and -25 gives 24, which needs an extra byte
        // and becomes 38 18. The lowest value, -2^63, gives 2^63 - 1 and fills eight bytes.
        return d.replace(d.find(as_of_key) + as_of_key.size(), 3, " " + v);
    };
    // The row with two changes takes both offsets from the unpatched text. This works because the
    // first replacement, `73 00` to `73 24`, keeps the length; one that grew the text would have
    // to come second.
    struct IntCase {
        const char* name;
        std::string written;
        std::string expected;
    } ints[] = {
        {"as_of_ms -1", written(as_of(-1)), as_of_bytes("20")},
        {"as_of_ms -25", written(as_of(-25)), as_of_bytes("38 18")},
        {"as_of_ms -2^63", written(as_of(std::numeric_limits<std::int64_t>::min())),
         as_of_bytes("3b 7f ff ff ff ff ff ff ff")},
        {"requests -5 and elapsed_ms 2^32", written(actual(-5, std::int64_t{1} << 32)),
         std::string(DEFAULT_WORK_ACTUAL)
             .replace(std::string(DEFAULT_WORK_ACTUAL).find("73 00 65 74"), 5, "73 24")
             .replace(std::string(DEFAULT_WORK_ACTUAL).find("6d 73 00 68"), 8, "6d 73 1b 00 00 00 01 00 00 00 00")},
        {"observed_at_ms", written(observed),
         std::string(DEFAULT_ACCOUNT).replace(std::string(DEFAULT_ACCOUNT).find("6d 73 00 77"), 8,
                                              "6d 73 1b 00 00 01 8b cf e5 68 00")},
        {"samples 2^64-1", written(most_samples),
         std::string(DEFAULT_TICKET).replace(std::string(DEFAULT_TICKET).find("73 00 75"), 8,
                                             "73 1b ff ff ff ff ff ff ff ff 75")},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, to_hex(hex(c.expected)));
    }
    // The byte checks above cover writing alone, so the same extremes are also read back here.
    for (const auto& value : {as_of(-1), as_of(-25), as_of(std::numeric_limits<std::int64_t>::min())}) {
        EXPECT_TRUE(*from_cbor<WorkstreamForecast>(*to_cbor(value)) == value);
    }
    EXPECT_TRUE(*from_cbor<TicketForecast>(*to_cbor(most_samples)) == most_samples);
    EXPECT_TRUE(*from_cbor<WorkActual>(*to_cbor(actual(-5, std::int64_t{1} << 32))) == actual(-5, std::int64_t{1} << 32));
}

TEST(ForecastRecords, ReadsKeysIndexesAndPositionsAsTheirFields) {
    WorkstreamForecast as_of_7;
    as_of_7.as_of_ms = 7;
    WorkstreamForecast scoped;
    scoped.ledger_scope = "x";
    WorkstreamForecast three;
    three.weekly_target_fraction = 3.0;
    WorkstreamForecast first_four;
    first_four.workstream_id = "w";
    first_four.as_of_ms = 1;
    first_four.since_ms = 2;
    first_four.weekly_target_fraction = 0.5;
    // Keys may be zero-based indexes: 01 is the timestamp and 0f, 15, is the last of the 16
    // members. Index 10, 16, is one past the end and is skipped with its value. An integer 3 is
    // accepted for a float member. The four-element array fills the first four members and leaves
    // the other twelve at their defaults.
    check_reads<WorkstreamForecast>({
        {"a1 01 07", as_of_7},
        {"a1 0f 61 78", scoped},
        {"a1 10 61 78", WorkstreamForecast{}},
        {"a1" + text_hex("weekly_target_fraction") + "03", three},
        {"84 61 77 01 02 f9 38 00", first_four},
    });

    PlanDrawdown whole;
    whole.fraction = 1.0;
    check_reads<PlanDrawdown>({{"a1" + text_hex("fraction") + "01", whole}});
    // The integer 1 was accepted on reading, but the member is a float, so it is written back as
    // f9 3c 00 and not as 01.
    EXPECT_EQ(written(whole), to_hex(hex(std::string(DEFAULT_PLAN_DRAWDOWN)
                                             .replace(std::string(DEFAULT_PLAN_DRAWDOWN).find("6e f6"), 5,
                                                      "6e f9 3c 00"))));

    ProviderWeekBudget covered;
    covered.coverage = ForecastCoverage{3, 2, {}};
    // The coverage array stops after two elements, so its list of missing ids stays empty.
    check_reads<ProviderWeekBudget>({{"a1" + text_hex("coverage") + "82 03 02", covered}});

    AccountWeekBudget exhausts;
    exhausts.exhausts_before_reset = true;
    // Index 07 is the last of the eight members, and f5 is true.
    check_reads<AccountWeekBudget>({{"a1 07 f5", exhausts}});
    // A one-element array sets the first number and leaves the second at 0.0.
    check_reads<CostRange>({{"81 f9 3c 00", CostRange{1.0, 0.0}}});
}

TEST(ForecastRecords, AbsentAndPresentEmptyListsStayApart) {
    const auto round_trips = [](const auto& value, const std::string& key, const char* value_hex) {
        const auto bytes = written(value);
        const auto key_hex = to_hex(hex(key));
        // Looks for the key directly followed by the value, because f6 or 80 alone could match
        // elsewhere in the record.
        EXPECT_NE(bytes.find(key_hex + " " + value_hex), std::string::npos) << key_hex << " " << value_hex;
        using T = std::decay_t<decltype(value)>;
        // The type is decayed first, since the parameter is a const reference and the reader needs
        // the plain record type.
        const auto back = from_cbor<T>(hex(bytes));
        ASSERT_TRUE(back.has_value()) << back.error().display();
        // An empty optional and an optional holding an empty list compare unequal, so a reader
        // that mixed up the two would fail here.
        EXPECT_TRUE(*back == value);
    };
    WorkstreamForecast observed;
    round_trips(observed, text_hex("observed_workstreams_24h"), "f6");
    // emplace() without arguments makes the list present with no elements, which changes the
    // written value from f6 to 80.
    observed.observed_workstreams_24h.emplace();
    round_trips(observed, text_hex("observed_workstreams_24h"), "80");

    RecurringForecast recurring;
    round_trips(recurring, text_hex("requested_plans_per_week"), "f6");
    round_trips(recurring, text_hex("limitations"), "f6");
    round_trips(recurring, text_hex("enabled"), "f6");
    recurring.requested_plans_per_week.emplace();
    recurring.limitations.emplace();
    round_trips(recurring, text_hex("requested_plans_per_week"), "80");
    round_trips(recurring, text_hex("limitations"), "80");

    ProviderWeekBudget provider;
    round_trips(provider, text_hex("weekly_accounts"), "f6");
    provider.weekly_accounts.emplace();
    round_trips(provider, text_hex("weekly_accounts"), "80");

    TicketForecast ticket;
    round_trips(ticket, text_hex("turns"), "f6");

    // Null reads as absent only where the field is optional.
    RecurringForecast no_enabled;
    check_reads<RecurringForecast>({{"a1" + text_hex("enabled") + "f6", no_enabled}});
    check_reads<TicketForecast>({{"a1" + text_hex("turns") + "f6", TicketForecast{}}});
}

// The wording separates two kinds of failure. `invalid value` means an integer outside the range
// of an integer member, and `invalid type` means a value of the wrong kind. Undefined (f7) is
// refused for optional members too, where f6 would read as absent, although the message calls both
// null.
TEST(ForecastRecords, ReadErrorsNameTheFieldsKind) {
    // Each prefix is a one-entry map up to its key, so a case needs to add just the value. For the
    // first case that is 2^63, one above the largest signed value.
    const std::string as_of = "a1" + text_hex("as_of_ms");
    // Used with 3b and eight bytes holding 2^63, which stands for -1 - 2^63, one below the signed
    // range. That is refused for a float, although small integers are accepted.
    const std::string fraction = "a1" + text_hex("weekly_target_fraction");
    struct Case {
        const char* name;
        // Filled while the table is built. The temporary text behind each c_str() lives until that
        // initialiser is done, so the pointer is valid during the read, and the message is kept as
        // its own string.
        std::string error;
        const char* expected;
    } cases[] = {
        {"i64 above range", read_error<WorkstreamForecast>((as_of + "1b 80 00 00 00 00 00 00 00").c_str()),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"u64 max for an i64",
         read_error<WorkActual>(("a1" + text_hex("weighted_tokens") + "1b ff ff ff ff ff ff ff ff").c_str()),
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"negative count", read_error<WorkstreamForecast>(("a1" + text_hex("enabled_workstreams") + "20").c_str()),
         "invalid value: integer `-1`, expected u64"},
        {"null count", read_error<TicketForecast>(("a1" + text_hex("samples") + "f6").c_str()),
         "invalid type: null, expected u64"},
        {"below i64 for a float", read_error<WorkstreamForecast>((fraction + "3b 80 00 00 00 00 00 00 00").c_str()),
         "invalid type: integer `-9223372036854775809` as i128, expected f64"},
        {"text for a float", read_error<WorkstreamForecast>((fraction + "61 78").c_str()),
         "invalid type: string \"x\", expected f64"},
        {"null float", read_error<AccountWeekBudget>(("a1" + text_hex("utilization") + "f6").c_str()),
         "invalid type: null, expected f64"},
        {"undefined optional text", read_error<WorkstreamForecast>(("a1" + text_hex("admission_hold") + "f7").c_str()),
         "invalid type: null, expected a string"},
        {"null text", read_error<AccountWeekBudget>(("a1" + text_hex("account_label") + "f6").c_str()),
         "invalid type: null, expected a string"},
        {"undefined optional i64",
         read_error<WorkstreamForecast>(("a1" + text_hex("owner_requests_24h") + "f7").c_str()),
         "invalid type: null, expected i64"},
        {"undefined first_ms", read_error<WorkActual>(("a1" + text_hex("first_ms") + "f7").c_str()),
         "invalid type: null, expected i64"},
        {"undefined optional boolean", read_error<RecurringForecast>(("a1" + text_hex("enabled") + "f7").c_str()),
         "invalid type: null, expected a boolean"},
        {"negative key", read_error<WorkstreamForecast>("a1 20 00"),
         "invalid type: integer `-1`, expected field identifier"},
        {"float for a range", read_error<PlanCostRange>(("a1" + text_hex("fraction") + "f9 38 00").c_str()),
         "invalid type: floating point `0.5`, expected struct CostRange"},
        {"undefined range", read_error<PlanCostRange>(("a1" + text_hex("fraction") + "f7").c_str()),
         "invalid type: null, expected struct CostRange"},
        {"undefined coverage", read_error<ProviderWeekBudget>(("a1" + text_hex("coverage") + "f7").c_str()),
         "invalid type: null, expected struct ForecastCoverage"},
        {"map for a list", read_error<TicketForecast>(("a1" + text_hex("plans") + "a0").c_str()),
         "invalid type: map, expected a sequence"},
        {"null list", read_error<ForecastCoverage>(("a1" + text_hex("missing_workstream_ids") + "f6").c_str()),
         "invalid type: null, expected a sequence"},
        {"null element", read_error<WorkActual>(("a1" + text_hex("plans") + "81 f6").c_str()),
         "invalid type: null, expected struct PlanDrawdown"},
        {"integer element", read_error<WorkstreamForecast>(("a1" + text_hex("tickets") + "81 05").c_str()),
         "invalid type: integer `5`, expected struct TicketForecast"},
        {"tickets twice", read_error<WorkstreamForecast>(("a2" + text_hex("tickets") + "80" + text_hex("tickets") + "80").c_str()),
         "duplicate field `tickets`"},
        {"turns by name and index", read_error<WorkActual>(("a2" + text_hex("turns") + "01 03 02").c_str()),
         "duplicate field `turns`"},
        {"run_mode after null", read_error<RecurringForecast>(("a2" + text_hex("run_mode") + "f6" + text_hex("run_mode") + "61 78").c_str()),
         "duplicate field `run_mode`"},
    };
    // In the duplicate rows at the end, index 03 and the name `turns` count as one field, and a
    // first null for `run_mode` still uses up its single allowed entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, c.expected);
    }
}

TEST(ForecastRecords, AHolderReadsTheForecastAsAnOptionalMember) {
    // The holder can be an array as well: `9f ff` is an empty one of open length and leaves the
    // forecast absent, while `81 a0` supplies an empty map as the first member and makes it
    // present.
    check_reads<ForecastHolder>({
        {"a1" + text_hex("forecast") + "f6", ForecastHolder{}},
        {"a1" + text_hex("forecast") + "a0", ForecastHolder{WorkstreamForecast{}}},
        {"a1" + text_hex("forecast") + "f7", std::nullopt, "invalid type: null, expected struct WorkstreamForecast"},
        {"9f ff", ForecastHolder{}},
        {"81 a0", ForecastHolder{WorkstreamForecast{}}},
    });
}

TEST(ForecastRecords, AListAnnouncingManyElementsReadsThemAll) {
    // Must agree with the length in the array head below: 00 01 86 a0 is 100000.
    constexpr std::size_t count = 100000;
    std::vector<std::uint8_t> input = hex("a1" + text_hex("tickets") + "9a 00 01 86 a0");
    // Each a0 byte is an empty map and so a complete ticket with default members, which keeps the
    // input at one byte per element.
    input.insert(input.end(), count, 0xa0);
    const auto r = from_cbor<WorkstreamForecast>(input);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Checks that the number of tickets read matches the announced length, with none dropped at
    // the end of a long list.
    EXPECT_EQ(r->tickets.size(), count);
}

}  // namespace
}  // namespace morvane::schema_ops_billing
