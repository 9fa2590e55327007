// What the builder's notes of its trees cost: the note of a checkout taken as git's
// checkout ends and compared before each build and before each product leaves the tree
// (checkout_note.hpp), the digest of the preparation's cargo target taken as each build
// ends and compared before the next (target_note.hpp), and the notes of the checkout and
// the builder-loop's cargo target taken as a use of them ends and compared as the next
// begins (use_note.hpp), beside a bare walk that only looks at every entry (nftw with
// lstat), on trees made for the purpose.
//
//   tree_note_bench [--files N] [--rounds N] [--dir DIR] [--loop-target DIR] [--copies N]
//
// The checkout holds N files of 2 KiB in N/20 directories, the preparation's target 4N
// files of 512 bytes in N/10 directories, the cargo home's registry/src 2N files of 2 KiB in
// N/10 directories and its git/checkouts N/2 in N/40. The builder-loop's target holds N copies
// (default 1) of a real cargo target directory DIR, when one is given. Everything is made
// in a fresh directory of mode 0700 inside DIR (default: the current directory; it must
// not lie below a directory others may write, as /tmp is), which is removed at the end.
// Each figure is the median of the rounds, the page cache warm.

#include <fmt/format.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_core/builder/tree/checkout_note.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "median_ms.hpp"

namespace fs = std::filesystem;
using namespace morvane::host_core::builder;

namespace {

// Fills `dir` with `files` files of `bytes` bytes spread over `dirs` directories two
// levels deep.
void fill(const fs::path& dir, std::size_t files, std::size_t dirs, std::size_t bytes) {
    const std::string content(bytes, 'x');
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t d = i % std::max<std::size_t>(dirs, 1);
        const fs::path at = dir / fmt::format("d{}", d % 16) / fmt::format("e{}", d);
        if (i < dirs) fs::create_directories(at);
        std::ofstream(at / fmt::format("f{}.rs", i)) << content;
    }
}

std::size_t bare_entries = 0;
int count_entry(const char*, const struct stat*, int, struct FTW*) {
    ++bare_entries;
    return 0;
}

template <class T>
T must(morvane::Result<T> result, const char* what) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().display()));
    return std::move(*result);
}

void must(const morvane::Status& status, const char* what) {
    if (!status) throw std::runtime_error(fmt::format("{}: {}", what, status.error().display()));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 10'000;
    std::size_t rounds = 5;
    fs::path base = fs::current_path();
    fs::path loop_target;
    std::size_t copies = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) files = std::stoul(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max<std::size_t>(std::stoul(argv[i + 1]), 1);
        if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
        if (std::strcmp(argv[i], "--loop-target") == 0) loop_target = argv[i + 1];
        if (std::strcmp(argv[i], "--copies") == 0) copies = std::stoul(argv[i + 1]);
    }
    std::string pattern = (base / "tree-note-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("make the bench directory");
    const fs::path root = fs::canonical(pattern);
    try {
        const BuilderPaths paths(root / "work");
        must(ensure_work_dirs(paths), "make the work directory");
        must(ensure_checkout_dirs(paths, 1), "make the checkout");
        fill(paths.repo, files, files / 20, 2048);
        fill(paths.build_target(), 4 * files, files / 10, 512);

        const auto bare = [&](const fs::path& tree) {
            return bench::median_ms(rounds, [&] {
                bare_entries = 0;
                ::nftw(tree.c_str(), count_entry, 16, FTW_PHYS);
            });
        };
        const double checkout_bare = bare(paths.repo);
        const std::size_t checkout_entries = bare_entries;
        const double take = bench::median_ms(rounds, [&] { must(CheckoutNote::take(paths, paths.repo), "note"); });
        const auto note = must(CheckoutNote::take(paths, paths.repo), "note");
        const double compare = bench::median_ms(rounds, [&] { must(note.unchanged(), "compare"); });
        const double target_bare = bare(paths.build_target());
        const std::size_t target_entries = bare_entries;
        const double digest = bench::median_ms(rounds, [&] { must(target_digest(paths), "digest"); });

        fmt::print("{:<44} {:>9} {:>10}\n", "", "entries", "ms");
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "checkout: bare walk (nftw, lstat)", checkout_entries, checkout_bare);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "checkout: note taken", checkout_entries, take);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "checkout: note compared", checkout_entries, compare);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "target: bare walk (nftw, lstat)", target_entries, target_bare);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "target: walked and digested", target_entries, digest);

        // The builder-loop's turns: the crate sources walked again and compared.
        fill(paths.cargo_home() / "registry" / "src" / "index.crates.io-6f17", 2 * files, files / 10, 2048);
        fill(paths.cargo_home() / "git" / "checkouts" / "dep-1a2b", files / 2, files / 40, 2048);
        const double sources_bare = bare(paths.cargo_home());
        const std::size_t sources_entries = bare_entries;
        auto sources = must(CrateSources::walk(paths), "walk the crate sources");
        const double again = bench::median_ms(rounds, [&] { must(sources.again(paths), "walk them again"); });
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "crate sources: bare walk (nftw, lstat)", sources_entries, sources_bare);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "crate sources: walked again and compared", sources_entries, again);

        // A builder-loop's use: its end notes the checkout and its target, the next one's
        // beginning compares them.
        for (std::size_t i = 0; i < copies && !loop_target.empty(); ++i) {
            fs::copy(loop_target, paths.target / fmt::format("copy-{}", i),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        const double loop_target_bare = bare(paths.target);
        const std::size_t loop_target_entries = bare_entries;
        const double ended = bench::median_ms(rounds, [&] { must(end_use(paths, TreeUse::builder_loop, 1), "end a use"); });
        std::vector<double> began;
        for (std::size_t i = 0; i < rounds; ++i) {
            must(end_use(paths, TreeUse::builder_loop, 1), "end a use");
            began.push_back(bench::median_ms(1, [&] { must(begin_use(paths, TreeUse::builder_loop, 1), "begin a use"); }));
        }
        std::sort(began.begin(), began.end());
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "loop target: bare walk (nftw, lstat)", loop_target_entries,
                   loop_target_bare);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "checkout and loop target: use noted", checkout_entries + loop_target_entries,
                   ended);
        fmt::print("{:<44} {:>9} {:>10.1f}\n", "checkout and loop target: use compared",
                   checkout_entries + loop_target_entries, began[began.size() / 2]);
    } catch (const std::exception& e) {
        fmt::print(stderr, "tree_note_bench: {}\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
