// The reading rules every record shares, tested once on small test records: accepted
// forms, keys, defaults, the depth budget, and every error with its text and offset.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

// Keys of Sample, as CBOR text.
#define NAME "64 6e 61 6d 65 "
// Each macro holds a text head, the key's letters and a trailing space, so that literals placed
// side by side join into one spaced hex string: "a1 " COUNT "05" is a map of one entry with count
// set to 5. Count the key's bytes when checking an offset: COUNT is six bytes, so after the a1
// head its value starts at offset 7, while the value of NAME starts at 6.
#define COUNT "65 63 6f 75 6e 74 "
#define LIMIT "65 6c 69 6d 69 74 "
#define DATA "64 64 61 74 61 "
#define ITEMS "65 69 74 65 6d 73 "
#define FLAG "64 66 6c 61 67 "
// The macros follow the field order of Sample, name being index 0 and ratio index 6. The array
// form and the index keys in the tables below depend on that order, so moving a field changes what
// those rows mean.
#define RATIO "65 72 61 74 69 6f "

// One input and its outcome. A row with an error text must fail with exactly that text, and its
// value is not looked at; the default for value lets such rows end after the error.
struct ReadCase {
    const char* what;
    const char* input;
    std::string error;                 // empty: the read succeeds
    std::optional<Sample> value = {};  // when given, what the read gives
};

// Starts from a default Sample and applies the change to it, so a row names just the fields its
// input sets. Because the whole record is compared, the row also proves that the other fields kept
// their defaults.
Sample with(auto&& change) {
    Sample s;
    change(s);
    return s;
}

