// Database, internal RPC, XML outline and Arrow rows operator configurations: the
// ordered error-row map, the dataset read written as null, the left-out `emit` with its
// strict options, the field-less Arrow rows record, and each in its invocation slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/backend_configs.hpp"
#include "schema_data_pipeline/operators/xml_opml.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// Pins the exact CBOR bytes and the error messages of these operator configurations. Expected
// bytes are assembled as hex text from the shared fragments below, and a test adds the map header
// and whatever differs in its case. Written records are compared with those goldens, while reads
// go through tables that pair an input with either a value or an error message. The last test
// sends the records through a single operator invocation. Fragments list keys in written order, so
// reordering or renaming a field means changing them too. This first one stops after the key
// `error_row`, leaving the map to the case.
const std::string DB_QUERY_BEFORE_ERROR_ROW =
    t("connection") + "60" + t("sql") + "60" + t("params_json") + "60" + t("bind_columns") + "80" + t("error_row");
// Ends with the key `dataset_read` and no value: a case appends f6 for an absent read or a whole
// map for a present one.
const std::string RPC_TEXTS = t("mode") + "60" + t("payload_column") + "60" + t("type_url") + "60" + t("source") +
                              "60" + t("idempotency_key") + "60" + t("spec_name") + "60" + t("dataset_read");
// Eight entries without a map header, because the header depends on `emit`: a8 when it is absent,
// a9 when its key and value follow.
const std::string XML_OPML_ENTRIES = t("mode") + "00" + t("title") + "60" + t("text_field") + "60" +
                                     t("xml_url_field") + "60" + t("html_url_field") + "60" + t("out_text_field") +
                                     "60" + t("out_xml_url_field") + "60" + t("out_html_url_field") + "60";
// A complete map, header included, so it can stand alone or follow the key `emit`. At 23 letters,
// `include_title_attribute` just fits a text header of one byte.
const std::string EMIT_DEFAULT = "a8" + t("skip_empty_urls") + "f4" + t("fallback_text_to_url") + "f4" +
                                 t("include_title_attribute") + "f4" + t("category_field") + "60" +
                                 t("sort_by_url") + "f4" + t("compact_empty_element") + "f4" + t("json_xml_field") +
                                 "60" + t("json_count_field") + "60";

// The bind columns hold an empty and a repeated name, which must both survive in place. The
// error-row keys sort by byte as Z, a, ab: capitals come first, and a prefix comes before the
// longer key.
DbQueryConfig full_query() {
    return DbQueryConfig{"pg", "select 1", "[1]", {"", "c", "c"}, {{"Z", "z"}, {"a", "1"}, {"ab", "2"}}};
}

XmlOpmlConfig full_opml() {
    return XmlOpmlConfig{-1, "t", "tx", "x", "h", "ot", "ox", "oh",
                         XmlOpmlEmitOptions{true, false, true, "cat", true, false, "xml", "n"}};
}

// The number in each case is the record's field count with its optional members set. That is why
// `dataset_read` and `emit` are filled: they bring the counts to 7 and 9.
TEST(BackendAndFormatConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<DbQueryConfig>{"struct DbQueryConfig", full_query(), 5});
    check_conformance(ConformanceCase<InternalRpcConfig>{
        "struct InternalRpcConfig",
        InternalRpcConfig{"m", "p", "type.example/x", "s", "k", "spec", DatasetReadConfig{}}, 7});
    check_conformance(ConformanceCase<DbWriteConfig>{"struct DbWriteConfig", DbWriteConfig{"table", "t"}, 2});
    check_conformance(ConformanceCase<XmlOpmlConfig>{"struct XmlOpmlConfig", full_opml(), 9});
    // The extra `true` goes with the one record here that is read strictly: the read tables below
    // show it rejecting an unknown name and an index past its last field.
    check_conformance(
        ConformanceCase<XmlOpmlEmitOptions>{"struct XmlOpmlEmitOptions", *full_opml().emit, 8, true});
    check_conformance(ConformanceCase<ArrowRowsConfig>{"struct ArrowRowsConfig", ArrowRowsConfig{}, 0});
}

