/*
 * Maps amounts, fractions and the typed value family to CBOR, from single values up to keyed,
 * matrix, tensor and generic containers. The definitions only pair keys with members and enforce
 * no relation between them.
 */
#include "schema_base/base/typed_value.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_base {

MORVANE_CBOR_DEFINE(Amount, record<Amount>("Amount",
    field("whole", &Amount::whole),
    field("fraction", &Amount::fraction)));

// Both parts are written as they stand, without reduction, so 2/4 and 1/2 encode differently.
MORVANE_CBOR_DEFINE(Fraction, record<Fraction>("Fraction",
    field("numerator", &Fraction::numerator),
    field("denominator", &Fraction::denominator)));

MORVANE_CBOR_DEFINE(KeyValueOption, record<KeyValueOption>("KeyValueOption",
    field("index_key", &KeyValueOption::index_key),
    field("data_value", &KeyValueOption::data_value)));

// One key per representation and no tag naming the one in use, so a reader has to look at the
// values themselves.
MORVANE_CBOR_DEFINE(TypedValue, record<TypedValue>("TypedValue",
    field("bytes_data", &TypedValue::bytes_data),
    field("string_data", &TypedValue::string_data),
    field("uint64_data", &TypedValue::uint64_data),
    field("int64_data", &TypedValue::int64_data),
    field("float_data", &TypedValue::float_data),
    field("double_data", &TypedValue::double_data),
    field("bool_data", &TypedValue::bool_data),
    field("bigint_data", &TypedValue::bigint_data),
    field("bigdecimal_data", &TypedValue::bigdecimal_data),
    field("amount_data", &TypedValue::amount_data),
    field("key_value_option", &TypedValue::key_value_option)));

// Shares "index_key" with KeyValueOption but stores its payload under "data" instead of
// "data_value", so the two maps are not interchangeable.
MORVANE_CBOR_DEFINE(KeyedTypedValue, record<KeyedTypedValue>("KeyedTypedValue",
    field("index_key", &KeyedTypedValue::index_key),
    field("data", &KeyedTypedValue::data)));

// Separate keys keep the index order: (1, 2) and (2, 1) stay distinct.
MORVANE_CBOR_DEFINE(MatrixTypedValue, record<MatrixTypedValue>("MatrixTypedValue",
    field("key_i", &MatrixTypedValue::key_i),
    field("key_j", &MatrixTypedValue::key_j),
    field("data", &MatrixTypedValue::data)));

MORVANE_CBOR_DEFINE(TensorTypedValue, record<TensorTypedValue>("TensorTypedValue",
    field("data", &TensorTypedValue::data)));

// Four shapes, each with a single and a list key; again no tag says which is filled.
MORVANE_CBOR_DEFINE(GenericTypedValue, record<GenericTypedValue>("GenericTypedValue",
    field("typed_value", &GenericTypedValue::typed_value),
    field("typed_value_list", &GenericTypedValue::typed_value_list),
    field("keyed_typed_value", &GenericTypedValue::keyed_typed_value),
    field("keyed_typed_value_list", &GenericTypedValue::keyed_typed_value_list),
    field("matrix_typed_value", &GenericTypedValue::matrix_typed_value),
    field("matrix_typed_value_list", &GenericTypedValue::matrix_typed_value_list),
    field("tensor_typed_value", &GenericTypedValue::tensor_typed_value),
    field("tensor_typed_value_list", &GenericTypedValue::tensor_typed_value_list)));

}  // namespace morvane::schema_base
