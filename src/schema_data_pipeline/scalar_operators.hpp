#pragma once
// The operator of a binary scalar expression and the target type of a cast. Each value
// has a fixed code and a fixed name; on the wire it travels as its name, and a reader
// also takes the empty text (code 0) or the decimal code as text.

#include <cstdint>
#include <expected>
#include <string_view>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

enum class BinaryOperator : std::int32_t {
    BinaryOpUnspecified = 0,
    BinaryAdd = 1,
    BinarySub = 2,
    BinaryMul = 3,
    BinaryDiv = 4,
    BinaryMod = 5,
    BinaryEq = 6,
    BinaryNeq = 7,
    BinaryLt = 8,
    BinaryLte = 9,
    BinaryGt = 10,
    BinaryGte = 11,
    BinaryAnd = 12,
    BinaryOr = 13,
};
MORVANE_CBOR_DECLARE(BinaryOperator);

// The zero name is the bare `Unspecified`; the other ten carry the `Cast` prefix.
enum class CastType : std::int32_t {
    Unspecified = 0,
    CastInt32 = 1,
    CastInt64 = 2,
    CastFloat32 = 3,
    CastFloat64 = 4,
    CastString = 5,
    CastBool = 6,
    CastDate = 7,
    CastTimestamp = 8,
    CastBinary = 9,
    CastDecimal = 10,
};
MORVANE_CBOR_DECLARE(CastType);

// The value's wire name; empty for a variable holding an undeclared code.
std::string_view as_str(BinaryOperator op);
std::string_view as_str(CastType type);

// The value with this code, or the code back when no value has it.
std::expected<BinaryOperator, std::int32_t> try_binary_operator(std::int32_t code);
std::expected<CastType, std::int32_t> try_cast_type(std::int32_t code);

}  // namespace morvane::schema_data_pipeline
