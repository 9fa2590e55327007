#pragma once
// A change of the work tree's gates noticed while something runs from the tree, not only
// at the next turn. Between two turns a preparation's git or cargo, and the builder-loop
// with its builds, run as the daemon's user in the tree; a careless operator who opens the
// tree to everyone (`chmod -R a+rwX`) lets another user rewrite a build script there, and
// closing it again hides the rewrite from owner and mode. The kernel tells at once of each
// change of a gate's attributes or entries (inotify), and each is judged as the turns judge
// the gates (tree_watch.hpp): the daemon's own changes pass, any other stops what runs.
// The daemon's own files its children read are watched with them: a new link to one or a
// chmod of it (IN_ATTRIB) comes before anyone else can open it for writing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class GateWatch {
public:
    // Watches the gates of `paths` that are there (the work directory, "builder" and
    // "hostd"), as opened through private directories, judged by `tree`'s notes. Fails
    // with "watch the builder work directory" or as `open_private_dir` does.
    static Result<GateWatch> open(const BuilderPaths& paths, TreeWatch tree);

    // Looks at the gates now: fails with "{why}; the work directory is made afresh" when
    // they are not as the daemon left them, or with the failure to look.
    Status check();

    // Right before a built executable is copied out of the tree: `check`, then the trees
    // walked again (check_build_trees, `cargo_slots` checkouts), since another name of the
    // tree (a mount, a hard link) changes it where the gates never see. A tree found
    // wanting is kept as a finding of the gates, so that the next turn makes the work
    // directory afresh, and fails with "{why}; the work directory is made afresh".
    Status check_trees(std::uint32_t cargo_slots);

    // One of the daemon's own writes of `file`, a file its children read, as
    // `TreeWatch::own_file` runs it; then `check`. Fails as the write does, or as `check`.
    template <class Write>
    Status own_file(const std::filesystem::path& file, Write&& write) {
        if (auto done = tree_.own_file(paths_, file, std::forward<Write>(write)); !done) return done;
        return check();
    }

    // Keeps `why` (something found wrong with the tree by other means) as a finding of the
    // gates, as `check_trees` does, and fails with "{why}; the work directory is made
    // afresh".
    Status refuse(std::string why);

    // Completes with that failure once a change of the gates shows the tree is not as the
    // daemon left it (at once when it is not now); the daemon's own changes pass.
    Task<schema_error::ErrorInfo> changed();

private:
    // Adds to the watch each own file noted now, and the directory it lies in (where the
    // daemon's next write of it comes as a new entry); those already watched stay so.
    Status watch_own_files();

    GateWatch(BuilderPaths paths, TreeWatch tree, UniqueFd events)
        : paths_(std::move(paths)), tree_(std::move(tree)), events_(std::move(events)) {}

    BuilderPaths paths_;
    TreeWatch tree_;
    UniqueFd events_;  // the inotify instance
};

// Starts the task that stops `builder` (SIGKILL to it and its process group) as soon as a
// change of the gates shows the tree is not as the daemon left it; the finding stays in
// `tree`, so that the next turn makes the tree afresh. The task ends with the builder-loop.
// Without the daemon's runtime (turns driven one by one in a test) nothing is started.
// Fails with "watch the builder work directory".
Status stop_with_gates(const Child& builder, const BuilderPaths& paths, TreeWatch tree);

}  // namespace morvane::host_core::builder