TEST(BackendAndFormatConfigs, WriteEveryFieldButAnAbsentEmit) {
    const auto opml_mode = [](std::int32_t mode) {
        return written(with<XmlOpmlConfig>([&](XmlOpmlConfig& x) { x.mode = mode; }));
    };
    // Cuts just behind the first 00, which is the value of `mode`: that field comes first and its
    // key bytes contain no 00. A field placed ahead of it would upset the mode cases below.
    const std::string after_mode = XML_OPML_ENTRIES.substr(XML_OPML_ENTRIES.find("00") + 2);
    // The trailing number, where given, is the encoded length. For the default query it is 1 for
    // the header plus 12, 5, 13, 14 and 11 for the entries, 56 in all. A default `emit` adds 5
    // bytes of key and 151 of map to the outline's 112, giving 268. The mode cases sit at the
    // edges of CBOR's integer sizes. A negative n is stored as -1 - n, so -25 becomes 38 18 (24)
    // and the smallest i32 becomes 3a 7f ff ff ff.
    check_goldens({
        {"default query", written(DbQueryConfig{}), "a5" + DB_QUERY_BEFORE_ERROR_ROW + "a0", 56},
        {"the error row in byte order",
         written(with<DbQueryConfig>([](DbQueryConfig& q) { q.error_row = {{"ab", ""}, {"a", ""}, {"Z", ""}}; })),
         "a5" + DB_QUERY_BEFORE_ERROR_ROW + "a3 61 5a 60 61 61 60 62 61 62 60"},
        {"default write", written(DbWriteConfig{}), "a2" + t("target_kind") + "60" + t("target_name") + "60", 27},
        {"default internal RPC", written(InternalRpcConfig{}), "a7" + RPC_TEXTS + "f6", 83},
        {"internal RPC with a default dataset read",
         written(with<InternalRpcConfig>([](InternalRpcConfig& r) { r.dataset_read = DatasetReadConfig{}; })),
         "a7" + RPC_TEXTS + "a4" + t("dataset") + "60" + t("stages") + "80" + t("limit") + "00" + t("offset") + "00",
         115},
        {"default outline", written(XmlOpmlConfig{}), "a8" + XML_OPML_ENTRIES, 112},
        {"default emit options", written(XmlOpmlEmitOptions{}), EMIT_DEFAULT, 151},
        {"outline with default emit options",
         written(with<XmlOpmlConfig>([](XmlOpmlConfig& x) { x.emit = XmlOpmlEmitOptions{}; })),
         "a9" + XML_OPML_ENTRIES + t("emit") + EMIT_DEFAULT, 268},
        {"mode -1", opml_mode(-1), "a8" + t("mode") + "20" + after_mode},
        {"mode 24", opml_mode(24), "a8" + t("mode") + "18 18" + after_mode},
        {"mode -25", opml_mode(-25), "a8" + t("mode") + "38 18" + after_mode},
        {"largest mode", opml_mode(std::numeric_limits<std::int32_t>::max()),
         "a8" + t("mode") + "1a 7f ff ff ff" + after_mode},
        {"smallest mode", opml_mode(std::numeric_limits<std::int32_t>::min()),
         "a8" + t("mode") + "3a 7f ff ff ff" + after_mode},
        {"Arrow rows", written(ArrowRowsConfig{}), "a0", 1},
    });
}

