// Sources with the settings of their five kinds, typed columns, and sinks: absent
// optionals written as null, except the trigger's `auth`/`app_id` and the Lance source's
// `knn_filter`, which are left out; byte lists as small integers; floats carried as text.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/source_sink.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using primary_key::DatasetReference;
using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The thirteen entries a trigger carries whatever its values, without the map head, because the
// head depends on the two optionals that are dropped when absent: "ad" (13) with neither, "ae"
// (14) with one, "af" (15) with both. `flush_interval_ms` is optional as well but is not dropped:
// its absence is the f6 in the middle.
#define HTTP_TRIGGER_ENTRIES                                                                                      \
    "6b 687474705f6d6574686f64 60 6c 706174685f7061747465726e 60 68 70726f746f636f6c 00 6d 72657175697265735f61757468" \
    " f4 75 72657175697265645f6361706162696c6974696573 80 68 7072696f72697479 00 66 73636f706573 80"                  \
    " 70 6d6964646c65776172655f6e616d6573 80 71 666c7573685f696e74657276616c5f6d73 f6 6a 6d617463685f6b696e64 00"      \
    " 6b 726f7574655f73636f7065 00 6d 726571756573745f70726f746f 60 6e 726573706f6e73655f70726f746f 60"
// Only the key, so that a case can put an empty text, a text or null after it.
#define K_AUTH "64 61757468"
#define K_APP_ID "66 6170705f6964"
// Ends on the key `knn` with no value, so whatever is pasted next must be exactly one item: f6 for
// no query, or KNN_DEFAULT. The map head is left to the user too, since a present `knn_filter`
// raises it from a7 to a8.
#define LANCE_HEAD                                                                                              \
    "6a 686f735f707265666978 60 6c 646174617365745f6e616d65 60 66 66696c746572 60 6d 6f776e65725f757365725f6964 60" \
    " 63 6b6e6e"
// Begins with a space because it is pasted straight after a value. The last key is 28 bytes long;
// a head byte holds lengths up to 23 only, so the length moves to a second byte, "78 1c".
#define LANCE_TAIL " 6a 686f735f6275636b6574 60 78 1c 726571756972655f706172746974696f6e5f636f6d706c6574696f6e f4"
// Unlike the two Lance pieces this is a complete item with its own head, so it serves both as the
// nested value of `knn` and as the whole encoding of a default query.
#define KNN_DEFAULT \
    "a4 66 636f6c756d6e 60 6c 71756572795f766563746f72 80 61 6b 00 70 6f76657266657463685f666163746f72 00"
#define TYPED_COLUMN_DEFAULT                                                                             \
    "a5 6b 636f6c756d6e5f74797065 00 6c 696e7436345f76616c756573 80 6e 666c6f617436345f76616c756573 80" \
    " 6d 737472696e675f76616c756573 80 6b 626f6f6c5f76616c756573 80"
// The key is kept in the fragments searched for, so that a short value such as "20" is matched at
// this member and not at an equal byte elsewhere.
#define K_LIMIT_OBJECTS "6d 6c696d69745f6f626a65637473"

// Sets all fifteen members, including both optionals that are dropped when absent. The `auth` of
// "" and the flush interval of 0 are present values that look like defaults: code that tested them
// for emptiness instead of presence would lose them. The priority is the largest u32, and the
// protocol is negative because that code is signed.
HttpTrigger full_trigger() {
    return HttpTrigger{"POST", "/a/{id}", -1, true, {"c"}, 4294967295, {"s", "t"}, {"m"}, 0, 2, 3, "req", "resp",
                       "", "app"};
}

// The query vector mixes element widths: 0 fits in its head byte, while 24 and 255 need a second
// one (18 18 and 18 ff). The filter is a default FilterStage, but it is present, which is what
// brings in the eighth entry.
LanceSourceSpec full_lance() {
    return LanceSourceSpec{"p", "d", "x > 1", "u", LanceKnnSpec{"vec", {0, 24, 255}, 10, 2}, FilterStage{}, "b", true};
}

