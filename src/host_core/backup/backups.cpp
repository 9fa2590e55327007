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
    auto marker = co_await running_.lock();
    co_return *marker;
}

Task<void> Backups::refresh(Records& records) {
    auto read = [path = settings_.state_file] { return load_records(path); };
    auto loaded = co_await runtime::spawn_blocking(std::move(read));
    if (!loaded) co_return;
    for (const auto& [id, record] : records.unwritten) loaded->insert_or_assign(id, record);
    records.map = std::move(*loaded);
}

Task<std::vector<BackupRecord>> Backups::records() {
    auto records = co_await records_.lock();
    co_await refresh(*records);
    std::vector<BackupRecord> list;
    list.reserve(records->map.size());
    for (const auto& [id, record] : records->map) list.push_back(record);
    co_return list;
}

Task<BackupRecord> Backups::record(std::string environment_id) {
    auto records = co_await records_.lock();
    co_await refresh(*records);
    auto it = records->map.find(environment_id);
    co_return it != records->map.end() ? it->second : BackupRecord{};
}

Task<Status> Backups::store(BackupRecord record) {
    auto records = co_await records_.lock();
    const std::string id = record.environment_id;
    records->unwritten.insert_or_assign(id, record);
    records->map.insert_or_assign(id, std::move(record));
    auto update = [path = settings_.state_file, own = records->unwritten] { return update_records(path, own); };
    auto written = co_await runtime::spawn_blocking(std::move(update));
    if (!written) {
        MORVANE_LOG(log_init::Level::Warn, "could not record backup state", {{"error", written.error()}});
        co_return std::unexpected(std::move(written.error()));
    }
    records->unwritten.clear();
    records->map = std::move(*written);
    co_return Status{};
}

Task<Result<std::string>> Backups::repository(std::string environment_id) {
    auto relay = co_await relay_.lock();
    if (!*relay || !(*relay)->serving()) {
        relay->reset();
        auto started = Relay::start(proxy_);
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
    if (due.empty()) co_return false;
    {
        auto marker = co_await running_.lock();
        if (*marker) co_return false;
        *marker = due.front().environment_id;
    }
    runtime::spawn(scheduled_task(shared_from_this(), std::move(due), std::move(step)), "scheduled backup");
    co_return true;
}

Task<void> Backups::scheduled_task(std::shared_ptr<Backups> self, std::vector<BackupTarget> due, BackupStep step) {
    std::exception_ptr failure;
    try {
        for (auto& target : due) {
            {
                auto marker = co_await self->running_.lock();
                *marker = target.environment_id;
            }
            const std::string id = target.environment_id;
            auto record = co_await step(std::move(target));
            if (record.last_error) {
                MORVANE_LOG(log_init::Level::Warn, "backup failed", {{"environment", id}, {"error", *record.last_error}});
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        auto marker = co_await self->running_.lock();
        marker->reset();
    }
    if (failure) {
        std::string what = "unknown failure";
        try {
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
