// The record layer against small records shaped like the host records: a probe with
// required counters, a nested report with every supported kind of member, and a strict
// record that refuses unknown keys.

#include "json_record/json_record.hpp"
#include "schema_error/error_info.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::json_record::testing {
namespace {

// The first value, Idle, is also the default of Report::phase, so a record that never mentions its
// phase reads as idle.
enum class Phase { Idle, Running, Error };

// The unnamed parameter serves only to pick the overload for its type, and every shape below
// follows this pattern. The texts given here are matched on reading and emitted on writing. Their
// order is visible too: the failure for an unknown variant lists idle, running and error as
// declared, so reordering them changes an expected text.
constexpr auto json_shape(Of<Phase>) {
    return enumeration<Phase>({{Phase::Idle, "idle"}, {Phase::Running, "running"}, {Phase::Error, "error"}});
}

// The two counters are required by the shape although they have initialisers here, so their zeros
// are never a fallback for a key the input lacks.
struct Probe {
    std::optional<std::string> version;
    std::uint64_t cpu_millis = 0;
    std::uint64_t mem_mib = 0;
    // Member-wise equality lets the round-trip tests compare whole records, including the probes
    // nested inside a Report.
    bool operator==(const Probe&) const = default;
};

constexpr auto json_shape(Of<Probe>) {
    using R = Probe;
    // The field order is also the position in the array form: version is element 0, cpu_millis 1
    // and mem_mib 2. Without required, version may be null or absent, while {"cpu_millis":1} alone
    // fails with the missing mem_mib, reported at the closing brace.
    return record<R>("Probe",
                     field("version", &R::version),
                     field("cpu_millis", &R::cpu_millis).required(),
                     field("mem_mib", &R::mem_mib).required());
}

// Several defaults differ from the zero value of their type (unnamed, true, 8844, 1, 4.0), so a
// reader that zeroed absent fields instead of keeping the initialisers would fail the comparison
// with Report{}.
struct Report {
    std::string name = "unnamed";
    bool enabled = true;
    std::uint16_t port = 8844;
    std::uint32_t slots = 1;
    std::int64_t generation = 0;
    double cpus = 4.0;
    std::optional<std::string> note;
    std::optional<std::int64_t> last_ms;
    std::vector<std::string> roles;
    std::map<std::string, std::string> env;
    std::optional<Probe> probe;
    std::vector<Probe> history;
    Phase phase = Phase::Idle;
    std::optional<std::string> hint;
    bool operator==(const Report&) const = default;
};

constexpr auto json_shape(Of<Report>) {
    using R = Report;
    // This order fixes both the key order of written text and the positions in the array form, so
    // a new field in the middle shifts every later element of the array inputs below. The alias
    // state is accepted on reading, but writing uses phase. Of the optional fields only hint is
    // left out when absent; note, last_ms and probe are written as null.
    return record<R>("Report",
                     field("name", &R::name),
                     field("enabled", &R::enabled),
                     field("port", &R::port),
                     field("slots", &R::slots),
                     field("generation", &R::generation),
                     field("cpus", &R::cpus),
                     field("note", &R::note),
                     field("last_ms", &R::last_ms),
                     field("roles", &R::roles),
                     field("env", &R::env),
                     field("probe", &R::probe),
                     field("history", &R::history),
                     field("phase", &R::phase).alias("state"),
                     field("hint", &R::hint).skip_if_absent());
}

// A raw member beside a plain one shows that refusing unknown keys concerns the record's own keys
// only: whatever keys sit inside extra are kept.
struct Strict {
    std::string id;
    RawJson extra;
    bool operator==(const Strict&) const = default;
};

constexpr auto json_shape(Of<Strict>) {
    using R = Strict;
    return record<R>("Strict", field("id", &R::id), field("extra", &R::extra)).deny_unknown_fields();
}

// Counts how many were made, to show what a refused list never builds.
struct Tally {
    // Shared by the whole test program and never reset by itself, so a test has to set it to 0
    // before the read it measures. Only default construction counts; the implicit copy and move
    // constructors leave it alone.
    static inline std::size_t made = 0;
    std::string note;
    Tally() { ++made; }
    bool operator==(const Tally&) const = default;
};

constexpr auto json_shape(Of<Tally>) { return record<Tally>("Tally", field("note", &Tally::note)); }

// Three bounded members cover a list of plain numbers, a list of records whose construction can be
// counted, and a map.
struct Bounded {
    std::vector<std::uint32_t> items;
    std::vector<Tally> tallies;
    std::map<std::string, std::string> labels;
    bool operator==(const Bounded&) const = default;
};

constexpr auto json_shape(Of<Bounded>) {
    using R = Bounded;
    // The bound is inclusive: items may hold 3 elements and fails at 4. The field's own name
    // appears in the failure text, so renaming a field changes the expected messages.
    return record<R>("Bounded", field("items", &R::items).at_most(3), field("tallies", &R::tallies).at_most(2),
                     field("labels", &R::labels).at_most(2));
}

// The same kind of text in three settings: cut, cut inside an optional, and uncut as the control.
struct Cut {
    std::string text;
    std::optional<std::string> maybe;
    std::string whole;
    bool operator==(const Cut&) const = default;
};

constexpr auto json_shape(Of<Cut>) {
    using R = Cut;
    // The 4 counts characters, not bytes, so four two-byte characters still fit. A null maybe
    // stays absent, since there is no text to cut.
    return record<R>("Cut", field("text", &R::text).cut_at(4), field("maybe", &R::maybe).cut_at(4),
                     field("whole", &R::whole));
}

// Fills the members that need care and leaves enabled, slots, note and history at their defaults,
// so one record covers set values, defaults, a null and an empty list. The writer test spells out
// its exact output, so any change here must be made there as well.
Report full_report() {
    Report r;
    // Holds a quotation mark and a line feed, the two characters that would break the written
    // string if they were not escaped.
    r.name = "host \"a\"\n";
    r.port = 1;
    r.generation = -7;
    r.cpus = 1.5;
    // Too large for 32 bits, so a narrowing anywhere on the way out or back would show.
    r.last_ms = 1700000000000;
    r.roles = {"builder", "dpod"};
    // Inserted with b first on purpose to the map's order: std::map sorts its keys, and the
    // written text has a before b.
    r.env = {{"b", "2"}, {"a", "1"}};
    r.probe = Probe{"27.1", 8000, 16384};
    r.phase = Phase::Running;
    r.hint = "x";
    return r;
}

TEST(JsonWriter, CompactFormHasNoWhiteSpaceAndKeepsDeclarationOrder) {
    const auto text = to_json(full_report());
    ASSERT_TRUE(text) << text.error().display();
    // Compared as one exact string, because key order, the null for note and the empty history
    // list are all part of the format. A search for single fragments would miss a moved or
    // additional key.
    EXPECT_EQ(*text,
              R"({"name":"host \"a\"\n","enabled":true,"port":1,"slots":1,"generation":-7,"cpus":1.5,)"
              R"("note":null,"last_ms":1700000000000,"roles":["builder","dpod"],"env":{"a":"1","b":"2"},)"
              R"("probe":{"version":"27.1","cpu_millis":8000,"mem_mib":16384},"history":[],"phase":"running",)"
              R"("hint":"x"})");
}

