// The read side of the backup service: an environment's snapshot listing, and restoring
// one snapshot into a directory other than the live .ai directory.

#include <system_error>

#include "host_core/backup/restore.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/backup/snapshots.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

// `path` made absolute, with its symbolic links and "." and ".." parts resolved as far
// as it exists, and the rest normalised.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return canonical;
}

// True when `inner` is `outer` or lies below it (both resolved).
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

bool touches_live_directory(const fs::path& target, const fs::path& ai_dir) {
    const fs::path t = resolved(target);
    const fs::path live = resolved(ai_dir);
    return within(t, live) || within(live, t);
}

Task<Result<std::string>> Backups::snapshots(std::string environment_id) {
    auto restic = co_await this->restic(environment_id);
    if (!restic) co_return std::unexpected(std::move(restic.error()));
    std::vector<std::string> args{"snapshots", "--json"};
    auto listing = co_await restic->run(std::move(args));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    if (auto ok = listing->ok("restic snapshots"); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(listing->stdout_text);
}

Task<Status> Backups::restore(std::string environment_id, std::string selector, fs::path target) {
    auto restic = co_await this->restic(environment_id);
    if (!restic) co_return std::unexpected(std::move(restic.error()));
    std::vector<std::string> list_args{"snapshots", "--json", "--tag", environment_tag(environment_id)};
    auto listing = co_await restic->run(std::move(list_args));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    if (auto ok = listing->ok("restic snapshots"); !ok) co_return ok;
    auto source = restore_source(listing->stdout_text, selector);
    if (!source) co_return std::unexpected(std::move(source.error()));
    std::vector<std::string> restore_args{"restore", *source, "--target", text::from_utf8_lossy(target.string())};
    auto restored = co_await restic->run(std::move(restore_args), {.limit = LONG_RESTIC_LIMIT, .keep = Keep::Text});
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    co_return restored->ok("restic restore");
}

}  // namespace morvane::host_core::backup
