// HTTP fetch stage records: the counted stage map, header pairs and response field
// mappings, and the strict page pagination whose six fields are all required.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/http_fetch.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::text_hex;
using namespace testing;

// Twelve pairs without a map head, because the head depends on pagination: ac (12) when it is
// unset, ad (13) when it is set. The leading space lets the text be appended straight to either
// head.
constexpr const char* DEFAULT_STAGE_ENTRIES =
    " 6b 687474705f6d6574686f64 60"
    " 6c 75726c5f74656d706c617465 60"
    " 67 68656164657273 80"
    " 75 726571756573745f626f64795f74656d706c617465 60"
    " 69 617574685f6b696e64 60"
    " 6f 617574685f7365637265745f726566 60"
    " 6f 617574685f706172616d5f6e616d65 60"
    " 6d 726573706f6e73655f70617468 60"
    " 6f 726573706f6e73655f6669656c6473 80"
    " 6a 74696d656f75745f6d73 00"
    " 6e 6d61785f636f6e63757272656e74 00"
    " 68 6f6e5f6572726f72 00";

// This one has its head, a6, so it serves both as a whole document and as the value after the
// pagination key.
constexpr const char* EMPTY_PAGINATION =
    "a6"
    " 6a 706167655f706172616d 60"
    " 69 706167655f70617468 60"
    " 70 746f74616c5f70616765735f70617468 60"
    " 6a 6974656d735f70617468 60"
    " 69 6d61785f7061676573 00"
    " 69 6d61785f6974656d73 00";

const std::string PAGINATION_KEY = "6a 706167696e6174696f6e";

// Six distinct values, so two swapped fields would show up in a comparison. 50 and 1000 also need
// different integer widths, 18 32 and 19 03 e8.
HttpPagePagination pagination() { return HttpPagePagination{"page", "$.page", "$.total", "$.items", 50, 1000}; }

// Sets all thirteen fields, pagination included. The two X-Tag headers differ only in value:
// headers are a list of pairs, so both must survive, in this order.
HttpFetchStage full_fetch_stage() {
    HttpFetchStage s;
    s.http_method = "GET";
    s.url_template = "https://api.example.test/v1/items?since={since}";
    s.headers = {{"Accept", "application/json"}, {"X-Tag", "a"}, {"X-Tag", "b"}};
    s.request_body_template = "{}";
    s.auth_kind = "bearer";
    s.auth_secret_ref = "secrets/items-api";
    s.auth_param_name = "Authorization";
    s.response_path = "$.data";
    s.response_fields = {{"$.id", "id", "Int64"}, {"$.name", "name", "Utf8"}};
    s.timeout_ms = 30000;
    s.max_concurrent = 4;
    s.on_error = 2;
    s.pagination = pagination();
    return s;
}

TEST(HttpFetchRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<HttpFetchStage>{"struct HttpFetchStage", full_fetch_stage(), 13});
    check_conformance(ConformanceCase<KeyVal>{"struct KeyVal", KeyVal{"a", "b"}, 2});
    check_conformance(ConformanceCase<FieldMapping>{"struct FieldMapping", FieldMapping{"$.a", "a", "Utf8"}, 3});
    // The strict record is the only row that passes the two extra flags. It refuses unknown keys
    // and missing fields, where the other three records skip the former and default the latter.
    check_conformance(ConformanceCase<HttpPagePagination>{"struct HttpPagePagination", pagination(), 6, true, false});
}

TEST(HttpFetchRecords, AFullStageRoundTrips) {
    const HttpFetchStage s = full_fetch_stage();
    const std::string bytes = written(s);
    EXPECT_EQ(read<HttpFetchStage>(bytes.c_str()), s);
}

