// What the backup relay costs: backs the same 256 MiB tree up with real restic twice in
// one run, once through the relay to the control-plane stand-in (which stores the
// repository as files) and once straight into a local repository folder, and reports
// both throughputs and their ratio. Each target gets a fresh repository and cache, and
// only the `backup` step is timed.
//
//   backup_relay_bench [--mib N] [--rounds N] [--dir DIR]
//
// Everything is made in a fresh directory inside DIR (default: the system's temporary
// directory), which is removed at the end, so runs never meet each other's repositories.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "control_plane/restic_store.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/api/api_client.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::host_core::backup;

namespace {

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().display()));
    return std::move(*result);
}

void must_ok(const ResticOutput& output, const char* what) {
    if (auto ok = output.ok(what); !ok) throw std::runtime_error(ok.error().display());
}

// `mib` MiB of incompressible data in files of 1 to 8 MiB, plus a few hundred small files.
void make_tree(const fs::path& root, std::size_t mib) {
    std::mt19937_64 gen(42);
    std::size_t left = mib * 1024 * 1024;
    std::vector<char> buffer;
    for (int i = 0; left > 0; ++i) {
        const std::size_t size = std::min(left, (1 + i % 8) * std::size_t(1024 * 1024));
        buffer.resize(size);
        for (std::size_t k = 0; k + 8 <= size; k += 8) {
            auto v = gen();
            std::memcpy(buffer.data() + k, &v, 8);
        }
        const fs::path file = root / fmt::format("d{}", i % 7) / fmt::format("f{}.bin", i);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
        left -= size;
    }
    for (int i = 0; i < 300; ++i) {
        std::ofstream(root / fmt::format("note{}.txt", i)) << "note " << i << "\n";
    }
}

std::vector<std::pair<std::string, std::string>> env(std::string repository, const fs::path& cache) {
    return {{"RESTIC_REPOSITORY", std::move(repository)},
            {"RESTIC_PASSWORD", "bench-password"},
            {"RESTIC_PACK_SIZE", "4"},
            {"RESTIC_CACHE_DIR", cache.string()}};
}

rusage usage_of(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage;
}

double cpu_seconds(int who) {
    const rusage usage = usage_of(who);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time of one backup, and the processor time spent in this process (relay and
// control-plane stand-in) and in restic meanwhile.
struct Timing {
    double wall = 0;
    double own_cpu = 0;
    double restic_cpu = 0;
    long own_faults = 0;  // minor page faults in this process
};

runtime::Task<Timing> timed_backup(Restic restic, fs::path tree) {
    // (Arguments are built before each co_await: g++ 12 mishandles braced lists inside one.)
    std::vector<std::string> init_args{"init"};
    must_ok(must(co_await restic.run(init_args), "restic init"), "restic init");
    std::vector<std::string> backup_args{"backup", "--json", "--host", "bench", tree.string()};
    RunOptions options{.limit = std::chrono::minutes(30), .keep = Keep::Summary};
    const double own_before = cpu_seconds(RUSAGE_SELF);
    const long faults_before = usage_of(RUSAGE_SELF).ru_minflt;
    const double restic_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    auto backup = must(co_await restic.run(backup_args, options), "restic backup");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    must_ok(backup, "restic backup");
    co_return Timing{took.count(), cpu_seconds(RUSAGE_SELF) - own_before, cpu_seconds(RUSAGE_CHILDREN) - restic_before,
                     usage_of(RUSAGE_SELF).ru_minflt - faults_before};
}

runtime::Task<void> bench(fs::path dir, std::size_t mib, unsigned rounds) {
    const fs::path tree = dir / "tree";
    make_tree(tree, mib);
    control_plane::ControlPlane::Options options;
    options.record_bodies = false;
    auto control_plane = must(control_plane::ControlPlane::start(options), "start control plane stand-in");
    control_plane::ResticStore store(dir / "store");
    store.set_password("bench", "bench-password");
    store.serve_on(*control_plane);
    auto client = must(host_core::api::ApiClient::create(control_plane->base_url(), control_plane->api_key()),
                       "control-plane client");
    auto relay = must(Relay::start(api_backup_proxy(std::make_shared<const host_core::api::ApiClient>(std::move(client)))),
                      "start relay");

    // Rounds alternate the two targets, each with a fresh repository and cache, so that a
    // busy machine weighs on both alike; the medians are the figures.
    std::vector<double> direct_walls, relay_walls;
    fmt::print("tree: {} MiB, {} rounds\n", mib, rounds);
    for (unsigned round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        Restic direct{"restic", env((dir / ("local-repo-" + n)).string(), dir / ("cache-direct-" + n))};
        Restic relayed{"restic", env(relay->repository("bench-" + n), dir / ("cache-relay-" + n))};
        const Timing d = co_await timed_backup(direct, tree);
        const Timing r = co_await timed_backup(relayed, tree);
        direct_walls.push_back(d.wall);
        relay_walls.push_back(r.wall);
        fmt::print("round {}: direct {:6.2f} s {:6.1f} MiB/s (restic cpu {:.2f} s) | relay {:6.2f} s {:6.1f} MiB/s "
                   "(restic cpu {:.2f} s, relay and stand-in cpu {:.2f} s, {} page faults) | {:5.1f} %\n",
                   round, d.wall, static_cast<double>(mib) / d.wall, d.restic_cpu, r.wall,
                   static_cast<double>(mib) / r.wall, r.restic_cpu, r.own_cpu, r.own_faults, 100.0 * d.wall / r.wall);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double direct_rate = static_cast<double>(mib) / median(direct_walls);
    const double relay_rate = static_cast<double>(mib) / median(relay_walls);
    fmt::print("direct to a local folder:   {:7.1f} MiB/s (median)\n", direct_rate);
    fmt::print("through relay and proxy:    {:7.1f} MiB/s (median)\n", relay_rate);
    fmt::print("relay / direct:             {:7.1f} %\n", 100.0 * relay_rate / direct_rate);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    unsigned rounds = 3;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
        if (std::string(argv[i]) == "--dir") base = argv[i + 1];
        if (std::string(argv[i]) == "--rounds") rounds = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
    std::error_code made;
    fs::create_directories(base, made);
    std::string pattern = (base / "morvane-backup-bench.XXXXXX").string();
    if (made || ::mkdtemp(pattern.data()) == nullptr) {
        fmt::print(stderr, "backup_relay_bench: cannot make a directory in {}\n", base.string());
        return 1;
    }
    const fs::path dir = pattern;
    int status = 0;
    try {
        runtime::block_on(bench(dir, mib, std::max(1u, rounds)));
    } catch (const std::exception& e) {
        fmt::print(stderr, "backup_relay_bench: {}\n", e.what());
        status = 1;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
    return status;
}