// The members are separate lists of different lengths, and the float is given as the text "2.5"
// because that is the type its list holds.
TypedColumn full_column() { return TypedColumn{-1, {1, -1}, {"2.5"}, {"", "s"}, {true, false}}; }

// All five settings are present at once, whatever `kind` says; the type does not tie the code to
// the one setting in use. Among the optionals of the record source, 0 and "" stand for present
// values, and the two 64-bit extremes appear as its byte budget and the JSON-lines object limit.
// The repeated "k" in the object keys has to survive, since they are a list and not a set.
Source full_source() {
    return Source{7,
                  DatasetReference{},
                  full_trigger(),
                  "chan",
                  LocalGeneratorSpec{{"a", "b", "c"}, {full_column()}},
                  full_lance(),
                  RecordSourceSpec{"d", "u", true, 0, "", -1, std::numeric_limits<std::int64_t>::max(), "db", 4},
                  "p.parquet",
                  JsonlSourceSpec{"pre", 4, 3, std::numeric_limits<std::int64_t>::min(), {"k", "k"}, "sum", true}};
}

// `write_sidecars` is optional, so the closing false is a present value, distinct from the null of
// a default sink.
Sink full_sink() { return Sink{-2, DatasetReference{}, "h", "l", "t", "b", "n", true, "th", false}; }

// The number in a case is the type's member count, and the text is the name that read errors print
// after "expected". For the trigger (15) and the Lance source (8) the count exceeds the 13 and 7
// entries of their defaults, so the sample must have the droppable optionals set to reach it. A
// new member means changing the sample, the count and the goldens below together.
TEST(SourcesAndSinks, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Source>{"struct Source", full_source(), 9});
    check_conformance(ConformanceCase<HttpTrigger>{"struct HttpTrigger", full_trigger(), 15});
    check_conformance(ConformanceCase<LanceSourceSpec>{"struct LanceSourceSpec", full_lance(), 8});
    check_conformance(ConformanceCase<LanceKnnSpec>{"struct LanceKnnSpec", LanceKnnSpec{"v", {1}, 0, 5}, 4});
    // The temporary Source lives until the end of the full expression, so its dereferenced member
    // remains valid throughout the check.
    check_conformance(ConformanceCase<RecordSourceSpec>{"struct RecordSourceSpec", *full_source().record, 9});
    check_conformance(ConformanceCase<JsonlSourceSpec>{"struct JsonlSourceSpec", *full_source().jsonl, 7});
    check_conformance(ConformanceCase<LocalGeneratorSpec>{
        "struct LocalGeneratorSpec", *full_source().local_generator, 2});
    check_conformance(ConformanceCase<TypedColumn>{"struct TypedColumn", full_column(), 5});
    check_conformance(ConformanceCase<Sink>{"struct Sink", full_sink(), 10});
}