// The expected texts fix two kinds of fault. Malformed bytes are reported with an offset counted
// from the start of the input, as in "unexpected code at offset 2". Well-formed values of the
// wrong type or range, and repeated keys, are reported without one. Undefined appears as null in
// the messages, yet it is not accepted where null is.
TEST(RecordReader, ReadsEveryAcceptedFormAndReportsEachFault) {
    // For truncated input the offset is the input's length: the huge list announces 2^32 elements
    // but ends after two, at byte 18. For unchunked bad text it is the first bad byte, so 63 61 ff
    // 62 after NAME gives 8. Chunked text is checked once joined, which is why c3 and a9 may sit
    // in different chunks. Sample has seven fields, so an eighth array element is trailing data,
    // at offset 8 in the definite form and 9 in the indefinite one.
    const ReadCase cases[] = {
        // Whole input.
        {"empty input", "", "EOF while parsing a value"},
        {"byte after the record", "a0 00", "trailing data at offset 2"},
        {"map announcing an entry", "a1", "EOF while parsing a value at offset 1"},
        {"key without value", "a1 " NAME, "EOF while parsing a value at offset 6"},
        {"unclosed indefinite map", "bf", "EOF while parsing a map at offset 1"},
        {"unclosed indefinite array", "9f 60", "EOF while parsing an array at offset 2"},
        {"reserved additional information", "1c", "unassigned type at offset 1"},
        {"reserved simple value", "f8", "unassigned type at offset 1"},
        {"reserved 0xfc", "fc", "unassigned type at offset 1"},
        {"simple value 0", "e0", "unassigned type at offset 1"},
        {"indefinite integer", "3f", "unassigned type at offset 1"},
        {"indefinite tag", "df", "unassigned type at offset 1"},
        {"lone break", "ff", "unexpected code at offset 1"},
        {"record as a boolean", "f5", "invalid type: boolean `true`, expected struct Sample"},
        {"record as null", "f6", "invalid type: null, expected struct Sample"},
        {"record as undefined", "f7", "invalid type: null, expected struct Sample"},
        {"record as text", "62 68 69", "invalid type: string \"hi\", expected struct Sample"},
        {"record as bad text", "62 c3 28", "invalid UTF-8 at offset 1"},
        {"record as float", "f9 3c 00", "invalid type: floating point `1.0`, expected struct Sample"},
        {"record as big negative", "3b ff ff ff ff ff ff ff ff",
         "invalid type: integer `-18446744073709551616` as i128, expected struct Sample"},
        // Forms that read as the default record.
        {"empty map", "a0", "", Sample{}},
        {"empty array", "80", "", Sample{}},
        {"empty indefinite map", "bf ff", "", Sample{}},
        {"empty indefinite array", "9f ff", "", Sample{}},
        {"tagged empty map", "c6 a0", "", Sample{}},
        {"self-describe tag", "d9 d9 f7 a0", "", Sample{}},
        {"tag with one-byte number", "d8 2a 80", "", Sample{}},
        // Keys.
        {"text key", "a1 " NAME "61 78", "", with([](Sample& s) { s.name = "x"; })},
        {"byte-string key", "a1 44 6e 61 6d 65 61 78", "", with([](Sample& s) { s.name = "x"; })},
        {"index key", "a1 00 61 78", "", with([](Sample& s) { s.name = "x"; })},
        {"index key, long head", "a1 1b 00 00 00 00 00 00 00 01 05", "", with([](Sample& s) { s.count = 5; })},
        {"chunked text key", "a1 7f 62 6e 61 62 6d 65 ff 61 78", "", with([](Sample& s) { s.name = "x"; })},
        {"tagged key and value", "a1 c1 " NAME "c1 61 78", "", with([](Sample& s) { s.name = "x"; })},
        {"key in another case is skipped", "a1 64 4e 61 6d 65 61 78", "", Sample{}},
        {"index past the fields is skipped", "a1 07 82 a1 61 7a 80 f6", "", Sample{}},
        {"negative key", "a1 20 00", "invalid type: integer `-1`, expected field identifier"},
        {"float key", "a1 f9 3e 00 00", "invalid type: floating point `1.5`, expected field identifier"},
        {"null key", "a1 f6 00", "invalid type: null, expected field identifier"},
        {"array key", "a1 80 00", "invalid type: sequence, expected field identifier"},
        {"map key", "a1 a0 00", "invalid type: map, expected field identifier"},
        {"break in a definite map", "a1 ff", "unexpected code at offset 2"},
        {"skipped value with bad text", "a1 61 7a 81 62 c3 28", "invalid UTF-8 at offset 5"},
        {"skipped value truncated", "a1 61 7a 82 00", "EOF while parsing a value at offset 5"},
        // Repeated keys: reported before the repeated value is read.
        {"same name twice", "a2 " NAME "60 " NAME "60", "duplicate field `name`"},
        {"name then index", "a2 " NAME "60 00 60", "duplicate field `name`"},
        {"null then a value", "a2 " LIMIT "f6 " LIMIT "05", "duplicate field `limit`"},
        {"repeat with a malformed value", "a2 " NAME "60 " NAME "ff", "duplicate field `name`"},
        // Integers.
        {"i32 upper bound", "a1 " COUNT "1a 7f ff ff ff", "", with([](Sample& s) { s.count = 2147483647; })},
        {"i32 lower bound", "a1 " COUNT "3a 7f ff ff ff", "", with([](Sample& s) { s.count = -2147483648; })},
        {"non-shortest head", "a1 " COUNT "19 00 05", "", with([](Sample& s) { s.count = 5; })},
        {"i32 above range", "a1 " COUNT "1a 80 00 00 00", "invalid value: integer `2147483648`, expected i32"},
        {"i32 below range", "a1 " COUNT "3a 80 00 00 00", "invalid value: integer `-2147483649`, expected i32"},
        {"below i64", "a1 " COUNT "3b 80 00 00 00 00 00 00 00",
         "invalid type: integer `-9223372036854775809` as i128, expected i32"},
        {"float for an integer", "a1 " COUNT "f9 3c 00", "invalid type: floating point `1.0`, expected i32"},
        {"text for an integer", "a1 " COUNT "61 78", "invalid type: string \"x\", expected i32"},
        {"null for an integer", "a1 " COUNT "f6", "invalid type: null, expected i32"},
        {"undefined for an integer", "a1 " COUNT "f7", "invalid type: null, expected i32"},
        {"array for an integer", "a1 " COUNT "80", "invalid type: sequence, expected i32"},
        // Optionals: only an untagged null is absent.
        {"null optional", "a1 " LIMIT "f6", "", Sample{}},
        {"present optional", "a1 " LIMIT "20", "", with([](Sample& s) { s.limit = -1; })},
        {"undefined optional", "a1 " LIMIT "f7", "invalid type: null, expected i64"},
        {"tagged null optional", "a1 " LIMIT "c1 f6", "invalid type: null, expected i64"},
        // Booleans and floats.
        {"integer for a boolean", "a1 " FLAG "01", "invalid type: integer `1`, expected a boolean"},
        {"half float", "a1 " RATIO "f9 3e 00", "", with([](Sample& s) { s.ratio = 1.5; })},
        {"integer for a float", "a1 " RATIO "25", "", with([](Sample& s) { s.ratio = -6; })},
        {"text for a float", "a1 " RATIO "61 78", "invalid type: string \"x\", expected f64"},
        {"i64 minimum for a float", "a1 " RATIO "3b 7f ff ff ff ff ff ff ff", "",
         with([](Sample& s) { s.ratio = -9223372036854775808.0; })},
        {"below i64 for a float", "a1 " RATIO "3b 80 00 00 00 00 00 00 00",
         "invalid type: integer `-9223372036854775809` as i128, expected f64"},
        // Texts.
        {"bytes holding UTF-8", "a1 " NAME "42 61 62", "", with([](Sample& s) { s.name = "ab"; })},
        {"bytes not UTF-8", "a1 " NAME "41 ff", "invalid value: byte array, expected a string"},
        {"text not UTF-8", "a1 " NAME "63 61 ff 62", "invalid UTF-8 at offset 8"},
        {"chunked text", "a1 " NAME "7f 61 61 61 62 ff", "", with([](Sample& s) { s.name = "ab"; })},
        {"character split over chunks", "a1 " NAME "7f 61 c3 61 a9 ff", "", with([](Sample& s) { s.name = "\xc3\xa9"; })},
        {"empty chunked text", "a1 " NAME "7f ff", "", Sample{}},
        {"byte chunk in text", "a1 " NAME "7f 61 61 41 62 ff", "unexpected code at offset 10"},
        {"nested chunked text", "a1 " NAME "7f 7f ff ff", "unexpected code at offset 8"},
        {"chunked text not UTF-8", "a1 " NAME "7f 62 61 ff 61 62 ff", "invalid UTF-8 at offset 11"},
        {"text length overflows", "a1 " NAME "7b ff ff ff ff ff ff ff ff", "length out of range at offset 15"},
        {"text past the input", "a1 " NAME "63 61", "EOF while parsing a value at offset 8"},
        {"byte length overflows", "a1 " NAME "5b ff ff ff ff ff ff ff ff", "EOF while parsing a value at offset 15"},
        {"escaped text in a message", "a1 " COUNT "64 22 5c 0a 01", "invalid type: string \"\\\"\\\\\\n\\u{1}\", expected i32"},
        // Byte vectors and lists.
        {"byte vector", "a1 " DATA "83 19 00 01 18 02 03", "", with([](Sample& s) { s.data = {1, 2, 3}; })},
        {"indefinite byte vector", "a1 " DATA "9f 01 02 ff", "", with([](Sample& s) { s.data = {1, 2}; })},
        {"byte string for a byte vector", "a1 " DATA "43 01 02 03", "invalid type: byte array, expected a sequence"},
        {"element above 255", "a1 " DATA "81 19 01 2c", "invalid value: integer `300`, expected u8"},
        {"negative element", "a1 " DATA "81 20", "invalid value: integer `-1`, expected u8"},
        {"text element", "a1 " DATA "81 60", "invalid type: string \"\", expected u8"},
        {"map for a list", "a1 " ITEMS "a0", "invalid type: map, expected a sequence"},
        {"indefinite map for a list", "a1 " ITEMS "bf ff", "invalid type: map, expected a sequence"},
        {"null for a list", "a1 " ITEMS "f6", "invalid type: null, expected a sequence"},
        {"null element", "a1 " ITEMS "81 f6", "invalid type: null, expected struct Inner"},
        {"list of records in both forms", "a1 " ITEMS "82 a1 63 6b 65 79 61 6b 82 60 07", "",
         with([](Sample& s) { s.items = {{"k", 0}, {"", 7}}; })},
        {"huge announced list", "a1 " ITEMS "9b 00 00 00 01 00 00 00 00 a0 a0",
         "EOF while parsing a value at offset 18"},
        // Array form.
        {"array with the first fields", "82 61 78 05", "", with([](Sample& s) { s.name = "x"; s.count = 5; })},
        {"definite array one too long", "88 60 00 f6 80 80 f4 00 00", "trailing data at offset 8"},
        {"indefinite array one too long", "9f 60 00 f6 80 80 f4 00 00 ff", "trailing data at offset 9"},
        {"indefinite array unclosed", "9f 60 00 f6 80 80 f4 00", "EOF while parsing an array at offset 8"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure message below, since all rows share the same few
        // checks.
        SCOPED_TRACE(c.what);
        const auto r = from_cbor<Sample>(hex(c.input));
        // An empty error text marks a row whose read must succeed.
        if (c.error.empty()) {
            // A failed ASSERT leaves the whole test, so the rows after it do not run. It is needed
            // here because the next lines use the value, which a failed read does not have. The
            // streamed error text is evaluated only when the check fails.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            if (c.value) {
                EXPECT_EQ(*r, *c.value);
            }
        } else {
            // Guards the call to error() below, which needs a read that failed.
            ASSERT_FALSE(r.has_value());
            // The full text is compared, offset included, so a change of wording or of the
            // reported position shows up here.
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// A map whose key names no field, holding `arrays` nested arrays, inside `tags` tags.
Bytes nested(int arrays, int tags) {
    std::string h;
    // Each c1 is a one-byte tag around what follows, so the tags add as many bytes as levels.
    for (int i = 0; i < tags; ++i) h += "c1 ";
    // The key is the text "z", which Sample does not have. The arrays are therefore walked by the
    // code that skips unknown values, which must keep to the same budget.
    h += "a1 61 7a ";
    // The count starts at 1 because the closing 80 is itself the innermost array: for 126 arrays,
    // 125 heads of 81 are followed by one 80.
    for (int i = 1; i < arrays; ++i) h += "81 ";
    h += "80";
    return hex(h);
}

// Pins the limit from both sides: 127 levels must read and 128 must fail, first with arrays and
// then with tags.
TEST(RecordReader, NestingBudgetAllows127Levels) {
    // The record's map is level 1; 126 arrays inside it make 127 levels.
    EXPECT_TRUE(from_cbor<Sample>(nested(126, 0)).has_value());
    // One array more makes 128 levels: the map and 127 arrays. The input is 3 bytes for the map
    // head and key, 126 heads of 81 and the final 80, or 130 bytes, so the expected offset lies
    // just past the innermost array's head.
    const auto deep = from_cbor<Sample>(nested(127, 0));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at offset 130");
    // Tags count the same way.
    EXPECT_TRUE(from_cbor<Sample>(nested(1, 125)).has_value());
    // 126 tags, the map and one array are again 128 levels. The length is 126 + 3 + 1 = 130 bytes,
    // which gives the same offset as the array case by a different sum.
    EXPECT_EQ(from_cbor<Sample>(nested(1, 126)).error().display(), "recursion limit exceeded at offset 130");
    // A scalar reader meeting an array at the limit reports the limit, not the type.
    std::string h;
    // 127 tags use up the whole budget before the record's map begins.
    for (int i = 0; i < 127; ++i) h += "c1 ";
    h += "a1 " COUNT "80";
    // Offset 128 lies just past the a1 head, the 128th byte and the 128th level. The limit is thus
    // reported before the count key and its array are reached.
    EXPECT_EQ(from_cbor<Sample>(hex(h)).error().display(), "recursion limit exceeded at offset 128");
}

// StrictPair differs from Sample in two ways: a key it does not know is an error instead of being
// skipped, and field a must be present. Field b may be missing from a map, but the array form
// needs both elements.
TEST(RecordReader, RequiredAndStrictRecords) {
    struct Case {
        const char* input;
        std::string error;
    };
    // In the eighth row the key is a byte string that is not UTF-8; the message shows the bad byte
    // as the replacement character, ef bf bd. The literal is split before the c because c is a hex
    // digit and would otherwise become part of the escape. The last row gives index 2 to a record
    // whose indices are 0 and 1, which is refused here although Sample skips an index past its
    // fields.
    const Case cases[] = {
        {"a1 61 61 60", ""},
        {"a0", "missing field `a`"},
        {"a1 61 62 05", "missing field `a`"},
        {"80", "invalid length 0, expected struct StrictPair with 2 elements"},
        {"81 60", "invalid length 1, expected struct StrictPair with 2 elements"},  // optionals too
        {"82 60 f6", ""},
        {"a2 61 61 60 61 63 00", "unknown field `c`, expected `a` or `b`"},
        {"a2 61 61 60 42 ff 63 00", "unknown field `\xef\xbf\xbd" "c`, expected `a` or `b`"},
        {"a2 61 61 60 02 00", "invalid value: integer `2`, expected field index 0 <= i < 2"},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the input itself labels a failure.
        SCOPED_TRACE(c.input);
        const auto r = from_cbor<StrictPair>(hex(c.input));
        if (c.error.empty()) {
            // EXPECT is enough here, as nothing afterwards uses the value; a failure lets the
            // remaining rows run.
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            // ASSERT is needed here, because the next line asks for the error of a read that must
            // have failed.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // A short array counts the elements present, whichever missing field is required.
    const std::pair<std::string, std::string> short_arrays[] = {
        {from_cbor<Single>(hex("80")).error().display(), "invalid length 0, expected struct Single with 1 element"},
        {from_cbor<DefaultFirst>(hex("80")).error().display(),
         "invalid length 0, expected struct DefaultFirst with 2 elements"},
        {from_cbor<DefaultFirst>(hex("81 05")).error().display(),
         "invalid length 1, expected struct DefaultFirst with 2 elements"},
    };
    // The left texts were taken from the errors while the table was being filled, so only strings
    // are compared here. The rows fix the singular "1 element" for a record of one field, and show
    // that giving DefaultFirst its first element moves the count from 0 to 1 while the expected
    // total stays 2.
    for (const auto& [got, want] : short_arrays) EXPECT_EQ(got, want);
}

// Each check sets one field of Options whose reading differs from the plain rules tested on
// Sample. The key is spelled out in the hex: 63 66 65 65 is "fee" and 64 62 6c 6f 62 is "blob".
TEST(RecordReader, FieldOptions) {
    // Takes the whole input as hex, map head included, and returns the read's result, so a check
    // can look at either a field or the error.
    const auto read = [](const char* body) { return from_cbor<Options>(hex(body)); };
    // null as default; undefined is still refused.
    EXPECT_EQ(read("a1 63 66 65 65 f6")->fee, 0);
    EXPECT_EQ(read("a1 63 66 65 65 f7").error().display(), "invalid type: null, expected i32");
    // A second name reads the field; both names together are a repeat of the first.
    EXPECT_EQ(read("a1 64 6b 69 6e 64 61 78")->stage, "x");
    // The error gives the field's main name, stage, although the repeated key in the input was
    // kind.
    EXPECT_EQ(read("a2 65 73 74 61 67 65 60 64 6b 69 6e 64 60").error().display(), "duplicate field `stage`");
    // A byte-string field takes bytes, text or an array of small integers.
    EXPECT_EQ(read("a1 64 62 6c 6f 62 42 01 02")->blob, (std::vector<std::uint8_t>{1, 2}));
    // Text is taken as its raw bytes: 62 61 62 is the two-letter text "ab" and gives 0x61 and
    // 0x62. The data field of Sample is stricter and refuses even a byte string.
    EXPECT_EQ(read("a1 64 62 6c 6f 62 62 61 62")->blob, (std::vector<std::uint8_t>{'a', 'b'}));
    EXPECT_EQ(read("a1 64 62 6c 6f 62 83 01 02 03")->blob, (std::vector<std::uint8_t>{1, 2, 3}));
    // The message asks for a byte array, where a plain byte vector such as Sample's data asks for
    // a sequence.
    EXPECT_EQ(read("a1 64 62 6c 6f 62 f5").error().display(), "invalid type: boolean `true`, expected byte array");
    // A text map keeps the last value of a repeated key.
    EXPECT_EQ(read("a1 66 74 6f 74 61 6c 73 a2 61 61 01 61 61 02")->totals,
              (std::map<std::string, std::int64_t>{{"a", 2}}));
    // An empty array stands for a default record, but it does not stand for an empty text map.
    EXPECT_EQ(read("a1 66 74 6f 74 61 6c 73 80").error().display(), "invalid type: sequence, expected a map");
    // One character.
    EXPECT_EQ(read("a1 66 65 73 63 61 70 65 62 c3 a9")->escape, U'\u00e9');
    // The limit counts characters, not bytes. c3 a9 above is two bytes but one character and is
    // accepted; 61 62 is also two bytes but two characters and is refused.
    EXPECT_EQ(read("a1 66 65 73 63 61 70 65 62 61 62").error().display(),
              "invalid value: string \"ab\", expected a character");
    // Empty text has the right type but holds no character, so it is an invalid value and does not
    // fall back to the default.
    EXPECT_EQ(read("a1 66 65 73 63 61 70 65 60").error().display(), "invalid value: string \"\", expected a character");
    // The byte 5c would be a valid single character, yet a byte string is refused for its type.
    // The name field of Sample, in contrast, takes bytes that hold UTF-8.
    EXPECT_EQ(read("a1 66 65 73 63 61 70 65 41 5c").error().display(),
              "invalid type: byte array, expected a character");
}

}  // namespace
}  // namespace morvane::schema_base::testing
