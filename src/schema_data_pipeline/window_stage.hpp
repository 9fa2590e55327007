#pragma once
// The window stage: event-time windows (size, slide, gap, lateness, an optional
// watermark strategy) over partitioned, ordered rows, and the analytic functions it
// computes with their frames. Codes are plain integers; nothing here evaluates a window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct WatermarkStrategy {
    std::int32_t kind = 0;
    std::int64_t bounded_delay_ms = 0;
    bool operator==(const WatermarkStrategy&) const = default;
};
MORVANE_CBOR_DECLARE(WatermarkStrategy);

struct WindowOrderColumn {
    std::string column;
    bool descending = false;
    bool nulls_first = false;
    bool operator==(const WindowOrderColumn&) const = default;
};
MORVANE_CBOR_DECLARE(WindowOrderColumn);

// Each bound is a code followed by its offset.
struct WindowFrame {
    std::int32_t start = 0;
    std::int64_t start_offset = 0;
    std::int32_t end = 0;
    std::int64_t end_offset = 0;
    std::int32_t mode = 0;
    bool operator==(const WindowFrame&) const = default;
};
MORVANE_CBOR_DECLARE(WindowFrame);

struct AnalyticFunction {
    std::int32_t kind = 0;
    std::string input_column;
    std::string output_column;
    std::int64_t offset = 0;
    std::optional<WindowFrame> frame;
    bool operator==(const AnalyticFunction&) const = default;
};
MORVANE_CBOR_DECLARE(AnalyticFunction);

struct WindowStage {
    std::optional<UnaryFlow> unary_flow;
    std::int32_t kind = 0;
    std::string event_time_column;
    std::int64_t size_ms = 0;
    std::int64_t slide_ms = 0;
    std::int64_t gap_ms = 0;
    std::int64_t allowed_lateness_ms = 0;
    std::optional<WatermarkStrategy> watermark_strategy;
    std::vector<std::string> partition_by_columns;
    std::vector<WindowOrderColumn> order_by;
    std::vector<AnalyticFunction> analytic_functions;
    bool operator==(const WindowStage&) const = default;
};
MORVANE_CBOR_DECLARE(WindowStage);

}  // namespace morvane::schema_data_pipeline
