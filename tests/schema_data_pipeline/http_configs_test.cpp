// HTTP-facing operator configurations: one conformance row per record, the default
// encodings, integer widths, the forwarded stream's three write policies, and the read
// errors of each record's value kinds.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/http_configs.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;
using namespace testing;

// Keys and values as spaced hex, joined.
std::string items(std::initializer_list<std::string> parts) {
    // Each part gets a leading space, so a part may hold several bytes, such as "81 19 01 94". The
    // map head is left to the caller, which lets a run of fields be reused under different field
    // counts.
    std::string out;
    for (const auto& part : parts) out += " " + part;
    return golden(out);
}
// The result is a whole CBOR text item, head byte included, so it can stand directly before a
// value.
std::string key(const char* name) { return text_hex(name); }

// A set function reference, needed because the handler records write f6 in this place by default;
// with it the nested record is written and read too.
const ResolvedFunctionRef FUNCTION{"fn.q", {1, 2}, "ab", "main", "handler"};

// Sets all 23 fields in declaration order, which is also their index order on the wire. The three
// fields a default stream leaves out are set here: pass_mcp_metadata is a present false, not an
// unset value, and the status list is not empty. The empty strip_prefix is likewise present,
// unlike an unset one.
ForwardStreamConfig full_forward_stream() {
    return ForwardStreamConfig{"BASE", "https://x", "/p/{id}", "POST", "application/json", true, "sk", {"read"},
                               true, true, true, true, 5000, "SECRET_ENV", true, "{}", "{\"e\":1}",
                               {ParamNormalize{"id", "", true}}, true, false, true, {404, 409}, true};
}

// Each row names the record as it appears in read errors ("expected struct ..."), gives a sample
// with its fields filled, and ends with the record's field count. A new field therefore needs a
// change to both the sample and the count.
TEST(HttpOperatorConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<ProcessField>{"struct ProcessField", ProcessField{"f", -3, "l"}, 3});
    check_conformance(ConformanceCase<StaticSourceConfig>{
        "struct StaticSourceConfig", StaticSourceConfig{"{}", {ProcessField{"f", 2, "l"}}, "raw", "text/plain"}, 4});
    check_conformance(ConformanceCase<ConditionalStatusConfig>{
        "struct ConditionalStatusConfig", ConditionalStatusConfig{200, 404, "ok", "{}", "[]", "body"}, 6});
    check_conformance(ConformanceCase<UnwrapJsonFieldConfig>{
        "struct UnwrapJsonFieldConfig", UnwrapJsonFieldConfig{"data", "null", "missing", true}, 4});
    check_conformance(ConformanceCase<ParamNormalize>{"struct ParamNormalize", ParamNormalize{"p", "x-", false}, 3});
    // 23 counts the fields that are declared, not those written: a default stream writes only 20.
    check_conformance(ConformanceCase<ForwardStreamConfig>{"struct ForwardStreamConfig", full_forward_stream(), 23});
    check_conformance(ConformanceCase<WebhookIngestConfig>{
        "struct WebhookIngestConfig", WebhookIngestConfig{"payload", "github", "gh_secret", "gh/", "gh_allow"}, 5});
    check_conformance(ConformanceCase<HandlerWriteConfig>{
        "struct HandlerWriteConfig", HandlerWriteConfig{"r", "p", FUNCTION}, 3});
    check_conformance(ConformanceCase<HandlerStreamConfig>{
        "struct HandlerStreamConfig", HandlerStreamConfig{"r", "p", FUNCTION}, 3});
    check_conformance(ConformanceCase<HandlerUnaryConfig>{
        "struct HandlerUnaryConfig", HandlerUnaryConfig{"r", "p", "application/json", true, FUNCTION}, 5});
    check_conformance(ConformanceCase<HandlerWsConfig>{"struct HandlerWsConfig", HandlerWsConfig{"r", "p", true, FUNCTION}, 4});
}

