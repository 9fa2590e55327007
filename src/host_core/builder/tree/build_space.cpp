#include "host_core/builder/tree/build_space.hpp"

#include <sys/stat.h>

#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {

Result<std::optional<BuildSpace>> BuildSpace::open(const BuilderPaths& paths) {
    auto covers = covers_crate_sources(paths);
    if (!covers) return std::unexpected(std::move(covers.error()));
    if (!*covers) return std::optional<BuildSpace>();
    const auto walked = [](const std::filesystem::path& path) -> Result<launch::WorkDir> {
        auto held = launch::checked_work_dir(path);
        if (!held) return schema_error::fail(files::describe_fault(held.error(), files::errno_message));
        return std::move(*held);
    };
    auto repo = walked(paths.repo);
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto target = walked(paths.build_target());
    if (!target) return std::unexpected(std::move(target.error()));
    auto held = launch::hold_space({&*repo, &*target});
    if (!held) return std::unexpected(std::move(held.error()));
    struct stat shown {};
    if (::fstat(held->dirs[0].get(), &shown) != 0) {
        return std::unexpected(schema_error::context_error(last_error(), "hold a mount namespace"));
    }
    runtime::CoveredDir cwd{repo->path().string(), shown.st_dev, shown.st_ino};
    return std::optional<BuildSpace>(BuildSpace(std::move(*held), std::move(cwd)));
}

}  // namespace morvane::host_core::builder