TEST(JsonWriter, PrettyFormIndentsTwoSpacesAndLeavesOutSkippedAbsentFields) {
    Report r;
    r.roles = {"dpod"};
    // A whole number in a floating field is expected as 2.0, so the text still shows a floating
    // value. The same output pins two more rules: empty lists and maps stay on one line, and with
    // hint left out no comma follows phase.
    r.cpus = 2;
    const auto text = to_json_pretty(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"name\": \"unnamed\",\n"
              "  \"enabled\": true,\n"
              "  \"port\": 8844,\n"
              "  \"slots\": 1,\n"
              "  \"generation\": 0,\n"
              "  \"cpus\": 2.0,\n"
              "  \"note\": null,\n"
              "  \"last_ms\": null,\n"
              "  \"roles\": [\n"
              "    \"dpod\"\n"
              "  ],\n"
              "  \"env\": {},\n"
              "  \"probe\": null,\n"
              "  \"history\": [],\n"
              "  \"phase\": \"idle\"\n"
              "}");
}

TEST(JsonWriter, EscapesControlCharactersAndWritesNonFiniteFloatsAsNull) {
    Report r;
    // Covers control characters with a short escape (\b, \f, \t), two without one, a slash, and a
    // two-byte UTF-8 character.
    r.name = std::string("\x01\x1f\b\f\t/\xC3\xA9", 8);
    r.cpus = std::nan("");
    const auto text = to_json(r);
    ASSERT_TRUE(text);
    // The slash and the UTF-8 bytes must pass through unescaped. The literal is split in three
    // because a raw string would keep \xC3 as four plain characters instead of one byte.
    EXPECT_NE(text->find(R"("name":"\u0001\u001f\b\f\t/)" "\xC3\xA9" R"(")"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("cpus":null)"), std::string::npos);
}

TEST(JsonWriter, RefusesPathsThatAreNotUtf8) {
    // The byte 0xFF never occurs in UTF-8, so this path has no faithful form as a JSON string and
    // the write has to fail.
    const std::filesystem::path bad(std::string("/tmp/\xFF"));
    const auto text = to_json(std::optional<std::filesystem::path>(bad));
    ASSERT_FALSE(text);
    // A write failure has no input position, so the text ends without the line and column that
    // reader failures carry.
    EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
}

TEST(JsonReader, WrittenRecordsReadBackUnchanged) {
    for (const bool pretty : {false, true}) {
        // Both layouts go through the same reader, so the white space of the pretty form must not
        // affect the values. Equality is exact even for cpus, as 1.5 has an exact binary form.
        const auto text = to_json(full_report(), pretty);
        ASSERT_TRUE(text);
        const auto back = from_json<Report>(*text);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, full_report());
    }
}

TEST(JsonReader, AbsentKeysTakeTheStructDefaults) {
    // White space on either side of the single value is allowed; other characters after it count
    // as trailing characters.
    const auto r = from_json<Report>("  {}  \n");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Report{});
}

