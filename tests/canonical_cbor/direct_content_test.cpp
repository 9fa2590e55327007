// The canonical form written straight from a record against the route through the
// record's own bytes: on the codec's fuzz corpus and its mutations, on random values of
// every field kind, and on every record that cannot be written. The conformance harness
// runs the same comparison on every record's row.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "canonical_cbor/content_hash.hpp"
#include "canonical_cbor/support/corpus.hpp"
#include "schema_base/record_codec.hpp"
#include "schema_base/support/canonical_routes.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::canonical_cbor::testing {

using schema_base::Box;
using schema_base::testing::check_canonical_routes;
using schema_base::testing::hex;
using schema_base::testing::to_hex;
namespace records = schema_base::testing;

// A union whose newtype payload may be absent ({"Maybe": null} loses its entry).
struct Choice : std::variant<std::monostate, std::optional<std::int32_t>, std::map<std::string, double>> {
    using variant::variant;
};
MORVANE_CBOR_DECLARE(Choice);
MORVANE_CBOR_DEFINE(Choice, variants<Choice>("Choice", unit<0>("None"), newtype<1>("Maybe"), newtype<2>("Weights")));

// Field names of both key lengths around 24 bytes, one not ASCII, declared out of order;
// absent values inside maps, arrays, optionals and boxes.
struct Mixed {
    std::map<std::string, std::optional<double>> gauges;
    std::vector<std::optional<std::string>> slots;
    std::optional<std::optional<std::int32_t>> layered;
    std::optional<Box<std::optional<std::string>>> boxed;
    std::int64_t z = 0;
    std::vector<std::vector<std::uint8_t>> blobs;
    Choice choice;
    std::map<std::string, records::Inner> inner;
    std::string name_of_exactly_24_bytes;
    std::string twenty_three_bytes_long;
    std::uint16_t ascii_before = 0;
    bool uml = false;
    bool operator==(const Mixed&) const = default;
};
MORVANE_CBOR_DECLARE(Mixed);
MORVANE_CBOR_DEFINE(Mixed, record<Mixed>("Mixed",
    field("gauges", &Mixed::gauges),
    field("slots", &Mixed::slots).skip_if_empty(),
    field("layered", &Mixed::layered),
    field("boxed", &Mixed::boxed).skip_if_none(),
    field("z", &Mixed::z),
    field("blobs", &Mixed::blobs).byte_string(),
    field("choice", &Mixed::choice),
    field("inner", &Mixed::inner),
    field("name_of_exactly_24_bytes", &Mixed::name_of_exactly_24_bytes),
    field("twenty_three_bytes_long", &Mixed::twenty_three_bytes_long),
    field("zz", &Mixed::ascii_before),
    field("\xc3\xbc", &Mixed::uml)));

// Two fields written under one name: the canonical form refuses the repeated key.
struct Twice {
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool operator==(const Twice&) const = default;
};
MORVANE_CBOR_DECLARE(Twice);
MORVANE_CBOR_DEFINE(Twice, record<Twice>("Twice", field("a", &Twice::first), field("a", &Twice::second)));

// Maps past the size whose order the writer keeps on the stack, and a map kept in an
// order other than its keys' bytes.
struct Maps {
    std::map<std::string, std::string> many;
    std::map<std::string, std::int64_t, std::greater<>> reversed;
    bool operator==(const Maps&) const = default;
};
MORVANE_CBOR_DECLARE(Maps);
MORVANE_CBOR_DEFINE(Maps, record<Maps>("Maps", field("many", &Maps::many), field("reversed", &Maps::reversed)));

