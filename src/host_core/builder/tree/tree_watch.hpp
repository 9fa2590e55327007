#pragma once
// Whether the work tree is still as the daemon left it.
//
// Another local user changes nothing in the work tree unless the directories on the way
// into it let them in, and the daemon makes its directories for itself alone (0700). A
// careless operator may open the tree to everyone (`chmod -R a+rwX`) and close it again;
// what was changed in between keeps its owner, root, and passes every check of owner and
// mode afterwards. What cannot be hidden is the kernel's change time (ctime) of the
// directories on the way in, the gates: each change of their mode, owner or entries sets
// it, and nobody can set it back. So the daemon notes the identity and change time of each
// gate (the work directory, "builder" and "hostd") in the record beside the tree
// (build_record.hpp) right after each change of its own, and compares before each turn. A
// gate that changed otherwise, or that another user may write now, shows a tree that was
// open to others at some moment since, whether a turn saw it open or not and whether the
// daemon ran meanwhile or not. Such a tree is removed and made afresh (`remake`).
//
// Only the daemon's turns change the gates (their own directories, the throttle file and
// the git configuration in "hostd"); the preparation and the builder-loop work inside
// directories the turns made for them.
//
// The files the daemon writes for its children to read (its git settings, the copies of
// the user's settings in the children's homes, each checkout's git configuration, the
// tunnel's key and known hosts) are held the same way. Another name of the tree (a hard
// link of `cp -al`, a bind mount) reaches such a file without any gate changing, and a
// descriptor another user opened for writing while that name was open to everyone outlives
// the chmod that closed it. Each is written as a new file every time and noted right after
// (identity and change time, in the same record, under the same lock); a new link or a
// chmod sets its change time, so a file still as noted is one nobody else could have opened
// for writing since. One that is not is a finding as a gate's change is.
//
// Copies of a TreeWatch share one state, under one lock: what runs from the tree beside
// the turns (the preparation, the watch on the builder-loop, gate_watch.hpp) looks at the
// gates with the same notes, and never between one of the daemon's own changes and its
// note.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// The record file that keeps the gates as the daemon last left them.
inline constexpr std::string_view TREE_RECORD = "tree";

// Where the remake puts a tree before it removes it, in the work directory:
// "{REMOVED_PREFIX}{builder|hostd}-{time}". What cannot be removed stays there, unused.
inline constexpr std::string_view REMOVED_PREFIX = ".removed-";

// One gate as seen: absent, or its identity and change time.
struct GateState {
    bool present = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const GateState&) const = default;
};

// The gates, in the order of GATE_NAMES: the work directory, "builder", "hostd".
using Gates = std::array<GateState, 3>;
inline constexpr std::array<std::string_view, 3> GATE_NAMES{".", "builder", "hostd"};

// The record's text for the gates, and back (absent for anything else).
std::string gates_text(const Gates& gates);
std::optional<Gates> parse_gates(std::string_view text);

// The daemon's own files its children read, each as the daemon last wrote it (or found it
// absent), by its path below the work directory.
using OwnFiles = std::map<std::string, GateState>;

// The whole record: the gates' lines, then one line for each own file, "file {dev} {ino}
// {ctime sec} {ctime nsec} {path}" or "file - {path}"; and back (absent for anything else;
// a record of the gates alone has no own files).
struct TreeNote {
    Gates gates{};
    OwnFiles files;
    bool operator==(const TreeNote&) const = default;
};
std::string tree_text(const TreeNote& note);
std::optional<TreeNote> parse_tree(std::string_view text);

class TreeWatch {
public:
    // Looks at the gates and the daemon's own files and compares them with the daemon's
    // last note (read from the record the first time): absent when the tree is as the
    // daemon left it or not made yet; otherwise why not: "{path} is open to other users
    // ({what})", "{path} changed since the daemon last wrote it" for an own file, "{path} is not
    // as the daemon left it (not the daemon's)" for an entry of the work directory that
    // the daemon does not make (only "builder", "hostd" and what a remake moved aside
    // belong there: cargo and rustup read settings from every directory above the one
    // they run in), "{path} changed
    // since the daemon last changed it", or "no record of the daemon's own tree in
    // {record dir}" for a tree the daemon has never noted. A finding is kept until
    // `remake`. Fails when the record cannot be read or the way to the work directory is
    // not private (as `open_private_dir` does).
    Result<std::optional<std::string>> foreign_change(const BuilderPaths& paths);

    // As `foreign_change`, as a status: fails with "{why}; the work directory is made
    // afresh" for a tree not as the daemon left it, or as `foreign_change` fails.
    Status held(const BuilderPaths& paths);

    // Notes the gates as they are now (the record too, when they changed), unless
    // something of someone else's is found.
    Status note(const BuilderPaths& paths);

    // Runs one of the daemon's own changes to the gates, looked at just before and noted
    // just after, so that the note takes in the daemon's change alone. A change of someone
    // else's found just before is kept, and nothing is noted. The change runs under the
    // lock, and must not use this TreeWatch itself.
    template <class Change>
    Status own_change(const BuilderPaths& paths, Change&& change) {
        const std::lock_guard lock(state_->mutex);
        const auto before = state_->foreign_change(paths);
        Status done = std::forward<Change>(change)();
        if (before && !*before) {
            if (auto noted = state_->note(paths); !noted && done) return noted;
        }
        return done;
    }

    // As `own_change`, for one of the daemon's writes (or removals) of `file`, a file below
    // the work directory that its children read: the file is noted as it is right after,
    // with the gates, and from then on held as they are. `write` must make a new file (a
    // new inode) each time, never rewrite one in place: a descriptor kept on the one there
    // then reaches only a removed file.
    template <class Write>
    Status own_file(const BuilderPaths& paths, const std::filesystem::path& file, Write&& write) {
        const std::lock_guard lock(state_->mutex);
        const auto before = state_->foreign_change(paths);
        Status done = std::forward<Write>(write)();
        if (before && !*before) {
            if (auto noted = state_->note(paths, &file); !noted && done) return noted;
        }
        return done;
    }

    // The own files noted as present, as paths: what a watch looks at besides the gates.
    // Fails as reading the record does.
    Result<std::vector<std::filesystem::path>> own_files(const BuilderPaths& paths);

    // Keeps a finding made elsewhere (an executable of the tree that is not what the
    // daemon built), as if the gates had shown it.
    void found(std::string why);

    // Moves "builder", "hostd" and every other entry of the work directory (but the
    // leftovers of earlier remakes) aside and removes them with those leftovers, forgets
    // the digests of the builds, the note of the preparation's target (target_note.hpp) and
    // those of the last uses of the checkout and the builder-loop's target (use_note.hpp),
    // makes the directories afresh with the checkouts of `cargo_slots` slots, and notes
    // the gates (and no own file: none is there yet).
    // The finding is cleared. Fails as `open_private_dir` does while the work directory is
    // not private, or with the step that failed; the finding is then kept.
    Status remake(const BuilderPaths& paths, std::uint32_t cargo_slots);

private:
    struct State {
        std::mutex mutex;
        std::optional<std::string> finding;
        std::optional<Gates> noted;
        OwnFiles files;
        bool loaded = false;
        // As the public operations, under the lock; `file`, an own file noted too.
        Status load(const BuilderPaths& paths);
        Result<std::optional<std::string>> foreign_change(const BuilderPaths& paths);
        Status note(const BuilderPaths& paths, const std::filesystem::path* file = nullptr);
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace morvane::host_core::builder
