// libFuzzer target: arbitrary bytes into from_cbor of a few nested record types and of
// the transaction root, which reaches every transaction, transfer, order book, portfolio,
// stake and swap record and a dataflow. A successful read must write, and what it writes
// must read back and write the same bytes again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "schema_base/cbor_value.hpp"
#include "schema_base/record.hpp"
#include "schema_base/support/test_records.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip<Sample>(input);
    round_trip<Options>(input);
    round_trip<Expr>(input);
    round_trip<Shape>(input);
    round_trip<StrictPair>(input);
    round_trip<morvane::schema_tx::Transaction>(input);
    if (const auto v = decode_value(input, true)) {
        if (!encode_value(*v)) broken("a generic value that was read cannot be written");
    }
    return 0;
}
