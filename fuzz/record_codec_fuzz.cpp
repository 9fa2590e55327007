// libFuzzer target: arbitrary bytes into from_cbor of a few nested record types and of
// the dataflow root, whose stage entries are read by hand, and of the transaction root,
// which reaches every transaction, transfer, order book, portfolio, stake and swap record
// and a dataflow. A successful read must write, and what it writes must read back and
// write the same bytes again. The stage reader's one-pass sorted form must match the
// generic value tree written back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "schema_base/cbor_value.hpp"
#include "schema_base/record.hpp"
#include "schema_base/support/test_records.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/sorted_item.hpp"
#include "schema_tx/core/transaction.hpp"

namespace {

using namespace morvane::schema_base;
using namespace morvane::schema_base::testing;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "round trip broken: %s\n", what);
    std::abort();
}

template <class T>
void round_trip(std::span<const std::uint8_t> input) {
    const auto first = from_cbor<T>(input);
    if (!first) return;
    const auto bytes = to_cbor(*first);
    if (!bytes) broken("a value that was read cannot be written");
    const auto second = from_cbor<T>(*bytes);
    if (!second) broken("written bytes do not read back");
    const auto again = to_cbor(*second);
    if (!again || *again != *bytes) broken("reading and writing again changed the bytes");
}

// The sorted form in one pass against the tree route: the same bytes, or both fail.
void sorted_matches_tree(std::span<const std::uint8_t> input) {
    CborReader tree_reader(input);
    CborValue tree;
    const bool tree_ok = read_value_tree(tree_reader, tree, true);
    CborReader pass_reader(input);
    Bytes pass;
    const bool pass_ok = morvane::schema_data_pipeline::read_sorted_item(pass_reader, pass);
    if (tree_ok != pass_ok) broken("the one-pass sorted form and the tree disagree on failing");
    if (!tree_ok) {
        if (tree_reader.error().display() != pass_reader.error().display()) broken("different failures");
        return;
    }
    const auto bytes = encode_value(tree);
    if (bytes && *bytes != pass) broken("the one-pass sorted form differs from the tree's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip<Sample>(input);
    round_trip<Options>(input);
    round_trip<Expr>(input);
    round_trip<Shape>(input);
    round_trip<StrictPair>(input);
    round_trip<morvane::schema_data_pipeline::Dataflow>(input);
    sorted_matches_tree(input);
    round_trip<morvane::schema_tx::Transaction>(input);
    if (const auto v = decode_value(input, true)) {
        if (!encode_value(*v)) broken("a generic value that was read cannot be written");
    }
    return 0;
}
