#pragma once
// The filter stage and what it is built from: projections along paths of field, index
// and key segments, predicate queries, CNF/DNF groups of queries, and the stage itself.
// Every record writes all of its members (absent optionals as null); nothing here
// evaluates a filter. `RowColumnProjection` and `FilterStage` are also held, optionally,
// by other stages, sources and operators.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/function.hpp"

namespace morvane::schema_data_pipeline {

struct PathSegment {
    std::optional<std::string> field_name;
    std::optional<std::int32_t> array_index;
    std::optional<std::string> map_key;
    bool operator==(const PathSegment&) const = default;
};
MORVANE_CBOR_DECLARE(PathSegment);

struct Projection {
    std::optional<Function> function;
    std::vector<PathSegment> path_segments;
    bool operator==(const Projection&) const = default;
};
MORVANE_CBOR_DECLARE(Projection);

struct RowColumnProjection {
    std::vector<Projection> row_projection;
    std::vector<Projection> column_projection;
    bool operator==(const RowColumnProjection&) const = default;
};
MORVANE_CBOR_DECLARE(RowColumnProjection);

struct FilterProjection {
    std::optional<primary_key::PrimaryKeyId> row_filter;
    std::optional<RowColumnProjection> projection;
    bool operator==(const FilterProjection&) const = default;
};
MORVANE_CBOR_DECLARE(FilterProjection);

struct FilterQuery {
    std::optional<FilterProjection> projection;
    std::int32_t predicate_identifier = 0;
    std::optional<schema_base::TypedValue> predicate_value;
    std::optional<Function> function;
    bool operator==(const FilterQuery&) const = default;
};
MORVANE_CBOR_DECLARE(FilterQuery);

struct OrGroup {
    std::vector<FilterQuery> or_predicates;
    bool operator==(const OrGroup&) const = default;
};
MORVANE_CBOR_DECLARE(OrGroup);

struct AndGroup {
    std::vector<FilterQuery> and_predicates;
    bool operator==(const AndGroup&) const = default;
};
MORVANE_CBOR_DECLARE(AndGroup);

// Conjunctive normal form: every OR group must hold.
struct CnfFilter {
    std::vector<OrGroup> and_groups;
    bool operator==(const CnfFilter&) const = default;
};
MORVANE_CBOR_DECLARE(CnfFilter);

// Disjunctive normal form: one AND group must hold.
struct DnfFilter {
    std::vector<AndGroup> or_groups;
    bool operator==(const DnfFilter&) const = default;
};
MORVANE_CBOR_DECLARE(DnfFilter);

struct FilterStage {
    std::optional<Function> scan_filter;
    std::vector<FilterQuery> must;
    std::vector<FilterQuery> should;
    std::vector<FilterQuery> must_not;
    std::optional<std::uint32_t> minimum_should_match;
    std::optional<CnfFilter> cnf;
    std::optional<DnfFilter> dnf;
    std::optional<RowColumnProjection> projection;
    bool predicate_out_of_band = false;
    bool operator==(const FilterStage&) const = default;
};
MORVANE_CBOR_DECLARE(FilterStage);

}  // namespace morvane::schema_data_pipeline
