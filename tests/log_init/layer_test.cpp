/*
 * Compares rendered log lines with literal text, in the JSON and the text form. An `Event` brings
 * a level, a target, a message and fields; `render` turns it into one line, and `write` hands such
 * a line to a sink. The helper `layer` pins the clock, which makes the timestamp a constant and
 * exact comparison possible. Later cases feed in line breaks, terminal control sequences and very
 * long text, and check that they come out escaped and bounded.
 */
#include "log_init/layer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "schema_error/error_info.hpp"
#include "text/text.hpp"

namespace morvane::log_init {
namespace {

// 2026-01-31T08:15:00.123456Z
std::chrono::system_clock::time_point fixed_time() {
    using namespace std::chrono;
    return sys_days{year{2026} / January / 31} + hours{8} + minutes{15} + microseconds{123456};
}

Layer layer(Format format, bool colour) {
    return Layer(format, colour).with_clock(fixed_time);
}

TEST(LogLayer, JsonLineHasFieldsAtTopLevelBetweenMessageAndTarget) {
    // The values probe the edges of their kinds: the largest unsigned 64-bit number must print in
    // full, 2.0 must keep its fraction, and infinity, which JSON cannot express, becomes null. In
    // `raw` the control byte 01 is escaped, and the byte FF, which is not valid in UTF-8, is
    // replaced by U+FFFD, the bytes EF BF BD in the expected text.
    const Field fields[] = {
        {"turn", 3},
        {"bytes", std::uint64_t{18446744073709551615u}},
        {"offset", -7},
        {"ratio", 0.5},
        {"whole", 2.0},
        {"bad", std::numeric_limits<double>::infinity()},
        {"ok", true},
        {"path", std::filesystem::path("/tmp/a \"b\"")},
        {"error", schema_error::error_msg(2, "read host config", "No such file")},
        {"raw", "tab\there\x01\xFF"},
    };
    const Event e{Level::Warn, "morvane_host_core::run", "host tick failed", fields};
    // Colour is asked for here and must leave no trace in JSON. The part with the error text uses
    // the raw string delimiter `j` because `(No such file)"` contains the two characters that
    // would end a plain raw string early.
    EXPECT_EQ(layer(Format::Json, true).render(e),
              R"({"timestamp":"2026-01-31T08:15:00.123456Z","level":"WARN","message":"host tick failed",)"
              R"("turn":3,"bytes":18446744073709551615,"offset":-7,"ratio":0.5,"whole":2.0,"bad":null,"ok":true,)"
              R"j("path":"/tmp/a \"b\"","error":"read host config (No such file)",)j"
              "\"raw\":\"tab\\there\\u0001\xEF\xBF\xBD\","
              R"("target":"morvane_host_core::run"})"
              "\n");
}

TEST(LogLayer, JsonLineWithoutFields) {
    const Event e{Level::Info, "morvane_host_core::run", "shutting down; containers keep running", {}};
    EXPECT_EQ(layer(Format::Json, false).render(e),
              R"({"timestamp":"2026-01-31T08:15:00.123456Z","level":"INFO",)"
              R"("message":"shutting down; containers keep running","target":"morvane_host_core::run"})"
              "\n");
}

TEST(LogLayer, TextLineIsCompactAndColouredOnlyWhenAsked) {
    // A text value stays bare unless something in it calls for quotes: `env-1` is written as is,
    // while the spaces in `no space left` put it between quotes. Level names are padded on the
    // left to five columns, so INFO gets one extra space and ERROR none.
    const Field fields[] = {{"env", "env-1"}, {"reason", "no space left"}, {"count", 2}};
    const Event e{Level::Info, "morvane_host_core::backup", "backup done", fields};
    EXPECT_EQ(layer(Format::Text, false).render(e),
              "2026-01-31T08:15:00.123456Z  INFO morvane_host_core::backup: backup done env=env-1 "
              "reason=\"no space left\" count=2\n");
    // The padding space sits inside the coloured level, and the field values stay uncoloured. Code
    // 2 (dim) marks the timestamp, the target and the equals signs, 32 (green) the level, 3
    // (italic) the field names.
    EXPECT_EQ(layer(Format::Text, true).render(e),
              "\x1b[2m2026-01-31T08:15:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mmorvane_host_core::backup:\x1b[0m "
              "backup done \x1b[3menv\x1b[0m\x1b[2m=\x1b[0menv-1 \x1b[3mreason\x1b[0m\x1b[2m=\x1b[0m\"no space left\" "
              "\x1b[3mcount\x1b[0m\x1b[2m=\x1b[0m2\n");
}

TEST(LogLayer, EveryEventStaysOneLine) {
    const Field fields[] = {{"stderr", "line one\nline two"}};
    const Event e{Level::Error, "t", "first\nsecond", fields};
    for (const Format f : {Format::Json, Format::Text}) {
        const std::string line = layer(f, false).render(e);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(line.back(), '\n');
    }
    EXPECT_EQ(layer(Format::Text, false).render(e),
              "2026-01-31T08:15:00.123456Z ERROR t: first\\nsecond stderr=\"line one\\nline two\"\n");
}

// A control plane's error body carries terminal control (a title, a screen clear, a C1
// CSI) and characters that turn the line around or break it (U+202E, U+2028): no form of
// the line carries any of it raw, in the message or in a field.
TEST(LogLayer, NoControlCharacterReachesTheLine) {
    // The literal is split after `\x9b` because a hex escape takes in all the hex digits that
    // follow, so the `2` of `2J` would be swallowed; the same goes for the `b` in `word`. C2 9B is
    // the UTF-8 form of U+009B.
    const std::string hostile = "t\x1b]0;owned\x07 \x1b[2J \xc2\x9b" "2J\x7f \xe2\x80\xae" "R\xe2\x80\xa8";
    const Field fields[] = {{"error", hostile}, {"word", "a\xc2\x9b" "b"}};
    const Event e{Level::Warn, "t", hostile, fields};
    EXPECT_EQ(layer(Format::Text, false).render(e),
              "2026-01-31T08:15:00.123456Z  WARN t: t\\u{1b}]0;owned\\u{7} \\u{1b}[2J \\u{9b}2J\\u{7f} \\u{202e}R\\u{2028} "
              "error=\"t\\u{1b}]0;owned\\u{7} \\u{1b}[2J \\u{9b}2J\\u{7f} \\u{202e}R\\u{2028}\" word=\"a\\u{9b}b\"\n");
    const std::string json = layer(Format::Json, false).render(e);
    EXPECT_NE(json.find(R"("error":"t\u001b]0;owned\u0007 \u001b[2J \u009b2J\u007f \u202eR\u2028")"), std::string::npos)
        << json;
    for (const Format f : {Format::Json, Format::Text}) {
        const std::string line = layer(f, false).render(e);
        // The last byte is left out because it is the newline that ends the line, itself a control
        // character.
        for (std::size_t i = 0; i + 1 < line.size(); ++i) EXPECT_EQ(text::control_at(line, i), 0u) << i << ": " << line;
    }
}

// A field's text is cut to what a line shows of one text, then its length, in both forms;
// what is shown of it is escaped as any text is.
TEST(LogLayer, ALongFieldTextIsCutAndItsLengthShown) {
    const std::string del(8'000'000, '\x7f');
    // The literal 2001 in the second case ties this test to a `SHOWN_TEXT_CHARS` of 2000, so the
    // two must change together. At exactly the bound nothing is cut and the value stays bare; one
    // more character brings the length suffix, whose spaces make the text form quote the value.
    const std::string kept(text::SHOWN_TEXT_CHARS, 'a');
    struct Case {
        const char* name;
        std::string value;
        std::string json;  // the field as the JSON line writes it
        std::string text;  // the field as the text line writes it
    };
    const std::vector<Case> cases = {
        {"at the bound", kept, "\"v\":\"" + kept + "\"", "v=" + kept},
        {"one past it", kept + "b", "\"v\":\"" + kept + "… (2001 bytes)\"",
         "v=\"" + kept + "… (2001 bytes)\""},
        {"eight million control characters", del,
         "\"v\":\"" + [] {
             std::string escaped;
             // One DEL byte grows to six characters in JSON. The cut therefore counts characters
             // of the value before escaping, and the length shown is that of the uncut original.
             for (std::size_t i = 0; i < text::SHOWN_TEXT_CHARS; ++i) escaped += "\\u007f";
             return escaped;
         }() + "… (8000000 bytes)\"",
         "v=" + text::escape_quoted(std::string(text::SHOWN_TEXT_CHARS, '\x7f') + "… (8000000 bytes)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Field fields[] = {{"v", c.value}};
        const Event e{Level::Warn, "t", "m", fields};
        const std::string json = layer(Format::Json, false).render(e);
        const std::string text_line = layer(Format::Text, false).render(e);
        EXPECT_NE(json.find(c.json), std::string::npos) << json.substr(0, 300);
        EXPECT_NE(text_line.find(c.text), std::string::npos) << text_line.substr(0, 300);
        EXPECT_LT(json.size(), 6 * text::SHOWN_TEXT_CHARS + 200);
        EXPECT_LT(text_line.size(), 8 * text::SHOWN_TEXT_CHARS + 200);
    }
}

TEST(LogLayer, JsonNeverCarriesColour) {
    EXPECT_FALSE(Layer(Format::Json, true).colour());
    EXPECT_TRUE(Layer(Format::Text, true).colour());
}

TEST(LogLayer, WritesRenderedLinesToItsSink) {
    std::vector<std::string> lines;
    Layer l = layer(Format::Json, false);
    // The sink gets a view, so the test keeps its own copy and does not depend on how long the
    // rendered line lives.
    l.with_sink([&](std::string_view line) { lines.emplace_back(line); });
    l.write(Event{Level::Debug, "a", "one", {}});
    // Debug and Trace events both arrive: the layer itself holds back neither.
    l.write(Event{Level::Trace, "a", "two", {}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("level":"DEBUG","message":"one")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("level":"TRACE","message":"two")"), std::string::npos);
}

}  // namespace
}  // namespace morvane::log_init
