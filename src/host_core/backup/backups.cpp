#include "host_core/backup/backups.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "host_core/backup/log.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

std::shared_ptr<Backups> Backups::create(BackupSettings settings, BackupProxy proxy) {
    RecordMap records;
    bool unreadable = false;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(settings.state_file, ec))) {
        auto read = read_records(settings.state_file);
        if (read) {
            records = std::move(*read);
        } else {
            unreadable = true;
            MORVANE_LOG(log_init::Level::Warn, "unreadable backup state; it is moved aside before it is next written",
                        {{"path", settings.state_file}, {"error", read.error()}});
        }
    }
    return std::shared_ptr<Backups>(new Backups(std::move(settings), std::move(proxy), std::move(records), unreadable));
}

Backups::Backups(BackupSettings settings, BackupProxy proxy, RecordMap records, bool unreadable_state)
    : settings_(std::move(settings)), proxy_(std::move(proxy)), records_(Records{std::move(records), unreadable_state}) {}

Task<std::optional<std::string>> Backups::running() {
    auto marker = co_await running_.lock();
    co_return *marker;
}

Task<std::vector<BackupRecord>> Backups::records() {
    auto records = co_await records_.lock();
    std::vector<BackupRecord> list;
    list.reserve(records->map.size());
    for (const auto& [id, record] : records->map) list.push_back(record);
    co_return list;
}

Task<BackupRecord> Backups::record(std::string environment_id) {
    auto records = co_await records_.lock();
    auto it = records->map.find(environment_id);
    co_return it != records->map.end() ? it->second : BackupRecord{};
}

Task<Status> Backups::store(BackupRecord record) {
    auto records = co_await records_.lock();
    records->map.insert_or_assign(record.environment_id, std::move(record));
    const fs::path& path = settings_.state_file;
    if (records->unreadable_file) {
        // The file held records this process could not read (other environments' too):
        // keep it beside the new one instead of overwriting it.
        const auto aside = set_aside_path(path, text::now_ms());
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            MORVANE_LOG(log_init::Level::Warn, "could not move unreadable backup state aside",
                        {{"path", path}, {"error", ec.message()}});
            co_return schema_error::fail(fmt::format("could not move {} aside", path.string()));
        }
        if (!ec) MORVANE_LOG(log_init::Level::Warn, "moved unreadable backup state aside", {{"path", aside}});
        records->unreadable_file = false;
    }
    const RecordMap& map = records->map;
    auto write = [&path, &map] { return write_records(path, map); };
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (!written) MORVANE_LOG(log_init::Level::Warn, "could not record backup state", {{"error", written.error()}});
    co_return written;
}

Task<void> Backups::schedule(std::vector<BackupTarget>) { co_return; }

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