TEST(SourcesAndSinks, WriteEveryMemberLeavingOutOnlyTheNamedOptionals) {
    // A case gives its name, the written form, the expected bytes and their length. The lengths
    // can be added up by hand: an `auth` of "" adds five key bytes and one value byte to the
    // default trigger, 187 + 6 = 193, and an `app_id` of "a" adds 7 + 2, giving 196.
    check_goldens({
        {"default source", written(Source{}),
         "a9 64 6b696e64 00 67 64617461736574 f6 64 68747470 f6 6e 6e6f746966795f6368616e6e656c 60"
         " 6f 6c6f63616c5f67656e657261746f72 f6 65 6c616e6365 f6 66 7265636f7264 f6 6c 706172717565745f70617468 60"
         " 65 6a736f6e6c f6",
         91},
        {"default trigger", written(HttpTrigger{}), "ad " HTTP_TRIGGER_ENTRIES, 187},
        {"trigger with an empty auth",
         written(with<HttpTrigger>([](HttpTrigger& h) { h.auth = ""; })),
         "ae " HTTP_TRIGGER_ENTRIES " " K_AUTH " 60", 193},
        {"trigger with an app id", written(with<HttpTrigger>([](HttpTrigger& h) { h.app_id = "a"; })),
         "ae " HTTP_TRIGGER_ENTRIES " " K_APP_ID " 61 61", 196},
        {"trigger with both, auth first", written(with<HttpTrigger>([](HttpTrigger& h) {
             // Assigned in the opposite order to the expected bytes: the entry order comes from
             // the record's member order, not from the order in which a caller fills it.
             h.app_id = "a";
             h.auth = "b";
         })),
         "af " HTTP_TRIGGER_ENTRIES " " K_AUTH " 61 62 " K_APP_ID " 61 61", 203},
        {"default Lance source", written(LanceSourceSpec{}), "a7 " LANCE_HEAD " f6" LANCE_TAIL, 98},
        {"Lance source with a default query", written(with<LanceSourceSpec>([](LanceSourceSpec& l) {
             // A present query with default members is not the same as no query: its 44-byte map
             // replaces the one-byte null, so 98 - 1 + 44 = 141.
             l.knn = LanceKnnSpec{};
         })),
         "a7 " LANCE_HEAD " " KNN_DEFAULT LANCE_TAIL, 141},
        {"default query", written(LanceKnnSpec{}), KNN_DEFAULT, 44},
        {"default record source", written(RecordSourceSpec{}),
         "a9 6c 646174617365745f6e616d65 60 6d 6f776e65725f757365725f6964 60 73 6578636c7564655f6d6972726f725f74657374"
         " f4 69 726f775f6c696d6974 f6 70 706172746974696f6e5f6b65795f6571 f6 6d 7363616e5f6d61785f726f7773 f6"
         " 70 7363616e5f627974655f627564676574 f6 68 64625f616c696173 60 72 7363616e5f706172746974696f6e5f636170 f6",
         143},
        {"default JSON-lines source", written(JsonlSourceSpec{}),
         "a7 6a 686f735f707265666978 60 6f 706172746974696f6e5f636f756e74 00 6f 706172746974696f6e5f696e646578 00 "
         K_LIMIT_OBJECTS " 00 6b 6f626a6563745f6b657973 80 74 6f626a6563745f6b6579735f636865636b73756d 60"
         " 78 18 6f6e655f6f626a6563745f7065725f706172746974696f6e f4",
         124},
        {"default typed column", written(TypedColumn{}), TYPED_COLUMN_DEFAULT, 72},
        {"default generator", written(LocalGeneratorSpec{}), "a2 6c 636f6c756d6e5f6e616d6573 80 67 636f6c756d6e73 80",
         24},
        {"default sink", written(Sink{}),
         "aa 64 6b696e64 00 67 64617461736574 f6 68 686f735f70617468 60 6a 6c616e63655f70617468 60"
         " 6e 706f7374677265735f7461626c65 60 6a 686f735f6275636b6574 60 72 6c616e63655f646174617365745f6e616d65 60"
         " 72 77726974655f7472616e73616374696f6e73 f4 74 7472616e73616374696f6e5f686f735f70617468 60"
         " 6e 77726974655f7369646563617273 f6",
         144},
    });

    // A present filter raises the head and sits between `knn` and `hos_bucket`.
    const auto filtered = written(with<LanceSourceSpec>([](LanceSourceSpec& l) { l.knn_filter = FilterStage{}; }));
    // The filter's own bytes are not spelled out here; only its opening a9, a map of nine entries,
    // is held. The f6 before the key shows that a null `knn` is still written when a filter is
    // present.
    EXPECT_TRUE(filtered.starts_with(golden("a8 " LANCE_HEAD " f6 6a 6b6e6e5f66696c746572 a9"))) << filtered;
    // The f4 is the filter's last byte, so this also shows that nothing comes between the filter
    // and `hos_bucket`.
    EXPECT_TRUE(filtered.ends_with(golden("f4" LANCE_TAIL))) << filtered;

    // Here `bytes` is a fragment to be found somewhere in the written form, not the whole of it as
    // in the goldens above.
    struct Part {
        const char* what;
        std::string written;
        const char* bytes;
    };
    // The values sit on either side of a change in integer width: 23 is the single byte 17, but 24
    // is 18 18, and a list of 24 elements needs the head 98 18. Negative n is stored as -1 - n, so
    // -1 becomes 20 and the i64 minimum becomes 3b with 2^63 - 1 behind it. 2^32 is the first
    // value to need eight bytes (1b).
    const Part parts[] = {
        {"k of 2^32 - 1", written(LanceKnnSpec{"", {}, 4294967295, 0}), "61 6b 1a ff ff ff ff"},
        {"query vector bytes", written(LanceKnnSpec{"", {0, 23, 24, 255}, 0, 0}),
         "6c 71756572795f766563746f72 84 00 17 18 18 18 ff"},
        {"24 query vector bytes", written(LanceKnnSpec{"", std::vector<std::uint8_t>(24), 0, 0}),
         "6c 71756572795f766563746f72 98 18 00"},
        {"limit_objects -1", written(JsonlSourceSpec{"", 0, 0, -1, {}, "", false}), K_LIMIT_OBJECTS " 20"},
        {"limit_objects at its minimum",
         written(JsonlSourceSpec{"", 0, 0, std::numeric_limits<std::int64_t>::min(), {}, "", false}),
         K_LIMIT_OBJECTS " 3b 7f ff ff ff ff ff ff ff"},
        {"limit_objects of 2^32", written(JsonlSourceSpec{"", 0, 0, std::int64_t{1} << 32, {}, "", false}),
         K_LIMIT_OBJECTS " 1b 00 00 00 01 00 00 00 00"},
        {"integers and floats as text", written(TypedColumn{0, {1, -1}, {"2.5"}, {}, {}}),
         "6c 696e7436345f76616c756573 82 01 20 6e 666c6f617436345f76616c756573 81 63 32 2e 35"},
        {"a row limit of 0 is present", written(RecordSourceSpec{"", "", false, 0, "", std::nullopt, std::nullopt,
                                                                 "", std::nullopt}),
         "69 726f775f6c696d6974 00 70 706172746974696f6e5f6b65795f6571 60"},
        {"write_sidecars false is present", written(with<Sink>([](Sink& s) { s.write_sidecars = false; })),
         "6e 77726974655f7369646563617273 f4"},
    };
    for (const auto& p : parts) EXPECT_NE(p.written.find(golden(p.bytes)), std::string::npos) << p.what;
}

