#pragma once
// How something was rated: a simple or a complex rating plus two integer-coded settings
// (model policy, rating type) that these records carry without interpreting.
//
// None of these records has a default on read: SimpleRating needs all three numbers,
// RatingData its two integers, and neither payload nor RatingData accepts a short array.
// SimpleRating has `hardness` before `confidence`, ComplexRating the other way round;
// each keeps its own order on the wire.

#include <cstdint>
#include <optional>
#include <variant>

#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_rating {

struct SimpleRating {
    std::int32_t rating = 0;
    std::int32_t hardness = 0;
    std::int32_t confidence = 0;
    bool operator==(const SimpleRating&) const = default;
};
MORVANE_CBOR_DECLARE(SimpleRating);

struct ComplexRating {
    std::optional<schema_base::TypedValue> label_rating;
    std::optional<schema_base::TypedValue> confidence;
    std::optional<schema_base::TypedValue> hardness;
    bool operator==(const ComplexRating&) const = default;
};
MORVANE_CBOR_DECLARE(ComplexRating);

// Variant Simple or Complex; no default variant on the wire.
struct Rating : std::variant<SimpleRating, ComplexRating> {
    using variant::variant;
    bool operator==(const Rating& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(Rating);

struct RatingData {
    std::int32_t model_policy = 0;
    std::int32_t rating_type = 0;
    std::optional<Rating> rating;
    bool operator==(const RatingData&) const = default;
};
MORVANE_CBOR_DECLARE(RatingData);

}  // namespace morvane::schema_rating
