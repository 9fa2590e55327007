#include "host_core/builder/tree/build_space.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>

#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/os_error.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace {

// Whether cargo may be started in a held namespace: entering one needs CAP_SYS_CHROOT
// beside what a cover needs, and a seccomp filter may refuse setns(2) alone. Tried once in
// a child that runs nothing, entering `space`; refused so, it is said once, and cargo builds
// on disk from then on. An answer of the moment decides nothing, and fails this
// preparation.
enum : int { unknown, allowed, refused };
std::atomic<int> entering_known{unknown};

Result<bool> entering_allowed(const runtime::EnteredSpace& space) {
    auto& known = entering_known;
    if (known.load() != unknown) return known.load() == allowed;
    auto tried = launch::enter_refused(space);
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (!*tried) {
        known.store(allowed);
        return true;
    }
    const runtime::CoverRefusal& refusal = **tried;
    if (of_the_moment(refusal)) {
        return schema_error::fail(fmt::format("try entering the build's mount namespace: {}", refusal.display()));
    }
    if (known.exchange(refused) == unknown) {
        MORVANE_WARN("home builder cannot build in memory; cargo builds in its trees on disk, held by walks",
                     {{"error", refusal.display()}});
    }
    return false;
}

}  // namespace

Result<std::optional<BuildSpace>> BuildSpace::open(const BuilderPaths& paths) {
    auto covers = covers_crate_sources(paths);
    if (!covers) return std::unexpected(std::move(covers.error()));
    // Refused once, nothing is held again to be refused.
    if (!*covers || entering_known.load() == refused) return std::optional<BuildSpace>();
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
    auto entering = entering_allowed({held->mount_ns.get(), cwd});
    if (!entering) return std::unexpected(std::move(entering.error()));
    if (!*entering) return std::optional<BuildSpace>();
    return std::optional<BuildSpace>(BuildSpace(std::move(*held), std::move(cwd)));
}

}  // namespace morvane::host_core::builder
