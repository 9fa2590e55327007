/*
 * Builds one Dataflow value of a requested length from nothing but a stage count. large_dataflow
 * numbers the stages from zero, and operation uses that number twice: its remainder by 14 picks
 * the kind of stage, and the number itself varies the members of the stage. The small builders
 * edge, builtin and projection supply parts that several stage builders share. No random source,
 * clock or shared state is involved, so two calls with the same count build equal values. A count
 * below 14 leaves some kinds out.
 */
#pragma once
// A large, realistic dataflow for the codec benchmark and its round-trip test: stages of
// every kind in a repeating mix, filters with predicate lists, typed values and
// projections, project stages whose column expressions hold nested scalar expressions,
// transforms with edges and operator invocations, joins, windows with analytic
// functions and HTTP fetches with headers, beside a source, a sink and overlays.

#include <cstdint>
#include <string>
#include <utility>

#include "schema_data_pipeline/dataflow.hpp"

namespace morvane::schema_data_pipeline::testing {

// The channel type cycles through 0, 1 and 2, so neighbouring edges differ: edge(4) gets 1 and
// edge(5) gets 2.
inline StageEdge edge(std::size_t i) {
    StageEdge e;
    e.input_id = {primary_key::PrimaryKeyId{}};
    e.channel_type = static_cast<std::int32_t>(i % 3);
    e.cardinality = 1;
    return e;
}

inline Function builtin(std::int32_t code) {
    Function f;
    f.builtin_function = code;
    // The hash text is derived from the code, not computed from an artifact: code 12 gives 12 *
    // 7919 = 95028. The product is a 32-bit integer, so a code above 271181 would overflow; the
    // callers here pass at most 49.
    f.udf_artifact_hash = "blake3:" + std::to_string(code * 7919);
    return f;
}

inline RowColumnProjection projection(std::size_t i) {
    RowColumnProjection p;
    for (const char* name : {"customer", "orders", "total"}) {
        Projection col;
        // A path is a name followed by an index, and each segment sets just one of its three
        // optionals. For i = 7 the index is 2.
        col.path_segments = {PathSegment{name, std::nullopt, std::nullopt},
                             PathSegment{std::nullopt, static_cast<std::int32_t>(i % 5), std::nullopt}};
        p.column_projection.push_back(std::move(col));
    }
    return p;
}

// The first two queries land in must and the third in should, so both lists are filled. The region
// wraps at 40: for i = 39 the three values are region-39, region-0 and region-1.
inline FilterStage filter(std::size_t i) {
    FilterStage f;
    for (std::size_t k = 0; k < 3; ++k) {
        FilterQuery q;
        q.predicate_identifier = static_cast<std::int32_t>(k + 1);
        schema_base::TypedValue v;
        v.string_data = "region-" + std::to_string((i + k) % 40);
        // The same typed value carries a string and an integer, so the codec has two set members
        // to write here.
        v.int64_data = static_cast<std::int64_t>(i * 31 + k);
        q.predicate_value = v;
        q.projection = FilterProjection{std::nullopt, projection(i + k)};
        (k == 2 ? f.should : f.must).push_back(std::move(q));
    }
    // There is one should query, so 1 is also the highest minimum that this filter could meet.
    f.minimum_should_match = 1;
    f.projection = projection(i);
    return f;
}

// A scalar expression `depth` levels deep: casts, arithmetic, a case and a function call.
inline scalar::ScalarExpr expression(std::size_t i, int depth) {
    using namespace scalar;
    // Serves two purposes: it ends the recursion at depth zero, and it is the fallback of the case
    // expression at levels that build one.
    const ScalarExpr column{std::in_place_index<ScalarExpr::Column>,
                            std::vector<std::string>{"orders", "c" + std::to_string(i % 9)}};
    const ScalarExpr literal{std::in_place_index<ScalarExpr::Literal>,
                             ScalarLiteral{std::in_place_index<ScalarLiteral::Int64>, static_cast<std::int64_t>(i)}};
    if (depth <= 0) return column;
    // Recurses once per level, so the nesting grows linearly with depth. The index rises as the
    // depth falls: expression(11, 6) ends in the column c8, because 17 % 9 is 8.
    const ScalarExpr inner = expression(i + 1, depth - 1);
    switch (depth % 3) {
        case 0:
            return ScalarExpr{std::in_place_index<ScalarExpr::Binary>,
                              BinaryExpr{BinaryOperator::BinaryMul, inner, literal}};
        case 1: {
            CaseExpr c;
            c.branches = {CaseBranch{ScalarExpr{std::in_place_index<ScalarExpr::IsNull>, IsNullExpr{inner, false}},
                                     literal}};
            c.otherwise = Box<ScalarExpr>(column);
            return ScalarExpr{std::in_place_index<ScalarExpr::Case>, std::move(c)};
        }
        default:
            return ScalarExpr{std::in_place_index<ScalarExpr::Function>,
                              FunctionExpr{ScalarFunction::Coalesce,
                                           {ScalarExpr{std::in_place_index<ScalarExpr::Cast>,
                                                       CastExpr{inner, CastType::CastFloat64}},
                                            literal}}};
    }
}

inline ProjectStage project(std::size_t i) {
    ProjectStage p;
    p.unary_flow = UnaryFlow{edge(i), edge(i + 1)};
    p.columns = {"id", "name", "total"};
    p.output_column = "score_" + std::to_string(i % 13);
    ColumnExpression e;
    e.kind = 3;
    // Depth 6 nests a multiplication, a Coalesce over a cast and a case, then the same three again
    // around a plain column, following depth % 3 from 6 down to 1.
    e.scalar = expression(i, 6);
    if (i % 4 == 0) {
        e.bayesian_score = BayesianScore{"rating", "votes", "weight", 0x4024000000000000, 0x400c000000000000,
                                         0x4039000000000000, 0x3ff0000000000000, {{"a", 1}, {"verified", 3}}};
    }
    p.expression = std::move(e);
    return p;
}

inline TransformStage transform(std::size_t i) {
    TransformStage t;
    t.transform_function = builtin(static_cast<std::int32_t>(i % 50));
    t.built_in_transform = {1, 4, static_cast<std::int32_t>(i % 7)};
    t.target_columns = {"payload", "amount"};
    t.stage_input = edge(i);
    t.stage_output = {edge(i + 1), edge(i + 2)};
    // Only the name is set; the other members of the invocation stay at their defaults.
    OperatorInvocation op;
    op.name = "json_rows_transform";
    t.operator_invocation = std::move(op);
    t.guard = StagePredicate{1, "status", "active", 10};
    return t;
}

inline WindowStage window(std::size_t i) {
    WindowStage w;
    w.unary_flow = UnaryFlow{edge(i), std::nullopt};
    w.kind = 2;
    w.event_time_column = "event_ts";
    w.size_ms = 60000;
    // The slide is a quarter of the size, so successive windows overlap.
    w.slide_ms = 15000;
    w.watermark_strategy = WatermarkStrategy{1, 5000};
    w.partition_by_columns = {"customer_id"};
    w.order_by = {WindowOrderColumn{"event_ts", false, true}};
    for (std::int32_t k = 0; k < 3; ++k) {
        // k is the function code, the output suffix and the offset at once, which keeps the three
        // entries distinct. The frame starts at offset -10, so a negative number is written too.
        w.analytic_functions.push_back(AnalyticFunction{k, "amount", "amount_" + std::to_string(k), k,
                                                        WindowFrame{0, -10, 1, 0, 1}});
    }
    return w;
}

inline HttpFetchStage http_fetch(std::size_t i) {
    HttpFetchStage h;
    h.http_method = "GET";
    // The braces are part of the stored text and nothing is substituted here. The shard is the
    // same i % 16 as in the X-Shard header below, for example 11 for stage 27.
    h.url_template = "https://api.example.test/v2/accounts/{account}/events?page={page}&shard=" + std::to_string(i % 16);
    h.headers = {{"Accept", "application/json"}, {"X-Request-Source", "pipeline"}, {"X-Shard", std::to_string(i % 16)}};
    h.auth_kind = "bearer";
    h.auth_secret_ref = "secrets/events-api";
    h.response_path = "$.data.items";
    h.response_fields = {{"$.id", "id", "Int64"}, {"$.ts", "event_ts", "Timestamp(ms)"}, {"$.name", "name", "Utf8"}};
    h.timeout_ms = 30000;
    h.max_concurrent = 8;
    h.pagination = HttpPagePagination{"page", "$.page", "$.total_pages", "$.data.items", 100, 10000};
    return h;
}

inline PipelineOperation operation(std::size_t i) {
    using Op = PipelineOperation;
    // A new kind needs its own case and a larger divisor; otherwise its case is never reached, or
    // the default takes it. Today the default is reached for remainder 13 alone.
    switch (i % 14) {
        case 0: return Op{std::in_place_index<Op::Filter>, filter(i)};
        case 1: return Op{std::in_place_index<Op::Transform>, transform(i)};
        case 2: {
            FoldStage f;
            f.reduce_function = builtin(12);
            f.unary_flow = UnaryFlow{edge(i), edge(i + 1)};
            f.group_by_columns = projection(i);
            f.aggregates = {FoldColumn{builtin(3), "amount", "total"}, FoldColumn{std::nullopt, "id", "n"}};
            return Op{std::in_place_index<Op::Aggregate>, std::move(f)};
        }
        case 3: {
            MergeStage m;
            m.fan_in = {FanIn{{edge(i), edge(i + 1)}, edge(i + 2)}};
            m.join_keys = {"id"};
            return Op{std::in_place_index<Op::Merge>, std::move(m)};
        }
        case 4: {
            OrderStage o;
            o.unary_flow = UnaryFlow{edge(i), std::nullopt};
            o.sort_projection = projection(i);
            // One order is spelled out and the other left at its defaults, so both forms are
            // encoded.
            o.key_orders = std::vector<SortKeyOrder>{{SortDirection::Descending, true}, {}};
            return Op{std::in_place_index<Op::Sort>, std::move(o)};
        }
        case 5: {
            ExchangeStage e;
            e.unary_flow = UnaryFlow{edge(i), edge(i + 1)};
            e.strategy = 1;
            e.partition_count = 16;
            e.partition_key_columns = projection(i);
            return Op{std::in_place_index<Op::Exchange>, std::move(e)};
        }
        case 6: {
            JoinStage j;
            j.fan_in = FanIn{{edge(i), edge(i + 1)}, edge(i + 2)};
            j.join_type = 1;
            j.left_join_keys = {"customer_id", "region"};
            j.right_join_keys = {"id", "region"};
            j.build_side_size_hint = 1 << 20;
            // One day in milliseconds: 24 * 60 * 60 * 1000.
            j.retention_ms = 86400000;
            return Op{std::in_place_index<Op::Join>, std::move(j)};
        }
        case 7: return Op{std::in_place_index<Op::Window>, window(i)};
        case 8:
            // The stage number is the last member, so limit stages differ from one another by more
            // than their edges.
            return Op{std::in_place_index<Op::Limit>,
                      LimitStage{UnaryFlow{edge(i), std::nullopt}, 100, static_cast<std::int64_t>(i)}};
        case 9: return Op{std::in_place_index<Op::Distinct>, DistinctStage{UnaryFlow{edge(i), std::nullopt}, {"id"}}};
        case 10:
            return Op{std::in_place_index<Op::PartitionedLimit>,
                      PartitionedLimitStage{UnaryFlow{edge(i), std::nullopt}, {"region"}, 10}};
        case 11: return Op{std::in_place_index<Op::Project>, project(i)};
        case 12: {
            SetOpStage s;
            s.fan_in = FanIn{{edge(i)}, std::nullopt};
            s.kind = 2;
            s.by_name = true;
            return Op{std::in_place_index<Op::SetOp>, std::move(s)};
        }
        default: return Op{std::in_place_index<Op::HttpFetch>, http_fetch(i)};
    }
}

inline Dataflow large_dataflow(std::size_t stages) {
    Dataflow d;
    d.stages.reserve(stages);
    for (std::size_t i = 0; i < stages; ++i) d.stages.push_back(PipelineStage{"stage-" + std::to_string(i), operation(i)});
    d.limit = 1000000;
    d.offset = 0;
    Source source;
    source.kind = 1;
    source.notify_channel = "events";
    d.source = source;
    Sink sink;
    sink.kind = 2;
    sink.lance_path = "/data/lance/events";
    sink.write_sidecars = true;
    d.sink = sink;
    d.stream_mode = 1;
    d.param_overlay.resize(4);
    // Assigning an empty record makes the overrides present with default members, which is not the
    // same as leaving them absent.
    d.resource_limit_overrides = ResourceLimitOverrides{};
    return d;
}

}  // namespace morvane::schema_data_pipeline::testing
