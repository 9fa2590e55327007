#pragma once
// Small text helpers shared by the daemon and the record schema.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte of `bytes` where well-formed UTF-8 ends, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing every ill-formed sequence (its maximal prefix) with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// The first `max_chars` characters (Unicode scalar values) of a UTF-8 text.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);

// The text itself when it has at most `max_chars` characters, else its first
// `max_chars` characters followed by "…": for showing a text of any length in a line.
std::string shortened(std::string_view utf8, std::size_t max_chars);

// How many characters of a text that came from outside (a peer's answer, a file, another
// program) are shown wherever it is quoted: in errors, log fields and state files.
inline constexpr std::size_t EXCERPT_CHARS = 300;

// A text from outside as it is quoted: the text itself when it has at most `max_chars`
// characters, else its first `max_chars` characters, "…" and its whole length in bytes,
// as in "abc… (8000000 bytes)". It reads no further than what it keeps, so quoting one
// long text many times costs no more than quoting a short one. A sequence that is not
// UTF-8 counts as one character per bad byte run, as `char_count` does; the text is not
// otherwise changed. An excerpt stands for the text it was cut from: cut again, it keeps
// the whole length it names ("{text}… ({n} bytes)" with n more than the bytes before
// "…" is taken for one), so that a text cut where it is read or copied is quoted
// everywhere as the whole text would be.
std::string excerpt(std::string_view utf8, std::size_t max_chars = EXCERPT_CHARS);

// The length in bytes of the text that `utf8` stands for: the whole length it names when
// it is an excerpt (see `excerpt`), else its own.
std::size_t whole_length(std::string_view utf8);

// The most of any one text that a log field or a state file shows: room for an error that
// wraps a few excerpts in its own words. A longer text is cut the same way.
inline constexpr std::size_t SHOWN_TEXT_CHARS = 2000;

// Number of characters in a UTF-8 text.
std::size_t char_count(std::string_view utf8);

// A double-quoted, escaped rendering: \" \\ \n \r \t \0, and \u{..} for other
// control characters, so that any text prints on one line.
std::string escape_quoted(std::string_view utf8);

// The character that starts at byte `i` of a text, or the bytes there that are not UTF-8,
// quoted as `escape_quoted` quotes it: for naming the one character a rule refused.
std::string quoted_char_at(std::string_view bytes, std::size_t i);

// Length in bytes of the control character that starts at byte `i` of a UTF-8 text: 1 for
// a C0 control or DEL, 2 for a C1 control (U+0080 to U+009F), 2 or 3 for a character that
// lays the text out unseen (U+2028 and U+2029, which break a line, and the bidirectional
// marks, embeddings, overrides and isolates: U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069); 0 for anything else. Every helper here that escapes control
// characters escapes these.
std::size_t control_at(std::string_view utf8, std::size_t i);

// A text made safe to print on a terminal: every control character but line feed and tab
// (C0, DEL, C1: ESC, BEL, CR, the C1 CSI ...) written as an escape, and every sequence that
// is not UTF-8 as U+FFFD. `json` picks the escape: "\u009b", which keeps a JSON document
// the same document, or "\u{9b}" as in `escape_quoted`.
std::string escape_controls(std::string_view bytes, bool json = false);

// A text from outside (a peer's answer, another program's output) as a message quotes it:
// its first `max_chars` characters with every control character escaped as `escape_controls`
// writes it, line feed and tab too, so that only the message's own line breaks reach a
// terminal. It reads no further than what it keeps.
std::string quoted_head(std::string_view bytes, std::size_t max_chars);

// `excerpt` with every control character escaped as in `quoted_head` (an excerpt cut
// again keeps the whole length it names, as with `excerpt`).
std::string quoted_excerpt(std::string_view bytes, std::size_t max_chars = EXCERPT_CHARS);

// Shortest round-trip decimal form in positional notation, always with a fraction
// ("1.0", "0.1", "1e-7" as "0.0000001"); "NaN", "inf", "-inf" for the non-finite.
std::string float_text(double value);

// RFC 3339 in UTC with six fractional digits: "2026-01-31T08:15:00.000000Z".
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// Base64 of RFC 4648: the standard alphabet padded with "=", or the URL-safe alphabet
// ("-", "_") with or without padding.
std::string base64(std::string_view bytes);
std::string base64_url(std::string_view bytes, bool pad = true);

// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

// Milliseconds since the Unix epoch, 0 before the epoch.
std::int64_t now_ms();

}  // namespace morvane::text