TEST(HttpFetchRecords, StageWritesPaginationOnlyWhenPresent) {
    HttpFetchStage negative;
    // The timeout is a signed i32 and -1 is a legal value for the record, written as the single
    // byte 20.
    negative.timeout_ms = -1;
    negative.max_concurrent = std::numeric_limits<std::int32_t>::min();
    HttpFetchStage paged;
    // An all-empty pagination is still a present one, so it must be written; only an unset
    // optional drops the key.
    paged.pagination = HttpPagePagination{};
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
    };
    // Each expected text is a full document. The first two rows share their twelve entries and
    // differ in the head and in the pair added at the end.
    const Case cases[] = {
        {"the default stage (175 bytes)", written(HttpFetchStage{}), std::string("ac") + DEFAULT_STAGE_ENTRIES},
        {"with a pagination, last", written(paged),
         std::string("ad") + DEFAULT_STAGE_ENTRIES + " " + PAGINATION_KEY + " " + EMPTY_PAGINATION},
        {"the all-empty pagination (76 bytes)", written(HttpPagePagination{}), EMPTY_PAGINATION},
        {"a pair (15 bytes)", written(KeyVal{"a", "b"}), "a2 63 6b6579 61 61 65 76616c7565 61 62"},
        {"the empty pair", written(KeyVal{}), "a2 63 6b6579 60 65 76616c7565 60"},
        {"the empty field mapping (41 bytes)", written(FieldMapping{}),
         "a3 6b 736f757263655f70617468 60 6d 6f75747075745f636f6c756d6e 60 6a 6172726f775f74797065 60"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
    // 175 is the head plus twelve pairs adding up to 174 bytes. The three sizes are checked on the
    // encoded bytes themselves, apart from the hex comparison above.
    EXPECT_EQ(schema_base::to_cbor(HttpFetchStage{})->size(), 175u);
    EXPECT_EQ(schema_base::to_cbor(HttpPagePagination{})->size(), 76u);
    EXPECT_EQ(schema_base::to_cbor(FieldMapping{})->size(), 41u);
    EXPECT_EQ(read<HttpPagePagination>(EMPTY_PAGINATION), HttpPagePagination{});

    const std::string bytes = written(negative);
    // Looks for the key together with its value, since a lone 20 could match elsewhere. The i32
    // minimum below is stored as -1 - n, which gives 3a 7f ff ff ff.
    EXPECT_NE(bytes.find(golden("6a 74696d656f75745f6d73 20")), std::string::npos);
    EXPECT_NE(bytes.find(golden("6e 6d61785f636f6e63757272656e74 3a 7f ff ff ff")), std::string::npos);
    EXPECT_EQ(read<HttpFetchStage>(bytes.c_str()), negative);
}

// Rows with a value show what the stage tolerates, rows with std::nullopt what it refuses and in
// which words.
TEST(HttpFetchRecords, StageReadsNullPaginationAsAbsentAndChecksRanges) {
    HttpFetchStage three;
    three.http_method = "GET";
    three.url_template = "u";
    three.headers = {{"k", "v"}};
    HttpFetchStage text_url;
    text_url.url_template = "ab";
    // Index 12 (0c) is pagination and index 13 is unknown, so its nested value is skipped whole.
    // Text keys are compared with case, and a key with a different first letter is ignored. 3b 80
    // followed by seven zero bytes is -1 - 2^63, one below the i64 minimum, which changes the
    // error from a bad value to a bad type "as i128". In the last row thirteen one-byte fields
    // fill offsets 1 to 13 and the surplus is at 14.
    check_reads<HttpFetchStage>({
        {"a1 " + PAGINATION_KEY + " f6", HttpFetchStage{}},
        {"a1 0c f6", HttpFetchStage{}},
        {"a1 0d a1 61 78 80", HttpFetchStage{}},
        {"a1 6a 54696d656f75745f6d73 01", HttpFetchStage{}},
        {"83 63 474554 61 75 81 82 61 6b 61 76", three},
        {"a1 01 42 6162", text_url},
        {"a1 " + PAGINATION_KEY + " f7", std::nullopt, "invalid type: null, expected struct HttpPagePagination"},
        {"a2 " + PAGINATION_KEY + " f6 " + PAGINATION_KEY + " f6", std::nullopt, "duplicate field `pagination`"},
        {"a1 09 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 0b 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i32"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 08 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 04 03", std::nullopt, "invalid type: integer `3`, expected a string"},
        {"a1 01 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1 20 60", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"8e 60 60 80 60 60 60 60 60 80 00 00 00 f6 00", std::nullopt, "trailing data at offset 14"},
    });
    // The largest accepted value, one below the 2147483648 refused above.
    EXPECT_EQ(read<HttpFetchStage>("a1 09 1a 7f ff ff ff").timeout_ms, std::numeric_limits<std::int32_t>::max());
    // A null pagination is not written back: the output has the twelve-entry head and no
    // pagination key.
    EXPECT_EQ(written(read<HttpFetchStage>(("a1 " + PAGINATION_KEY + " f6").c_str())),
              golden(std::string("ac") + DEFAULT_STAGE_ENTRIES));
}

TEST(HttpFetchRecords, PairsAndMappingsAreTextsOnly) {
    // Keys may come in either order, by index or by text, and missing ones leave an empty text.
    // Unknown keys are skipped with their values, even when the key itself is a map, but a
    // negative integer key is an error. Valid UTF-8 in a byte string (41 61) passes as text, and
    // 41 ff does not.
    check_reads<KeyVal>({
        {"a0", KeyVal{}},
        {"a2 01 61 62 00 61 61", KeyVal{"a", "b"}},
        {"a1 63 4b6579 61 61", KeyVal{}},
        {"a2 61 78 a1 61 79 81 01 63 6b6579 61 61", KeyVal{"a", ""}},
        {"a1 02 61 61", KeyVal{}},
        {"81 61 61", KeyVal{"a", ""}},
        {"80", KeyVal{}},
        {"a1 63 6b6579 41 61", KeyVal{"a", ""}},
        {"a2 63 6b6579 61 61 63 6b6579 61 61", std::nullopt, "duplicate field `key`"},
        {"a1 20 61 61", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"83 61 61 61 62 61 63", std::nullopt, "trailing data at offset 5"},
        {"a1 63 6b6579 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 63 6b6579 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1 63 6b6579 05", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"f6", std::nullopt, "invalid type: null, expected struct KeyVal"},
    });
    check_reads<FieldMapping>({
        {"a1 03 61 61", FieldMapping{}},
        {"a1 02 64 4e6f6e65", FieldMapping{"", "", "None"}},
    });
    // Lists: never null, no null elements, repeated keys kept in order.
    HttpFetchStage repeated;
    // Equal keys are allowed here because each header is its own record; the duplicate check
    // applies to the fields inside one pair.
    repeated.headers = {{"k", "1"}, {"k", "2"}, {"k", "3"}};
    // 9f ff is an empty list of indefinite length. The last row announces 4294967295 elements but
    // holds one, 80, an empty pair at offset 11, so the read must end with an end-of-input error
    // at offset 12.
    check_reads<HttpFetchStage>({
        {"a1 02 83 82 61 6b 61 31 82 61 6b 61 32 82 61 6b 61 33", repeated},
        {"a1 02 9f ff", HttpFetchStage{}},
        {"a1 02 81 f6", std::nullopt, "invalid type: null, expected struct KeyVal"},
        {"a1 08 81 f6", std::nullopt, "invalid type: null, expected struct FieldMapping"},
        {"a1 02 a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1 02 9b 00 00 00 00 ff ff ff ff 80", std::nullopt, "EOF while parsing a value at offset 12"},
    });
    EXPECT_EQ(read<HttpFetchStage>(written(repeated).c_str()), repeated);
}

TEST(HttpFetchRecords, PaginationIsStrictAndComplete) {
    // The message lists the fields in declaration order, so renaming, adding or moving one changes
    // this text.
    const std::string names =
        "expected one of `page_param`, `page_path`, `total_pages_path`, `items_path`, `max_pages`, `max_items`";
    // The six values of pagination() by index, and the texts of its keys.
    const std::string by_index = "a6 00 " + text_hex("page") + " 01 " + text_hex("$.page") + " 02 " +
                                 text_hex("$.total") + " 03 " + text_hex("$.items") + " 04 18 32 05 19 03 e8";
    // The same six values by name in a mixed order, which must give an equal record.
    const std::string reordered = "a6 " + text_hex("max_items") + " 19 03 e8 " + text_hex("items_path") + " " +
                                  text_hex("$.items") + " " + text_hex("page_param") + " " + text_hex("page") + " " +
                                  text_hex("max_pages") + " 18 32 " + text_hex("total_pages_path") + " " +
                                  text_hex("$.total") + " " + text_hex("page_path") + " " + text_hex("$.page");
    // The first five fields, one byte each. Rows add a sixth to complete the record, leave it out,
    // or add a seventh.
    const std::string five = "60 60 60 60 00";
    HttpPagePagination widest;
    // The u32 maximum, written 1a ff ff ff ff; one more needs the 1b form and is refused.
    widest.max_pages = std::numeric_limits<std::uint32_t>::max();
    // An array needs exactly six elements, and a map each of the six keys. Of several missing
    // fields the first in declaration order is reported: the map without indexes 0 and 4 names
    // page_param. An unknown name or index is an error here, while the other records of the stage
    // skip it.
    check_reads<HttpPagePagination>({
        {by_index, pagination()},
        {reordered, pagination()},
        {"86 " + five + " 00", HttpPagePagination{}},
        {"9f " + five + " 1b 00 00 00 00 00 00 00 00 ff", HttpPagePagination{}},
        {"86 60 60 60 60 1a ff ff ff ff 00", widest},
        {"86 60 60 60 60 1b 00 00 00 01 00 00 00 00 00", std::nullopt,
         "invalid value: integer `4294967296`, expected u32"},
        {"86 60 60 60 60 20 00", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"85 " + five, std::nullopt, "invalid length 5, expected struct HttpPagePagination with 6 elements"},
        {"87 " + five + " 00 00", std::nullopt, "trailing data at offset 7"},
        {"a1 " + text_hex("x") + " f6", std::nullopt, "unknown field `x`, " + names},
        {"a1 " + text_hex("Page_param") + " 60", std::nullopt, "unknown field `Page_param`, " + names},
        {"a1 06 60", std::nullopt, "invalid value: integer `6`, expected field index 0 <= i < 6"},
        {"a2 02 60 02 60", std::nullopt, "duplicate field `total_pages_path`"},
        {"a4 01 60 02 60 03 60 05 00", std::nullopt, "missing field `page_param`"},
        {"a5 00 60 01 60 02 60 03 60 04 00", std::nullopt, "missing field `max_items`"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 04 61 31", std::nullopt, "invalid type: string \"1\", expected u32"},
        {"a0", std::nullopt, "missing field `page_param`"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
