/*
 * Defines the CBOR field tables of the window stage and of the records nested in it. A frame is
 * reached through an analytic function, and functions, order columns and the watermark strategy
 * hang directly off WindowStage, so a change to a nested table also changes the encoded stage.
 */
#include "schema_data_pipeline/window_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Every record here writes all of its members, absent optionals as null.
MORVANE_CBOR_DEFINE(WatermarkStrategy, record<WatermarkStrategy>("WatermarkStrategy",
    field("kind", &WatermarkStrategy::kind),
    field("bounded_delay_ms", &WatermarkStrategy::bounded_delay_ms)));

// The two flags are independent: where nulls go is stated outright and does not follow from the
// sort direction.
MORVANE_CBOR_DEFINE(WindowOrderColumn, record<WindowOrderColumn>("WindowOrderColumn",
    field("column", &WindowOrderColumn::column),
    field("descending", &WindowOrderColumn::descending),
    field("nulls_first", &WindowOrderColumn::nulls_first)));

// An offset is written whatever its bound code is, so an offset left unset and a real offset of
// zero both appear as 0.
MORVANE_CBOR_DEFINE(WindowFrame, record<WindowFrame>("WindowFrame",
    field("start", &WindowFrame::start),
    field("start_offset", &WindowFrame::start_offset),
    field("end", &WindowFrame::end),
    field("end_offset", &WindowFrame::end_offset),
    field("mode", &WindowFrame::mode)));

// A function without a frame writes null, which stays distinct from a present frame whose five
// members are all zero.
MORVANE_CBOR_DEFINE(AnalyticFunction, record<AnalyticFunction>("AnalyticFunction",
    field("kind", &AnalyticFunction::kind),
    field("input_column", &AnalyticFunction::input_column),
    field("output_column", &AnalyticFunction::output_column),
    field("offset", &AnalyticFunction::offset),
    field("frame", &AnalyticFunction::frame)));

// Size, slide and gap are written for every kind of window, and those left unset go out as 0.
MORVANE_CBOR_DEFINE(WindowStage, record<WindowStage>("WindowStage",
    field("unary_flow", &WindowStage::unary_flow),
    field("kind", &WindowStage::kind),
    field("event_time_column", &WindowStage::event_time_column),
    field("size_ms", &WindowStage::size_ms),
    field("slide_ms", &WindowStage::slide_ms),
    field("gap_ms", &WindowStage::gap_ms),
    field("allowed_lateness_ms", &WindowStage::allowed_lateness_ms),
    field("watermark_strategy", &WindowStage::watermark_strategy),
    field("partition_by_columns", &WindowStage::partition_by_columns),
    field("order_by", &WindowStage::order_by),
    field("analytic_functions", &WindowStage::analytic_functions)));

}  // namespace morvane::schema_data_pipeline