TEST(SourcesAndSinks, ReadKeysArraysNullsAndRanges) {
    // A case without a value must fail with the given text. Keys may be names or member indexes,
    // so 2 is `http`, and the unknown index 9 is skipped along with its nested value. In array
    // form the position picks the member and missing trailing ones keep their defaults. Nine
    // one-byte elements after the head end at offset 10, where a tenth is refused. Only a plain f6
    // means absent: undefined (f7) and a tagged null (c6 f6) are refused, as is null for
    // `notify_channel`, which is not optional.
    check_reads<Source>({
        {"a1 64 68747470 a0", with<Source>([](Source& s) { s.http = HttpTrigger{}; })},
        {"a2 02 a0 09 a1 00 80", with<Source>([](Source& s) { s.http = HttpTrigger{}; })},
        {"a1 04 a0", with<Source>([](Source& s) { s.local_generator = LocalGeneratorSpec{}; })},
        {"a1 04 f6", Source{}},
        {"83 20 f6 a0", with<Source>([](Source& s) {
             s.kind = -1;
             s.http = HttpTrigger{};
         })},
        {"8a 00 f6 f6 60 f6 f6 f6 60 f6 00", std::nullopt, "trailing data at offset 10"},
        {"a2 64 68747470 f6 64 68747470 f6", std::nullopt, "duplicate field `http`"},
        {"a1 02 f7", std::nullopt, "invalid type: null, expected struct HttpTrigger"},
        {"a1 04 f7", std::nullopt, "invalid type: null, expected struct LocalGeneratorSpec"},
        {"a1 05 c6 f6", std::nullopt, "invalid type: null, expected struct LanceSourceSpec"},
        {"a1 03 f6", std::nullopt, "invalid type: null, expected a string"},
    });
    // Index 8 and the name `flush_interval_ms` are one field, so using both is a duplicate even
    // when the first was null. Names match by exact case: "Auth" is skipped as unknown, like index
    // 15.
    check_reads<HttpTrigger>({
        {"a1 " K_AUTH " f6", HttpTrigger{}},
        {"a1 0d 61 78", with<HttpTrigger>([](HttpTrigger& h) { h.auth = "x"; })},
        {"a2 0f 61 78 64 41757468 61 78", HttpTrigger{}},
        {"a1 08 00", with<HttpTrigger>([](HttpTrigger& h) { h.flush_interval_ms = 0; })},
        {"a1 05 1a ff ff ff ff", with<HttpTrigger>([](HttpTrigger& h) { h.priority = 4294967295; })},
        {"85 61 61 61 62 01 f5 80", with<HttpTrigger>([](HttpTrigger& h) {
             // The fifth element, an empty list, equals the default of `required_capabilities`, so
             // it needs no assignment here.
             h.http_method = "a";
             h.path_pattern = "b";
             h.protocol = 1;
             h.requires_auth = true;
         })},
        {"90 60 60 00 f4 80 00 80 80 f6 00 00 60 60 f6 f6 00", std::nullopt, "trailing data at offset 16"},
        {"a2 08 f6 71 666c7573685f696e74657276616c5f6d73 19 01 f4", std::nullopt,
         "duplicate field `flush_interval_ms`"},
        {"a1 03 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 05 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 0e f7", std::nullopt, "invalid type: null, expected a string"},
    });
    // An absent auth read from null is left out again.
    EXPECT_EQ(written(read<HttpTrigger>("a2 0d f6 0e f6")), golden("ad " HTTP_TRIGGER_ENTRIES));

    // Leaving `knn_filter` out when writing does not renumber anything: it is always index 5 and
    // `require_partition_completion` index 7. In array form a null has to hold the place of an
    // absent `knn` for the filter to land in the sixth position.
    check_reads<LanceSourceSpec>({
        {"a1 6a 6b6e6e5f66696c746572 f6", LanceSourceSpec{}},
        {"a1 04 a0", with<LanceSourceSpec>([](LanceSourceSpec& l) { l.knn = LanceKnnSpec{}; })},
        {"a1 07 f5", with<LanceSourceSpec>([](LanceSourceSpec& l) { l.require_partition_completion = true; })},
        {"a2 08 a0 61 4b a0", LanceSourceSpec{}},
        {"86 60 60 60 60 f6 a0", with<LanceSourceSpec>([](LanceSourceSpec& l) { l.knn_filter = FilterStage{}; })},
        {"89 60 60 60 60 f6 f6 60 f4 00", std::nullopt, "trailing data at offset 9"},
        {"a2 04 f6 63 6b6e6e f6", std::nullopt, "duplicate field `knn`"},
        {"a1 04 f7", std::nullopt, "invalid type: null, expected struct LanceKnnSpec"},
        {"a1 05 c6 f6", std::nullopt, "invalid type: null, expected struct FilterStage"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected a string"},
    });
    // In "9f 00 18 ff ff" the first ff is the argument of 18, the number 255, and only the second
    // ends the list. A byte string is refused for the query vector even though its elements are
    // u8: 42 00 01 is not a sequence.
    check_reads<LanceKnnSpec>({
        {"a2 02 05 04 a0", LanceKnnSpec{"", {}, 5, 0}},
        {"a1 61 4b 05", LanceKnnSpec{}},
        {"a1 01 9f 00 18 ff ff", LanceKnnSpec{"", {0, 255}, 0, 0}},
        {"85 60 80 00 00 00", std::nullopt, "trailing data at offset 5"},
        {"a1 01 81 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1 01 81 20", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"a1 01 42 00 01", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1 02 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 03 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected u32"},
    });
    // Null clears an optional, but it still counts as an occurrence of the field, so a later
    // `row_limit` of 0 is a duplicate rather than a replacement.
    check_reads<RecordSourceSpec>({
        {"a2 03 f6 04 f6", RecordSourceSpec{}},
        {"a1 08 05", with<RecordSourceSpec>([](RecordSourceSpec& r) { r.scan_partition_cap = 5; })},
        {"a2 09 f6 61 78 f6", RecordSourceSpec{}},
        {"83 61 64 61 75 f5", with<RecordSourceSpec>([](RecordSourceSpec& r) {
             r.dataset_name = "d";
             r.owner_user_id = "u";
             r.exclude_mirror_test = true;
         })},
        {"8a 60 60 f4 f6 f6 f6 f6 60 f6 00", std::nullopt, "trailing data at offset 10"},
        {"a1 03 f7", std::nullopt, "invalid type: null, expected i64"},
        {"a1 03 c6 f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1 00 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a2 03 f6 69 726f775f6c696d6974 00", std::nullopt, "duplicate field `row_limit`"},
    });
    // A field name may also arrive as a byte string: 4b opens the 11 bytes of `object_keys`.
    // Repeats inside that list are kept, while a repeat of the field itself is refused. The
    // argument 7f ff ff ff after 3a gives -1 - 2147483647, the i32 minimum; 2147483648 as a
    // positive count is one too many.
    check_reads<JsonlSourceSpec>({
        {"a1 02 3a 7f ff ff ff", with<JsonlSourceSpec>([](JsonlSourceSpec& j) {
             j.partition_index = std::numeric_limits<std::int32_t>::min();
         })},
        {"a1 4b 6f626a6563745f6b657973 82 61 6b 61 6b",
         with<JsonlSourceSpec>([](JsonlSourceSpec& j) { j.object_keys = {"k", "k"}; })},
        {"a2 06 f5 07 f5", with<JsonlSourceSpec>([](JsonlSourceSpec& j) { j.one_object_per_partition = true; })},
        {"88 60 00 00 00 80 60 f4 00", std::nullopt, "trailing data at offset 8"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a2 04 81 61 6b 6b 6f626a6563745f6b657973 81 61 6b", std::nullopt, "duplicate field `object_keys`"},
        {"a1 03 f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1 03 61 78", std::nullopt, "invalid type: string \"x\", expected i64"},
        {"a1 03 f5", std::nullopt, "invalid type: boolean `true`, expected i64"},
    });
    // The half-precision float f9 41 00 is 2.5, yet it is refused: the float list takes text only
    // and does not convert numbers.
    check_reads<TypedColumn>({
        {"81 07", TypedColumn{7, {}, {}, {}, {}}},
        {"a1 00 20", TypedColumn{-1, {}, {}, {}, {}}},
        {"a1 04 82 f5 f4", TypedColumn{0, {}, {}, {}, {true, false}}},
        {"86 07 80 80 80 80 00", std::nullopt, "trailing data at offset 6"},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 02 81 f9 41 00", std::nullopt, "invalid type: floating point `2.5`, expected a string"},
        {"a1 01 81 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 04 81 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
    // "Columns" and "column" are both near misses of a real name and are skipped, leaving the
    // default.
    check_reads<LocalGeneratorSpec>({
        {"a2 67 436f6c756d6e73 80 66 636f6c756d6e 80", LocalGeneratorSpec{}},
        {"a2 67 636f6c756d6e73 80 01 80", std::nullopt, "duplicate field `columns`"},
        {"a1 01 81 f6", std::nullopt, "invalid type: null, expected struct TypedColumn"},
        {"a1 00 f6", std::nullopt, "invalid type: null, expected a sequence"},
    });
    // For `write_sidecars`, f4 gives a present false and f6 gives absent, while
    // `write_transactions` is a plain boolean and refuses null.
    check_reads<Sink>({
        {"a1 09 f4", with<Sink>([](Sink& s) { s.write_sidecars = false; })},
        {"a1 09 f6", Sink{}},
        {"a1 0a f5", Sink{}},
        {"88 00 f6 60 60 60 60 60 f5", with<Sink>([](Sink& s) { s.write_transactions = true; })},
        {"8b 00 f6 60 60 60 60 60 f4 60 f6 00", std::nullopt, "trailing data at offset 11"},
        {"a1 07 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1 09 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a2 07 f4 72 77726974655f7472616e73616374696f6e73 f4", std::nullopt,
         "duplicate field `write_transactions`"},
        {"a1 01 f7", std::nullopt, "invalid type: null, expected struct DatasetReference"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
