// The two written forms of the configuration and the TOML reader.

#include "host_core/config/config.hpp"

#include "json_record/reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <string>

namespace morvane::host_core::config {
namespace {

// The deployment defaults are build settings; the goldens splice them in.
#define API_BASE MORVANE_DEFAULT_API_BASE
// Both have to expand to string literals, because the goldens join them with their neighbours at
// compile time, which a constant variable could not do. They go in as they are, so a value with a
// quote or backslash would need escaping to match the written forms.
#define REPO_URL MORVANE_DEFAULT_BUILDER_REPO_URL

// Optionals that are unset leave no line at all, so data_dir, token_file and the like are missing
// here. `auto_update` has to stand before `[builder]`: in TOML a plain key after a table header
// belongs to that table.
constexpr const char* DEFAULT_TOML =
    "api_base = \"" API_BASE "\"\n"
    "name = \"\"\n"
    "enabled = true\n"
    "max_dpods = 2\n"
    "cpus_per_dpod = 4.0\n"
    "memory_mib_per_dpod = 8192\n"
    "roles = [\"dpod\"]\n"
    "accept_owners = []\n"
    "interval_secs = 15\n"
    "backup_interval_mins = 360\n"
    "auto_update = true\n"
    "\n"
    "[builder]\n"
    "allowed = true\n"
    "repo_url = \"" REPO_URL "\"\n"
    "cargo_slots = 1\n"
    "port = 8844\n"
    "auth_port = 18901\n"
    "active_idle_secs = 300\n"
    "active_cargo_slots = 1\n"
    "active_jobs = 4\n";

// The same record as the TOML golden with different rules: unset optionals appear as null,
// `auto_update` can follow the builder object, and a list with one element is spread over lines.
// There is no newline after the last brace.
constexpr const char* DEFAULT_JSON =
    "{\n"
    "  \"api_base\": \"" API_BASE "\",\n"
    "  \"name\": \"\",\n"
    "  \"enabled\": true,\n"
    "  \"max_dpods\": 2,\n"
    "  \"cpus_per_dpod\": 4.0,\n"
    "  \"memory_mib_per_dpod\": 8192,\n"
    "  \"data_dir\": null,\n"
    "  \"roles\": [\n"
    "    \"dpod\"\n"
    "  ],\n"
    "  \"accept_owners\": [],\n"
    "  \"token_file\": null,\n"
    "  \"docker_host\": null,\n"
    "  \"interval_secs\": 15,\n"
    "  \"backup_interval_mins\": 360,\n"
    "  \"restic_path\": null,\n"
    "  \"builder\": {\n"
    "    \"allowed\": true,\n"
    "    \"repo_url\": \"" REPO_URL "\",\n"
    "    \"work_dir\": null,\n"
    "    \"cargo_slots\": 1,\n"
    "    \"port\": 8844,\n"
    "    \"auth_port\": 18901,\n"
    "    \"jobs\": null,\n"
    "    \"active_idle_secs\": 300,\n"
    "    \"active_cargo_slots\": 1,\n"
    "    \"active_jobs\": 4,\n"
    "    \"disk_min_free_gib\": null,\n"
    "    \"disk_critical_free_gib\": null\n"
    "  },\n"
    "  \"auto_update\": true\n"
    "}";

// A changed default shows up here and in the JSON golden. The reader test below ties an empty file
// to the same HostConfig{}, so what is written for defaults and what is assumed for missing keys
// stay together.
TEST(ConfigForms, DefaultRecordWritesTheGoldenToml) {
    EXPECT_EQ(HostConfig{}.to_toml().value(), DEFAULT_TOML);
}

TEST(ConfigForms, DefaultRecordWritesTheGoldenJson) {
    EXPECT_EQ(HostConfig{}.to_json_pretty().value(), DEFAULT_JSON);
}

// Covers what the default record cannot show: a list of two goes over several lines with a
// trailing comma, a list of one stays on its line, and optionals appear once they hold a value.
TEST(ConfigForms, ListsOfTwoOrMoreSpreadOverLinesAndPresentOptionalsAreWritten) {
    HostConfig c;
    c.roles = {"builder", "dpod"};
    c.accept_owners = {"*"};
    // An empty path that is present differs from an unset one: it must be written as `data_dir =
    // ""`, and as an empty string instead of null in the JSON form.
    c.data_dir = "";
    c.docker_host = "unix:///var/run/docker.sock";
    c.cpus_per_dpod = 0.5;
    c.builder.jobs = 3;
    c.builder.disk_min_free_gib = 20;
    const std::string toml = c.to_toml().value();
    EXPECT_NE(toml.find("cpus_per_dpod = 0.5\n"), std::string::npos);
    // One fragment across four settings checks their order and also that nothing comes between
    // them. token_file, which the JSON golden places before docker_host, is unset and so must
    // leave no line.
    EXPECT_NE(toml.find("data_dir = \"\"\nroles = [\n    \"builder\",\n    \"dpod\",\n]\naccept_owners = [\"*\"]\n"
                        "docker_host = \"unix:///var/run/docker.sock\"\n"),
              std::string::npos)
        << toml;
    // `jobs` has no line in the default golden. Once set, it has to appear between these two
    // neighbours and not at the end of the table.
    EXPECT_NE(toml.find("auth_port = 18901\njobs = 3\nactive_idle_secs = 300\n"), std::string::npos) << toml;
    // Being the end of the text, this also shows that the unset disk_critical_free_gib adds
    // nothing after it.
    EXPECT_TRUE(toml.ends_with("active_jobs = 4\ndisk_min_free_gib = 20\n")) << toml;
    EXPECT_NE(c.to_json_pretty().value().find("\"data_dir\": \"\",\n"), std::string::npos);
}

// Writes two records and reads them back in both forms. The second moves most fields off their
// defaults, because a field that was dropped on writing would come back as its default and go
// unnoticed if it held that value.
TEST(ConfigForms, EveryRepresentableRecordReadsBackFromItsToml) {
    HostConfig c;
    c.api_base = "https://example.test";
    // The quotes, the backslash and the tab need escaping in both forms, so this checks that
    // writer and reader agree on the escapes.
    c.name = "Mixed Case \"quoted\"\\ \t";
    c.enabled = false;
    c.max_dpods = std::numeric_limits<std::uint32_t>::max();
    // A small number that a fixed count of decimals would turn into zero. The comparison is exact,
    // so the written digits have to lead back to the same double.
    c.cpus_per_dpod = 1e-7;
    // The largest integer the TOML form can hold, 9223372036854775807, even though the field is
    // unsigned. The test after this one takes the next number up and expects a failure.
    c.memory_mib_per_dpod = std::numeric_limits<std::int64_t>::max();
    c.data_dir = "~/data";
    // The default is a list with "dpod", so an empty list must be written out. If it were left out
    // like an unset optional, reading would bring the default back.
    c.roles = {};
    c.accept_owners = {"a", "b", "c"};
    c.token_file = "/etc/token";
    c.docker_host = "";
    c.interval_secs = 0;
    c.backup_interval_mins = 1;
    c.restic_path = "restic";
    c.builder.allowed = false;
    c.builder.work_dir = "/w";
    c.builder.cargo_slots = 0;
    c.builder.port = 65535;
    // Zero in an optional is a value. It has to survive as zero and not turn into the unset state,
    // which compares as different.
    c.builder.jobs = 0;
    c.builder.disk_critical_free_gib = 0;
    c.auto_update = false;
    for (const HostConfig& record : {HostConfig{}, c}) {
        const auto back = decode_toml(record.to_toml().value());
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, record);
        // and the JSON form reads back too
        const auto json = json_record::from_json<HostConfig>(record.to_json_pretty().value());
        ASSERT_TRUE(json) << json.error().display();
        EXPECT_EQ(*json, record);
    }
}

// The two forms differ in what they can hold. An integer beyond the signed 64-bit range fails in
// TOML but is written in JSON, while a path that is not UTF-8 fails in both. The TOML errors put
// the cause in brackets after "encode host config".
TEST(ConfigForms, ValuesTomlCannotHoldFailToEncode) {
    HostConfig big;
    // 2 to the power 63 is 9223372036854775808, one more than the largest signed 64-bit integer.
    big.memory_mib_per_dpod = std::uint64_t{1} << 63;
    EXPECT_EQ(big.to_toml().error().display(), "encode host config (out-of-range value for u64 type)");
    EXPECT_NE(big.to_json_pretty().value().find("\"memory_mib_per_dpod\": 9223372036854775808,"), std::string::npos);

    HostConfig bad_path;
    bad_path.restic_path = std::string("/opt/\xFF/restic");
    EXPECT_EQ(bad_path.to_toml().error().display(), "encode host config (path contains invalid UTF-8 characters)");
    EXPECT_EQ(bad_path.to_json_pretty().error().display(), "path contains invalid UTF-8 characters");
}

// The reader: a text, and either a check on the record or the exact failure text.
struct ReadCase {
    const char* toml;
    // Called just for rows without an error text. Some checks capture locals of the test by
    // reference, so the rows must not outlive it.
    std::function<bool(const HostConfig&)> check;  // for successes
    // Also the switch between the two kinds of row: a null pointer means that the text must be
    // accepted.
    const char* error;                             // for failures
};

TEST(ConfigForms, ReaderTakesDefaultsIgnoresUnknownKeysAndRefusesBadValues) {
    const HostConfig defaults;
    // Keys match by exact case, so `Enabled` leaves `enabled` at its default. A builder written as
    // an array fills its fields by position, in the order of the JSON golden: in [true, "r", "w",
    // 1, 2, 3, ...] the 1 is cargo_slots, the 2 port and the 3 auth_port. Fields past a short
    // array keep their defaults, and elements past the last field are ignored. In the failures the
    // marker covers the value: "max_dpods = " takes 12 columns, so -1 starts at column 13 and gets
    // two carets.
    const ReadCase cases[] = {
        {"", [&](const HostConfig& c) { return c == defaults; }, nullptr},
        {"# only a comment\n\n", [&](const HostConfig& c) { return c == defaults; }, nullptr},
        {"[builder]\nallowed = false\n",
         [&](const HostConfig& c) {
             HostConfig want;
             want.builder.allowed = false;
             return c == want;
         },
         nullptr},
        {"Enabled = false\n", [](const HostConfig& c) { return c.enabled; }, nullptr},
        {"unknown = [1, {a = 2}]\n[other]\nx = 1\n[builder]\nmystery = \"x\"\n",
         [&](const HostConfig& c) { return c == defaults; }, nullptr},
        {"cpus_per_dpod = 2\n", [](const HostConfig& c) { return c.cpus_per_dpod == 2.0; }, nullptr},
        {"cpus_per_dpod = nan\n", [](const HostConfig& c) { return std::isnan(c.cpus_per_dpod); }, nullptr},
        {"cpus_per_dpod = -inf\n", [](const HostConfig& c) { return std::isinf(c.cpus_per_dpod); }, nullptr},
        {"builder = { port = 9000 }\n",
         [](const HostConfig& c) { return c.builder.port == 9000 && c.builder.auth_port == 18901; }, nullptr},
        {"builder.port = 9001\n", [](const HostConfig& c) { return c.builder.port == 9001 && c.builder.allowed; },
         nullptr},
        {"builder = [false, \"r\"]\n",
         [](const HostConfig& c) { return !c.builder.allowed && c.builder.repo_url == "r" && c.builder.port == 8844; },
         nullptr},
        {"builder = [true, \"r\", \"w\", 1, 2, 3, 4, 5, 6, 7, 8, 9, \"ignored\", 10]\n",
         [](const HostConfig& c) { return c.builder.auth_port == 3 && c.builder.disk_critical_free_gib == 9u; },
         nullptr},
        {"data_dir = \"\"\n", [](const HostConfig& c) { return c.data_dir == std::filesystem::path(); }, nullptr},
        {"memory_mib_per_dpod = 9223372036854775807\n",
         [](const HostConfig& c) { return c.memory_mib_per_dpod == 9223372036854775807u; }, nullptr},
        {"max_dpods = -1\n", nullptr,
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | max_dpods = -1\n"
         "  |             ^^\n"
         "invalid value: integer `-1`, expected u32\n"},
        {"[builder]\nport = 70000\n", nullptr,
         "TOML parse error at line 2, column 8\n"
         "  |\n"
         "2 | port = 70000\n"
         "  |        ^^^^^\n"
         "invalid value: integer `70000`, expected u16\n"},
        {"max_dpods = 2.5\n", nullptr,
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | max_dpods = 2.5\n"
         "  |             ^^^\n"
         "invalid type: floating point `2.5`, expected u32\n"},
        {"max_dpods = \"2\"\n", nullptr,
         "TOML parse error at line 1, column 13\n"
         "  |\n"
         "1 | max_dpods = \"2\"\n"
         "  |             ^^^\n"
         "invalid type: string \"2\", expected u32\n"},
        {"builder = \"x\"\n", nullptr,
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | builder = \"x\"\n"
         "  |           ^^^\n"
         "invalid type: string \"x\", expected struct BuilderConfig\n"},
        {"roles = [\"dpod\", 1]\n", nullptr,
         "TOML parse error at line 1, column 18\n"
         "  |\n"
         "1 | roles = [\"dpod\", 1]\n"
         "  |                  ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"enabled = 1\nname = 5\n", nullptr,
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | enabled = 1\n"
         "  |           ^\n"
         "invalid type: integer `1`, expected a boolean\n"},
        {"data_dir = false\n", nullptr,
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | data_dir = false\n"
         "  |            ^^^^^\n"
         "invalid type: boolean `false`, expected path string\n"},
    };
    for (const auto& c : cases) {
        const auto r = decode_toml(c.toml);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.toml << " -> " << r.error().display();
            EXPECT_TRUE(c.check(*r)) << c.toml;
        } else {
            // Stops before error() is asked for on a result that holds a record. The text is then
            // compared whole, marker line and final newline included.
            ASSERT_FALSE(r) << c.toml;
            EXPECT_EQ(r.error().display(), c.error) << c.toml;
        }
    }
}

