/*
 * Maps scalar expression trees to CBOR and back, with one wire name for each alternative of a
 * variant. The expression codec calls itself for boxed operands and for the elements of lists, and
 * hands literals, operators, cast types, function names and case branches to their own codecs.
 * Each entry ties a name to an alternative's index rather than to its type, which is what keeps
 * `Not` and `Negate` apart.
 */
#include "schema_data_pipeline/scalar_expr.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline::scalar {

// The variant name carries meaning that the payload lacks, since `Int64` and `Float64Bits` both
// hold plain integers: 4607182418800017408 under `Float64Bits` is the double 1.0, under `Int64` it
// is that number.
MORVANE_CBOR_DEFINE(ScalarLiteral, variants<ScalarLiteral>("ScalarLiteral",
    unit<ScalarLiteral::Null>("Null"),
    newtype<ScalarLiteral::Bool>("Bool"),
    newtype<ScalarLiteral::Int64>("Int64"),
    newtype<ScalarLiteral::Float64Bits>("Float64Bits"),
    newtype<ScalarLiteral::Utf8>("Utf8"),
    newtype<ScalarLiteral::Binary>("Binary")));

// Each number is the enumerator's position in the header, so `Round`, the sixth, is 5. An
// enumerator inserted before it shifts the later positions, and these entries must shift too, or
// names would select the wrong functions.
MORVANE_CBOR_DEFINE(ScalarFunction, variants<ScalarFunction>("ScalarFunction",
    unit<0>("Coalesce"),
    unit<1>("NullIf"),
    unit<2>("Greatest"),
    unit<3>("Least"),
    unit<4>("Abs"),
    unit<5>("Round"),
    unit<6>("Floor"),
    unit<7>("Ceil"),
    unit<8>("Lower"),
    unit<9>("Upper"),
    unit<10>("Length"),
    unit<11>("Trim"),
    unit<12>("Substring"),
    unit<13>("Concat"),
    unit<14>("StringConcat")));

// Struct-variant payloads have no record-level default: a missing field fails, except
// the optional `operand`, `otherwise` and `escape`, which the array form still needs.
MORVANE_CBOR_DEFINE(ScalarExpr, variants<ScalarExpr>("ScalarExpr",
    newtype<ScalarExpr::Column>("Column"),
    newtype<ScalarExpr::Literal>("Literal"),
    struct_variant<ScalarExpr::Binary>(record<BinaryExpr>("Binary",
        field("op", &BinaryExpr::op),
        field("left", &BinaryExpr::left),
        field("right", &BinaryExpr::right)).required()),
    newtype<ScalarExpr::Not>("Not"),
    newtype<ScalarExpr::Negate>("Negate"),
    struct_variant<ScalarExpr::IsNull>(record<IsNullExpr>("IsNull",
        field("expr", &IsNullExpr::expr),
        field("negated", &IsNullExpr::negated)).required()),
    struct_variant<ScalarExpr::Case>(record<CaseExpr>("Case",
        field("operand", &CaseExpr::operand),
        field("branches", &CaseExpr::branches),
        field("otherwise", &CaseExpr::otherwise)).required()),
    struct_variant<ScalarExpr::InList>(record<InListExpr>("InList",
        field("expr", &InListExpr::expr),
        field("list", &InListExpr::list),
        field("negated", &InListExpr::negated)).required()),
    struct_variant<ScalarExpr::Between>(record<BetweenExpr>("Between",
        field("expr", &BetweenExpr::expr),
        field("low", &BetweenExpr::low),
        field("high", &BetweenExpr::high),
        field("negated", &BetweenExpr::negated)).required()),
    struct_variant<ScalarExpr::Like>(record<LikeExpr>("Like",
        field("expr", &LikeExpr::expr),
        field("pattern", &LikeExpr::pattern),
        field("case_insensitive", &LikeExpr::case_insensitive),
        field("negated", &LikeExpr::negated),
        field("escape", &LikeExpr::escape)).required()),
    struct_variant<ScalarExpr::Cast>(record<CastExpr>("Cast",
        field("expr", &CastExpr::expr),
        field("target", &CastExpr::target)).required()),
    struct_variant<ScalarExpr::Function>(record<FunctionExpr>("Function",
        field("function", &FunctionExpr::function),
        field("args", &FunctionExpr::args)).required())));

// Both halves must be given, because a default expression is a column reference with no name
// parts, and a missing `then` would otherwise pass as one.
MORVANE_CBOR_DEFINE(CaseBranch, record<CaseBranch>("CaseBranch",
    field("when", &CaseBranch::when),
    field("then", &CaseBranch::then)).required());

}  // namespace morvane::schema_data_pipeline::scalar
