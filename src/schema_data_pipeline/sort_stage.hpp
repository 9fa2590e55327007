#pragma once
// The sort stage: an optional comparison function, the stage's edge, an optional sort
// projection, a plain integer direction code and an optional list of per-key orders.
// Only a per-key order's `direction` is text-coded (`SortDirection`, written as its
// name); `sort_direction` stays an integer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/function.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

enum class SortDirection : std::int32_t { Ascending = 0, Descending = 1 };
MORVANE_CBOR_DECLARE(SortDirection);

// The value's wire name; empty for a variable holding an undeclared code.
std::string_view as_str(SortDirection direction);
// The value with this code, or the code back when no value has it.
std::expected<SortDirection, std::int32_t> try_sort_direction(std::int32_t code);

struct SortKeyOrder {
    SortDirection direction = SortDirection::Ascending;
    std::optional<bool> nulls_first;  // absent is a third state, not false
    bool operator==(const SortKeyOrder&) const = default;
};
MORVANE_CBOR_DECLARE(SortKeyOrder);

struct OrderStage {
    std::optional<Function> compare_function;
    std::optional<UnaryFlow> unary_flow;
    std::optional<RowColumnProjection> sort_projection;
    std::int32_t sort_direction = 0;
    std::optional<std::vector<SortKeyOrder>> key_orders;  // absent differs from empty
    bool operator==(const OrderStage&) const = default;
};
MORVANE_CBOR_DECLARE(OrderStage);

}  // namespace morvane::schema_data_pipeline
