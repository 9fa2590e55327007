#pragma once
// Where a daemon running as root has cargo build: the checkout and the target directory in
// memory, shown at their own paths in a mount namespace the daemon holds for the
// preparation's builds, which no other process reaches by any name.
//
// cargo reads the checkout and takes up again what its target holds (build scripts, their
// output, libraries) for as long as it runs, and both trees on disk are a name away from
// another user for as long as someone gives them one: a copy made with hard links, or a
// bind mount, opened for a moment while cargo runs, and a build script rewritten through it
// runs as root. Here the checkout is a copy written from the bytes the daemon hashed and
// compared with the commit's blobs (check_commit_files), made before any build, and the
// target starts empty at each preparation. Each cargo enters the namespace; the daemon
// reads the products through the target's own descriptor; the namespace and both file
// systems go with the preparation.
//
// The cost: every preparation builds everything again, and the checkout and the build are
// held in memory while it runs (tmpfs, the kernel's default bound).

#include <optional>

#include "host_core/builder/tree/paths.hpp"
#include "runtime/child.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class BuildSpace {
public:
    // The namespace, the checkout and the target empty, when the daemon covers cargo's
    // crate sources (covers_crate_sources) and may start children in a held namespace
    // (tried once; a refusal is logged once: "home builder cannot build in memory; cargo
    // builds in its trees on disk, held by walks"); none otherwise, and cargo builds in the
    // trees on disk, held by walks. Fails as `launch::checked_work_dir` or
    // `launch::hold_space` does, or with "try entering the build's mount namespace: {error}"
    // for an answer of the moment.
    static Result<std::optional<BuildSpace>> open(const BuilderPaths& paths);

    // The checkout, as a directory to copy it into.
    int checkout() const { return held_.dirs[0].get(); }
    // The target, as a directory to take the products from.
    int target() const { return held_.dirs[1].get(); }

    // How a child enters the namespace: working in the checkout.
    runtime::EnteredSpace entered() const { return {held_.mount_ns.get(), cwd_}; }

private:
    BuildSpace(runtime::HeldSpace held, runtime::CoveredDir cwd) : held_(std::move(held)), cwd_(std::move(cwd)) {}

    runtime::HeldSpace held_;
    runtime::CoveredDir cwd_;
};

}  // namespace morvane::host_core::builder
