#pragma once
// A transform binding with every field set, for the function record tests and the fuzz seeds.

#include <cstdint>
#include <limits>

#include "schema_data_pipeline/transform_binding.hpp"

namespace morvane::schema_data_pipeline::testing {

inline TransformBinding full_binding() {
    const primary_key::DatasetReference dataset{3, std::nullopt, "t", 9, 1};
    return TransformBinding{"b1", "ns.fn", "1.0", dataset, primary_key::DatasetReference{}, -1, "0 * * * *", true,
                            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 2, 3, 4,
                            true, {1, -1}, "o", "d", -3, 100, 200, 5};
}

}  // namespace morvane::schema_data_pipeline::testing
