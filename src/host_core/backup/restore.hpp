#pragma once
// Where a restore writes. The target directory is opened once, checked, and kept open
// until restic is done; restic is handed the open directory (as its descriptor 3, named
// "/proc/self/fd/3"), never the path. What the check saw is therefore what restic writes
// into, whoever renames the path or puts a link in its place in the meantime.
//
// The check protects the directories a d-pod may be running on: the data directory and
// the live .ai directory of every environment in it. A target that is one of them, lies
// inside one or holds one is refused. Directories are compared as what they are, twice:
// by device and inode with every link resolved and parents found through "..", and by
// their place on their file system as the mount table gives it (mounts.hpp), which also
// sees a bind mount of any sub-tree; a mount inside the target that shows a live
// directory, or a sub-tree of one, is refused too. An overlay mount whose lower, upper or
// work directory is, lies inside or holds a live directory counts as a live directory
// itself. So neither another spelling, a link, a bind mount nor an overlay slips past.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

inline constexpr std::string_view LIVE_DIRECTORY_REFUSAL =
    "restore into a different directory; the d-pod's .ai directory is live";

inline constexpr std::string_view EMPTY_TARGET_REFUSAL = "restore target \"\" names no directory";

// How restic names the directory it is handed.
inline constexpr std::string_view PASSED_DIRECTORY = "/proc/self/fd/3";

class RestoreTarget {
public:
    // Opens `path` as a directory, creating it (mode 0700) when it does not exist, and
    // checks it against `data_dir` and the .ai directories in it (see above). The last
    // component is never followed when it is a symbolic link. The directory must be one
    // that no other user can write into: restic would follow the links such a user put
    // inside it. Failures: EMPTY_TARGET_REFUSAL, LIVE_DIRECTORY_REFUSAL (nothing is created
    // then), "restore target {} is a symbolic link", "restore target {} is not a directory", "restore
    // target {} can be written by another user", "open {}", "create {}", "check {}",
    // "read /proc/self/mountinfo".
    static Result<RestoreTarget> open(const std::filesystem::path& path, const std::filesystem::path& data_dir);

    RestoreTarget(RestoreTarget&& other) noexcept;
    RestoreTarget& operator=(RestoreTarget&& other) noexcept;
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;
    ~RestoreTarget();

    // The path as given.
    const std::filesystem::path& path() const { return path_; }
    // The open directory (read-only, close-on-exec).
    int fd() const { return dir_; }
    // After a failed restore: removes the directory when `open` created it and it is
    // still empty and still in its place.
    void remove_if_unused();
    // What a restore could not remove (its staging directory), as an error text; empty
    // when nothing is left behind. For a restore stopped midway (by a signal), whose own
    // error is not read: shared by every move of this target, so that it can still be
    // read once the restore that took the target is gone.
    std::shared_ptr<const std::string> left_behind() const { return left_behind_; }

private:
    friend class RestoreStaging;
    RestoreTarget(std::filesystem::path path, int parent, int dir, std::string name, bool created);

    std::filesystem::path path_;
    int parent_ = -1;  // the directory holding the target, for removing it again
    int dir_ = -1;
    std::string name_;  // the target's name in `parent_`
    bool created_ = false;
    std::shared_ptr<std::string> left_behind_ = std::make_shared<std::string>();
};

// True when the restic that printed `version` (the output of `restic version`) takes
// "{id}:{path}" as a restore source, which restic does from release 0.16.0 on. Text
// that names no release counts as an older one.
bool restores_subfolders(std::string_view version);

// Where a restic older than 0.16 restores. Such a restic knows no "{id}:{path}" and
// restores a snapshot's paths whole below its target; it is pointed at a new directory
// inside the target instead, and `take` then moves what the recorded path holds up into
// the target. The directory is removed with whatever is left in it by `finish` (or
// `remove`), or else when it is dropped; a removal that fails is also noted in the
// target's `left_behind`. The walks over its tree and the target's hold a fixed number of
// descriptors and no deeper stack, however deep the tree.
class RestoreStaging {
public:
    // A new directory ".restore-{random}" in the target. Failures: "create {}", "open {}".
    static Result<RestoreStaging> create(const RestoreTarget& target);

    RestoreStaging(RestoreStaging&& other) noexcept;
    RestoreStaging& operator=(RestoreStaging&&) = delete;
    RestoreStaging(const RestoreStaging&) = delete;
    RestoreStaging& operator=(const RestoreStaging&) = delete;
    ~RestoreStaging();

    // The open directory, for restic (read-only, close-on-exec).
    int fd() const { return dir_; }
    // Moves what the absolute `path` holds, as restored below this directory, into the
    // target (see move_entries). Failures: "snapshot path {} is not a plain path",
    // "restored snapshot holds no {}", those of move_entries.
    Status take(std::string_view path);
    // Removes the directory with everything in it; what cannot be removed is passed over
    // and the first such failure reported: "restore staging directory {path} is left
    // behind" around "remove {path of what could not be removed}" and the system error.
    Status remove();
    // Removes the directory and gives `outcome`, the restore's own result; when the
    // removal fails, its error too: alone after a success, else after `outcome`'s text
    // and "; ".
    Status finish(Status outcome);

private:
    RestoreStaging(int target, int dir, std::string name, std::string shown, std::shared_ptr<std::string> left_behind)
        : target_(target),
          dir_(dir),
          name_(std::move(name)),
          shown_(std::move(shown)),
          left_behind_(std::move(left_behind)) {}

    int target_ = -1;  // the target's descriptor, owned by the RestoreTarget
    int dir_ = -1;
    std::string name_;   // in the target
    std::string shown_;  // its path, for errors
    std::shared_ptr<std::string> left_behind_;
};

// Moves everything in the directory `from` into the directory `to`, as a restore into a
// directory that already holds files does: a directory merges with a directory of the
// same name (taking the moved one's mode and times), any other entry replaces its
// namesake. No link is followed.
// Everything that would stop the moves halfway is looked for first, and then nothing is
// moved: "restore: nothing was moved; a directory and a file have the same name at
// {quoted paths}; cannot write into {quoted paths}; another file system is mounted at
// {quoted paths}" (the parts that apply, paths below `to`, at most 20 of each named).
// A failure that still comes during the moves says what was moved before it: "restore
// stopped after moving {quoted paths}" around "restore {path}" and the system error.
Status move_entries(int from, int to);

}  // namespace morvane::host_core::backup
