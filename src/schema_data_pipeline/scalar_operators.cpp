/*
 * Holds one table per enum, pairing each value with its wire name, and lets the CBOR codecs, the
 * name lookups and the code lookups share it. A new enumerator in the header therefore needs a row
 * here before any of them knows it.
 */
#include "schema_data_pipeline/scalar_operators.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {
namespace {

// A reader given the text "6" gets `BinaryEq`, which is then written back as "BinaryEq", so number
// texts do not survive a round trip.
constexpr auto BINARY_OPERATORS = schema_base::text_enum<BinaryOperator>({
    {"BinaryOpUnspecified", BinaryOperator::BinaryOpUnspecified},
    {"BinaryAdd", BinaryOperator::BinaryAdd},
    {"BinarySub", BinaryOperator::BinarySub},
    {"BinaryMul", BinaryOperator::BinaryMul},
    {"BinaryDiv", BinaryOperator::BinaryDiv},
    {"BinaryMod", BinaryOperator::BinaryMod},
    {"BinaryEq", BinaryOperator::BinaryEq},
    {"BinaryNeq", BinaryOperator::BinaryNeq},
    {"BinaryLt", BinaryOperator::BinaryLt},
    {"BinaryLte", BinaryOperator::BinaryLte},
    {"BinaryGt", BinaryOperator::BinaryGt},
    {"BinaryGte", BinaryOperator::BinaryGte},
    {"BinaryAnd", BinaryOperator::BinaryAnd},
    {"BinaryOr", BinaryOperator::BinaryOr},
});

constexpr auto CAST_TYPES = schema_base::text_enum<CastType>({
    {"Unspecified", CastType::Unspecified},
    {"CastInt32", CastType::CastInt32},
    {"CastInt64", CastType::CastInt64},
    {"CastFloat32", CastType::CastFloat32},
    {"CastFloat64", CastType::CastFloat64},
    {"CastString", CastType::CastString},
    {"CastBool", CastType::CastBool},
    {"CastDate", CastType::CastDate},
    {"CastTimestamp", CastType::CastTimestamp},
    {"CastBinary", CastType::CastBinary},
    {"CastDecimal", CastType::CastDecimal},
});

}  // namespace

MORVANE_CBOR_DEFINE(BinaryOperator, BINARY_OPERATORS);
MORVANE_CBOR_DEFINE(CastType, CAST_TYPES);

std::string_view as_str(BinaryOperator op) { return BINARY_OPERATORS.name_of(op); }
std::string_view as_str(CastType type) { return CAST_TYPES.name_of(type); }

// Code 13 gives `BinaryOr`, while 14 comes back as the error value.
std::expected<BinaryOperator, std::int32_t> try_binary_operator(std::int32_t code) {
    return BINARY_OPERATORS.from_code(code);
}
// Code 0 succeeds with `Unspecified`, so a caller that needs a real target has to test for it
// separately.
std::expected<CastType, std::int32_t> try_cast_type(std::int32_t code) { return CAST_TYPES.from_code(code); }

}  // namespace morvane::schema_data_pipeline