// The default forwarded stream from `timeout_ms` to `pass_tenant`, and the fields before.
const std::string FORWARD_HEAD = items({key("base_url_env"), "60", key("base_url_fallback"), "60",
                                        key("path_template"), "60", key("http_method"), "60", key("content_type"),
                                        "60", key("inject_identity"), "f4", key("secret_key"), "60",
                                        key("allowed_ops"), "80", key("pass_authorization"), "f4",
                                        key("require_bearer_authorization"), "f4", key("append_caller_query"), "f4",
                                        key("default_empty_body_object"), "f4", key("timeout_ms"), "f6",
                                        key("secret_env"), "60", key("pass_cookie"), "f4", key("not_found_body"),
                                        "60", key("transport_error_body"), "60", key("param_normalize"), "80",
                                        key("pass_tenant"), "f4"});
// Kept apart from FORWARD_HEAD because the three fields that may be left out are written between
// pass_tenant and idempotent.
const std::string IDEMPOTENT = items({key("idempotent"), "f4"});

// Small builders make the values and the expected hex, one table compares them, and a few of the
// widest values are then read back. Only the bytes under test vary within a group of rows, so a
// failure points at one encoding.
TEST(HttpOperatorConfigs, DefaultsAndValuesWriteTheirBytes) {
    // Takes just the three fields with a write policy. An unset optional is left out but a present
    // false is written, while the status list is left out when it is empty, so no written form
    // marks an empty list.
    const auto forward = [](std::optional<bool> mcp, std::optional<bool> passthrough, std::vector<std::uint32_t> s) {
        ForwardStreamConfig c;
        c.pass_mcp_metadata = mcp;
        c.passthrough_client_errors = passthrough;
        c.passthrough_client_error_statuses = std::move(s);
        return c;
    };
    // Starts from a default record and changes one field, so the other bytes of the row stay
    // fixed.
    const auto kind = [](std::int32_t k) { return with<ProcessField>([k](ProcessField& f) { f.kind = k; }); };
    const auto matched = [](std::int64_t s) {
        return with<ConditionalStatusConfig>([s](ConditionalStatusConfig& c) { c.matched_status = s; });
    };
    // Takes the value as hex, so each row spells out the integer encoding it expects instead of
    // computing it with the code being tested.
    const auto kind_bytes = [](const char* v) {
        return golden("a3" + key("field") + "60" + key("kind") + " " + v + " " + key("literal") + "60");
    };
    // The four text fields that follow the two integers, unchanged in all the status rows.
    const std::string statuses = items({key("status_key"), "60", key("matched_body_json"), "60",
                                        key("unmatched_body_json"), "60", key("body_key"), "60"});
    // unmatched_status stays 00, so the size of a row moves only with matched_status: 97 bytes
    // when it fits in one byte, 105 when it takes nine.
    const auto status_bytes = [&](const char* v) {
        return "a6 " + items({key("matched_status"), v, key("unmatched_status"), "00"}) + " " + statuses;
    };
    // The three optional pieces add 19, 28 and 39 bytes. Together with the 335 bytes of the
    // default stream that makes the 421 of the row that writes them all.
    const std::string mcp = items({key("pass_mcp_metadata"), "f4"});
    const std::string passthrough = items({key("passthrough_client_errors"), "f5"});
    // An array of one element: 19 announces two more bytes, and 01 94 is 1 * 256 + 148 = 404.
    const std::string status_list = items({key("passthrough_client_error_statuses"), "81 19 01 94"});
    const std::string handler = items({key("route_key"), "60", key("payload_column"), "60"});
    // An unset function is written as null and still counts in the map head, unlike the omitted
    // fields of the forwarded stream.
    const std::string unresolved = items({key("resolved_function"), "f6"});

    // The integer rows sit on both sides of each width change. Values up to 23 fit in the head
    // byte, 24 needs one more (18 18) and 256 two more (19 01 00). A negative n is stored as -1 -
    // n, so -25 becomes 24 (38 18), and -2^32 still fits four bytes while -2^32-1 needs eight. The
    // heads of the stream rows count the fields written: b4 is 20, b5 is 21, b6 is 22 and b7 is
    // 23. A size of 0 means that the row states none.
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
        std::size_t size;
    } cases[] = {
        {"static source", written(StaticSourceConfig{}),
         "a4 " + items({key("body_json"), "60", key("process_fields"), "80", key("raw_body"), "60",
                        key("content_type"), "60"}),
         52},
        {"process field", written(ProcessField{}), kind_bytes("00"), 23},
        {"kind 23", written(kind(23)), kind_bytes("17"), 23},
        {"kind 24", written(kind(24)), kind_bytes("18 18"), 24},
        {"kind 256", written(kind(256)), kind_bytes("19 01 00"), 25},
        {"kind -1", written(kind(-1)), kind_bytes("20"), 23},
        {"kind -25", written(kind(-25)), kind_bytes("38 18"), 24},
        {"kind max", written(kind(std::numeric_limits<std::int32_t>::max())), kind_bytes("1a 7f ff ff ff"), 27},
        {"kind min", written(kind(std::numeric_limits<std::int32_t>::min())), kind_bytes("3a 7f ff ff ff"), 27},
        {"conditional status", written(ConditionalStatusConfig{}), status_bytes("00"), 97},
        {"status 200", written(matched(200)), status_bytes("18 c8"), 98},
        {"status 404", written(matched(404)), status_bytes("19 01 94"), 99},
        {"status -1", written(matched(-1)), status_bytes("20"), 97},
        {"status -25", written(matched(-25)), status_bytes("38 18"), 98},
        {"status 2^32-1", written(matched(4294967295)), status_bytes("1a ff ff ff ff"), 101},
        {"status 2^32", written(matched(4294967296)), status_bytes("1b 00 00 00 01 00 00 00 00"), 105},
        {"status -2^32", written(matched(-4294967296)), status_bytes("3a ff ff ff ff"), 101},
        {"status -2^32-1", written(matched(-4294967297)), status_bytes("3b 00 00 00 01 00 00 00 00"), 105},
        {"status max", written(matched(std::numeric_limits<std::int64_t>::max())),
         status_bytes("1b 7f ff ff ff ff ff ff ff"), 105},
        {"status min", written(matched(std::numeric_limits<std::int64_t>::min())),
         status_bytes("3b 7f ff ff ff ff ff ff ff"), 105},
        {"unwrap", written(UnwrapJsonFieldConfig{}),
         "a4 " + items({key("field"), "60", key("default_json"), "60", key("missing_error"), "60", key("hex_utf8"), "f6"}),
         47},
        {"unwrap true", written(UnwrapJsonFieldConfig{"", "", "", true}),
         "a4 " + items({key("field"), "60", key("default_json"), "60", key("missing_error"), "60", key("hex_utf8"), "f5"}),
         47},
        {"forward stream", written(ForwardStreamConfig{}), "b4 " + FORWARD_HEAD + " " + IDEMPOTENT, 335},
        {"forward stream, all three written", written(forward(false, true, {404})),
         "b7 " + FORWARD_HEAD + " " + mcp + " " + passthrough + " " + status_list + " " + IDEMPOTENT, 421},
        {"forward stream, empty status list", written(forward(false, true, {})),
         "b6 " + FORWARD_HEAD + " " + mcp + " " + passthrough + " " + IDEMPOTENT, 0},
        {"forward stream, only statuses", written(forward(std::nullopt, std::nullopt, {404})),
         "b5 " + FORWARD_HEAD + " " + status_list + " " + IDEMPOTENT, 0},
        {"param normalize", written(ParamNormalize{}),
         "a3 " + items({key("param"), "60", key("strip_prefix"), "f6", key("require_unreserved"), "f6"}), 42},
        {"webhook ingest", written(WebhookIngestConfig{}),
         "a5 " + items({key("payload_column"), "60", key("flavor"), "60", key("secret_key"), "60",
                        key("source_prefix"), "60", key("install_allowlist_key"), "60"}),
         75},
        {"handler write", written(HandlerWriteConfig{}), "a3 " + handler + " " + unresolved, 47},
        {"handler stream", written(HandlerStreamConfig{}), "a3 " + handler + " " + unresolved, 47},
        {"handler ws", written(HandlerWsConfig{}), "a4 " + handler + " " + items({key("bidi"), "f4"}) + " " + unresolved, 53},
        {"handler unary", written(HandlerUnaryConfig{}),
         "a5 " + handler + " " + items({key("content_type"), "60", key("structured_response"), "f4"}) + " " + unresolved,
         82},
    };
    for (const auto& c : cases) {
        // All rows share the same two checks, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, golden(c.expected));
        if (c.size != 0) {
            // The size is taken from the expected hex, not from the output. It guards the
            // hand-written table against a lost or extra byte, and the equality above carries the
            // result over to the written record.
            EXPECT_EQ(hex(c.expected).size(), c.size);
        }
    }

    // Every value above reads back as written.
    EXPECT_TRUE(read<ConditionalStatusConfig>(status_bytes("3b 7f ff ff ff ff ff ff ff").c_str()) ==
                matched(std::numeric_limits<std::int64_t>::min()));
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid for the whole read.
    EXPECT_TRUE(read<ProcessField>(kind_bytes("3a 7f ff ff ff").c_str()) == kind(std::numeric_limits<std::int32_t>::min()));
    // Reads back the form with all three optional fields, whose present false must not turn into
    // an unset value.
    EXPECT_TRUE(read<ForwardStreamConfig>(written(forward(false, true, {404})).c_str()) == forward(false, true, {404}));
}

