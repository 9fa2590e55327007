// Canonical form plus content hash of a large record, next to raw BLAKE3 over the same
// canonical bytes; and base-26 text of 4 KiB, the limb method against the digit-by-digit one.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "canonical_cbor/content_hash.hpp"
#include "native_common/base26.hpp"
#include "schema_base/record_codec.hpp"

namespace bench {

struct Row {
    std::string name;
    std::int64_t count = 0;
    double weight = 0;
    std::optional<std::string> note;
    std::map<std::string, std::string> labels;
    bool operator==(const Row&) const = default;
};
MORVANE_CBOR_DECLARE(Row);
MORVANE_CBOR_DEFINE(Row, record<Row>("Row", field("name", &Row::name), field("count", &Row::count),
                                     field("weight", &Row::weight), field("note", &Row::note),
                                     field("labels", &Row::labels)));

struct Table {
    std::string id;
    std::vector<Row> rows;
    bool operator==(const Table&) const = default;
};
MORVANE_CBOR_DECLARE(Table);
MORVANE_CBOR_DEFINE(Table, record<Table>("Table", field("id", &Table::id), field("rows", &Table::rows)));

Table make_table() {
    Table t{"bench", {}};
    for (int i = 0; i < 3000; ++i) {
        Row r{"row-" + std::to_string(i), i * 7, i * 0.25, std::nullopt, {{"zone", "eu"}, {"kind", "k" + std::to_string(i % 9)}}};
        if (i % 3 == 0) r.note = "note " + std::to_string(i);
        t.rows.push_back(std::move(r));
    }
    return t;
}

void BM_CanonicalContentHash(benchmark::State& state) {
    const Table t = make_table();
    const auto bytes = morvane::canonical_cbor::to_canonical_cbor_content_versioned(t, morvane::canonical_cbor::CanonicalProfile::Content);
    for (auto _ : state) benchmark::DoNotOptimize(morvane::canonical_cbor::canonical_content_hash(t));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_CanonicalContentHash)->Unit(benchmark::kMillisecond);

void BM_Blake3OverCanonicalBytes(benchmark::State& state) {
    const Table t = make_table();
    const auto bytes = morvane::canonical_cbor::to_canonical_cbor_content_versioned(t, morvane::canonical_cbor::CanonicalProfile::Content);
    for (auto _ : state) benchmark::DoNotOptimize(morvane::native_common::blake3(*bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_Blake3OverCanonicalBytes)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(4096);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::string schoolbook_base26(const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> digits;
    for (std::uint8_t byte : input) {
        unsigned carry = byte;
        for (auto& d : digits) {
            const unsigned t = d * 256u + carry;
            d = static_cast<std::uint8_t>(t % 26);
            carry = t / 26;
        }
        while (carry != 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 26));
            carry /= 26;
        }
    }
    return std::string(digits.rbegin(), digits.rend());
}

void BM_Base26Limbs4KiB(benchmark::State& state) {
    const auto input = random_bytes(4096);
    for (auto _ : state) benchmark::DoNotOptimize(morvane::native_common::base26::encode_slice(input));
}
BENCHMARK(BM_Base26Limbs4KiB)->Unit(benchmark::kMicrosecond);

void BM_Base26Schoolbook4KiB(benchmark::State& state) {
    const auto input = random_bytes(4096);
    for (auto _ : state) benchmark::DoNotOptimize(schoolbook_base26(input));
}
BENCHMARK(BM_Base26Schoolbook4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace bench

BENCHMARK_MAIN();