// The keys the reader passes over are handed back for the warning, table by table in
// document order, nested ones with their table, written as they would be found in the file.
TEST(ConfigForms, KeysThatNameNoSettingAreReportedInDocumentOrder) {
    // The order goes table by table: in the fourth row `builder.deeper` comes before `other`,
    // although its header stands later in the file, because the builder table is finished first.
    // An unknown table is reported by its own name and its contents are not listed, so `other`
    // appears and `other.x` does not. A key that needs quotes keeps them.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"max_dpods = 3\n[builder]\nport = 9000\n", {}},
        {"max_dpod = 3\n", {"max_dpod"}},
        {"Enabled = false\nmax_dpod = 3\n[builder]\nprot = 1\nallowed = true\n",
         {"Enabled", "max_dpod", "builder.prot"}},
        {"[builder]\nprot = 1\n[other]\nx = 1\n[builder.deeper]\ny = 2\n", {"builder.prot", "builder.deeper", "other"}},
        {"builder.prot = 1\n\"odd key\" = 2\nunknown = [1, {a = 2}]\n", {"builder.prot", "\"odd key\"", "unknown"}},
        {"builder = { port = 9000, prot = 9001 }\n", {"builder.prot"}},
        {"builder = [true, \"r\", \"w\", 1, 2, 3, 4, 5, 6, 7, 8, 9, \"ignored\"]\n", {}},
    };
    for (const auto& [toml, want] : cases) {
        // A new list for each row, so that no names carry over from the row before.
        std::vector<std::string> unknown;
        const auto r = decode_toml(toml, &unknown);
        ASSERT_TRUE(r) << toml << r.error().display();
        EXPECT_EQ(unknown, want) << toml;
    }
    std::vector<std::string> unknown;
    // The unknown key comes before the bad value, so a reader that filled the list as it went
    // would already have added it. The list must still be empty after the failure.
    EXPECT_FALSE(decode_toml("max_dpod = 1\nmax_dpods = -1\n", &unknown));
    EXPECT_TRUE(unknown.empty()) << "nothing is reported for a file that is refused";
}

