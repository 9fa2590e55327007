#pragma once
// What the benchmarks share: runs repeated and interleaved so that a loaded machine
// shows in the spread rather than in one side of a ratio, medians kept per benchmark,
// and the codec peers' table (the engine beside nlohmann-json and cbor2 on the same
// bytes, cbor2 run by Debian's Python in its own process).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "schema_base/cbor_writer.hpp"

namespace bench {

// Console output as usual; every repetition's time, byte rate and counters kept.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Sample {
        std::vector<double> seconds;  // CPU time per iteration, one entry per repetition
        std::map<std::string, std::vector<double>> counters;  // bytes_per_second among them
        std::string label;
    };
    std::map<std::string, Sample> samples;  // by "name" or "name/args"

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            Sample& s = samples[name];
            s.seconds.push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
            for (const auto& [key, counter] : run.counters) s.counters[key].push_back(counter.value);
            if (!run.report_label.empty()) s.label = run.report_label;
        }
    }

    const Sample* find(const std::string& name) const {
        const auto it = samples.find(name);
        return it == samples.end() ? nullptr : &it->second;
    }
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double median_counter(const MedianReporter::Sample* s, const std::string& key) {
    if (s == nullptr) return 0;
    const auto it = s->counters.find(key);
    return it == s->counters.end() ? 0 : median(it->second);
}

inline std::string load_average() {
    char buf[128] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    // The three averages only.
    std::size_t end = 0;
    for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) end = s.find(' ', end + (fields ? 1 : 0));
    return s.substr(0, end);
}

// Runs the registered benchmarks, 5 repetitions in random interleaving unless the
// command line asks for other repetitions, and keeps their samples in `reporter`.
inline int run_benchmarks(int argc, char** argv, MedianReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
    static std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) {
        args.push_back(reps.data());
        args.push_back(interleave.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// ---------------------------------------------------------------- the cbor2 peer

inline std::string write_temp(const morvane::schema_base::Bytes& bytes) {
    char path[] = "/tmp/morvane-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
    return path;
}

// The peer script's key=value output for `args` (the input file and its options).
inline std::string run_cbor2_peer(const std::string& args) {
    std::string out;
    if (FILE* p = popen(("/usr/bin/python3 " MORVANE_BENCH_DIR "/cbor2_peer.py " + args).c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

inline std::string text_field(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 1;
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

inline double number_field(const std::string& text, const std::string& key) {
    const auto value = text_field(text, key);
    return value.empty() ? 0 : std::atof(value.c_str());
}

// cbor2 decoding and encoding `bytes` in its own process, once per repetition; its
// rates become this benchmark's counters and its version its label. `units` names
// what one document holds ("stages", "rows") and `per_document` how many.
inline void cbor2_peer(benchmark::State& state, const morvane::schema_base::Bytes& bytes, const std::string& units,
                       double per_document) {
    const auto path = write_temp(bytes);
    const auto out = run_cbor2_peer(path);
    std::remove(path.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(out);
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    const double dec = number_field(out, "decode_seconds"), enc = number_field(out, "encode_seconds");
    if (dec <= 0 || enc <= 0) state.SkipWithError(("cbor2 peer gave no times: " + out).c_str());
    state.counters["decode_MB/s"] = dec > 0 ? mb / dec : 0;
    state.counters["encode_MB/s"] = enc > 0 ? mb / enc : 0;
    state.counters["decode_" + units + "/s"] = dec > 0 ? per_document / dec : 0;
    state.SetLabel("cbor2 " + text_field(out, "cbor2_version") +
                   (text_field(out, "c_extension") == "yes" ? " (C extension)" : " (pure Python)"));
}

// The engine beside both peers, decode and encode: MB/s of the same input bytes and
// how many times the engine's rate each peer's is. Expects the benchmarks
// BM_EngineDecode, BM_EngineEncode, BM_NlohmannDecode, BM_NlohmannEncode, BM_Cbor2Peer.
inline void print_peer_table(const MedianReporter& reporter, const std::string& document,
                             const std::string& load_at_start) {
    const auto rate = [&](const char* name) { return median_counter(reporter.find(name), "bytes_per_second") / 1e6; };
    const auto* peer = reporter.find("BM_Cbor2Peer");
    const auto* engine = reporter.find("BM_EngineDecode");
    std::printf("\n%s: medians of %zu interleaved repetitions; load average %s at the start, %s at the end\n",
                document.c_str(), engine ? engine->seconds.size() : std::size_t{0}, load_at_start.c_str(),
                load_average().c_str());
    std::printf("  %-8s %-28s %10s %12s\n", "", "", "MB/s", "engine is x");
    for (const bool decode : {true, false}) {
        const char* what = decode ? "decode" : "encode";
        const double mine = rate(decode ? "BM_EngineDecode" : "BM_EngineEncode");
        const double nlohmann = rate(decode ? "BM_NlohmannDecode" : "BM_NlohmannEncode");
        const double cbor2 = median_counter(peer, decode ? "decode_MB/s" : "encode_MB/s");
        const auto line = [&](const std::string& name, double mbs) {
            std::printf("  %-8s %-28s %10.1f %12.2f\n", what, name.c_str(), mbs, mbs > 0 ? mine / mbs : 0.0);
        };
        line("engine", mine);
        line("nlohmann-json", nlohmann);
        line(peer && !peer->label.empty() ? peer->label : "cbor2", cbor2);
    }
}

}  // namespace bench
