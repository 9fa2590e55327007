/*
 * Keeps backup records in memory over a state file shared with other processes, runs at most one
 * scheduled pass at a time and starts the relay on demand. A stored record goes first into
 * `unwritten`, then `write_unwritten` merges it into the file and drops it from there; readers
 * reload the file and resolve what is still unwritten over it. File access after construction runs
 * through `spawn_blocking`, so the coroutines' threads are not held up. Where two locks are
 * needed, `writing_` is taken before `records_`. `stop` sets its flags first and then waits for
 * the scheduled task.
 */
#include "host_core/backup/backups.hpp"

#include <exception>

#include <fmt/format.h>

#include "host_core/backup/log.hpp"
#include "host_core/files/read_file.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

std::shared_ptr<Backups> Backups::create(BackupSettings settings, BackupProxy proxy, BackupOptions options) {
    if (!options.clock) options.clock = &text::now_ms;
    auto read = load_records(settings.state_file);
    // Asked only after a failed load, to pick the warning; either way the service starts with an
    // empty map.
    if (!read && files::state_file_refusal(settings.state_file)) {
        MORVANE_LOG(log_init::Level::Warn, "untrusted backup state; it is neither read nor written",
                    {{"path", settings.state_file}, {"error", read.error()}});
    } else if (!read) {
        MORVANE_LOG(log_init::Level::Warn, "unreadable backup state; it is moved aside before it is next written",
                    {{"path", settings.state_file}, {"error", read.error()}});
    }
    RecordMap records = read ? std::move(*read) : RecordMap{};
    return std::shared_ptr<Backups>(
        new Backups(std::move(settings), std::move(proxy), std::move(options), std::move(records)));
}

Backups::Backups(BackupSettings settings, BackupProxy proxy, BackupOptions options, RecordMap records)
    : settings_(std::move(settings)),
      proxy_(std::move(proxy)),
      records_(Records{std::move(records), {}}),
      options_(std::move(options)) {}

Task<std::optional<std::string>> Backups::running() {
    auto scheduled = co_await running_.lock();
    co_return scheduled->marker;
}

Task<void> Backups::refresh(Records& records) {
    auto read = [path = settings_.state_file] { return load_records(path); };
    auto loaded = co_await runtime::spawn_blocking(std::move(read));
    // A failed read leaves the map from the last good read or write, with the unwritten records
    // already in it. The caller holds the `records_` lock throughout, so no store slips in between
    // the read and the assignment.
    if (!loaded) co_return;
    records.map = resolve_all(std::move(*loaded), records.unwritten, now());
}

Task<std::vector<BackupRecord>> Backups::records() {
    auto records = co_await records_.lock();
    co_await refresh(*records);
    std::vector<BackupRecord> list;
    list.reserve(records->map.size());
    for (const auto& [id, record] : records->map) list.push_back(record);
    co_return list;
}

Task<std::optional<std::string>> Backups::state_refusal() {
    auto look = [path = settings_.state_file] { return records_refusal(path); };
    auto refused = co_await runtime::spawn_blocking(std::move(look));
    if (!refused) co_return std::nullopt;
    co_return schema_error::context_error(*refused, "untrusted backup state; it is neither read nor written").display();
}

Task<BackupRecord> Backups::record(std::string environment_id) {
    auto records = co_await records_.lock();
    co_await refresh(*records);
    auto it = records->map.find(environment_id);
    co_return it != records->map.end() ? it->second : BackupRecord{};
}

Task<Status> Backups::store(BackupRecord record, std::optional<BackupRecord> base) {
    {
        auto records = co_await records_.lock();
        // Copied out because `record` is moved into `pending` on the next line, while the id is
        // still needed as the key of both maps.
        const std::string id = record.environment_id;
        PendingRecord pending{std::move(record), std::move(base)};
        auto it = records->map.find(id);
        auto shown = resolve(it == records->map.end() ? std::nullopt : std::optional(it->second), pending, now());
        records->map.insert_or_assign(id, std::move(shown));
        // One pending entry per environment: a later store replaces one that has not reached the
        // file. The block then ends to release `records_`, which `write_unwritten` locks itself
        // after `writing_`; holding it here could leave two stores waiting for each other.
        records->unwritten.insert_or_assign(id, std::move(pending));
    }
    auto written = co_await write_unwritten(options_.records_lock_wait);
    if (!written) MORVANE_LOG(log_init::Level::Warn, "could not record backup state", {{"error", written.error()}});
    co_return written;
}