// One table for the reader: input text, and either nothing (success) or the exact failure text.
struct ReadCase {
    const char* input;
    const char* error;  // nullptr: the read succeeds
};

// The array is taken by reference so that its length N is deduced. The function must return void,
// because ASSERT_FALSE leaves it with a plain return; the calling test then carries on after the
// call.
template <class T, std::size_t N>
void expect_reads(const ReadCase (&cases)[N]) {
    for (const auto& c : cases) {
        const auto r = from_json<T>(c.input);
        if (c.error == nullptr) {
            // GoogleTest evaluates the streamed part only when the check fails, so error() is not
            // called on a successful read.
            EXPECT_TRUE(r) << c.input << " -> " << r.error().display();
        } else {
            // An unexpected success ends the table here, since the next line needs an error to
            // display. A wrong text only marks the row as failed and goes on.
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().display(), c.error) << c.input;
        }
    }
}

// Columns count the characters consumed on the current line, so empty input stops at column 0 and
// a line feed starts again from 0. A duplicate key is reported just after its closing quote: in
// {"port":1,"port":2} the second key ends at column 16. A scalar of the wrong kind is reported
// after its last character, but a list or map of the wrong kind before its opening bracket, which
// is why {"env":[]} gives column 7.
TEST(JsonReader, FailureTextsNameTheProblemAndWhereReadingStopped) {
    // The number rows sit on the edges of each type. 65536 is one past u16 and is an invalid
    // value, while 18446744073709551616 is one past u64, becomes floating point and is an invalid
    // type. For the same reason 1e2 and -0 are refused for slots although their values are whole.
    // A duplicate written through an alias is reported under the main name, phase.
    const ReadCase cases[] = {
        // structure
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
        {"{\"roles\":[\"a\"", "EOF while parsing a list at line 1 column 13"},
        {"{\"name\":\"abc", "EOF while parsing a string at line 1 column 12"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{}\r\n\t ", nullptr},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{\"roles\":[\"a\",]}", "trailing comma at line 1 column 15"},
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"{name:1}", "key must be a string at line 1 column 2"},
        {"{\"port\":01}", "invalid number at line 1 column 10"},
        {"{\"port\":tru}", "expected ident at line 1 column 12"},
        {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"x\":@}", "expected value at line 1 column 6"},
        {"{\"name\":\"a\\qb\"}", "invalid escape at line 1 column 12"},
        {"{\"name\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 15"},
        {"{\"name\":\"\\u00e9\\ud83d\\ude00\"}", nullptr},
        {"{\"x\":1e999}", "number out of range at line 1 column 10"},
        // duplicates
        {"{\"port\":1,\"port\":2}", "duplicate field `port` at line 1 column 16"},
        {"{\"probe\":null,\n  \"probe\":null}", "duplicate field `probe` at line 2 column 9"},
        {"{\"phase\":\"idle\",\"state\":\"error\"}", "duplicate field `phase` at line 1 column 23"},
        {"{\"env\":{\"k\":\"1\",\"k\":\"2\"}}", nullptr},
        // kinds and null
        {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
        {"{\"enabled\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"{\"roles\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
        {"{\"roles\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 11"},
        {"{\"env\":[]}", "invalid type: sequence, expected a map at line 1 column 7"},
        {"{\"env\":{\"k\":2}}", "invalid type: integer `2`, expected a string at line 1 column 13"},
        {"{\"probe\":\"x\"}", "invalid type: string \"x\", expected struct Probe at line 1 column 12"},
        {"[\"a\",true,1,2,3,1.0,null,null,[],{},null,[],\"error\"]", nullptr},
        {"{\"note\":null,\"last_ms\":null,\"probe\":null}", nullptr},
        {"{\"phase\":\"paused\"}",
         "unknown variant `paused`, expected one of `idle`, `running`, `error` at line 1 column 17"},
        {"{\"cpus\":3}", nullptr},
        {"{\"cpus\":\"3\"}", "invalid type: string \"3\", expected f64 at line 1 column 11"},
        // integer ranges
        {"{\"port\":65535}", nullptr},
        {"{\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {"{\"slots\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {"{\"slots\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {"{\"slots\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
        {"{\"slots\":1e2}", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
        {"{\"slots\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
        {"{\"generation\":-9223372036854775808}", nullptr},
        {"{\"generation\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
        {"{\"probe\":{\"cpu_millis\":18446744073709551615,\"mem_mib\":0}}", nullptr},
        {"{\"probe\":{\"cpu_millis\":18446744073709551616,\"mem_mib\":0}}",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
        // required fields and the array form
        {"{\"probe\":{\"cpu_millis\":1}}", "missing field `mem_mib` at line 1 column 25"},
        {"{\"probe\":[null,1,2]}", nullptr},
        {"{\"probe\":[null,1]}", "invalid length 2, expected struct Probe with 3 elements at line 1 column 17"},
        {"{\"probe\":[null,1,2,3]}", "trailing characters at line 1 column 20"},
        {"[\"a\"]", nullptr},
        // skipped keys still have to be well-formed and count towards nesting
        {"{\"other\":{\"deep\":[1,{\"x\":null}],\"s\":\"\\n\"}}", nullptr},
        {"{\"other\":[1,}", "expected value at line 1 column 13"},
        {"{\"Name\":5}", nullptr},
    };
    // Report does not deny unknown keys, which the rows with x, other and Name depend on. Names
    // match by case, so Name is skipped and its number is never checked against the string field
    // name.
    expect_reads<Report>(cases);
}

// The bound failure points at the opening bracket, not at the first surplus element: {"items":
// takes 9 characters, so the list opens at column 10. Elements are counted whatever their kind, so
// [1,[2],{},"x",null] has length 5 although most of it could never be a u32.
TEST(JsonReader, ListsLongerThanTheirBoundAreRefusedWholeBeforeAnyElementIsBuilt) {
    const ReadCase cases[] = {
        {"{\"items\":[]}", nullptr},
        {"{\"items\":[1,2,3]}", nullptr},
        {"{\"items\":[1,2,3,4]}", "invalid length 4, expected at most 3 `items` at line 1 column 10"},
        {"{\"items\": \n [1,[2],{},\"x\",null]}", "invalid length 5, expected at most 3 `items` at line 2 column 2"},
        {"[[1,2,3,4]]", "invalid length 4, expected at most 3 `items` at line 1 column 2"},
        // Within the bound, an element's own fault is found as without one.
        {"{\"items\":[1,\"x\"]}", "invalid type: string \"x\", expected u32 at line 1 column 15"},
        {"{\"items\":[1,2,3", "EOF while parsing a list at line 1 column 15"},
        {"{\"items\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
        // Past it, a list that is not even well-formed fails where it breaks.
        {"{\"items\":[1,2,3,4,]}", "trailing comma at line 1 column 19"},
        {"{\"items\":[1,2,3,4", "EOF while parsing a list at line 1 column 17"},
        {"{\"tallies\":[{},{}]}", nullptr},
        {"{\"tallies\":[{},{},{}]}", "invalid length 3, expected at most 2 `tallies` at line 1 column 12"},
        // A map counts the members as written, a repeated key too.
        {"{\"labels\":{\"a\":\"1\",\"b\":\"2\"}}", nullptr},
        {"{\"labels\":{\"a\":\"1\",\"a\":\"2\",\"a\":\"3\"}}",
         "invalid length 3, expected at most 2 `labels` at line 1 column 11"},
        {"[[],[],{\"a\":\"1\",\"b\":\"2\",\"c\":[]}]", "invalid length 3, expected at most 2 `labels` at line 1 column 8"},
    };
    expect_reads<Bounded>(cases);

    // Starts with one element and the loop adds 99999, giving the 100000 named in the failure.
    std::string many = "{\"tallies\":[{}";
    for (int i = 1; i < 100000; ++i) many += ",{\"note\":\"n\"}";
    many += "]}";
    // The table above has already built tallies in its accepted rows, so the count has to start
    // afresh right before the read.
    Tally::made = 0;
    const auto refused = from_json<Bounded>(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid length 100000, expected at most 2 `tallies` at line 1 column 12");
    // Zero, not 2: the refusal must come before even the elements that would fit the bound are
    // built.
    EXPECT_EQ(Tally::made, 0u);
}

// A text past its cut is read as its excerpt, whatever escapes it is written with, and is
// checked to its end as any text is; a text without a cut is read whole.
TEST(JsonReader, TextsPastTheirCutAreReadAsTheirExcerpt) {
    // A row with an error leaves read empty, and the loop then ignores it.
    struct Row {
        std::string json;
        Cut read;  // when it reads
        const char* error = nullptr;
    };
    const std::vector<Row> rows = {
        {R"({"text":"abcd","maybe":null,"whole":"abcdefgh"})", {"abcd", std::nullopt, "abcdefgh"}},
        {R"({"text":"abcde","maybe":"abcdefgh"})", {"abcd… (5 bytes)", "abcd… (8 bytes)", ""}},
        // Characters are counted, bytes named: "é" is two bytes, written as is or escaped.
        {R"({"text":"\u00e9\u00e9\u00e9\u00e9\u00e9","maybe":"\u00e9\u00e9\u00e9\u00e9"})",
         {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9… (10 bytes)", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""}},
        {"{\"text\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}", {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9… (10 bytes)", {}, ""}},
        {R"({"text":"ab\"d\\f\n"})", {"ab\"d… (7 bytes)", {}, ""}},
        {R"({"text":"ab\ud83d\ude00cd"})", {"ab\xf0\x9f\x98\x80" "c… (8 bytes)", {}, ""}},
        // What lies past the cut is read all the same, and its faults found where they are.
        {"{\"text\":\"abcdefg\xff\"}", {}, "invalid unicode code point at line 1 column 18"},
        {R"({"text":"abcdefg\x"})", {}, "invalid escape at line 1 column 18"},
        {R"({"text":"abcdefg\udc00"})", {}, "lone leading surrogate in hex escape at line 1 column 22"},
        {"{\"text\":\"abcdefg\n\"}", {}, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"text":"abcdefg)", {}, "EOF while parsing a string at line 1 column 16"},
        {R"({"maybe":7})", {}, "invalid type: integer `7`, expected a string at line 1 column 10"},
    };
    for (const auto& row : rows) {
        // Names the input in a failure message, since the checks below are shared by all rows.
        SCOPED_TRACE(row.json);
        const auto read = from_json<Cut>(row.json);
        if (row.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().display(), row.error);
        } else {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(*read, row.read);
        }
    }
    // Cut where it is read, an 8 MB text is quoted as the whole text would be.
    const std::string long_text(8'000'000, 'a');
    // The same text goes into a cut and an uncut field, so one read shows that the cut of the
    // first does not carry over to the second.
    const auto read = from_json<Cut>(R"({"text":")" + long_text + R"(","whole":")" + long_text + R"("})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "aaaa… (8000000 bytes)");
    EXPECT_EQ(read->whole, long_text);
    // Cutting the excerpt again must equal cutting the original, so a size in the result has to be
    // the original 8000000, not the 23 bytes that the first excerpt itself takes up.
    EXPECT_EQ(text::excerpt(read->text, 2), text::excerpt(long_text, 2));
}

TEST(JsonReader, ValuesReadFromTheArrayFormAndAliasesLandInTheirFields) {
    // Thirteen values for fourteen fields: hint is last and not required, so the array may end
    // before it. Each value differs from its default, except the empty history, so one landing in
    // the wrong place shows.
    const auto r = from_json<Report>(R"(["n", false, 9, 2, -3, 0.25, "x", 5, ["r"], {"k": "v"}, [null, 1, 2], [], "error"])");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, "n");
    EXPECT_FALSE(r->enabled);
    EXPECT_EQ(r->generation, -3);
    EXPECT_EQ(r->cpus, 0.25);
    EXPECT_EQ(r->last_ms, 5);
    EXPECT_EQ(r->env.at("k"), "v");
    // The null at position 0 leaves version absent. The outer parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(r->probe, (Probe{std::nullopt, 1, 2}));
    EXPECT_EQ(r->phase, Phase::Error);
    EXPECT_EQ(from_json<Report>(R"({"state":"running"})")->phase, Phase::Running);
    // A repeated map key is not a duplicate field; the later value replaces the earlier one.
    EXPECT_EQ(from_json<Report>(R"({"env":{"k":"1","k":"2"}})")->env.at("k"), "2");
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
    // Levels counted from the top-level value; skipped values count too.
    auto nested_in_unknown_key = [](int levels) {
        // the record is level 1, the skipped value's arrays levels 2 and up
        return "{\"skip\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // The record plus 126 arrays make 127 levels, the deepest input that is still accepted.
    EXPECT_TRUE(from_json<Report>(nested_in_unknown_key(127)));
    const auto deep = from_json<Report>(nested_in_unknown_key(128));
    ASSERT_FALSE(deep);
    // The key and colon take 8 characters with the opening brace, and the 127th bracket, which
    // opens level 128, is at column 8 + 127 = 135. Reading stops there, before the closing
    // brackets.
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 135");

    using Deep = std::vector<std::vector<std::vector<std::string>>>;
    EXPECT_TRUE(from_json<Deep>("[[[\"a\"]]]"));
    // The vector is level 1 and its raw element continues the count instead of starting a new one,
    // so the 128th bracket fails. The limit is met before the input runs out at column 200.
    EXPECT_EQ(from_json<std::vector<RawJson>>(std::string(200, '[')).error().display(),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, StrictRecordsRefuseUnknownKeysAndKeepRawValues) {
    const auto ok = from_json<Strict>(R"({"id":"a","extra":{"any": [1, "two", null]}})");
    ASSERT_TRUE(ok) << ok.error().display();
    // The raw member keeps the input's own spacing, as the spaces after the colon and commas show.
    EXPECT_EQ(ok->extra.text, R"({"any": [1, "two", null]})");
    // Compact writing copies the raw text as it stands, so the spaces inside extra remain while
    // the rest has none.
    EXPECT_EQ(to_json(*ok).value(), R"({"id":"a","extra":{"any": [1, "two", null]}})");

    const auto bad = from_json<Strict>(R"({"id":"a","idx":1})");
    ASSERT_FALSE(bad);
    // The key is refused as soon as it is read, before its value: {"id":"a", takes 10 characters
    // and "idx" ends at column 15.
    EXPECT_EQ(bad.error().display(), "unknown field `idx`, expected `id` or `extra` at line 1 column 15");
}

// A text of the input that an error quotes (a value of the wrong kind, an unknown key or
// variant) is shown as its first 300 characters and its length, however long it is.
TEST(JsonReader, FailuresQuoteALongTextOfTheInputAsAnExcerpt) {
    // DEL may stand unescaped in a JSON string, which forbids only the control characters below
    // 0x20, so the input is well-formed and the failure is about the kind of value.
    const std::string del(8'000'000, '\x7f');
    const std::string head300(300, '\x7f');
    // Adds the surrounding quotation marks as well as the escapes. It is applied to the finished
    // excerpt, so the 300 characters are counted before escaping makes them longer.
    auto quoted = [](const std::string& shown) { return text::escape_quoted(shown); };
    struct Case {
        const char* name;
        std::string input;
        std::string error_start;
        std::string error_end;
    };
    // The columns still count the whole input, not the excerpt: 9 characters before the text,
    // 8000000 in it and the closing quote give 8000010. The last row has exactly 300 characters
    // and so shows that the limit is inclusive and adds no size.
    const std::vector<Case> cases = {
        {"a string where a number goes", "{\"port\":\"" + del + "\"}",
         "invalid type: string " + quoted(head300 + "… (8000000 bytes)") + ", expected u16",
         " at line 1 column 8000010"},
        {"an unknown variant", "{\"phase\":\"" + std::string(1000, 'p') + "\"}",
         "unknown variant `" + std::string(300, 'p') + "… (1000 bytes)`, expected one of", " column 1011"},
        {"an unknown key of a strict record", "{\"" + std::string(5000, 'k') + "\":1}",
         "unknown field `" + std::string(300, 'k') + "… (5000 bytes)`, expected `id` or `extra`", " column 5003"},
        {"a short text is quoted whole", "{\"port\":\"" + std::string(300, 'x') + "\"}",
         "invalid type: string \"" + std::string(300, 'x') + "\", expected u16", " column 310"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unknown key needs the strict record, because Report would skip it and the read would
        // succeed.
        const auto error = c.error_start.starts_with("unknown field") ? from_json<Strict>(c.input).error().display()
                                                                        : from_json<Report>(c.input).error().display();
        // Start and end are checked apart so that the list of expected names between them need not
        // be repeated. The printed part is capped at 600 bytes to keep the log short if the
        // excerpt ever fails.
        EXPECT_TRUE(error.starts_with(c.error_start)) << error.substr(0, 600);
        EXPECT_TRUE(error.ends_with(c.error_end)) << error.substr(0, 600);
        // Guards the middle of the text, which the two checks above do not look at, against
        // holding the long input after all.
        EXPECT_LT(error.size(), 2500u);
    }
}

TEST(JsonReader, TopLevelMapsOfRecordsKeepSortedKeys) {
    using Records = std::map<std::string, Probe>;
    // The input has b first, and the written text has a first because std::map orders its keys.
    // The order of the input is not kept.
    const auto r = from_json<Records>(R"({"b":{"cpu_millis":1,"mem_mib":1},"a":{"cpu_millis":2,"mem_mib":2}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json_pretty(*r).value(),
              "{\n  \"a\": {\n    \"version\": null,\n    \"cpu_millis\": 2,\n    \"mem_mib\": 2\n  },\n"
              "  \"b\": {\n    \"version\": null,\n    \"cpu_millis\": 1,\n    \"mem_mib\": 1\n  }\n}");
    EXPECT_EQ(to_json_pretty(Records{}).value(), "{}");
}

TEST(JsonReader, FailuresWrapAsErrorDetails) {
    auto wrapped = schema_error::with_context(from_json<Probe>("[]"), "decode probe");
    ASSERT_FALSE(wrapped);
    // The length in the text is the position of the first required element that is missing:
    // version at 0 may be absent, so an empty array fails at cpu_millis with length 1. The context
    // comes first and the reader's own text follows in parentheses, position included.
    EXPECT_EQ(wrapped.error().display(),
              "decode probe (invalid length 1, expected struct Probe with 3 elements at line 1 column 2)");
}

}  // namespace
}  // namespace morvane::json_record::testing
