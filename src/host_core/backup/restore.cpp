// The read side of the backup service: an environment's snapshot listing, and restoring
// one snapshot into a target directory checked and held open by RestoreTarget.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/backup/snapshots.hpp"
#include "json_record/reader.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

// The outcome of a listing: a repository that does not exist means no backup was ever
// made of the environment (restic's own words would name the relay's address).
Status listed(const ResticOutput& listing, const std::string& environment_id) {
    if (listing.repository_missing()) {
        return schema_error::fail(fmt::format("environment {} has no backups", environment_id));
    }
    return listing.ok("restic snapshots");
}

// Whether a snapshot of the listing was taken after the backup that ended at `ms` (ms since
// the Unix epoch) had ended.
bool taken_after(const std::vector<Snapshot>& snapshots, std::int64_t ms) {
    const Instant end{.seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0),
                      .nanos = static_cast<std::int32_t>((ms % 1000 + 1000) % 1000 * 1'000'000)};
    return std::ranges::any_of(snapshots, [&](const Snapshot& s) {
        const auto at = parse_rfc3339(s.time);
        return at && *at > end;
    });
}

// A listing that leaves out the snapshot this home's latest backup stored (its record's
// `last_snapshot`) lists fewer snapshots than the repository holds: restic lists what the
// control plane's listing names, and one that lags or leaves one out would have `restore`
// take an older snapshot for the latest. A home with no record of the environment (a new
// machine) cannot tell.
//
// The retention pass of another home of this machine (an operator's backup beside the
// daemon's) removes that snapshot itself once a newer one of this machine holds its hour,
// and always keeps the newest: a listing that names a snapshot taken after the backup that
// stored the known one ended leaves out nothing `restore` would take for the latest. That
// end is known when the record's latest run succeeded (`last_success_ms` not before its
// `last_attempt_ms`); a failed run may have stored the snapshot at any moment of its own.
Status holds_known(const ResticOutput& listing, const std::string& environment_id, const BackupRecord& record) {
    const auto& known = record.last_snapshot;
    if (!known || known->empty()) return {};
    auto snapshots = json_record::from_json<std::vector<Snapshot>>(listing.stdout_text);
    if (!snapshots) return {};  // the caller's decoding says why
    if (std::ranges::any_of(*snapshots, [&](const Snapshot& s) { return s.id.starts_with(*known); })) return {};
    const auto ended = record.last_success_ms;
    if (ended && *ended >= record.last_attempt_ms && taken_after(*snapshots, *ended)) return {};
    return schema_error::fail(fmt::format("restic snapshots listed no snapshot {} of environment {}, though this "
                                          "machine's latest backup of it stored that one: the control plane leaves it "
                                          "out of its listing, or no longer has it",
                                          text::quoted_excerpt(*known), environment_id));
}

// Of the snapshots this machine saw of the repository (`seen`, full ids), those the listing
// does not name.
std::vector<std::string> left_out(const ResticOutput& listing, const std::vector<std::string>& seen) {
    auto snapshots = json_record::from_json<std::vector<Snapshot>>(listing.stdout_text);
    if (!snapshots) return {};
    std::vector<std::string> missing;
    for (const auto& id : seen) {
        if (std::ranges::none_of(*snapshots, [&](const Snapshot& s) { return s.id == id; })) missing.push_back(id);
    }
    return missing;
}

}  // namespace

