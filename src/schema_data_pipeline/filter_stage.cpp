/*
 * Defines the CBOR form of the filter stage from the bottom up: path segments build projections,
 * projections go into queries, queries into groups, and groups into the two normal forms that the
 * stage holds beside its plain query lists. The definitions only map keys to members.
 */
#include "schema_data_pipeline/filter_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Every record here writes all of its members, absent optionals as null; missing keys
// and short arrays give the defaults.
MORVANE_CBOR_DEFINE(PathSegment, record<PathSegment>("PathSegment",
    field("field_name", &PathSegment::field_name),
    field("array_index", &PathSegment::array_index),
    field("map_key", &PathSegment::map_key)));

MORVANE_CBOR_DEFINE(Projection, record<Projection>("Projection",
    field("function", &Projection::function),
    field("path_segments", &Projection::path_segments)));

// Both lists have the same type, so swapping the two members would still compile and would
// exchange rows and columns on the wire.
MORVANE_CBOR_DEFINE(RowColumnProjection, record<RowColumnProjection>("RowColumnProjection",
    field("row_projection", &RowColumnProjection::row_projection),
    field("column_projection", &RowColumnProjection::column_projection)));

MORVANE_CBOR_DEFINE(FilterProjection, record<FilterProjection>("FilterProjection",
    field("row_filter", &FilterProjection::row_filter),
    field("projection", &FilterProjection::projection)));

MORVANE_CBOR_DEFINE(FilterQuery, record<FilterQuery>("FilterQuery",
    field("projection", &FilterQuery::projection),
    field("predicate_identifier", &FilterQuery::predicate_identifier),
    field("predicate_value", &FilterQuery::predicate_value),
    field("function", &FilterQuery::function)));

MORVANE_CBOR_DEFINE(OrGroup, record<OrGroup>("OrGroup",
    field("or_predicates", &OrGroup::or_predicates)));

MORVANE_CBOR_DEFINE(AndGroup, record<AndGroup>("AndGroup",
    field("and_predicates", &AndGroup::and_predicates)));

// The groups joined by "and" are OrGroups: (a or b) and c is two groups, of two queries and one.
MORVANE_CBOR_DEFINE(CnfFilter, record<CnfFilter>("CnfFilter",
    field("and_groups", &CnfFilter::and_groups)));

// The reverse nesting, with AndGroups inside: (a and b) or c is again two groups.
MORVANE_CBOR_DEFINE(DnfFilter, record<DnfFilter>("DnfFilter",
    field("or_groups", &DnfFilter::or_groups)));

// An absent minimum_should_match is written as null and so stays distinct from an explicit 0.
MORVANE_CBOR_DEFINE(FilterStage, record<FilterStage>("FilterStage",
    field("scan_filter", &FilterStage::scan_filter),
    field("must", &FilterStage::must),
    field("should", &FilterStage::should),
    field("must_not", &FilterStage::must_not),
    field("minimum_should_match", &FilterStage::minimum_should_match),
    field("cnf", &FilterStage::cnf),
    field("dnf", &FilterStage::dnf),
    field("projection", &FilterStage::projection),
    field("predicate_out_of_band", &FilterStage::predicate_out_of_band)));

}  // namespace morvane::schema_data_pipeline
