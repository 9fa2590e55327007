/*
 * Staging passes a build to install_build under the record name HOSTD_BUILD, and opening later
 * looks up the digest under that same name, so the two must stay in step. Opening hands back the
 * file and the recorded digest without comparing them.
 */
#include "host_core/builder/tree/staged_hostd.hpp"

#include <fmt/format.h>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/private_files.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;

Status stage_hostd(int built, const BuilderPaths& paths) {
    return install_build(built, paths.staged_hostd(), paths, HOSTD_BUILD, "stage built morvane-hostd",
                         "stage morvane-hostd");
}

Status stage_hostd(const fs::path& built, const BuilderPaths& paths) {
    return install_build(built, paths.staged_hostd(), paths, HOSTD_BUILD, "stage built morvane-hostd",
                         "stage morvane-hostd");
}

Result<StagedHostd> open_staged_hostd(const BuilderPaths& paths) {
    const fs::path staged = paths.staged_hostd();
    auto bin = open_private_dir(paths.work_dir, staged.parent_path().lexically_relative(paths.work_dir), false);
    if (!bin) return std::unexpected(std::move(bin.error()));

    const std::string untrusted = fmt::format("untrusted staged morvane-hostd {}", path_text(staged));
    // Looked up by bare name in the directory opened above, so a later swap of a directory in the
    // path cannot redirect it.
    auto file = open_own_file(bin->get(), staged.filename());
    if (!file) {
        // A nonzero code is a failed system call; zero means the file was opened to judgement and
        // refused, hence the "untrusted" wording.
        if (file.error().error != 0) {
            return std::unexpected(schema_error::context_error(
                file.error().what, fmt::format("open the staged morvane-hostd {}", path_text(staged))));
        }
        return std::unexpected(schema_error::context_error(file.error().what, untrusted));
    }
    auto sha256 = recorded_digest(paths, HOSTD_BUILD);
    if (!sha256) return std::unexpected(schema_error::context_error(sha256.error().display(), untrusted));
    // An unreadable record failed above; here there is simply none, and without a digest nothing
    // ties the file to a build.
    if (!*sha256) {
        return std::unexpected(schema_error::context_error("no record that this daemon's build staged it", untrusted));
    }
    return StagedHostd{staged, std::move(*file), std::move(**sha256)};
}

}  // namespace morvane::host_core::builder