// `count` parts "a" joined by `separator`.
std::string parts(std::size_t count, std::string_view separator = ".") {
    std::string key = "a";
    // Adds count - 1 separators, each followed by a part: parts(3) is "a.a.a". With "." the length
    // is 2 * count - 1, which the column sums below rely on. Other separators build nested values,
    // as parts(3, " = {") gives "a = {a = {a".
    for (std::size_t i = 1; i < count; ++i) (key += separator) += "a";
    return key;
}

// Two limits are checked: 64 parts in one dotted key and 128 levels of nesting. Each row must be
// refused at the place where the limit is passed, which shows as the line and column in the
// message.
TEST(ConfigForms, KeysAndTablesNestedTooDeepAreRefusedBeforeTheParserSeesThem) {
    struct Case {
        std::string toml;
        // Both count from 1. For a key with too many parts the column is where the key begins; for
        // nesting it is where level 129 begins.
        std::size_t line, column;
        const char* message;
    };
    const char* const too_many_parts = "dotted key with more than 64 parts";
    const char* const too_deep = "nested more than 128 levels deep";
    // How the nesting rows add up: a header part counts for two levels, a key part and an array
    // bracket for one each. 64 header parts make 128, so `b` on the next line is level 129. With
    // 10 header parts (20), a key of 64 and an inner key of 45 the sum is again 129. In `x =
    // [[[...` the key is level 1, so the 128th bracket, at column 5 + 127, is one too many. In the
    // last row the closed `{a = 1}` no longer counts: `x` and its bracket make 2, each further key
    // and bracket add 2, and the 64th `a` is level 129.
    const Case cases[] = {
        // What made the parser run out of stack: one line of 50,000 parts.
        {parts(50'000) + " = 1\n", 1, 1, too_many_parts},
        {"name = \"x\"\n[builder]\n  " + parts(65, " . ") + " = 1\n", 3, 3, too_many_parts},
        {"[" + parts(65) + "]\n", 1, 1, too_many_parts},
        {"[[" + parts(65) + "]]\n", 1, 1, too_many_parts},
        {"x = { y = 1, " + parts(65) + " = 2 }\n", 1, 14, too_many_parts},
        // Within the parts, too deep: 64 header parts may each open an array of tables.
        {"[" + parts(64) + "]\nb = 1\n", 2, 1, too_deep},
        {"[" + parts(10) + "]\n" + parts(64) + " = {" + parts(45) + " = 1}\n", 2, 64 * 2 - 1 + 5, too_deep},
        {"x = " + std::string(200, '[') + std::string(200, ']') + "\n", 1, 5 + 127, too_deep},
        {parts(129, " = {") + " = 1" + std::string(128, '}') + "\n", 1, 1 + 128 * 5, too_deep},
        {"x = [{a = 1}, {" + parts(64, " = [{") + " = 1" + std::string(63, '}') + "}]\n", 1, 16 + 63 * 6, too_deep},
    };
    for (const auto& c : cases) {
        const auto r = decode_toml(c.toml);
        // Cuts the text for the failure message, since the longest case is about 100,000
        // characters.
        ASSERT_FALSE(r) << c.toml.substr(0, 200);
        const std::string shown = r.error().display();
        // Start and end are checked apart, which leaves the quoted line between them free. Its
        // length is bounded by the size check below.
        EXPECT_TRUE(shown.starts_with(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column)))
            << shown;
        EXPECT_TRUE(shown.ends_with(fmt::format("\n{}\n", c.message))) << shown;
        EXPECT_LT(shown.size(), 2000u) << "a long line is quoted only in part";
    }
    // The line is quoted up to a little past the marker.
    EXPECT_EQ(decode_toml(parts(50'000) + " = 1\n").error().display(),
              "TOML parse error at line 1, column 1\n  |\n1 | " + parts(40) + ". …\n  | ^\n" + too_many_parts + "\n");
}

// The counterpart of the limits above: text that would break them if it counted as structure has
// to pass, in each kind of string, in comments and in quoted keys.
TEST(ConfigForms, DotsAndBracketsInsideStringsAndCommentsDoNotCountAsNesting) {
    // 200 parts and 200 brackets are beyond the limits of 64 and 128, so counting any one of them
    // as structure would have the text refused.
    const std::string deep_key = parts(200);
    const std::string brackets = std::string(200, '[');
    // The string ends are the hard part. In the name, `\"` does not close the string, while in
    // api_base, a literal string, the backslash is plain text and the quote after it closes.
    // token_file ends in an escaped quote and five more: two belong to the value and three close
    // it. Real keys of 64 parts between the strings show that counting starts afresh for each key.
    const std::string toml =
        "# " + deep_key + " " + brackets + "\n"
        "name = \"" + deep_key + "\\\" " + brackets + "\" # " + deep_key + "\n"
        "api_base = '" + deep_key + "\\'\n"
        "roles = [\n  \"dpod\", # " + brackets + "\n  '''" + deep_key + "''',\n]\n"
        "token_file = \"\"\"\n[" + deep_key + "]\n" + deep_key + " = 1\n\\\"\"\"\"\"\"\n"
        "docker_host = '''\n[" + deep_key + "]\n'' '''\n"
        "[builder]\n"
        "port = 9001\n"
        "[" + parts(16) + "]\n" + parts(64) + " = [1.5, 2.25e+3, 1979-05-27 07:32:00Z, {x.y = \"[{\"}]\n"
        "[\"" + deep_key + "\" . 'b.c' . d]\n"
        "e = { \"f.g\" = [[1], [2]], h = {} }\n"
        "[[list]]\n" + parts(64) + " = 1\n";
    const auto r = decode_toml(toml);
    ASSERT_TRUE(r) << r.error().display();
    // The values are checked as well, since a scan that lost track of a string's end could still
    // let the text through.
    EXPECT_EQ(r->name, deep_key + "\" " + brackets);
    EXPECT_EQ(r->api_base, deep_key + "\\");
    EXPECT_EQ(r->roles, (std::vector<std::string>{"dpod", deep_key}));
    // The newline right after the opening quotes is not part of the value, so it begins with the
    // bracket. The three quotes at its end are the escaped one and the two before the closing
    // delimiter.
    EXPECT_EQ(r->token_file, std::filesystem::path("[" + deep_key + "]\n" + deep_key + " = 1\n\"\"\""));
    EXPECT_EQ(r->docker_host, "[" + deep_key + "]\n'' ");
    // A setting that follows all the strings is still read into its table.
    EXPECT_EQ(r->builder.port, 9001);
}

// Checks just the frame of the message; the wording of the cause after it is left open. A repeated
// key is marked at its second value, column 5 in `a = 2`, but a repeated header at its own start.
TEST(ConfigForms, TomlSyntaxErrorsAreFramedWithTheirPosition) {
    const std::pair<const char*, const char*> cases[] = {
        {"a = 1\na = 2\n", "TOML parse error at line 2, column 5\n  |\n2 | a = 2\n  |     ^\n"},
        {"[builder]\n[builder]\n", "TOML parse error at line 2, column 1\n  |\n2 | [builder]\n  | ^\n"},
        {"name = \n", "TOML parse error at line 1, column 8\n  |\n1 | name = \n  |        ^\n"},
    };
    for (const auto& [toml, framing] : cases) {
        const auto r = decode_toml(toml);
        ASSERT_FALSE(r) << toml;
        EXPECT_TRUE(r.error().display().starts_with(framing)) << r.error().display();
        EXPECT_TRUE(r.error().display().ends_with("\n"));
    }
}

// The table in the message is the current header plus the dotted prefix of the key: `z.y` under
// `[builder]` is key `y` in table `builder.z`. Lines such as `["x"]` or `[1], {}]` inside a
// multi-line array begin like headers but must not change the current table. Quoted header parts
// are shown without their quotes and escapes.
TEST(ConfigForms, AKeyDefinedTwiceIsNamedWithItsTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"a = 1\na = 2\n", "duplicate key `a` in document root"},
        {"[builder]\n[builder]\n", "duplicate key `builder` in document root"},
        {"a = 1\n[a]\n", "duplicate key `a` in document root"},
        {"[builder]\nport = 1\nport = 2\n", "duplicate key `port` in table `builder`"},
        {"builder.port = 1\nbuilder . \"port\" = 2\n", "duplicate key `port` in table `builder`"},
        {"[x]\n[builder]\nlist = [\n  [\"x\"]\n]\nz.y = 1\nz.y = 2\n", "duplicate key `y` in table `builder.z`"},
        {"[[x]]\ny = 1\n[[x]]\ny = 1\ny = 2\n", "duplicate key `y` in table `x`"},
        {"[[ x . y ]]\nz = 1\nz = 2\n", "duplicate key `z` in table `x.y`"},
        {"[\"a\\\"b\" . 'c'] # [d]\nk = 1\nk = 2\n", "duplicate key `k` in table `a\"b.c`"},
        {"[t]\nx = [\n[1], {}]\nk = 1\nk = 2\n", "duplicate key `k` in table `t`"},
    };
    for (const auto& [toml, message] : cases) {
        const auto r = decode_toml(toml);
        ASSERT_FALSE(r) << toml;
        const auto shown = r.error().display();
        EXPECT_TRUE(shown.starts_with("TOML parse error at line ")) << shown;
        EXPECT_TRUE(shown.ends_with("\n" + std::string(message) + "\n")) << shown;
    }
}

// Just under 1 MiB, the most a configuration file may hold: `head`, then `line(i)` for
// i = 0, 1, ... while the text still has room for `tail`, then `tail`. The last i used
// comes back through `last`.
std::string mebibyte(const std::string& head, const std::function<std::string(std::size_t)>& line,
                     const std::string& tail, std::size_t& last) {
    constexpr std::size_t MIB = 1024 * 1024;
    std::string text = head;
    // Has no condition of its own and ends when the next line does not fit. `line` must therefore
    // never return empty text, or the loop would not finish.
    for (std::size_t i = 0;; ++i) {
        std::string next = line(i);
        // Measured before the line is added and with the tail counted in, so the result never
        // exceeds the limit and the tail is always complete.
        if (text.size() + next.size() + tail.size() > MIB) break;
        text += next;
        // Set after the line has been added, so it names a line that is in the text and not the
        // one that was turned away.
        last = i;
    }
    return text + tail;
}

// CPU time of this thread: unlike the wall clock it hardly grows while a busy machine
// runs other work.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The sum has the finer unit of the two, nanoseconds. Just the difference between two calls on
    // the same thread means anything.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A mebibyte whose last line defines a key again.
struct MebibyteCase {
    const char* what;
    std::string head;
    // Gives the i-th piece of the filler, which may span several lines but has to end with a
    // newline.
    std::function<std::string(std::size_t)> line;
    std::string tail;  // its last line holds the second definition
    // Where the second value starts, counted from 1: in `k0 = 1` five characters come before it,
    // so the column is 6.
    std::size_t column;
    // Gets the last i used, because a case may repeat a key of the last table written, whose
    // number depends on how many pieces fitted.
    std::function<std::string(std::size_t last)> message;
};

// Each case is reported with its exact text, line and column, in one pass over the text:
// a second or two of CPU in the sanitizer build, where reading every earlier line again
// for each line took over ten minutes.
void expect_named_at_once(const MebibyteCase& c) {
    std::size_t last = 0;
    const std::string text = mebibyte(c.head, c.line, c.tail, last);
    // The text ends with a newline, so the number of newlines is also the number of the last line.
    const std::size_t line = static_cast<std::size_t>(std::ranges::count(text, '\n'));
    // The search starts one character before the final newline and so finds the newline that ends
    // the previous line. The piece taken keeps its own newline, which is why the format below has
    // none after the quoted line.
    const std::string quoted = text.substr(text.rfind('\n', text.size() - 2) + 1, std::string::npos);
    // As wide as the line number plus one space, which puts the three bars under each other: a
    // five-digit line number gives six spaces.
    const std::string gutter(fmt::format("{}", line).size() + 1, ' ');
    // The marker line has `column` spaces after the bar: one for the space that also precedes the
    // quoted text and column - 1 for the characters before the value.
    const std::string want = fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}{}|{}^\n{}\n", line,
                                         c.column, gutter, line, quoted, gutter, std::string(c.column, ' '),
                                         c.message(last));

    // Taken after the text and the expected message have been built, so that just the decoding is
    // measured.
    const auto started = thread_cpu_time();
    const auto r = decode_toml(text);
    const auto took = thread_cpu_time() - started;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), want) << c.what;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
}