// A row holds the input hex and either the value it must read as or, after std::nullopt, the exact
// error text. Inputs are mostly one-field maps, so the fields not named must come out as their
// defaults.
TEST(HttpOperatorConfigs, ReadRows) {
    const std::string kind = "a1" + key("kind");
    // 1a 80 00 00 00 is 2147483648, one above the i32 maximum, and fails as a bad value, while a
    // float fails as a bad type. The last row spends four bytes on the number 5: longer integer
    // forms than needed are accepted on reading.
    check_reads<ProcessField>({
        {kind + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {kind + "fb 3f f8 00 00 00 00 00 00", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
        {kind + "1a 00 00 00 05", with<ProcessField>([](ProcessField& f) { f.kind = 5; })},
    });
    // A list field takes neither null nor a map. In the last row both the record and its nested
    // ProcessField are arrays; the outer one stops after two of four fields, and the other two
    // stay empty.
    check_reads<StaticSourceConfig>({
        {"a1" + key("process_fields") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + key("process_fields") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"82 61 62 81 83 61 66 02 61 6c", StaticSourceConfig{"b", {ProcessField{"f", 2, "l"}}, "", ""}},
    });
    const std::string matched = "a1" + key("matched_status");
    // The i64 limit is probed with 2^63, one above the maximum. In the seven-element array the
    // head is at offset 0 and the six fields take offsets 1 to 6, so the surplus element is
    // reported at offset 7.
    check_reads<ConditionalStatusConfig>({
        {"a1" + key("unmatched_status") + "19 01 94", ConditionalStatusConfig{0, 404, "", "", "", ""}},
        {matched + "1b 00 00 00 00 00 00 00 c8", ConditionalStatusConfig{200, 0, "", "", "", ""}},
        {matched + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {matched + "63 32 30 30", std::nullopt, "invalid type: string \"200\", expected i64"},
        {matched + "f6", std::nullopt, "invalid type: null, expected i64"},
        {"82 18 c8 19 01 94", ConditionalStatusConfig{200, 404, "", "", "", ""}},
        {"87 00 00 60 60 60 60 00", std::nullopt, "trailing data at offset 7"},
    });
    // Reading does not keep the input's integer width: 200 came in with eight bytes and goes out
    // as 18 c8. Input and rewritten output can therefore differ in bytes while the values are
    // equal.
    EXPECT_EQ(written(read<ConditionalStatusConfig>((matched + "1b 00 00 00 00 00 00 00 c8").c_str())),
              golden("a6" + key("matched_status") + "18 c8" + key("unmatched_status") + "00" + key("status_key") + "60" +
                     key("matched_body_json") + "60" + key("unmatched_body_json") + "60" + key("body_key") + "60"));

    const std::string hex_utf8 = "a1" + key("hex_utf8");
    // This field is an optional boolean: null gives the unset value, undefined is refused, and 1
    // is not taken for true. A null uses up the key, so a later f5 is a duplicate and not a
    // correction.
    check_reads<UnwrapJsonFieldConfig>({
        {hex_utf8 + "f6", UnwrapJsonFieldConfig{}},
        {hex_utf8 + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {hex_utf8 + "f7", std::nullopt, "invalid type: null, expected a boolean"},
        {"a2" + key("hex_utf8") + "f6" + key("hex_utf8") + "f5", std::nullopt, "duplicate field `hex_utf8`"},
    });

    const std::string timeout = "a1" + key("timeout_ms");
    // The generic lambda lets the rows below name only the field they set.
    const auto forward = [](auto set) { return with<ForwardStreamConfig>(set); };
    // Expected value of the thirteen-element array below. Its elements, base_url_env to
    // timeout_ms, all hold defaults and the ten later fields are not given, so the result equals a
    // default stream.
    ForwardStreamConfig first_thirteen;
    first_thirteen.allowed_ops = {};
    // timeout_ms is an optional u32: 0 is a present value, null an unset one, and both -1 and 2^32
    // are out of range. Text and index keys share one duplicate check; 16 hex is index 22,
    // idempotent, and 13 hex is index 19, pass_mcp_metadata. In the last row the array head takes
    // two bytes (98 18, 24 elements) and the 23 fields offsets 2 to 24, which puts the surplus
    // element at 25.
    check_reads<ForwardStreamConfig>({
        {timeout + "00", forward([](ForwardStreamConfig& c) { c.timeout_ms = 0; })},
        {timeout + "1a ff ff ff ff", forward([](ForwardStreamConfig& c) { c.timeout_ms = 4294967295u; })},
        {timeout + "1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {timeout + "20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {timeout + "fb 3f f8 00 00 00 00 00 00", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
        {"a1" + key("pass_mcp_metadata") + "f6", ForwardStreamConfig{}},
        {timeout + "f6", ForwardStreamConfig{}},
        {"a2" + key("timeout_ms") + "f6" + key("timeout_ms") + "19 13 88", std::nullopt, "duplicate field `timeout_ms`"},
        {"a2" + key("idempotent") + "f5 16 f5", std::nullopt, "duplicate field `idempotent`"},
        {"a2" + key("pass_mcp_metadata") + "f5 13 f5", std::nullopt, "duplicate field `pass_mcp_metadata`"},
        {"a1" + key("inject_identity") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1" + key("base_url_env") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + key("allowed_ops") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + key("param_normalize") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"8d 60 60 60 60 60 f4 60 80 f4 f4 f4 f4 f6", first_thirteen},
        {"8d f6 60 60 60 60 f4 60 80 f4 f4 f4 f4 f6", std::nullopt, "invalid type: null, expected a string"},
        {"98 18 60 60 60 60 60 f4 60 80 f4 f4 f4 f4 f6 60 f4 60 60 80 f4 f6 f6 80 f4 00", std::nullopt,
         "trailing data at offset 25"},
    });
    // A timeout of 0 must be written as 00, not as the null of an unset one. The expected text is
    // a copy of FORWARD_HEAD: find locates the key, adding its size plus 1 steps over the key and
    // one space, and the two digits there, f6, are replaced. This relies on golden and key spacing
    // their hex alike.
    EXPECT_EQ(written(read<ForwardStreamConfig>((timeout + "00").c_str())),
              golden("b4 " + std::string(FORWARD_HEAD).replace(FORWARD_HEAD.find(key("timeout_ms")) +
                                                                   key("timeout_ms").size() + 1, 2, "00") +
                     " " + IDEMPOTENT));
    // A null for pass_mcp_metadata reads as unset, and an unset value is left out on writing, so
    // the key disappears on the way through.
    EXPECT_EQ(written(read<ForwardStreamConfig>(("a1" + key("pass_mcp_metadata") + "f6").c_str())),
              golden("b4 " + FORWARD_HEAD + " " + IDEMPOTENT));

    // Null and a missing key both leave an optional unset. The surplus fourth element is at offset
    // 4, after the head and three one-byte fields.
    check_reads<ParamNormalize>({
        {"83 61 70 f6 f5", ParamNormalize{"p", std::nullopt, true}},
        {"a1" + key("param") + "61 70", ParamNormalize{"p", std::nullopt, std::nullopt}},
        {"84 60 f6 f6 00", std::nullopt, "trailing data at offset 4"},
    });
    // The byte ff cannot occur in UTF-8, so the byte string is reported as an invalid value,
    // whereas the integer is an invalid type.
    check_reads<WebhookIngestConfig>({
        {"a1" + key("flavor") + "01", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"a1" + key("install_allowlist_key") + "41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
    // bidi belongs to HandlerWsConfig; here the name is unknown, and the key and its value are
    // skipped without an error. resolved_function may be null but not undefined.
    check_reads<HandlerUnaryConfig>({
        {"a1" + key("resolved_function") + "f6", HandlerUnaryConfig{}},
        {"a1" + key("resolved_function") + "f7", std::nullopt, "invalid type: null, expected struct ResolvedFunctionRef"},
        {"a1" + key("bidi") + "f5", HandlerUnaryConfig{}},
        {"a1" + key("structured_response") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
    // Index 2 is bidi and index 3 is resolved_function. In the last row the two texts take two
    // bytes each, so the fields fill offsets 1 to 6 and the fifth element is at offset 7.
    check_reads<HandlerWsConfig>({
        {"a1 02 f5", HandlerWsConfig{"", "", true, std::nullopt}},
        {"a1 03 f6", HandlerWsConfig{}},
        {"83 61 61 61 62 f5", HandlerWsConfig{"a", "b", true, std::nullopt}},
        {"85 61 61 61 62 f5 f6 00", std::nullopt, "trailing data at offset 7"},
    });
    // This record ends at index 2, so index 3 is an unknown key and its value is skipped, although
    // the same index is a real field of HandlerWsConfig.
    check_reads<HandlerWriteConfig>({
        {"a1 03 a0", HandlerWriteConfig{}},
        {"61 78", std::nullopt, "invalid type: string \"x\", expected struct HandlerWriteConfig"},
    });
    // Same input as for the write handler: the two records share their layout, but each error must
    // name its own struct.
    check_reads<HandlerStreamConfig>({
        {"61 78", std::nullopt, "invalid type: string \"x\", expected struct HandlerStreamConfig"},
    });
}

// The two records have the same field names in the same order, and the bytes carry no type name,
// so each reads the other's output without an error. Which one was meant has to come from the
// surrounding key. A field added to just one of them would break these equalities.
TEST(HttpOperatorConfigs, WriteAndStreamHandlersShareTheirBytes) {
    const HandlerWriteConfig write{"route", "payload", FUNCTION};
    const HandlerStreamConfig stream{"route", "payload", FUNCTION};
    EXPECT_EQ(written(write), written(stream));
    EXPECT_TRUE(read<HandlerStreamConfig>(written(write).c_str()) == stream);
    EXPECT_TRUE(read<HandlerWriteConfig>(written(stream).c_str()) == write);
}

// Fills each HTTP slot of one invocation, sends it through bytes and back, and then looks at the
// raw bytes of the two handlers that share a layout.
TEST(HttpOperatorConfigs, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    invocation.name = "http";
    invocation.static_source = StaticSourceConfig{"{}", {ProcessField{"f", 1, "x"}}, "", "application/json"};
    invocation.conditional_status = ConditionalStatusConfig{200, 404, "k", "{}", "{}", "b"};
    invocation.forward_stream = full_forward_stream();
    invocation.webhook_ingest = WebhookIngestConfig{"p", "stripe", "k", "s/", "a"};
    invocation.handler_write = HandlerWriteConfig{"r", "p", FUNCTION};
    // The one handler here without a function, so a null inside a nested record goes through the
    // round trip as well.
    invocation.handler_unary = HandlerUnaryConfig{"r", "p", "text/plain", true, std::nullopt};
    invocation.handler_stream = HandlerStreamConfig{"r", "p", FUNCTION};
    invocation.handler_ws = HandlerWsConfig{"r", "p", true, FUNCTION};
    invocation.unwrap_json_field = UnwrapJsonFieldConfig{"f", "{}", "gone", false};

    const auto bytes = to_cbor(invocation);
    // ASSERT ends the test on failure; the lines below dereference the result, which needs a
    // value.
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    const auto back = from_cbor<OperatorInvocation>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == invocation);

    // Equal write and stream handlers have equal bytes after their keys.
    const std::string all = to_hex(*bytes);
    // The leading space joins the key and the record into one search text, so a match means that
    // the record comes directly after its key.
    const std::string handler = " " + written(*invocation.handler_write);
    const auto write_at = all.find(golden(key("handler_write")) + handler);
    // Searches for the bytes taken from handler_write under the other key, which works because
    // both slots were given equal values.
    const auto stream_at = all.find(golden(key("handler_stream")) + handler);
    EXPECT_NE(write_at, std::string::npos);
    EXPECT_NE(stream_at, std::string::npos);
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
