// Throughput of the record codec on a large dataflow (a few thousand stages of every
// kind), beside two generic peers on the same bytes: nlohmann-json's CBOR and Python's
// cbor2, with a table of medians after the runs (bench_support.hpp). The stage reader
// reads a stage straight into its wire record, or twice (a sorted generic form, then the
// wire record) when the sorted form would differ; the split benchmarks time those parts
// on their own.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/sorted_item.hpp"
#include "schema_data_pipeline/support/large_dataflow.hpp"
#include "schema_data_pipeline/wire_stage.hpp"

namespace bench {

using morvane::schema_base::Bytes;
using morvane::schema_data_pipeline::Dataflow;

constexpr std::size_t STAGES = 3000;

const Dataflow& document() {
    static const Dataflow d = morvane::schema_data_pipeline::testing::large_dataflow(STAGES);
    return d;
}

const Bytes& document_bytes() {
    static const Bytes bytes = *morvane::schema_base::to_cbor(document());
    return bytes;
}

// Each stage alone, as the writer writes it.
const std::vector<Bytes>& stage_bytes() {
    static const std::vector<Bytes> stages = [] {
        std::vector<Bytes> out;
        for (const auto& s : document().stages) out.push_back(*morvane::schema_base::to_cbor(s));
        return out;
    }();
    return stages;
}

std::size_t stage_total() {
    std::size_t n = 0;
    for (const auto& s : stage_bytes()) n += s.size();
    return n;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["stages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * STAGES, benchmark::Counter::kIsRate);
}

void BM_EngineDecode(benchmark::State& state) {
    const auto& bytes = document_bytes();
    for (auto _ : state) {
        auto d = morvane::schema_base::from_cbor<Dataflow>(bytes);
        if (!d) state.SkipWithError(d.error().display().c_str());
        benchmark::DoNotOptimize(d);
    }
    report(state, bytes.size());
}
void BM_EngineEncode(benchmark::State& state) {
    for (auto _ : state) {
        auto b = morvane::schema_base::to_cbor(document());
        benchmark::DoNotOptimize(b);
    }
    report(state, document_bytes().size());
}
void BM_NlohmannDecode(benchmark::State& state) {
    const auto& bytes = document_bytes();
    for (auto _ : state) {
        auto j = nlohmann::json::from_cbor(bytes);
        benchmark::DoNotOptimize(j);
    }
    report(state, bytes.size());
}
void BM_NlohmannEncode(benchmark::State& state) {
    const auto j = nlohmann::json::from_cbor(document_bytes());
    for (auto _ : state) {
        auto b = nlohmann::json::to_cbor(j);
        benchmark::DoNotOptimize(b);
    }
    report(state, document_bytes().size());
}

// The stage reader's parts, over every stage of the document.
void BM_StageTreeRead(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : stage_bytes()) {
            auto v = morvane::schema_base::decode_value(s, true);
            benchmark::DoNotOptimize(v);
        }
    }
    report(state, stage_total());
}
void BM_StageTreeEncode(benchmark::State& state) {
    std::vector<morvane::schema_base::CborValue> trees;
    for (const auto& s : stage_bytes()) trees.push_back(*morvane::schema_base::decode_value(s, true));
    for (auto _ : state) {
        for (const auto& v : trees) {
            auto b = morvane::schema_base::encode_value(v);
            benchmark::DoNotOptimize(b);
        }
    }
    report(state, stage_total());
}
void BM_StageSortedOnePass(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : stage_bytes()) {
            morvane::schema_base::CborReader r(s);
            Bytes out;
            out.reserve(s.size());
            morvane::schema_data_pipeline::read_sorted_item(r, out);
            benchmark::DoNotOptimize(out);
        }
    }
    report(state, stage_total());
}
// Each stage alone through the stage reader: read directly into the wire record.
void BM_StageDirectRead(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : stage_bytes()) {
            auto p = morvane::schema_base::from_cbor<morvane::schema_data_pipeline::PipelineStage>(s);
            benchmark::DoNotOptimize(p);
        }
    }
    report(state, stage_total());
}
void BM_StageWireRead(benchmark::State& state) {
    std::vector<Bytes> sorted;
    for (const auto& s : stage_bytes()) {
        sorted.push_back(*morvane::schema_base::encode_value(*morvane::schema_base::decode_value(s, true)));
    }
    for (auto _ : state) {
        for (const auto& s : sorted) {
            auto w = morvane::schema_base::from_cbor<morvane::schema_data_pipeline::WireStage>(s);
            benchmark::DoNotOptimize(w);
        }
    }
    report(state, stage_total());
}

// cbor2 runs in its own process; its rates are reported as this benchmark's counters.
void BM_Cbor2Peer(benchmark::State& state) { cbor2_peer(state, document_bytes(), "stages", STAGES); }

BENCHMARK(BM_EngineDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTreeRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTreeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageSortedOnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageWireRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageDirectRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cbor2Peer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
    const std::string load = bench::load_average();
    char document[64];
    std::snprintf(document, sizeof document, "dataflow of %zu stages, %.2f MB", bench::STAGES,
                  bench::document_bytes().size() / 1e6);
    bench::MedianReporter reporter;
    if (const int rc = bench::run_benchmarks(argc, argv, reporter); rc != 0) return rc;
    bench::print_peer_table(reporter, document, load);
    return 0;
}
