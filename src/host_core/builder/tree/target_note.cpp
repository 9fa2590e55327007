#include "host_core/builder/tree/target_note.hpp"

#include <fmt/format.h>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/os_error.hpp"
#include "host_core/sha256.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

fs::path below_work(const BuilderPaths& paths) { return paths.build_target().lexically_relative(paths.work_dir); }

// Removes everything in the target, never through a link.
Status empty_target(const BuilderPaths& paths) {
    auto target = open_private_dir(paths.work_dir, below_work(paths), true);
    if (!target) return std::unexpected(std::move(target.error()));
    auto names = dir_entries(target->get());
    if (!names) {
        return std::unexpected(schema_error::context_error(
            last_error(), fmt::format("remove the content of {}", path_text(paths.build_target()))));
    }
    if (names->empty()) return {};
    MORVANE_WARN("home builder emptied its cargo target directory before building",
                 {{"directory", path_text(paths.build_target())},
                  {"reason", "no record of how the daemon's last build there ended"}});
    for (const auto& name : *names) {
        if (auto removed = remove_tree(target->get(), name, paths.build_target() / name); !removed) return removed;
    }
    return {};
}

}  // namespace

Result<std::string> target_digest(const BuilderPaths& paths) {
    Sha256 digest;
    const SeenSink add = [&](const SeenEntry& entry) { digest.update(seen_text(entry)); };
    if (auto walked = check_tree(paths.work_dir, below_work(paths), Names::within, add); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    return digest.hex();
}

Status check_target_note(const BuilderPaths& paths, std::string_view digest) {
    auto note = recorded_digest(paths, TARGET_BUILD);
    if (!note) return std::unexpected(std::move(note.error()));
    if (!*note || **note == digest) return {};
    return schema_error::fail(
        fmt::format("{} changed since the daemon's last build there ended", path_text(paths.build_target())));
}

Status begin_target_build(const BuilderPaths& paths) {
    auto note = recorded_digest(paths, TARGET_BUILD);
    if (!note) return std::unexpected(std::move(note.error()));
    if (*note) {
        auto digest = target_digest(paths);
        if (!digest) return std::unexpected(std::move(digest.error()));
        if (auto same = check_target_note(paths, *digest); !same) return same;
    } else if (auto emptied = empty_target(paths); !emptied) {
        return emptied;
    }
    return remove_record(paths, digest_record(TARGET_BUILD));
}

Status end_target_build(const BuilderPaths& paths) {
    auto digest = target_digest(paths);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return write_record(paths, digest_record(TARGET_BUILD), *digest + "\n");
}

}  // namespace morvane::host_core::builder