TEST(BackendAndFormatConfigs, ReadMapsStrictOptionsAndTheFieldlessRecord) {
    const auto error_row = [](std::map<std::string, std::string> row) {
        return with<DbQueryConfig>([&](DbQueryConfig& q) { q.error_row = row; });
    };
    // Input order of the error row does not matter, and a repeated key inside it keeps the later
    // value, since it is data. A repeated field is an error instead, even when named once by text
    // and once by index 1. The duplicate is reported before its value is looked at: the second
    // `sql` holds an integer, yet no type error appears. An unknown key is skipped, but its value
    // is still checked, so the bad byte at offset 4 fails. Arrays fill fields by position and
    // leave the rest at their defaults.
    check_reads<DbQueryConfig>({
        {"a1" + t("error_row") + "a2 61 62 61 32 61 61 61 31", error_row({{"a", "1"}, {"b", "2"}})},
        {"a1" + t("error_row") + "a2 61 61 61 31 61 61 61 32", error_row({{"a", "2"}})},
        {"a1 04 bf 61 61 61 31 ff", error_row({{"a", "1"}})},
        {"a1 03 83 60 61 63 61 63", with<DbQueryConfig>([](DbQueryConfig& q) { q.bind_columns = {"", "c", "c"}; })},
        {"82 61 63 61 73", with<DbQueryConfig>([](DbQueryConfig& q) {
             q.connection = "c";
             q.sql = "s";
         })},
        {"a1" + t("error_row") + "80", std::nullopt, "invalid type: sequence, expected a map"},
        {"a1" + t("error_row") + "a1 61 61 01", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"a1" + t("bind_columns") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a2" + t("sql") + "60 01 60", std::nullopt, "duplicate field `sql`"},
        {"a2" + t("sql") + "60" + t("sql") + "01", std::nullopt, "duplicate field `sql`"},
        {"a1 61 6b 61 ff", std::nullopt, "invalid UTF-8 at offset 4"},
        {"86 60 60 60 80 a0 00", std::nullopt, "trailing data at offset 6"},
    });
    // Two fields occupy offsets 1 and 2, so a third array element is trailing data at offset 3.
    check_reads<DbWriteConfig>({
        {"83 60 60 60", std::nullopt, "trailing data at offset 3"},
        {"a1" + t("target_kind") + "01", std::nullopt, "invalid type: integer `1`, expected a string"},
    });

    // Null (f6) means no dataset read, while an empty map means a present one with defaults, and
    // the two must stay distinct. Undefined (f7) is not taken as absent: it reaches the inner
    // record, which rejects it and calls it null. Index 7 lies past the last field, 6, and is
    // ignored.
    check_reads<InternalRpcConfig>({
        {"a1" + t("dataset_read") + "f6", InternalRpcConfig{}},
        {"a1 06 a0", with<InternalRpcConfig>([](InternalRpcConfig& r) { r.dataset_read = DatasetReadConfig{}; })},
        {"a1 07 a0", InternalRpcConfig{}},
        {"a2" + t("dataset_read") + "f6" + t("dataset_read") + "f6", std::nullopt, "duplicate field `dataset_read`"},
        {"a1" + t("mode") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("dataset_read") + "01", std::nullopt, "invalid type: integer `1`, expected struct DatasetReadConfig"},
        {"a1" + t("dataset_read") + "f7", std::nullopt, "invalid type: null, expected struct DatasetReadConfig"},
        {"f5", std::nullopt, "invalid type: boolean `true`, expected struct InternalRpcConfig"},
    });

    const auto with_emit = [](XmlOpmlEmitOptions emit) {
        return with<XmlOpmlConfig>([&](XmlOpmlConfig& x) { x.emit = emit; });
    };
    // Field names are case-sensitive. In the outline, `Mode` and index 9 are unknown and skipped,
    // but the same `Mode` inside `emit` fails and lists the accepted names. The value 2147483648
    // is one more than an i32 can hold.
    check_reads<XmlOpmlConfig>({
        {"a1" + t("emit") + "f6", XmlOpmlConfig{}},
        {"a1" + t("emit") + "a0", with_emit(XmlOpmlEmitOptions{})},
        {"a2 64 4d6f6465 01 09 a0", XmlOpmlConfig{}},
        {"82 05 61 74", with<XmlOpmlConfig>([](XmlOpmlConfig& x) {
             x.mode = 5;
             x.title = "t";
         })},
        {"89 00 60 60 60 60 60 60 60 f6", XmlOpmlConfig{}},
        {"8a 00 60 60 60 60 60 60 60 f6 00", std::nullopt, "trailing data at offset 10"},
        {"a2" + t("emit") + "f6" + t("emit") + "a0", std::nullopt, "duplicate field `emit`"},
        {"a1" + t("emit") + "f7", std::nullopt, "invalid type: null, expected struct XmlOpmlEmitOptions"},
        {"a1" + t("mode") + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1" + t("emit") + "a1 64 4d6f6465 00", std::nullopt,
         "unknown field `Mode`, expected one of `skip_empty_urls`, `fallback_text_to_url`, "
         "`include_title_attribute`, `category_field`, `sort_by_url`, `compact_empty_element`, `json_xml_field`, "
         "`json_count_field`"},
    });
    // The default read from an empty map is written back whole, not as an empty map.
    EXPECT_EQ(written(read<XmlOpmlConfig>("a0")), golden("a8" + XML_OPML_ENTRIES));

    // Strictness covers indexes too: 8 is refused because the eight options are numbered 0 to 7.
    // Integers do not stand in for booleans, nor null for an empty string.
    check_reads<XmlOpmlEmitOptions>({
        {"a1 03 61 63", with<XmlOpmlEmitOptions>([](XmlOpmlEmitOptions& e) { e.category_field = "c"; })},
        {"81 f5", with<XmlOpmlEmitOptions>([](XmlOpmlEmitOptions& e) { e.skip_empty_urls = true; })},
        {"84 f4 f4 f4 61 63", with<XmlOpmlEmitOptions>([](XmlOpmlEmitOptions& e) { e.category_field = "c"; })},
        {"89 f4 f4 f4 60 f4 f4 60 60 00", std::nullopt, "trailing data at offset 9"},
        {"a1 08 f4", std::nullopt, "invalid value: integer `8`, expected field index 0 <= i < 8"},
        {"a1 00 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 07 f6", std::nullopt, "invalid type: null, expected a string"},
    });

    // With no fields, any well-formed map is accepted and its entries are skipped, whatever their
    // values and even when a key repeats. An array may only be empty, as its first element is
    // already trailing data. Skipping still reads through the input, so bad UTF-8 fails, and a
    // negative key is refused because it cannot identify a field.
    check_reads<ArrowRowsConfig>({
        {"a0", ArrowRowsConfig{}},
        {"bf ff", ArrowRowsConfig{}},
        {"80", ArrowRowsConfig{}},
        {"9f ff", ArrowRowsConfig{}},
        {"a4" + t("connection") + "01" + t("sql") + "a1 00 80 07 f6 43 616263 82 f5 f4", ArrowRowsConfig{}},
        {"a2" + t("sql") + "00" + t("sql") + "00", ArrowRowsConfig{}},
        {"81 00", std::nullopt, "trailing data at offset 1"},
        {"9f 00 ff", std::nullopt, "trailing data at offset 2"},
        {"9f", std::nullopt, "EOF while parsing an array at offset 1"},
        {"a1 20 00", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"f6", std::nullopt, "invalid type: null, expected struct ArrowRowsConfig"},
        {"61 78", std::nullopt, "invalid type: string \"x\", expected struct ArrowRowsConfig"},
        {"a1 61 6b 61 ff", std::nullopt, "invalid UTF-8 at offset 4"},
    });
}

// Sets five slots at once and compares the whole invocation, so a value landing in the wrong slot
// or a lost member shows up.
TEST(BackendAndFormatConfigs, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    invocation.db_query = full_query();
    invocation.db_write = DbWriteConfig{"k", "n"};
    // The dataset read is present but default, which would compare unequal if it came back absent.
    invocation.internal_rpc = InternalRpcConfig{"m", "", "", "", "", "", DatasetReadConfig{}};
    invocation.xml_opml = full_opml();
    invocation.arrow_rows = ArrowRowsConfig{};
    const auto bytes = schema_base::to_cbor(invocation);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<OperatorInvocation>(*bytes), invocation);

    // Index 1 is the `db_query` slot, and undefined does not count as leaving it empty.
    check_reads<OperatorInvocation>({
        {"a1 01 f7", std::nullopt, "invalid type: null, expected struct DbQueryConfig"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
