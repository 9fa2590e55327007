/*
 * Binds each test record, enum and union to the codec by listing its fields or variants with their
 * names. The order of a list is part of the format: it gives the positions used by the array form
 * and by integer identifiers.
 */
#include "schema_base/support/test_records.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_base::testing {

MORVANE_CBOR_DEFINE(Inner, record<Inner>("Inner", field("key", &Inner::key), field("value", &Inner::value)));

MORVANE_CBOR_DEFINE(Sample, record<Sample>("Sample",
    field("name", &Sample::name),
    field("count", &Sample::count),
    field("limit", &Sample::limit),
    field("data", &Sample::data),
    field("items", &Sample::items),
    field("flag", &Sample::flag),
    field("ratio", &Sample::ratio)));

MORVANE_CBOR_DEFINE(StrictPair, record<StrictPair>("StrictPair",
    field("a", &StrictPair::a),
    field("b", &StrictPair::b))
    .strict_keys()
    .required());

MORVANE_CBOR_DEFINE(Single, record<Single>("Single", field("only", &Single::only)).required());

MORVANE_CBOR_DEFINE(DefaultFirst, record<DefaultFirst>("DefaultFirst",
    field("a", &DefaultFirst::a).with_default(),
    field("b", &DefaultFirst::b))
    .required());

namespace {
// The codec and both lookups below share this table, so a name and its code cannot drift apart
// between them.
constexpr auto DIRECTIONS = schema_base::text_enum<Direction>({
    {"Ascending", Direction::Ascending},
    {"Descending", Direction::Descending},
});
}  // namespace

MORVANE_CBOR_DEFINE(Direction, DIRECTIONS);

// A code outside the table gives an empty view here, while `try_direction` hands the refused code
// back as its error.
std::string_view as_str(Direction d) { return DIRECTIONS.name_of(d); }
std::expected<Direction, std::int32_t> try_direction(std::int32_t code) { return DIRECTIONS.from_code(code); }

MORVANE_CBOR_DEFINE(Fn, variants<Fn>("Fn", unit<0>("Abs"), unit<1>("Lower"), unit<2>("Upper")));

MORVANE_CBOR_DEFINE(OldSquare, record<OldSquare>("OldSquare", field("side", &OldSquare::side)));

namespace {
// Index 3 is the `Rect` alternative of `Shape`. A side of 3 becomes Rect{3, 3}, so the value is
// written back as a `Rect`.
Shape square_to_rect(OldSquare&& s) { return Shape{std::in_place_index<3>, Rect{s.side, s.side}}; }
}  // namespace

// The template numbers pick the alternative of the std::variant, while integer identifiers follow
// the listed order. `Square` is therefore read as index 4 although `Shape` has no such
// alternative, and the alias `Round` takes no index.
MORVANE_CBOR_DEFINE(Shape, variants<Shape>("Shape",
    unit<0>("Empty"),
    newtype<1>("Circle").alias("Round"),
    newtype<2>("Label"),
    struct_variant<3>(record<Rect>("Rect", field("w", &Rect::w), field("h", &Rect::h)).required()),
    read_only<OldSquare, Shape>("Square", &square_to_rect)));

MORVANE_CBOR_DEFINE(Options, record<Options>("Options",
    field("note", &Options::note).skip_if_none(),
    field("codes", &Options::codes).skip_if_empty(),
    field("fee", &Options::fee).null_as_default(),
    field("stage", &Options::stage).alias("kind"),
    field("blob", &Options::blob).byte_string(),
    field("totals", &Options::totals),
    field("escape", &Options::escape),
    field("direction", &Options::direction),
    field("shape", &Options::shape),
    field("functions", &Options::functions)));

MORVANE_CBOR_DEFINE(Expr, record<Expr>("Expr", field("op", &Expr::op), field("args", &Expr::args)));

MORVANE_CBOR_DEFINE(HashLike, record<HashLike>("HashLike",
    field("bytes_data", &HashLike::bytes_data),
    field("hash_type", &HashLike::hash_type)));

}  // namespace morvane::schema_base::testing
