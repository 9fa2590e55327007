#pragma once
// How far a trailing stop trails the price: by an amount or by a fraction of the price.

#include <optional>
#include <variant>

#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_tx {

// Variant TrailAmount (an Amount) or TrailPercent (a Fraction).
struct TrailType : std::variant<schema_base::Amount, schema_base::Fraction> {
    using variant::variant;
    bool operator==(const TrailType& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(TrailType);

// A stop without a trail is present all the same: it differs from no stop.
struct TrailingStop {
    std::optional<TrailType> trail_type;
    bool operator==(const TrailingStop&) const = default;
};
MORVANE_CBOR_DECLARE(TrailingStop);

}  // namespace morvane::schema_tx
