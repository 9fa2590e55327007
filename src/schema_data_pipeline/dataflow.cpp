#include "schema_data_pipeline/dataflow.hpp"

#include <algorithm>

#include "schema_base/canonical_writer.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_base/record_codec.hpp"
#include "schema_data_pipeline/sorted_item.hpp"
#include "schema_data_pipeline/wire_stage.hpp"

namespace morvane::schema_data_pipeline {

using schema_base::CborReader;
using schema_base::CborWriter;

// The one record of the pipeline written by hand: it is written in one form but read in
// two, through its sorted form and a second reading (wire_stage.hpp), so that a key
// repeated verbatim keeps its later value and the flat form's stage keys fold into the
// one operation. A stage that the sorted form would not change is read in one.
void cbor_write(CborWriter& w, const PipelineStage& v) {
    if (!w.enter()) return;
    w.map_head(2);
    w.trusted_text("stage_label");
    w.text(v.stage_label);
    w.trusted_text("stage");
    if (v.stage) cbor_write(w, *v.stage);
    else w.null();
    w.leave();
}

// Canonically an absent stage is left out and "stage" sorts before "stage_label".
void cbor_write_canonical(schema_base::CanonicalWriter& w, const PipelineStage& v) {
    w.enter();
    w.head(5, v.stage ? 2 : 1);
    if (v.stage) {
        w.trusted_text("stage");
        cbor_write_canonical(w, *v.stage);
    }
    w.trusted_text("stage_label");
    w.text(v.stage_label);
    w.leave();
}

namespace {

// Every present operation of the wire record, in declaration order, moved into `out`;
// `flow` becomes a merge. False when there is more than one.
bool gather_operation(WireStage& wire, std::optional<PipelineOperation>& out) {
    int count = 0;
    const auto take = [&]<std::size_t I, class T>(std::optional<T>& field) {
        if (!field) return;
        ++count;
        out.emplace(std::in_place_index<I>, std::move(*field));
    };
    if (wire.stage) {
        ++count;
        out = std::move(*wire.stage);
    }
    take.template operator()<PipelineOperation::Filter>(wire.filter);
    take.template operator()<PipelineOperation::Transform>(wire.transform);
    take.template operator()<PipelineOperation::Aggregate>(wire.aggregate);
    take.template operator()<PipelineOperation::Merge>(wire.merge);
    if (wire.flow) {
        ++count;
        out.emplace(std::in_place_index<PipelineOperation::Merge>, std::get<0>(std::move(*wire.flow)));
    }
    take.template operator()<PipelineOperation::Sort>(wire.sort);
    take.template operator()<PipelineOperation::Exchange>(wire.exchange);
    take.template operator()<PipelineOperation::Join>(wire.join);
    take.template operator()<PipelineOperation::Window>(wire.window);
    take.template operator()<PipelineOperation::Limit>(wire.limit);
    take.template operator()<PipelineOperation::Distinct>(wire.distinct);
    take.template operator()<PipelineOperation::PartitionedLimit>(wire.partitioned_limit);
    take.template operator()<PipelineOperation::Project>(wire.project);
    take.template operator()<PipelineOperation::SetOp>(wire.set_op);
    take.template operator()<PipelineOperation::HttpFetch>(wire.http_fetch);
    return count <= 1;
}

// The label and the one operation of a wire record read; false when it holds more than one.
bool take_wire_stage(WireStage& wire, PipelineStage& out) {
    out.stage_label = std::move(wire.stage_label);
    out.stage.reset();
    return gather_operation(wire, out.stage);
}

// The second reading of a stage's rewritten bytes, with a fresh reader: any failure
// becomes a message with its full display text.
bool read_rewritten_stage(CborReader& r, std::span<const std::uint8_t> rewritten, PipelineStage& out) {
    CborReader fresh(rewritten, r.reading());
    WireStage wire;
    if (!cbor_read(fresh, wire) || !fresh.finish()) return r.fail_message(fresh.error().display());
    if (!take_wire_stage(wire, out)) return r.fail_message("PipelineStage contains more than one stage variant");
    return true;
}

}  // namespace

// The two readings with the first one in one pass: the sorted form written as it is read.
bool read_stage_sorted(CborReader& r, PipelineStage& out) {
    // First reading, on the caller's reader: its errors keep their kind and position.
    schema_base::Bytes sorted;
    sorted.reserve(512);  // most entries' sorted forms fit in one or two growths of it
    if (!read_sorted_item(r, sorted)) return false;
    return read_rewritten_stage(r, sorted, out);
}

// The two readings as the reading rules state them: the generic value tree with sorted
// maps, written back. The reference that the other routes are held to.
bool read_stage_by_tree(CborReader& r, PipelineStage& out) {
    schema_base::CborValue tree;
    if (!schema_base::read_value_tree(r, tree, true)) return false;
    const auto rewritten = schema_base::encode_value(tree);
    if (!rewritten) return r.fail_message(rewritten.error().display());
    return read_rewritten_stage(r, *rewritten, out);
}

// One reading, straight from the input into the wire record, for a stage that its
// rewrite would leave as it is read: no tag, no undefined, no NaN, no byte-string key
// of a text map. Repeated keys need no check of their own: in a record they fail as
// duplicates, in a text map the last one wins on either route. Any failure, and a
// stage with more than one operation, rewinds the reader: the two readings then give
// the result or the error, with their texts and positions.
bool read_stage_direct(CborReader& r, PipelineStage& out) {
    const CborReader::Mark start = r.mark();
    const bool refusing = r.refusing_rewritten();
    r.refuse_rewritten(true);
    WireStage wire;
    const bool read = cbor_read(r, wire);
    r.refuse_rewritten(refusing);
    if (read && take_wire_stage(wire, out)) return true;
    r.rewind(start);
    return false;
}

bool cbor_read(CborReader& r, PipelineStage& out) {
    if (r.reading() == schema_base::Reading::Reference) return read_stage_by_tree(r, out);
    return read_stage_direct(r, out) || read_stage_sorted(r, out);
}

// Fixed: absent members are written as null.
MORVANE_CBOR_DEFINE(Dataflow, record<Dataflow>("Dataflow",
    field("stages", &Dataflow::stages),
    field("limit", &Dataflow::limit),
    field("offset", &Dataflow::offset),
    field("source", &Dataflow::source),
    field("sink", &Dataflow::sink),
    field("stream_mode", &Dataflow::stream_mode),
    field("param_overlay", &Dataflow::param_overlay),
    field("resource_limit_overrides", &Dataflow::resource_limit_overrides)));

}  // namespace morvane::schema_data_pipeline