Task<Status> Backups::write_unwritten(std::chrono::seconds wait) {
    // A store waits for the one before it; a retry without waiting does not wait here either.
    std::optional<runtime::AsyncMutex::Guard> writing;
    if (wait.count() == 0) {
        writing = writing_.try_lock();
        // Success here means only that nothing was tried: the update under way belongs to someone
        // else, and the entries stay in `unwritten`.
        if (!writing) co_return Status{};
    } else {
        writing = co_await writing_.lock();
    }
    PendingMap pending;
    {
        auto records = co_await records_.lock();
        pending = records->unwritten;
    }
    // Also the normal end for a store that waited for `writing_` while the update before it took
    // its record along.
    if (pending.empty()) co_return Status{};
    // The records lock is not held meanwhile: the turn's status and scheduling go on.
    auto update = [path = settings_.state_file, pending, wait, now = now(), stop = stop_waits_.get_token()] {
        return update_records(path, pending, wait, now, stop);
    };
    auto written = co_await runtime::spawn_blocking(std::move(update));
    auto records = co_await records_.lock();
    // `unwritten` has not been touched, so a failed update loses nothing and the next one tries
    // the same entries again.
    if (!written) co_return std::unexpected(std::move(written.error()));
    // What was stored again meanwhile stays for the next update.
    for (const auto& [id, p] : pending) {
        // Compared by value, not just by id. If version 1 of a record was copied into `pending`
        // and version 2 stored during the file update, the entry no longer equals `p`; it stays,
        // and the resolve below shows version 2 over the file's version 1.
        if (auto it = records->unwritten.find(id); it != records->unwritten.end() && it->second == p) {
            records->unwritten.erase(it);
        }
    }
    records->map = resolve_all(std::move(*written), records->unwritten, now());
    co_return Status{};
}

Task<Result<std::string>> Backups::repository(std::string environment_id) {
    auto relay = co_await relay_.lock();
    // The lock is held through the start, so two callers at once cannot start two relays. After a
    // failed start the pointer is null and the next call tries again; `relay_calls_` is handed to
    // each new relay and so outlives a restart.
    if (!*relay || !(*relay)->serving()) {
        relay->reset();
        auto started = Relay::start(proxy_, {}, relay_calls_);
        if (!started) co_return std::unexpected(std::move(started.error()));
        *relay = std::move(*started);
    }
    co_return (*relay)->repository(environment_id);
}

Task<void> Backups::stop_relay() {
    auto relay = co_await relay_.lock();
    if (*relay) (*relay)->stop();
}

Task<bool> Backups::start_scheduled(std::vector<BackupTarget> due, BackupStep step) {
    if (due.empty() || stop_.is_set()) co_return false;
    {
        auto scheduled = co_await running_.lock();
        if (scheduled->marker) co_return false;
        // Claimed under the lock before the task is spawned: a second caller already sees the
        // marker, and `finish` finds an event to wait for even if the task has not run yet.
        scheduled->marker = due.front().environment_id;
        scheduled->done.emplace();
    }
    runtime::spawn(scheduled_task(shared_from_this(), std::move(due), std::move(step)), "scheduled backup");
    co_return true;
}

Task<void> Backups::finish() {
    std::optional<runtime::Event> done;
    {
        auto scheduled = co_await running_.lock();
        // The event is copied out and the lock released before waiting, since the task needs this
        // same lock to set it. This relies on copies of an `Event` sharing one state.
        if (scheduled->marker) done = scheduled->done;
    }
    if (done) co_await done->wait();
}

Task<void> Backups::stop() {
    // Set before waiting, so that the scheduled task begins no further target and
    // `start_scheduled` refuses new passes; otherwise `finish` could wait for the whole list.
    stop_.set();
    stop_waits_.request_stop();
    co_await finish();
}

// Static with `self` by value: the coroutine's frame then keeps the service alive until the task
// ends.
Task<void> Backups::scheduled_task(std::shared_ptr<Backups> self, std::vector<BackupTarget> due, BackupStep step) {
    std::exception_ptr failure;
    try {
        for (auto& target : due) {
            if (self->stop_.is_set()) break;
            {
                auto scheduled = co_await self->running_.lock();
                scheduled->marker = target.environment_id;
            }
            const std::string id = target.environment_id;
            auto outcome = co_await step(std::move(target));
            if (outcome.stopped) {
                MORVANE_INFO("backup stopped; nothing recorded", {{"environment", id}});
            } else if (outcome.record.last_error) {
                // A recorded failure is only logged and the pass goes on with the next target; an
                // exception from `step` ends the pass.
                MORVANE_LOG(log_init::Level::Warn, "backup failed",
                            {{"environment", id}, {"error", *outcome.record.last_error}});
            }
        }
    } catch (...) {
        // Kept for later because `co_await` is not allowed inside a handler, and the cleanup below
        // has to await the lock whether or not a step threw.
        failure = std::current_exception();
    }
    {
        auto scheduled = co_await self->running_.lock();
        // Marker and event change under one lock, so `finish` sees either a running task with its
        // event or none. The event is set before it is dropped, which wakes those holding copies.
        scheduled->marker.reset();
        if (scheduled->done) scheduled->done->set();
        scheduled->done.reset();
    }
    if (failure) {
        std::string what = "unknown failure";
        try {
            // Rethrown only to get at its text; something not derived from `std::exception` keeps
            // "unknown failure".
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        MORVANE_LOG(log_init::Level::Warn, "scheduled backup task failed", {{"error", what}});
    }
}

}  // namespace morvane::host_core::backup

namespace morvane::host_core::services {

std::shared_ptr<BackupService> make_backups(BackupSettings settings, std::shared_ptr<api::ApiClient> api) {
    return backup::Backups::create(std::move(settings), backup::api_backup_proxy(std::move(api)));
}

}  // namespace morvane::host_core::services
