// Replays corpus files through the record codec fuzz entry, without libFuzzer:
//   record_codec_fuzz_replay [--each-entry N] [--any-name] PATH...
// A PATH is a file or a directory of files. A file's name must begin with the name of
// the entry its first byte picks, followed by "-", so that a seed cannot drift to
// another entry unnoticed (--any-name lifts this, for a fuzzer's working corpus).
// --each-entry N fails unless every entry has at least N files that it reads. A broken
// invariant stops the process with a message; otherwise it prints, for each entry, how
// many files it read and how many it had.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/entries.hpp"

namespace {

namespace fs = std::filesystem;

// Nothing for a file that has gone since the directory was listed: a running fuzzer
// replaces the files of its working corpus as it shortens them.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!fs::exists(path)) return std::nullopt;
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_of(const std::vector<std::string>& paths) {
    std::vector<fs::path> files;
    for (const auto& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto& e : fs::directory_iterator(p)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        } else {
            files.emplace_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t each_entry = 0;
    bool any_name = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--each-entry" && i + 1 < argc) each_entry = std::stoul(argv[++i]);
        else if (arg == "--any-name") any_name = true;
        else paths.push_back(arg);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: %s [--each-entry N] [--any-name] PATH...\n", argv[0]);
        return 2;
    }
    struct Count {
        std::size_t read = 0;
        std::size_t files = 0;
    };
    std::map<std::string_view, Count> counts;
    for (const auto& entry : morvane::fuzz::entries()) counts[entry.name] = {};
    bool misnamed = false;
    const auto files = files_of(paths);
    std::size_t replayed = 0;
    for (const auto& file : files) {
        const auto read_bytes = read_file(file);
        if (!read_bytes) continue;
        ++replayed;
        const auto& bytes = *read_bytes;
        const auto* entry = morvane::fuzz::entry_of(bytes);
        const std::string name = file.filename().string();
        if (!any_name && (entry == nullptr || !name.starts_with(std::string(entry->name) + "-"))) {
            std::fprintf(stderr, "%s: goes to entry %s, not the one its name begins with\n", file.c_str(),
                         entry == nullptr ? "(none: empty)" : std::string(entry->name).c_str());
            misnamed = true;
        }
        const bool read = morvane::fuzz::run_input(bytes);
        if (entry != nullptr) {
            ++counts[entry->name].files;
            if (read) ++counts[entry->name].read;
        }
    }
    bool short_of_seeds = false;
    for (const auto& [name, count] : counts) {
        std::printf("%4zu/%-4zu %.*s\n", count.read, count.files, static_cast<int>(name.size()), name.data());
        if (count.read < each_entry) {
            std::fprintf(stderr, "entry %.*s reads %zu files, fewer than %zu\n", static_cast<int>(name.size()),
                         name.data(), count.read, each_entry);
            short_of_seeds = true;
        }
    }
    std::printf("replayed %zu files over %zu entries\n", replayed, counts.size());
    return misnamed || short_of_seeds ? 1 : 0;
}
