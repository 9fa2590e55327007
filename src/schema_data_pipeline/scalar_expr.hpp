#pragma once
// Scalar expressions: a computation over the values of one row, as a tree of column
// references, literals, operators, tests, case analyses, casts and function calls. The
// records are data only; nothing here evaluates them.
//
// The types live in their own namespace: `Binary`, `Function` and `Column` name other
// things in the pipeline records. Build a variant by its index, since `Not` and
// `Negate` share one payload type:
//   ScalarExpr{std::in_place_index<ScalarExpr::Not>, Box<ScalarExpr>(inner)}

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schema_base/box.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/scalar_operators.hpp"

namespace morvane::schema_data_pipeline::scalar {

using schema_base::Box;

// A constant. `Float64Bits` keeps a float's 64 bits as they are (NaN payloads, -0.0);
// `Binary` travels as an array of small integers, never as a byte string.
struct ScalarLiteral
    : std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string, std::vector<std::uint8_t>> {
    using variant::variant;
    enum Kind : std::size_t { Null, Bool, Int64, Float64Bits, Utf8, Binary };
};
MORVANE_CBOR_DECLARE(ScalarLiteral);

// The built-in function a call applies, written as its bare name.
enum class ScalarFunction : std::uint8_t {
    Coalesce,
    NullIf,
    Greatest,
    Least,
    Abs,
    Round,
    Floor,
    Ceil,
    Lower,
    Upper,
    Length,
    Trim,
    Substring,
    Concat,
    StringConcat,
};
MORVANE_CBOR_DECLARE(ScalarFunction);

struct ScalarExpr;
struct CaseBranch;

// The payloads of the struct variants. Operands are boxed; list elements are held by
// value. Every field is required on the wire except `operand`, `otherwise` and `escape`.
struct BinaryExpr {
    BinaryOperator op = BinaryOperator::BinaryOpUnspecified;
    Box<ScalarExpr> left;
    Box<ScalarExpr> right;
    bool operator==(const BinaryExpr&) const = default;
};

struct IsNullExpr {
    Box<ScalarExpr> expr;
    bool negated = false;
    bool operator==(const IsNullExpr&) const = default;
};

struct CaseExpr {
    // Not an aggregate: a ScalarExpr built from a Box would otherwise also try this
    // payload (its first member takes a Box), and copying an optional Box would then
    // depend on itself.
    CaseExpr() = default;
    std::optional<Box<ScalarExpr>> operand;
    std::vector<CaseBranch> branches;
    std::optional<Box<ScalarExpr>> otherwise;
    bool operator==(const CaseExpr&) const = default;
};

struct InListExpr {
    Box<ScalarExpr> expr;
    std::vector<ScalarExpr> list;
    bool negated = false;
    bool operator==(const InListExpr&) const = default;
};

struct BetweenExpr {
    Box<ScalarExpr> expr;
    Box<ScalarExpr> low;
    Box<ScalarExpr> high;
    bool negated = false;
    bool operator==(const BetweenExpr&) const = default;
};

struct LikeExpr {
    Box<ScalarExpr> expr;
    Box<ScalarExpr> pattern;
    bool case_insensitive = false;
    bool negated = false;
    std::optional<char32_t> escape;  // one Unicode scalar value
    bool operator==(const LikeExpr&) const = default;
};

struct CastExpr {
    Box<ScalarExpr> expr;
    CastType target = CastType::Unspecified;
    bool operator==(const CastExpr&) const = default;
};

struct FunctionExpr {
    ScalarFunction function = ScalarFunction::Coalesce;
    std::vector<ScalarExpr> args;
    bool operator==(const FunctionExpr&) const = default;
};

// The payloads a ScalarExpr converts from: every one but the two boxed operands, which
// only an index can tell apart.
template <class T>
constexpr bool is_expr_payload = std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, ScalarLiteral> ||
    std::is_same_v<T, BinaryExpr> || std::is_same_v<T, IsNullExpr> || std::is_same_v<T, CaseExpr> ||
    std::is_same_v<T, InListExpr> || std::is_same_v<T, BetweenExpr> || std::is_same_v<T, LikeExpr> ||
    std::is_same_v<T, CastExpr> || std::is_same_v<T, FunctionExpr>;

// `Column` stays the first alternative: a default expression must not allocate an
// operand (Box always holds one), or it would recurse without end.
struct ScalarExpr : std::variant<std::vector<std::string>, ScalarLiteral, BinaryExpr, Box<ScalarExpr>,
                                 Box<ScalarExpr>, IsNullExpr, CaseExpr, InListExpr, BetweenExpr, LikeExpr, CastExpr,
                                 FunctionExpr> {
    // Built from a payload or by index. Not the variant's own converting constructor:
    // clang, checking whether a copy could convert into a payload, then needs CaseBranch
    // complete before it is declared.
    ScalarExpr() = default;
    template <class T>
        requires is_expr_payload<std::remove_cvref_t<T>>
    ScalarExpr(T&& value) : variant(std::forward<T>(value)) {}  // NOLINT: implicit like the variant's
    template <std::size_t I, class... Args>
    explicit ScalarExpr(std::in_place_index_t<I> index, Args&&... args) : variant(index, std::forward<Args>(args)...) {}
    enum Kind : std::size_t { Column, Literal, Binary, Not, Negate, IsNull, Case, InList, Between, Like, Cast, Function };
};
MORVANE_CBOR_DECLARE(ScalarExpr);

struct CaseBranch {
    ScalarExpr when;
    ScalarExpr then;
    bool operator==(const CaseBranch&) const = default;
};
MORVANE_CBOR_DECLARE(CaseBranch);

}  // namespace morvane::schema_data_pipeline::scalar
