#pragma once
// The preparation's cargo target directory (hostd/bin-build) between its builds. cargo
// trusts what it finds there: it runs no build script again whose fingerprint matches and
// takes its `output` as it is (which may tell the linker what else to link), and links
// the libraries it built before. What the daemon installs is built from all of it. A file
// there that another name reached (an operator's `cp -al` of the directory, opened to
// others for a while and closed again) may have been rewritten, and keeps its owner and
// its mode. So the directory is noted when each of the daemon's builds there ends (a
// SHA-256 over what a walk sees of every entry, in the record beside the tree), and before
// the next build it must still be as noted: every change of a file, through any of its
// names, moves its change time, which nobody can set back. No name of a file there may lie
// outside the directory either (check_tree, `Names::within`).
//
// While a build runs there is no note: a build that never ended (the daemon killed, say)
// leaves the directory unaccounted for, and the next build begins in it emptied. What was
// there when the build began is kept in memory meanwhile, and held to what cargo does with
// it when the build ends (`TargetBuild::end`). cargo rewrites some of what it finds in
// place (a build script's output, fingerprints), and so can whoever held another name of
// the file for a moment while cargo ran (and set its time of writing too): what a build
// made from a file rewritten in place is vouched for by nobody, so the build is made again
// in the directory emptied first (`TargetBuild::afresh`), and only that build is taken.
//
// What cargo unpacks into its home (hostd/cargo/git: git dependencies' repositories and
// checkouts; hostd/cargo/registry: indexes, archives and unpacked crates) it builds from
// again whenever a dependency is to be built anew, a build script included, and is held
// the same way beside the target: noted when each build ends, and before the next one
// emptied unless it is still as noted (cargo fetches and unpacks again, and git or
// libgit2 checks each object by its hash). What they held when a build began is kept in
// memory too, and held to what cargo does there when it ends: cargo unpacks what it
// fetches anew into directories of its own making and leaves what it unpacked before as it
// is, so a file found at begin that is gone or differs in any way when cargo ended, or a
// new file inside a checkout or unpacked crate found at begin, was changed through another
// name of the cargo home while cargo built (or by a fetch that added to a repository
// cargo had: its objects gain a name): they are not noted then, and the next build begins
// with them emptied. What cargo unpacked during the build, which nothing held, was still
// left as cargo made it when cargo ended, by the times the kernel keeps of each file
// (`CargoMade`), or it is not noted either.
//
// cargo's own lock of its home (.package-cache, and .package-cache-mutate of later
// cargos) is taken by every cargo there, the builder-loop's too, and waited for. Another
// user who reached the file through another name may take it and keep it: right before
// each build, and right before the builder-loop starts and at each turn while it runs, a
// lock file of more than one name, or one held by another user, is replaced by a new file
// (`free_package_locks`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// A file's birth time (seconds, nanoseconds).
using Birth = std::pair<std::int64_t, std::uint32_t>;

// The note's name in the record: it is kept as the digest of a build is (build_record.hpp).
inline constexpr std::string_view TARGET_BUILD = "bin-build";
// The note of the cargo home's crate sources, beside it.
inline constexpr std::string_view CARGO_SOURCES = "cargo-sources";

// Walks the crate sources of the cargo home (check_tree, every name within each of
// hostd/cargo/git and hostd/cargo/registry), each entry to `seen` as well, its path below
// the cargo home ("git/db/…"; "git" for the directory itself), and gives the SHA-256 of
// what it saw. Fails as check_tree does.
Result<std::string> crate_sources_digest(const BuilderPaths& paths, const SeenSink& seen = {});

// Walks the preparation's target directory (check_tree, every name within it) and gives
// the SHA-256 of what it saw. Fails as check_tree does.
Result<std::string> target_digest(const BuilderPaths& paths);

// Fails with "{target} changed since the daemon's last build there ended" when the record
// holds a note of the target and `digest` is not that note. Nothing is compared while there
// is none (a build is under way, or none has ended yet). Fails as `recorded_digest` does.
Status check_target_note(const BuilderPaths& paths, std::string_view digest);

// cargo's lock files in the cargo home: one locked by a process of another user (or one
// not to be found), or, unless a process of the daemon's user holds it, one of more than
// one name, is replaced by a new file, with a warning ("home builder replaced cargo's lock
// file in its home", the file, the reason and, where /proc/locks names one, the holder's
// pid and uid); a cargo waiting on the old file waits on. A lock held by a process of the
// daemon's user is left to it, and cargo waits for it. Fails with "open {file}" or as the
// replacement of a file does.
Status free_package_locks(const BuilderPaths& paths);

