// The invariants the fuzz entry holds every input to.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "canonical_cbor/from_bytes.hpp"
#include "fuzz/roots.hpp"
#include "native_common/blake3.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/sorted_item.hpp"

namespace morvane::fuzz {
namespace {

using canonical_cbor::CanonicalProfile;
using schema_base::Bytes;

// Content is 1; any byte other than 0 and 2 behaves as Content, so 7 stands for them.
constexpr CanonicalProfile PROFILES[] = {CanonicalProfile::Text, CanonicalProfile::Content, CanonicalProfile::Strict,
                                         static_cast<CanonicalProfile>(7)};

struct Dropper {
    void (*drop)(void*);
    void operator()(void* p) const { drop(p); }
};
using Value = std::unique_ptr<void, Dropper>;

Value make_value(const RootType& type) { return Value(type.make(), Dropper{type.drop}); }

}  // namespace

void broken(std::string_view root, std::string_view what) {
    std::fprintf(stderr, "record codec fuzz: %.*s: %.*s\n", static_cast<int>(root.size()), root.data(),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

bool check_root(const RootType& type, Input input) {
    if (type.also) type.also(input);
    const Value first = make_value(type);
    if (!type.codec.from_cbor(input, first.get())) return false;
    const auto bytes = type.codec.to_cbor(first.get());
    if (!bytes) broken(type.name, "a value that was read cannot be written");
    const Value second = make_value(type);
    if (!type.codec.from_cbor(*bytes, second.get())) broken(type.name, "written bytes do not read back");
    const auto again = type.codec.to_cbor(second.get());
    if (!again || *again != *bytes) broken(type.name, "reading and writing again changed the bytes");

    // The direct writer against the reference route (the record's bytes through the
    // transcoder): the same bytes and digest wherever the direct writer answers, which
    // the reference must then do too. Where it declines, the content hash takes the
    // reference's result, error included, so nothing is left to compare.
    const auto reference = canonical_cbor::canonical_bytes(*bytes, CanonicalProfile::Content);
    if (const auto direct = type.canonical_direct(first.get())) {
        if (!reference) broken(type.name, "the direct writer encodes a record the reference route refuses");
        if (*direct != *reference) broken(type.name, "the direct writer's canonical bytes differ from the reference's");
        const auto digest = type.digest_direct(first.get());
        if (!digest) broken(type.name, "the direct digest declines where the direct bytes do not");
        if (*digest != native_common::blake3(*reference)) broken(type.name, "the direct content hash differs");
    } else if (type.digest_direct(first.get())) {
        broken(type.name, "the direct digest answers where the direct bytes decline");
    }
    check_canonical_transcoder(*bytes);
    return true;
}

void check_canonical_transcoder(Input cbor) {
    for (const CanonicalProfile profile : PROFILES) {
        const auto direct = canonical_cbor::canonical_bytes_direct(cbor, profile);
        if (!direct) continue;
        const auto tree = canonical_cbor::canonical_bytes_by_tree(cbor, profile);
        if (!tree) broken("canonical transcoder", "answers where the value tree fails");
        if (*direct != *tree) broken("canonical transcoder", "its bytes differ from the value tree's");
    }
}

bool check_sorted_item(Input input) {
    schema_base::CborReader tree_reader(input);
    schema_base::CborValue tree;
    const bool tree_ok = schema_base::read_value_tree(tree_reader, tree, true);
    schema_base::CborReader pass_reader(input);
    Bytes pass;
    const bool pass_ok = schema_data_pipeline::read_sorted_item(pass_reader, pass);
    if (tree_ok != pass_ok) broken("sorted item", "the one-pass sorted form and the tree disagree on failing");
    if (!tree_ok) {
        if (tree_reader.error().display() != pass_reader.error().display()) broken("sorted item", "different failures");
        return false;
    }
    const auto bytes = schema_base::encode_value(tree);
    if (bytes && *bytes != pass) broken("sorted item", "the one-pass sorted form differs from the tree's");
    return true;
}

bool check_stage_routes(Input input) {
    namespace dp = schema_data_pipeline;
    // The input as a dataflow: the fast reading (each stage straight into its wire record
    // where its sorted form would not differ) against the reference reading (each stage
    // through the generic value tree): values that write the same bytes, or one error.
    const auto fast = schema_base::from_cbor<dp::Dataflow>(input, schema_base::Reading::Fast);
    const auto reference = schema_base::from_cbor<dp::Dataflow>(input, schema_base::Reading::Reference);
    if (fast.has_value() != reference.has_value()) broken("stage reader", "the fast and the reference reading disagree on failing");
    if (!fast && fast.error() != reference.error()) broken("stage reader", "the fast and the reference reading fail differently");
    if (fast && schema_base::to_cbor(*fast) != schema_base::to_cbor(*reference)) {
        broken("stage reader", "the fast and the reference reading give values that write other bytes");
    }
    // The input as one stage entry: wherever the direct reading takes it, the two readings
    // read the same value and stop at the same place.
    schema_base::CborReader direct_reader(input);
    dp::PipelineStage direct;
    if (!dp::read_stage_direct(direct_reader, direct)) return fast.has_value();
    schema_base::CborReader sorted_reader(input);
    dp::PipelineStage sorted;
    if (!dp::read_stage_sorted(sorted_reader, sorted)) broken("stage reader", "the two readings refuse a stage read directly");
    if (!(direct == sorted) || direct_reader.position() != sorted_reader.position()) {
        broken("stage reader", "the direct reading and the two readings of a stage differ");
    }
    return fast.has_value();
}

bool check_dataflow_readings(Input input) {
    check_stage_routes(input);
    return check_sorted_item(input);
}

}  // namespace morvane::fuzz
