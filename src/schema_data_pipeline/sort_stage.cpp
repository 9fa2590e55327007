/*
 * Gives the sort stage and its per-key orders their CBOR form and converts sort directions to
 * names and from codes. One table backs the direction's codec and both lookups, so they agree on
 * names and codes.
 */
#include "schema_data_pipeline/sort_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {
namespace {

constexpr auto SORT_DIRECTIONS = schema_base::text_enum<SortDirection>({
    {"Ascending", SortDirection::Ascending},
    {"Descending", SortDirection::Descending},
});

}  // namespace

MORVANE_CBOR_DEFINE(SortDirection, SORT_DIRECTIONS);

std::string_view as_str(SortDirection direction) { return SORT_DIRECTIONS.name_of(direction); }
// Code 1 gives `Descending`, while 2 comes back as the error value.
std::expected<SortDirection, std::int32_t> try_sort_direction(std::int32_t code) {
    return SORT_DIRECTIONS.from_code(code);
}

// Leaving out an unset `nulls_first` keeps it distinct from false: the unset order is a map of one
// entry, the false one has two.
MORVANE_CBOR_DEFINE(SortKeyOrder, record<SortKeyOrder>("SortKeyOrder",
    field("direction", &SortKeyOrder::direction),
    field("nulls_first", &SortKeyOrder::nulls_first).skip_if_none()));

// A counted map: the three optional records are written as null, `key_orders` is left
// out when absent.
MORVANE_CBOR_DEFINE(OrderStage, record<OrderStage>("OrderStage",
    field("compare_function", &OrderStage::compare_function),
    field("unary_flow", &OrderStage::unary_flow),
    field("sort_projection", &OrderStage::sort_projection),
    field("sort_direction", &OrderStage::sort_direction),
    field("key_orders", &OrderStage::key_orders).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
