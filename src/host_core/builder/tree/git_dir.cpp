#include "host_core/builder/tree/git_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 9> TOP_FILES{"HEAD",      "config",   "index",  "packed-refs", "FETCH_HEAD",
                                                    "ORIG_HEAD", "gc.log",   "gc.pid", "description"};
constexpr std::array<std::string_view, 6> TOP_DIRS{"objects", "refs", "logs", "info", "hooks", "branches"};
constexpr std::array<std::string_view, 3> REF_KINDS{"heads", "tags", "remotes"};
constexpr std::array<std::string_view, 4> PACK_FILES{".pack", ".idx", ".rev", ".keep"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool hex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// A pack and what git keeps beside it: "pack-{id}.pack", its index, reverse index or keep file.
bool pack_file(std::string_view name) {
    if (!name.starts_with("pack-")) return false;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return object_id(name.substr(5, dot - 5)) && one_of(PACK_FILES, name.substr(dot));
}

// Whether the entry at `parts` below .git (a directory when `dir`) is one git makes there.
bool made_by_git(const std::vector<std::string>& parts, bool dir, bool slot) {
    const std::string_view top = parts[0];
    if (parts.size() == 1) return dir ? one_of(TOP_DIRS, top) : one_of(TOP_FILES, top);
    const std::string_view second = parts[1];
    if (top == "refs" || top == "logs") {
        if (top == "logs" && parts.size() == 2 && second == "HEAD") return !dir;
        if (top == "logs") return second == "refs";
        return one_of(REF_KINDS, second) && (parts.size() > 2 || dir);
    }
    if (top == "hooks") return parts.size() == 2 && !dir && second.ends_with(".sample");
    if (top == "info") return parts.size() == 2 && !dir && (second == "exclude" || second == "refs");
    if (top != "objects") return false;
    if (parts.size() == 2) return dir && (second == "pack" || second == "info" || (second.size() == 2 && hex(second)));
    if (parts.size() > 3 || dir) return false;
    const std::string_view name = parts[2];
    if (second == "pack") return pack_file(name);
    if (second == "info") return name == "packs" || (slot && name == "alternates");
    return (name.size() == 38 || name.size() == 62) && hex(name);
}

// The first line of packed-refs that is neither its header, a peeled object nor a branch,
// tag or remote-tracking ref.
Result<std::optional<std::size_t>> foreign_packed_ref(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(file))));
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (number == 1 && line.starts_with("# pack-refs with:")) continue;
        if (line.starts_with('^') && object_id(std::string_view(line).substr(1))) continue;
        const auto space = line.find(' ');
        const std::string_view ref = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        const bool kind = std::any_of(REF_KINDS.begin(), REF_KINDS.end(), [&](std::string_view k) {
            return ref.starts_with(fmt::format("refs/{}/", k));
        });
        if (!object_id(std::string_view(line).substr(0, space)) || !kind) return number;
    }
    if (in.bad()) return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(file))));
    return std::nullopt;
}

Status not_made_by_git(const fs::path& path) {
    return schema_error::fail(fmt::format("{} is not what git makes in the daemon's checkout", path_text(path)));
}

// Walks `dir` of a git directory, `parts` its path below it: entries in the order of their
// names, each checked before what lies below it.
Status walk(const fs::path& dir, std::vector<std::string>& parts, bool slot) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("read {}", path_text(dir))));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path path = dir / name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(path))));
        }
        const bool is_dir = S_ISDIR(info.st_mode);
        parts.push_back(name);
        if ((!is_dir && !S_ISREG(info.st_mode)) || !made_by_git(parts, is_dir, slot)) return not_made_by_git(path);
        if (is_dir) {
            if (auto below = walk(path, parts, slot); !below) return below;
        } else if (parts.size() == 1 && name == "packed-refs") {
            auto foreign = foreign_packed_ref(path);
            if (!foreign) return std::unexpected(std::move(foreign.error()));
            if (*foreign) {
                return schema_error::fail(
                    fmt::format("{} line {} is not a branch, tag or remote-tracking ref", path_text(path), **foreign));
            }
        }
        parts.pop_back();
    }
    return {};
}

}  // namespace

bool object_id(std::string_view text) { return (text.size() == 40 || text.size() == 64) && hex(text); }

Status check_git_dir(const BuilderPaths& paths, std::uint32_t slot) {
    const fs::path checkout = paths.slot_repo(slot);
    const fs::path git_dir = checkout / ".git";
    struct stat info {};
    if (::lstat(git_dir.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(git_dir))));
        }
        std::error_code ec;
        const bool empty = !fs::exists(checkout, ec) || fs::is_empty(checkout, ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("read {}", path_text(checkout))));
        if (empty) return {};
        return schema_error::fail(fmt::format("{} holds files but no git directory", path_text(checkout)));
    }
    if (!S_ISDIR(info.st_mode)) return schema_error::fail(fmt::format("{} is not a directory", path_text(git_dir)));
    std::vector<std::string> parts;
    return walk(git_dir, parts, slot != 0);
}

Status check_git_dirs(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        if (auto checked = check_git_dir(paths, slot); !checked) return checked;
    }
    return {};
}

}  // namespace morvane::host_core::builder
