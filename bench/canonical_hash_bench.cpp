// The content hash of a large record and of many small ones, beside what bounds it: the
// canonical writer straight into BLAKE3, the route through the record's own bytes
// (write, transcode to canonical form, hash), plain to_cbor, to_cbor followed by BLAKE3,
// and BLAKE3 over the canonical bytes alone. After the runs it prints each as MB/s of its
// own output and the ratios of record rates, medians over interleaved repetitions (5
// unless --benchmark_repetitions says otherwise). Also base-26 text of 4 KiB, the limb
// method against the digit-by-digit one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "canonical_cbor/content_hash.hpp"
#include "native_common/base26.hpp"
#include "schema_base/record_codec.hpp"

namespace bench {

using morvane::canonical_cbor::CanonicalProfile;
namespace cc = morvane::canonical_cbor;
namespace sb = morvane::schema_base;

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

const Table& table() {
    static const Table t = [] {
        Table t{"bench", {}};
        for (int i = 0; i < 3000; ++i) {
            // Appended rather than `"row-" + std::to_string(i)`, which g++ 12 warns about
            // wrongly (-Wrestrict) at -O3.
            Row r{std::string("row-").append(std::to_string(i)), i * 7, i * 0.25, std::nullopt,
                  {{"zone", "eu"}, {"kind", std::string("k").append(std::to_string(i % 9))}}};
            if (i % 3 == 0) r.note = std::string("note ").append(std::to_string(i));
            if (i % 4 == 0) r.labels["region"] = "north";  // keys of two lengths: written re-ordered
            t.rows.push_back(std::move(r));
        }
        return t;
    }();
    return t;
}

// The bytes one pass over the records produces: canonical bytes or the records' own.
std::size_t canonical_size(bool large) {
    std::size_t n = 0;
    if (large) return cc::to_canonical_cbor_content_versioned(table(), CanonicalProfile::Content)->size();
    for (const Row& r : table().rows) n += cc::to_canonical_cbor_content_versioned(r, CanonicalProfile::Content)->size();
    return n;
}
std::size_t cbor_size(bool large) {
    std::size_t n = 0;
    if (large) return sb::to_cbor(table())->size();
    for (const Row& r : table().rows) n += sb::to_cbor(r)->size();
    return n;
}

// Runs `one` on the large record, or on each row (`state.range(0)` is 0 or 1).
template <class F>
void over_records(benchmark::State& state, std::size_t bytes, F one) {
    const bool large = state.range(0) == 1;
    for (auto _ : state) {
        if (large) {
            one(table());
        } else {
            for (const Row& r : table().rows) one(r);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ContentHash(benchmark::State& state) {
    over_records(state, canonical_size(state.range(0) == 1),
                 [](const auto& r) { benchmark::DoNotOptimize(cc::canonical_content_hash(r)); });
}

void BM_ContentHashByRecordBytes(benchmark::State& state) {
    over_records(state, canonical_size(state.range(0) == 1), [](const auto& r) {
        benchmark::DoNotOptimize(cc::hash_content_by_record_bytes(r, CanonicalProfile::Content));
    });
}

void BM_ToCbor(benchmark::State& state) {
    over_records(state, cbor_size(state.range(0) == 1), [](const auto& r) { benchmark::DoNotOptimize(sb::to_cbor(r)); });
}

void BM_ToCborThenBlake3(benchmark::State& state) {
    over_records(state, cbor_size(state.range(0) == 1),
                 [](const auto& r) { benchmark::DoNotOptimize(morvane::native_common::blake3(*sb::to_cbor(r))); });
}

void BM_Blake3OverCanonicalBytes(benchmark::State& state) {
    const bool large = state.range(0) == 1;
    std::vector<sb::Bytes> canonical;
    if (large) canonical.push_back(*cc::to_canonical_cbor_content_versioned(table(), CanonicalProfile::Content));
    else
        for (const Row& r : table().rows) canonical.push_back(*cc::to_canonical_cbor_content_versioned(r, CanonicalProfile::Content));
    for (auto _ : state) {
        for (const auto& b : canonical) benchmark::DoNotOptimize(morvane::native_common::blake3(b));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canonical_size(large)));
}

// Arg 1: the table of 3000 rows as one record; arg 0: its 3000 rows one by one.
BENCHMARK(BM_ContentHash)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContentHashByRecordBytes)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToCbor)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToCborThenBlake3)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blake3OverCanonicalBytes)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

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

void print_summary(const MedianReporter& reporter) {
    const char* const names[] = {"BM_ContentHash", "BM_ContentHashByRecordBytes", "BM_ToCbor", "BM_ToCborThenBlake3",
                                 "BM_Blake3OverCanonicalBytes"};
    for (const char* arg : {"1", "0"}) {
        const auto at = [&](const char* name) { return reporter.find(std::string(name) + "/" + arg); };
        const auto* hash = at("BM_ContentHash");
        const auto* plain = at("BM_ToCbor");
        if (hash == nullptr || plain == nullptr) continue;
        std::printf("\n%s, medians of %zu interleaved repetitions:\n",
                    arg[0] == '1' ? "one table of 3000 rows" : "3000 rows one by one", hash->seconds.size());
        // Record rates relative to to_cbor's, and how many times faster the hash is.
        std::printf("  %-30s %10s %12s %12s\n", "", "MB/s", "vs to_cbor", "hash is x");
        for (const char* name : names) {
            const auto* s = at(name);
            if (s == nullptr) continue;
            std::printf("  %-30s %10.1f %12.3f %12.3f\n", name + 3, median_counter(s, "bytes_per_second") / 1e6,
                        median(plain->seconds) / median(s->seconds), median(s->seconds) / median(hash->seconds));
        }
    }
}

}  // namespace bench

int main(int argc, char** argv) {
    bench::MedianReporter reporter;
    if (const int rc = bench::run_benchmarks(argc, argv, reporter); rc != 0) return rc;
    bench::print_summary(reporter);
    return 0;
}