// The target on disk, where a daemon building in memory (build_space.hpp) builds no more:
// its note goes, and what an earlier build left there is removed with the warning
// `TargetBuild::begin` gives, the reason "the daemon builds in memory". Fails as `begin`
// does.
Status leave_target(const BuilderPaths& paths);

// One build of the daemon's in the target, from right before cargo runs to right after it
// ended.
class TargetBuild {
public:
    // Right before a build: the walk and the note, as above; without a note, whatever the
    // target holds is removed first, with a warning ("home builder emptied its cargo target
    // directory before building", the reason "no record of how the daemon's last build
    // there ended"), failing with "remove {path}" and what stayed. Then the note is
    // removed: until the build ends, nothing there is vouched for. The crate sources of
    // the cargo home likewise: without their note, or unlike it, or when their walk fails,
    // they are removed with a warning for each directory ("home builder emptied its cargo
    // home's crate sources before building", the directory and the reason: "no record of
    // how the daemon's last build ended", what the last build's end found changed ("{path}
    // changed while cargo built"), "changed since the daemon's last build ended" or what
    // the walk found), and their note goes; what they hold then is kept. Last, cargo's lock
    // files in the cargo home are looked at (`free_package_locks`). Fails with "remove
    // {path}" or as `free_package_locks` does.
    static Result<TargetBuild> begin(const BuilderPaths& paths);

    // Right before a build is made again: whatever the target holds is removed, with that
    // warning and `reason`, and the note with it; nothing found there remains to be held to
    // anything; the crate sources are held as `begin` holds them. Fails as `begin` does.
    static Result<TargetBuild> afresh(const BuilderPaths& paths, std::string reason);

    // Right after cargo ended, whichever way. cargo writes what it builds anew, or rewrites
    // it in place, and leaves the rest alone, so a file the build found there (of one name,
    // or of two, as a build script and its twin are) whose change time moved while cargo
    // ran, though neither its content nor
    // its time of writing did, was given another name or another mode and had it taken
    // away again meanwhile (a `cp -al` or a `chmod -R` through another name of the
    // directory): fails with "{path} was given another name or mode while cargo built
    // there", and nothing is noted. Otherwise, when such a file was rewritten in place,
    // or a file the build found is at a path it was not found at (cargo never moves what
    // it keeps, and only a name given to the directory lets files be moved over one
    // another), nothing is noted either and the first one is named ("{path} was rewritten
    // in place while cargo built there", "{path} was moved there from another path while
    // cargo built there"): the build is to be made again, `afresh`. A file born at another
    // time than the one found with its number is one cargo made anew, whatever number it
    // was given. Otherwise the target is noted as it is now, and nothing is named. The
    // crate sources, whichever of these it is, are noted as they are now unless a file
    // found there at begin is gone or differs now in any way (a file named CACHEDIR.TAG in
    // one of cargo's own directories there aside, which older cargos write at every build
    // and never read), or a new file lies in a directory found at begin below
    // git/checkouts or registry/src, or a file of a checkout or unpacked crate is not as
    // cargo made it (`CargoMade`, crate_sources.hpp; a build that began with them emptied
    // has only that): then they are not, and the reason ("{path} changed
    // while cargo built") is kept in the record for the next build, which empties them.
    // When any of those files is one rustc or a build script reads (a checkout's, outside
    // its git directory, an unpacked crate's, or a crate's archive in registry/cache, from
    // which cargo unpacks it again), what this build made may hold it: the reason, naming
    // the first of those in the order of their paths, is named, nothing is noted, and the
    // build is to be made again, `afresh`; otherwise the reason names the first file of
    // all in that order.
    Result<std::optional<std::string>> end() const;

    // The files below the target whose paths `made_again` names are made again by this
    // build whatever they held (a product removed since `begin` and cargo's records of
    // building it): nothing cargo takes up, and no rewrite of what it found.
    void forget(const std::function<bool(std::string_view)>& made_again);

private:
    TargetBuild(BuilderPaths paths, std::unordered_map<std::string, SeenEntry> found,
                std::unordered_map<std::uint64_t, Birth> born, std::unordered_map<std::string, SeenEntry> sources)
        : paths_(std::move(paths)), found_(std::move(found)), born_(std::move(born)), sources_(std::move(sources)) {}

    BuilderPaths paths_;
    std::unordered_map<std::string, SeenEntry> found_;    // the files, by their path below the target
    std::unordered_map<std::uint64_t, Birth> born_;       // their birth times, by number, where known
    std::unordered_map<std::string, SeenEntry> sources_;  // the crate sources' entries, by their path below the cargo home
};

}  // namespace morvane::host_core::builder