TEST(ConfigForms, AKeyDefinedTwiceAtTheEndOfAMebibyteIsNamedAtOnce) {
    // The two rows strain different things: many keys in a single table, and many tables with one
    // key each. In the second the message has to name the last table, so it is made from `last`.
    const MebibyteCase cases[] = {
        {"keys in the root", "", [](std::size_t i) { return fmt::format("k{} = {}\n", i, i); }, "k0 = 1\n", 6,
         [](std::size_t) { return "duplicate key `k0` in document root"; }},
        {"a table each", "", [](std::size_t i) { return fmt::format("[t{}]\nv = {}\n", i, i); }, "v = 2\n", 5,
         [](std::size_t last) { return fmt::format("duplicate key `v` in table `t{}`", last); }},
    };
    for (const auto& c : cases) expect_named_at_once(c);
}

TEST(ConfigForms, DeepKeysAndLinesOpeningWithABracketBeforeADuplicateAreReadOnce) {
    // 60 parts and the `.k0` added to them make 61, which stays under the limit of 64, so the text
    // is refused for the duplicate and not for its depth. The `.k0 = ` after them is 6 characters
    // long, hence the column of size + 7.
    const std::string deep = parts(60);
    // In the last case the tail first closes the multi-line string. The thousands of `[t0]` lines
    // before it are text, so the second `a` still belongs to the document root.
    const MebibyteCase cases[] = {
        {"keys sixty parts deep", "", [&](std::size_t i) { return fmt::format("{}.k{} = 1\n", deep, i); },
         deep + ".k0 = 2\n", deep.size() + 7,
         [&](std::size_t) { return "duplicate key `k0` in table `" + deep + "`"; }},
        // Lines that open with a bracket and hold a table a header could name, without
        // being a header: each array's last element.
        {"multi-line arrays ending in an inline table", "a = 1\n",
         [](std::size_t i) { return fmt::format("x{} = [\n[1], {{}}]\n", i); }, "a = 2\n", 5,
         [](std::size_t) { return "duplicate key `a` in document root"; }},
        {"headers inside a multi-line string", "a = 1\ns = \"\"\"\n",
         [](std::size_t i) { return fmt::format("[t{}]\n", i); }, "\"\"\"\na = 2\n", 5,
         [](std::size_t) { return "duplicate key `a` in document root"; }},
    };
    for (const auto& c : cases) expect_named_at_once(c);
}

}  // namespace
}  // namespace morvane::host_core::config