namespace {

class RandomValues {
public:
    explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    // Mostly UTF-8 of one to four bytes per character; lengths around the head widths.
    std::string text() {
        static const char* const pieces[] = {"a", "b", "z", "~", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0"};
        const std::uint32_t length = pick(6) == 0 ? 20 + pick(10) : pick(5);
        std::string s;
        for (std::uint32_t i = 0; i < length; ++i) s += pieces[pick(8)];
        return s;
    }
    double floating() {
        switch (pick(8)) {
            case 0: return -0.0;
            case 1: return std::numeric_limits<double>::quiet_NaN();
            case 2: return std::bit_cast<double>(0xfff0000000000001ULL);  // a signalling NaN, sign set
            case 3: return pick(2) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            case 4: return 0.5 * static_cast<double>(static_cast<std::int32_t>(pick(2000)) - 1000);  // half
            case 5: return 100000.0;                                                                // single
            case 6: return 0.1;                                                                     // double
            default: return std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
        }
    }
    std::int64_t integer() {
        switch (pick(4)) {
            case 0: return static_cast<std::int64_t>(pick(30)) - 10;
            case 1: return std::numeric_limits<std::int64_t>::min() + pick(3);
            default: return static_cast<std::int64_t>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
        }
    }
    std::vector<std::uint8_t> bytes() {
        std::vector<std::uint8_t> v(pick(4) == 0 ? 30 : pick(4));
        for (auto& b : v) b = static_cast<std::uint8_t>(rng_());
        return v;
    }
    template <class F>
    auto maybe(F make) -> std::optional<decltype(make())> {
        if (pick(3) == 0) return std::nullopt;
        return make();
    }
    // Keys of several lengths, so that their written order is not their canonical one.
    template <class F>
    auto text_map(F make) {
        std::map<std::string, decltype(make())> m;
        for (std::uint32_t n = pick(5); n > 0; --n) m[text()] = make();
        return m;
    }

    records::Options options() {
        records::Options o;
        o.note = maybe([&] { return text(); });
        for (std::uint32_t n = pick(3); n > 0; --n) o.codes.push_back(static_cast<std::int32_t>(integer()));
        o.fee = static_cast<std::int32_t>(integer());
        o.stage = text();
        o.blob = bytes();
        o.totals = text_map([&] { return integer(); });
        static const char32_t chars[] = {U'a', U'\\', U'\u00e9', U'\u20ac', U'\U0001f600', U'\0'};
        o.escape = chars[pick(6)];
        if (pick(2)) o.direction = pick(2) ? records::Direction::Ascending : records::Direction::Descending;
        o.shape = maybe([&] { return shape(); });
        for (std::uint32_t n = pick(3); n > 0; --n) o.functions.push_back(static_cast<records::Fn>(pick(3)));
        return o;
    }
    records::Shape shape() {
        switch (pick(4)) {
            case 0: return records::Shape{};
            case 1: return records::Shape{floating()};
            case 2: return records::Shape{text()};
            default: return records::Shape{records::Rect{static_cast<std::int32_t>(integer()), 3}};
        }
    }
    records::Sample sample() {
        records::Sample s{text(), static_cast<std::int32_t>(integer()), maybe([&] { return integer(); }), bytes(), {},
                          pick(2) == 0, floating()};
        for (std::uint32_t n = pick(3); n > 0; --n) s.items.push_back({text(), pick(1000)});
        return s;
    }
    records::Expr expr(int depth) {
        records::Expr e{text(), {}};
        for (std::uint32_t n = depth > 0 ? pick(3) : 0; n > 0; --n) e.args.emplace_back(expr(depth - 1));
        return e;
    }
    Choice choice() {
        switch (pick(4)) {
            case 0: return Choice{};
            case 1: return Choice{std::optional<std::int32_t>{}};
            case 2: return Choice{std::optional<std::int32_t>{7}};
            default: return Choice{text_map([&] { return floating(); })};
        }
    }
    Maps maps() {
        Maps m;
        for (std::uint32_t n = pick(4) == 0 ? 30 + pick(20) : pick(5); n > 0; --n) m.many[text()] = text();
        for (std::uint32_t n = pick(5); n > 0; --n) m.reversed[text()] = integer();
        return m;
    }
    Mixed mixed() {
        Mixed m;
        m.gauges = text_map([&] { return maybe([&] { return floating(); }); });
        for (std::uint32_t n = pick(3); n > 0; --n) m.slots.push_back(maybe([&] { return text(); }));
        if (pick(3) != 0) m.layered.emplace(maybe([&] { return static_cast<std::int32_t>(integer()); }));
        if (pick(3) != 0) m.boxed.emplace(maybe([&] { return text(); }));
        m.z = integer();
        for (std::uint32_t n = pick(3); n > 0; --n) m.blobs.push_back(bytes());
        m.choice = choice();
        m.inner = text_map([&] { return records::Inner{text(), pick(50)}; });
        m.name_of_exactly_24_bytes = text();
        m.twenty_three_bytes_long = text();
        m.ascii_before = static_cast<std::uint16_t>(pick(70000));
        m.uml = pick(2) == 0;
        return m;
    }

private:
    std::mt19937 rng_;
};

TEST(DirectContent, MatchesTheRecordBytesRouteOnRandomValues) {
    RandomValues gen(20261214);
    for (int i = 0; i < 400 && !HasFailure(); ++i) {
        check_canonical_routes(gen.options());
        check_canonical_routes(gen.sample());
        check_canonical_routes(gen.expr(4));
        check_canonical_routes(gen.mixed());
        check_canonical_routes(gen.maps());
    }
}

// A record whose canonical bytes outgrow the writer's buffer several times over: they
// reach the hasher in pieces, its map's entries are put in order on the heap.
TEST(DirectContent, MatchesTheRecordBytesRouteOnALargeRecord) {
    Maps m;
    for (int i = 0; i < 3000; ++i) m.many["k" + std::to_string(i * 7919 % 100003)] = std::string(static_cast<std::size_t>(i % 40), 'v');
    for (int i = 0; i < 100; ++i) m.reversed["r" + std::to_string(i)] = i;
    const auto bytes = canonical_content_direct(m);
    ASSERT_TRUE(bytes);
    EXPECT_GT(bytes->size(), 4 * 16384u);
    EXPECT_EQ(bytes->capacity(), bytes->size());
    check_canonical_routes(m);
}

// Every input of the codec's fuzz corpus, and mutations of it, that reads as one of its
// record types.
TEST(DirectContent, MatchesTheRecordBytesRouteOnTheCodecCorpus) {
    const std::vector<Bytes> seeds = codec_corpus();
    ASSERT_FALSE(seeds.empty());
    int read = 0;
    const auto each_record = [&](const Bytes& input) {
        const auto check = [&](auto value) {
            if (!value) return;
            ++read;
            check_canonical_routes(*value);
        };
        check(schema_base::from_cbor<records::Sample>(input));
        check(schema_base::from_cbor<records::Options>(input));
        check(schema_base::from_cbor<records::Expr>(input));
        check(schema_base::from_cbor<records::Shape>(input));
        check(schema_base::from_cbor<records::StrictPair>(input));
    };
    for (const auto& seed : seeds) each_record(seed);
    EXPECT_GE(read, static_cast<int>(seeds.size()));
    std::mt19937 rng(4242);
    for (int i = 0; i < 2000 && !HasFailure(); ++i) each_record(mutated(seeds, rng));
}

records::Expr nested(int levels) {
    records::Expr e{"leaf", {}};
    for (int i = 0; i < levels; ++i) e = records::Expr{"n", {Box<records::Expr>(std::move(e))}};
    return e;
}

// Records that cannot be written or put in canonical form: the direct route declines
// and the entries give the reference's error.
TEST(DirectContent, DeclinesWhatTheRecordBytesRouteRefuses) {
    struct Case {
        const char* what;
        std::function<void()> check;
        std::string error;  // diagnostic of the error every entry returns
    };
    const auto refused = [](auto value) {
        return [value] {
            check_canonical_routes(value);
            EXPECT_FALSE(canonical_content_direct(value));
        };
    };
    records::Options bad_char;
    bad_char.escape = static_cast<char32_t>(0x110000);
    records::Options surrogate;
    surrogate.escape = static_cast<char32_t>(0xd800);
    records::Options no_name;
    no_name.direction = static_cast<records::Direction>(7);
    records::Options no_variant;
    no_variant.functions = {records::Fn::Abs, static_cast<records::Fn>(5)};
    records::Sample bad_text;
    bad_text.name = "\xfe";
    Mixed bad_key;
    bad_key.inner["\xff"] = {};
    Mixed bad_in_box;
    bad_in_box.boxed.emplace(std::optional<std::string>("\xc3"));
    const Case cases[] = {
        {"text not UTF-8", refused(bad_text), "Cbor(\"invalid UTF-8\")"},
        {"map key not UTF-8", refused(bad_key), "Cbor(\"invalid UTF-8\")"},
        {"boxed text not UTF-8", refused(bad_in_box), "Cbor(\"invalid UTF-8\")"},
        {"character past U+10FFFF", refused(bad_char), "Cbor(\"invalid UTF-8\")"},
        {"surrogate character", refused(surrogate), "Cbor(\"invalid UTF-8\")"},
        {"enum code without a name", refused(no_name), "Cbor(\"no name for enum code 7\")"},
        {"union without a written variant", refused(no_variant), "Cbor(\"Fn holds no variant that can be written\")"},
        {"one name twice", refused(Twice{1, 2}), "Cbor(\"duplicate map key in canonical object: Text(\\\"a\\\")\")"},
        {"nesting past the writer's limit", refused(nested(63)), "Cbor(\"recursion limit exceeded\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
    // The errors themselves, through the entry every stored record takes.
    EXPECT_EQ(canonical_content_hash(bad_text).error().diagnostic(), cases[0].error);
    EXPECT_EQ(canonical_content_hash(no_name).error().diagnostic(), cases[5].error);
    EXPECT_EQ(canonical_content_hash(no_variant).error().diagnostic(), cases[6].error);
    EXPECT_EQ(canonical_content_hash(Twice{1, 2}).error().diagnostic(), cases[7].error);
    EXPECT_EQ(canonical_content_hash(nested(63)).error().diagnostic(), cases[8].error);
    // One level less is written by both.
    check_canonical_routes(nested(62));
    EXPECT_TRUE(canonical_content_direct(nested(62)));
}

// Bytes the reader of the canonical form can check by eye: keys by length then bytes,
// absent values gone from maps and unions, kept in arrays, floats normalised.
TEST(DirectContent, WritesTheCanonicalBytesOfAMixedRecord) {
    Mixed m;
    m.gauges = {{"bb", -0.0}, {"a", std::nullopt}, {"c", std::numeric_limits<double>::quiet_NaN()}};
    m.slots = {std::nullopt};
    m.layered.emplace(std::nullopt);
    m.choice = Choice{std::optional<std::int32_t>{}};
    const auto bytes = canonical_content_direct(m);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), to_hex(hex("aa 61 7a 00 62 7a 7a 00 62 c3 bc f4"
                                         " 65 62 6c 6f 62 73 80 65 69 6e 6e 65 72 a0 65 73 6c 6f 74 73 81 f6"
                                         " 66 63 68 6f 69 63 65 a0 66 67 61 75 67 65 73 a2 61 63 f9 7e 00 62 62 62 f9 00 00"
                                         " 77 74 77 65 6e 74 79 5f 74 68 72 65 65 5f 62 79 74 65 73 5f 6c 6f 6e 67 60"
                                         " 78 18 6e 61 6d 65 5f 6f 66 5f 65 78 61 63 74 6c 79 5f 32 34 5f 62 79 74 65 73 60")));
    check_canonical_routes(m);
}

}  // namespace
}  // namespace morvane::canonical_cbor::testing
