#pragma once
// What cargo builds is copied out of its target directory and run as the daemon. A file
// there that someone else could once open for writing (through another name of the
// directory, a window now closed) may be written later through that descriptor, and cargo,
// which looks at its sources and not at its products, would call it fresh. So the products
// a build will leave are removed before it, making cargo link them anew as new files, and
// what the build left is taken only when it is that new file.

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// What `clear_product` removed of a package's binary.
struct ClearedProduct {
    std::string package;
    std::string bin;
    std::vector<std::string> removed;  // paths below the target
    std::vector<std::string> units;    // the hashes of the removed twins

    // Whether the file at `path` below the target is one cargo writes again as it builds
    // the binary anew, whatever it held: what was removed, and cargo's own records of that
    // build, which it writes in place ("release/{bin}.d", "release/deps/{twin}.d" and the
    // files of "release/.fingerprint/{package}-{hash}"). cargo builds a binary it finds
    // missing whatever these say.
    bool made_again(std::string_view path) const;
};

// Removes {build_target}/release/{bin} and its twins in release/deps
// ("{bin with _ for -}-{hash}"), never through a link. Nothing to do when cargo has not
// built there yet. Fails with "remove the built {bin}" and the system's error.
Result<ClearedProduct> clear_product(const BuilderPaths& paths, std::string_view package, std::string_view bin);

// The time a build begins, on the clock the file system stamps files with.
struct timespec build_clock();

// {build_target}/release/{bin}, opened for reading without following a link, when it is
// a regular file of this process's user that group and others cannot write, its names
// are that one and at most one twin in release/deps, and it was changed no earlier than
// `began`. Fails with "untrusted built {bin} {path}" and what is wrong with it.
Result<UniqueFd> open_product(const BuilderPaths& paths, std::string_view bin, const struct timespec& began);

// The same in the target directory open at `target` (BuildSpace's), shown as `shown`.
Result<UniqueFd> open_product(int target, const std::filesystem::path& shown, std::string_view bin,
                              const struct timespec& began);

}  // namespace morvane::host_core::builder