Task<Result<std::string>> Backups::snapshots(BackupTarget environment, std::vector<std::string>* unlisted) {
    const std::string& environment_id = environment.environment_id;
    auto restic = co_await this->restic(environment_id);
    if (!restic) co_return std::unexpected(std::move(restic.error()));
    if (auto settled = co_await settle_before_reading(environment); !settled) co_return std::unexpected(std::move(settled.error()));
    const auto record = co_await this->record(environment_id);
    // Before restic runs: it drops from its cache what the listing it gets leaves out.
    const auto seen = co_await seen_snapshots(record);
    std::vector<std::string> args{"snapshots", "--json"};
    auto listing = co_await restic->run_unlocking(std::move(args), environment_id);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // (Bound before it is awaited: g++ 12 ends a temporary of a co_await expression too early.)
    Status listing_ok = listed(*listing, environment_id);
    if (auto ok = co_await uncached(std::move(listing_ok), *listing); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    if (auto whole = holds_known(*listing, environment_id, record); !whole) co_return std::unexpected(std::move(whole.error()));
    if (unlisted != nullptr) *unlisted = left_out(*listing, seen);
    co_return std::move(listing->stdout_text);
}

Task<Result<std::string>> Backups::restore(BackupTarget environment, std::string selector, RestoreTarget target) {
    // Also when the restore is cancelled midway (a signal, see commands/restore.cpp): this
    // frame is then destroyed without returning.
    struct RemoveUnlessRestored {
        RestoreTarget& target;
        bool restored = false;
        ~RemoveUnlessRestored() {
            if (!restored) target.remove_if_unused();
        }
    } guard{target};
    auto restored = co_await restore_into(environment, selector, target);
    guard.restored = restored.has_value();
    co_return restored;
}

Task<Result<std::string>> Backups::restore_into(const BackupTarget& environment, const std::string& selector,
                                                const RestoreTarget& target) {
    const std::string& environment_id = environment.environment_id;
    auto restic = co_await this->restic(environment_id);
    if (!restic) co_return std::unexpected(std::move(restic.error()));
    if (auto settled = co_await settle_before_reading(environment); !settled) co_return std::unexpected(std::move(settled.error()));
    std::vector<std::string> list_args{"snapshots", "--json", "--tag", environment_tag(environment_id)};
    auto listing = co_await restic->run_unlocking(std::move(list_args), environment_id);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // (Bound before it is awaited: g++ 12 ends a temporary of a co_await expression too early.)
    Status listing_ok = listed(*listing, environment_id);
    if (auto ok = co_await uncached(std::move(listing_ok), *listing); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    if (selector == "latest") {
        const auto record = co_await this->record(environment_id);
        if (auto whole = holds_known(*listing, environment_id, record); !whole) {
            co_return std::unexpected(std::move(whole.error()));
        }
    }
    auto source = restore_source(listing->stdout_text, selector);
    if (!source) co_return std::unexpected(std::move(source.error()));
    // Snapshot ids are hexadecimal: the first colon ends the id.
    const auto colon = source->find(':');
    const std::string id = source->substr(0, colon);
    const std::string path = source->substr(colon + 1);

    std::vector<std::string> version_args{"version"};
    auto version = co_await restic->run(std::move(version_args));
    if (!version) co_return std::unexpected(std::move(version.error()));
    if (auto ok = version->ok("restic version"); !ok) co_return std::unexpected(std::move(ok.error()));
    const RunOptions into_target{.limit = LONG_RESTIC_LIMIT, .keep = Keep::Text, .directory_fd = target.fd()};
    if (restores_subfolders(version->stdout_text)) {
        std::vector<std::string> args{"restore", *source, "--target", std::string(PASSED_DIRECTORY)};
        auto run = co_await restic->run_unlocking(std::move(args), environment_id, into_target);
        if (!run) co_return std::unexpected(std::move(run.error()));
        Status restored = run->ok("restic restore");
        if (auto ok = co_await uncached(std::move(restored), *run); !ok) co_return std::unexpected(std::move(ok.error()));
        co_return id;
    }

    // Releases before 0.16 take no "{id}:{path}": the snapshot goes into a staging
    // directory inside the target, and what the recorded path holds is moved up from there.
    auto staging = RestoreStaging::create(target);
    if (!staging) co_return std::unexpected(std::move(staging.error()));
    RunOptions into_staging = into_target;
    into_staging.directory_fd = staging->fd();
    std::vector<std::string> args{"restore", id, "--target", std::string(PASSED_DIRECTORY), "--include",
                                  literal_pattern(path)};
    auto run = co_await restic->run_unlocking(std::move(args), environment_id, into_staging);
    Status outcome = run ? run->ok("restic restore") : Status(std::unexpected(std::move(run.error())));
    if (run) outcome = co_await uncached(std::move(outcome), *run);
    if (outcome) outcome = staging->take(path);
    if (auto done = staging->finish(std::move(outcome)); !done) co_return std::unexpected(std::move(done.error()));
    co_return id;
}

}  // namespace morvane::host_core::backup
