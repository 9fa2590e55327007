// Throughput of the record codec on a representative large record, beside two generic
// peers on the same bytes: nlohmann-json's CBOR and Python's cbor2, with a table of
// medians after the runs (bench_support.hpp). With --peak-memory FILE-SIZE-MB it instead
// reports the peak memory of decoding an input of about that size (engine and cbor2).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "schema_base/record.hpp"
#include "schema_base/record_codec.hpp"

namespace bench {

// The fields mix text, signed and unsigned integers, a double, a list, a flag and two optionals,
// so one row takes the codec through many kinds of value.
struct Row {
    std::string id;
    std::int64_t amount = 0;
    double price = 0;
    std::optional<std::string> note;
    std::vector<std::int32_t> codes;
    bool active = false;
    std::optional<std::uint32_t> rank;
};
MORVANE_CBOR_DECLARE(Row);

struct Batch {
    std::string name;
    std::vector<Row> rows;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> labels;
};
MORVANE_CBOR_DECLARE(Batch);

// Of the two optionals only `rank` is marked to be skipped when empty, so the rows of one batch
// differ in their number of fields.
MORVANE_CBOR_DEFINE(Row, record<Row>("Row",
    field("id", &Row::id), field("amount", &Row::amount), field("price", &Row::price),
    field("note", &Row::note), field("codes", &Row::codes), field("active", &Row::active),
    field("rank", &Row::rank).skip_if_none()));
MORVANE_CBOR_DEFINE(Batch, record<Batch>("Batch",
    field("name", &Batch::name), field("rows", &Batch::rows), field("limit", &Batch::limit),
    field("labels", &Batch::labels)));

// Uses no random source: the same `rows` gives the same batch, so runs can be compared.
Batch make_batch(std::size_t rows) {
    Batch b{"orders of the week", {}, 5000, {"alpha", "beta", "gamma"}};
    b.rows.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        Row r;
        // Multiplication comes before the remainder: row 1 gives order-7919, row 13 gives 102947 %
        // 100003, order-2944. Ids stay distinct for the first 100003 rows.
        r.id = "order-" + std::to_string(i * 7919 % 100003);
        // The remainder is cast to signed before the subtraction, which would otherwise wrap. Row
        // 10 gives 10000030 % 9999991 = 39, so -3999961.
        r.amount = static_cast<std::int64_t>(i * 1'000'003 % 9'999'991) - 4'000'000;
        r.price = 0.25 * static_cast<double>(i % 977) + 0.1;
        if (i % 3 == 0) r.note = "priority customer, deliver before noon";
        // Integers of several encoded lengths: in CBOR 0 to 16 and -5 take one byte, 300 takes
        // three, and the last grows with the row index.
        r.codes = {static_cast<std::int32_t>(i % 17), 300, -5, static_cast<std::int32_t>(i)};
        r.active = i % 2 == 0;
        if (i % 5 == 0) r.rank = static_cast<std::uint32_t>(i);
        b.rows.push_back(std::move(r));
    }
    return b;
}

const morvane::schema_base::Bytes& sample_bytes() {
    static const auto bytes = *morvane::schema_base::to_cbor(make_batch(3000));
    return bytes;
}

// `bytes` is the sample's encoded size for both directions, so decode and encode rates share one
// unit. The 3000 below must match the row count of `sample_bytes`.
void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3000, benchmark::Counter::kIsRate);
}

void BM_EngineDecode(benchmark::State& state) {
    const auto& bytes = sample_bytes();
    for (auto _ : state) {
        auto b = morvane::schema_base::from_cbor<Batch>(bytes);
        benchmark::DoNotOptimize(b);
    }
    report(state, bytes.size());
}
void BM_EngineEncode(benchmark::State& state) {
    const auto batch = make_batch(3000);
    for (auto _ : state) {
        auto b = morvane::schema_base::to_cbor(batch);
        benchmark::DoNotOptimize(b);
    }
    report(state, sample_bytes().size());
}
void BM_NlohmannDecode(benchmark::State& state) {
    const auto& bytes = sample_bytes();
    for (auto _ : state) {
        auto j = nlohmann::json::from_cbor(bytes);
        benchmark::DoNotOptimize(j);
    }
    report(state, bytes.size());
}
void BM_NlohmannEncode(benchmark::State& state) {
    // Parsed before the loop, so only the encoding is timed.
    const auto j = nlohmann::json::from_cbor(sample_bytes());
    for (auto _ : state) {
        auto b = nlohmann::json::to_cbor(j);
        benchmark::DoNotOptimize(b);
    }
    report(state, sample_bytes().size());
}

// cbor2 runs in its own process; its rates are reported as this benchmark's counters.
void BM_Cbor2Peer(benchmark::State& state) { cbor2_peer(state, sample_bytes(), "rows", 3000); }

// The peer table finds its results by these exact names; a renamed benchmark, or one given an
// argument, would show there as 0.
BENCHMARK(BM_EngineDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cbor2Peer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The second number in statm is resident pages: with 4096-byte pages, 500 pages make 2000 KiB.
// Returns 0 if the file can't be read.
long current_rss_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak memory of decoding about `mb` megabytes, measured in a fresh child process so
// that building the input does not count.
int peak_memory(double mb) {
    // Scales by the sample's average row size: at 100 bytes a row, 50 MB would need 500000 rows.
    const std::size_t rows = static_cast<std::size_t>(mb * 1e6 / (sample_bytes().size() / 3000.0));
    std::string path;
    std::size_t input_bytes = 0;
    {
        const auto bytes = *morvane::schema_base::to_cbor(make_batch(rows));
        input_bytes = bytes.size();
        path = write_temp(bytes);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        std::ifstream in(path, std::ios::binary);
        morvane::schema_base::Bytes bytes(input_bytes);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(input_bytes));
        // Taken once the input is in memory, so the difference from the peak leaves the input
        // buffer out.
        const long before = current_rss_kib();
        const auto batch = morvane::schema_base::from_cbor<Batch>(bytes);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("engine: input %.1f MB, %zu rows, rss before decode %ld KiB, peak %ld KiB (decode added %ld KiB)\n",
                    input_bytes / 1e6, batch ? batch->rows.size() : 0, before, ru.ru_maxrss, ru.ru_maxrss - before);
        // `_exit` doesn't flush stdio, so without this the line could be lost when output is a
        // pipe.
        std::fflush(stdout);
        _exit(batch ? 0 : 1);
    }
    int status = 0;
    // Waiting here keeps the two measurements apart and their lines in order; the input file must
    // last until the peer has read it too.
    waitpid(pid, &status, 0);
    std::printf("cbor2:  %s", run_cbor2_peer(path + " --peak").c_str());
    std::remove(path.c_str());
    // The result is the engine's alone: 0 if it decoded, 1 if it failed or was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bench

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-memory") return bench::peak_memory(std::atof(argv[2]));
    // Read before any benchmark runs, since the table sets it beside the load at the end.
    const std::string load = bench::load_average();
    bench::MedianReporter reporter;
    if (const int rc = bench::run_benchmarks(argc, argv, reporter); rc != 0) return rc;
    bench::print_peer_table(reporter,
                            "batch of 3000 rows, " + std::to_string(bench::sample_bytes().size() / 1000) + " kB", load);
    return 0;
}
