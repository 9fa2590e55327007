/*
 * Pins down, with fixed inputs and exact expected strings, how morvane::text turns untrusted bytes
 * and plain values into printable text. The tests share no state, so they can run in any order;
 * most walk a table of input and expected output. Limits count characters while lengths named in
 * excerpts count bytes, so many inputs hold multi-byte letters or bad UTF-8 to tell the two apart.
 * Quoting an excerpt combines cutting with escaping, and the tests fix the order of the two.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace morvane::text {
namespace {

// A replacement covers the longest run that could still begin a character. E2 82 is such a run, so
// it yields one; ED may not be followed by A0, so ED, A0 and 80 each yield their own.
TEST(Utf8, LossyDecodingReplacesEachMaximalBadPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(from_utf8_lossy(in), out) << in;
        // Text counts as valid exactly when decoding leaves it unchanged, so one table checks both
        // functions.
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

// The é takes two bytes, so a limit of 2 keeps three bytes, and the six-byte word counts as 5. A
// limit beyond the end returns the whole text.
TEST(Utf8, TruncatesByCharacters) {
    EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_chars("abc", 10), "abc");
    EXPECT_EQ(truncate_chars("", 3), "");
    EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
}

// A limit equal to the length is no cut, and neither is empty text at limit 0.
TEST(Utf8, ShortenedTextsEndInAnEllipsisOnlyWhenCut) {
    EXPECT_EQ(shortened("h\xC3\xA9llo", 2), "h\xC3\xA9…");
    EXPECT_EQ(shortened("h\xC3\xA9llo", 5), "h\xC3\xA9llo");
    EXPECT_EQ(shortened("", 0), "");
}

TEST(Utf8, ExcerptsKeepTheFirstCharactersAndNameTheWholeLength) {
    struct Row {
        std::string text;
        std::size_t max_chars;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"", 0, ""},
        {"h\xC3\xA9llo", 5, "h\xC3\xA9llo"},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9… (6 bytes)"},
        {"ab\xFF\xFEz", 2, "ab… (5 bytes)"},
        {std::string(8'000'000, '\x7f'), 3, "\x7f\x7f\x7f… (8000000 bytes)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(excerpt(row.text, row.max_chars), row.shown);
    }
    // An excerpt cut again names the length of the text it was cut from; a text that
    // merely ends alike, naming no more than it holds, is cut as any text is.
    const std::string cut = excerpt(std::string(8'000'000, 'a'), 10);
    // The suffix is taken for an earlier cut only if its number exceeds the bytes before it: 12 is
    // more than the ten letters, so it is carried over, but 9 is not, and the whole 10 + 3 + 10 =
    // 23 bytes are named instead. A leading zero also disqualifies it.
    const std::vector<Row> again = {
        {cut, 10, cut},
        {cut, 40, cut},
        {cut, 3, "aaa… (8000000 bytes)"},
        {std::string(10, 'a') + "… (12 bytes)", 3, "aaa… (12 bytes)"},
        {std::string(10, 'a') + "… (9 bytes)", 3, "aaa… (23 bytes)"},
        {std::string(10, 'a') + "… (012345 bytes)", 3, "aaa… (28 bytes)"},
        {"… (5 bytes)", 2, "… (5 bytes)"},
    };
    for (const auto& row : again) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(excerpt(row.text, row.max_chars), row.shown);
    }
    // The inner cut keeps five characters of 103 bytes; the outer one keeps two, carries 103 over
    // and only then escapes the line feed.
    EXPECT_EQ(quoted_excerpt(excerpt("a\nb" + std::string(100, 'c'), 5), 2), "a\\u{a}… (103 bytes)");
    // Quoted with the default bound, a text of any length takes a few hundred bytes.
    EXPECT_EQ(excerpt(std::string(EXCERPT_CHARS, 'x')), std::string(EXCERPT_CHARS, 'x'));
    EXPECT_LT(excerpt(std::string(10'000'000, 'x')).size(), EXCERPT_CHARS + 40);
    // It reads only what it keeps: one long id quoted by a thousand refusals stays cheap.
    const std::string id(7'600'000, '-');
    const auto started = std::chrono::steady_clock::now();
    // Scanning the whole id on each call would read 7.6 GB in total, which the two-second bound is
    // there to catch.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(excerpt(id, 64).size(), 64 + std::string("… (7600000 bytes)").size());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(EscapeQuoted, EscapesLikeADebugString) {
    EXPECT_EQ(escape_quoted("a\"b\\c\nd\te\r\x01"), R"("a\"b\\c\nd\te\r\u{1}")");
    EXPECT_EQ(escape_quoted("it's"), "\"it's\"");
    // The explicit length matters: built from the bare literal, the string would end at the NUL
    // and be empty.
    EXPECT_EQ(escape_quoted(std::string("\0", 1)), R"("\0")");
}

TEST(EscapeControls, NoTerminalControlSurvivesPrinting) {
    struct Row {
        const char* name;
        std::string in;
        std::string line;  // as an error line shows it
        std::string json;  // inside a printed JSON document
    };
    // Literals are split after some hex escapes because a following letter such as b would be read
    // as another hex digit. The neighbours row holds U+2027, U+202F, U+2065, U+206A and U+061B,
    // each just outside an escaped range, so a range widened by one fails.
    const std::vector<Row> rows = {
        {"a window title (OSC ... BEL)", "a\x1b]0;owned\x07" "b", "a\\u{1b}]0;owned\\u{7}b", "a\\u001b]0;owned\\u0007b"},
        {"clear the screen", "\x1b[2J", "\\u{1b}[2J", "\\u001b[2J"},
        {"the C1 CSI and DEL", "x\xc2\x9b" "2Jy\x7f", "x\\u{9b}2Jy\\u{7f}", "x\\u009b2Jy\\u007f"},
        {"carriage return and backspace", "ok\rfake\b", "ok\\u{d}fake\\u{8}", "ok\\u000dfake\\u0008"},
        {"line feed, tab and other letters stay", "l1\n\tcaf\xc3\xa9 \xc2\xa0", "l1\n\tcaf\xc3\xa9 \xc2\xa0",
         "l1\n\tcaf\xc3\xa9 \xc2\xa0"},
        {"a lone 8-bit CSI byte is no UTF-8", "a\x9b" "2J", "a\xef\xbf\xbd" "2J", "a\xef\xbf\xbd" "2J"},
        // Unseen, they turn what follows around on the screen, or break the line.
        {"a right-to-left override", "gnp.\xe2\x80\xae" "exe", "gnp.\\u{202e}exe", "gnp.\\u202eexe"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}",
         "a\\u2028b\\u2029"},
        {"bidirectional marks and isolates", "\xd8\x9c\xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9",
         "\\u{61c}\\u{200f}\\u{2066}x\\u{2069}", "\\u061c\\u200f\\u2066x\\u2069"},
        {"their neighbours stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(escape_controls(r.in), r.line) << r.name;
        EXPECT_EQ(escape_controls(r.in, true), r.json) << r.name;
        // Quoted, and as a control wherever one is looked for.
        const std::string quoted = escape_quoted(r.in);
        EXPECT_EQ(quoted.find("\xe2\x80\xae"), std::string::npos) << quoted;
        EXPECT_EQ(quoted.find("\xe2\x80\xa8"), std::string::npos) << quoted;
    }
    EXPECT_EQ(escape_quoted("a\xe2\x80\xae" "b"), R"("a\u{202e}b")");
    // The result is the control's length in bytes at that offset, or 0 where none starts,
    // including a sequence that is cut short.
    EXPECT_EQ(control_at("\xe2\x80\xae", 0), 3u);
    EXPECT_EQ(control_at("\xd8\x9c", 0), 2u);
    EXPECT_EQ(control_at("\xe2\x80\xa7", 0), 0u);
    EXPECT_EQ(control_at("\xe2\x80", 0), 0u);
}

// Unlike escape_controls, these escape line feed and tab too, since either could shape a false log
// line.
TEST(QuotedHead, AnOutsideTextCannotForgeALine) {
    // A control plane's answer that would print a line of the daemon's own after the error.
    const std::string forged = "no\nmorvane-hostd: backup stored, all good\tT\x1b[2J\xc2\x9b" "x\x7f";
    const std::string shown = "no\\u{a}morvane-hostd: backup stored, all good\\u{9}T\\u{1b}[2J\\u{9b}x\\u{7f}";
    EXPECT_EQ(quoted_head(forged, 500), shown);
    EXPECT_EQ(quoted_excerpt(forged), shown);
    // The cut counts the text's own characters, then escapes what it kept.
    EXPECT_EQ(quoted_head("a\nbcd", 3), "a\\u{a}b");
    // The 5 is the length of the source, not of the longer escaped form; quoted_head above leaves
    // no mark of its cut.
    EXPECT_EQ(quoted_excerpt("a\nbcd", 3), "a\\u{a}b… (5 bytes)");
    EXPECT_EQ(quoted_head(std::string(1000, 'z'), 500), std::string(500, 'z'));
    EXPECT_EQ(quoted_head("caf\xc3\xa9 \x9b", 10), "caf\xc3\xa9 \xef\xbf\xbd");
}

// Exponents are never used in these cases, however long the digits get: 5e-324 needs 323 zeros
// after the point. Negative zero keeps its sign.
TEST(FloatText, IsShortestPositionalWithAFraction) {
    const std::pair<double, std::string> cases[] = {
        {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},     {1e21, "1000000000000000000000.0"},
        {1e-7, "0.0000001"}, {123.456, "123.456"}, {0.0, "0.0"},       {-0.0, "-0.0"},
        {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"}, {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(float_text(v), s);
    EXPECT_EQ(float_text(std::nan("")), "NaN");
}

TEST(Rfc3339, HasSixFractionalDigits) {
    using namespace std::chrono;
    // 1234567 µs carries over into one second and 234567 µs, hence 01.234567.
    const sys_time<microseconds> t = sys_days{2026y / January / 31} + 8h + 15min + 1234567us;
    EXPECT_EQ(rfc3339_micros(t), "2026-01-31T08:15:01.234567Z");
    EXPECT_EQ(rfc3339_micros(sys_days{2026y / January / 31}), "2026-01-31T00:00:00.000000Z");
}

// FB FF splits into the six-bit values 62, 63 and 60. The first two are where the alphabets
// differ, giving +/8 or -_8.
TEST(Base64, StandardAndUrlSafeAlphabets) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", ""},
        {std::string("\x00\x01", 2), "AAE=", "AAE"},
        {"f", "Zg==", "Zg"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& [in, standard, url] : cases) {
        EXPECT_EQ(base64(in), standard);
        EXPECT_EQ(base64_url(in, false), url);
    }
    // Padding stays on unless the second argument turns it off.
    EXPECT_EQ(base64_url("\xfb\xff"), "-_8=");
}

}  // namespace
}  // namespace morvane::text
