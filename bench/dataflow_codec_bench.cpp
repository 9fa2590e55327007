// Throughput of the record codec on a large dataflow (a few thousand stages of every
// kind), beside two generic peers on the same bytes: nlohmann-json's CBOR and Python's
// cbor2. The stage reader reads each stage twice (a sorted generic form, then the wire
// record); the split benchmarks time those parts on their own.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

std::string write_temp(const Bytes& bytes) {
    char path[] = "/tmp/morvane-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
    return path;
}

std::string run_python(const std::string& args) {
    std::string out;
    if (FILE* p = popen(("/usr/bin/python3 " MORVANE_BENCH_DIR "/cbor2_peer.py " + args).c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

double field_of(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size() + 1);
}

// cbor2 runs in its own process; its times are reported as this benchmark's counters.
void BM_Cbor2Peer(benchmark::State& state) {
    const auto path = write_temp(document_bytes());
    const auto out = run_python(path);
    std::remove(path.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(out);
    const double mb = static_cast<double>(document_bytes().size()) / 1e6;
    const double dec = field_of(out, "decode_seconds"), enc = field_of(out, "encode_seconds");
    state.counters["decode_MB/s"] = dec > 0 ? mb / dec : 0;
    state.counters["encode_MB/s"] = enc > 0 ? mb / enc : 0;
    state.counters["decode_stages/s"] = dec > 0 ? STAGES / dec : 0;
}

BENCHMARK(BM_EngineDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTreeRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTreeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageSortedOnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageWireRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cbor2Peer)->Iterations(1);

}  // namespace bench

int main(int argc, char** argv) {
    std::printf("document: %zu stages, %.2f MB\n", bench::STAGES, bench::document_bytes().size() / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
