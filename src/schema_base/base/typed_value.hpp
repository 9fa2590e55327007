#pragma once
// Typed values: value slots of several kinds (bytes, text, integers, booleans, an
// amount, a key/value option, and numbers carried as text), their keyed, matrix and
// tensor shapes, and exact amounts and fractions. Plain data: nothing here computes
// with them or checks one member against another.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_base {

// A whole part and a fraction part; no scale is fixed and nothing ties the two together.
struct Amount {
    std::int64_t whole = 0;
    std::int64_t fraction = 0;
    bool operator==(const Amount&) const = default;
};
MORVANE_CBOR_DECLARE(Amount);

struct Fraction {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    bool operator==(const Fraction&) const = default;
};
MORVANE_CBOR_DECLARE(Fraction);

struct KeyValueOption {
    std::string index_key;
    std::string data_value;
    bool operator==(const KeyValueOption&) const = default;
};
MORVANE_CBOR_DECLARE(KeyValueOption);

// Every member independent and optional; the four numeric kinds travel as text.
struct TypedValue {
    std::optional<std::vector<std::uint8_t>> bytes_data;
    std::optional<std::string> string_data;
    std::optional<std::uint64_t> uint64_data;
    std::optional<std::int64_t> int64_data;
    std::optional<std::string> float_data;
    std::optional<std::string> double_data;
    std::optional<bool> bool_data;
    std::optional<std::string> bigint_data;
    std::optional<std::string> bigdecimal_data;
    std::optional<Amount> amount_data;
    std::optional<KeyValueOption> key_value_option;
    bool operator==(const TypedValue&) const = default;
};
MORVANE_CBOR_DECLARE(TypedValue);

struct KeyedTypedValue {
    std::optional<TypedValue> index_key;
    std::optional<TypedValue> data;
    bool operator==(const KeyedTypedValue&) const = default;
};
MORVANE_CBOR_DECLARE(KeyedTypedValue);

struct MatrixTypedValue {
    std::optional<TypedValue> key_i;
    std::optional<TypedValue> key_j;
    std::optional<TypedValue> data;
    bool operator==(const MatrixTypedValue&) const = default;
};
MORVANE_CBOR_DECLARE(MatrixTypedValue);

struct TensorTypedValue {
    std::vector<KeyedTypedValue> data;
    bool operator==(const TensorTypedValue&) const = default;
};
MORVANE_CBOR_DECLARE(TensorTypedValue);

// A typed value in every shape at once; any combination of members may be set.
struct GenericTypedValue {
    std::optional<TypedValue> typed_value;
    std::vector<TypedValue> typed_value_list;
    std::optional<KeyedTypedValue> keyed_typed_value;
    std::vector<KeyedTypedValue> keyed_typed_value_list;
    std::optional<MatrixTypedValue> matrix_typed_value;
    std::vector<MatrixTypedValue> matrix_typed_value_list;
    std::optional<TensorTypedValue> tensor_typed_value;
    std::vector<TensorTypedValue> tensor_typed_value_list;
    bool operator==(const GenericTypedValue&) const = default;
};
MORVANE_CBOR_DECLARE(GenericTypedValue);

}  // namespace morvane::schema_base
