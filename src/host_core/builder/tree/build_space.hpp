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

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "runtime/child.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class BuildSpace {
public:
    // The two file systems, empty, when the daemon covers cargo's crate sources
    // (covers_crate_sources); none when it does not (not root, or refused a
    // mount namespace), and cargo builds in the trees on disk, held by walks.
    static Result<std::optional<BuildSpace>> open(const BuilderPaths& paths);

    // The checkout's file system, as a directory to copy the checkout into.
    int checkout() const { return checkout_.get(); }
    // The target's file system, as a directory to take the products from.
    int target() const { return target_.get(); }

    // Shows the checkout at `paths.repo` and the target at `paths.build_target()` in a mount
    // namespace held from now on (launch::hold_space). Once, when the checkout is copied.
    Status hold(const BuilderPaths& paths);

    // How a child enters the held namespace: working in the checkout.
    runtime::EnteredSpace entered() const;

private:
    BuildSpace(runtime::Fd checkout, runtime::Fd target) : checkout_(std::move(checkout)), target_(std::move(target)) {}

    runtime::Fd checkout_;
    runtime::Fd target_;
    runtime::Fd held_;
    runtime::CoveredDir cwd_;
};

}  // namespace morvane::host_core::builder
