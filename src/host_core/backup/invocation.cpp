// Preparing restic for one environment: the relay's repository address, the repository
// password from the control plane, the program, and restic's environment.

#include <fmt/format.h>

#include "dpod_record/naming.hpp"
#include "host_core/api/api_client.hpp"
#include "host_core/backup/service.hpp"
#include "host_core/backup/white_space.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PASSWORD_ERROR_CHARS = 300;

}  // namespace

std::string environment_tag(std::string_view environment_id) { return fmt::format("env:{}", environment_id); }

std::string literal_pattern(std::string_view path) {
    std::string pattern;
    pattern.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

Task<Result<Restic>> Service::restic(std::string environment_id) {
    if (!dpod_record::valid_environment_id(environment_id)) {
        co_return schema_error::fail(fmt::format("invalid environment id {}", text::escape_quoted(environment_id)));
    }
    auto repository = co_await backups_->repository(environment_id);
    if (!repository) co_return std::unexpected(std::move(repository.error()));
    auto pass = co_await password(environment_id);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    auto program = co_await this->program();
    if (!program) co_return std::unexpected(std::move(program.error()));
    co_return Restic{
        .program = std::move(*program),
        .env = {{"RESTIC_REPOSITORY", std::move(*repository)},
                {"RESTIC_PASSWORD", std::move(*pass)},
                {"RESTIC_PACK_SIZE", "4"},
                {"RESTIC_CACHE_DIR", text::from_utf8_lossy(backups_->settings().restic_cache_dir.string())}},
    };
}

Task<Result<std::string>> Service::password(const std::string& environment_id) {
    // Held across the request: a second preparation for the same environment waits for
    // the first one's answer instead of asking again.
    auto passwords = co_await passwords_.lock();
    if (auto it = passwords->find(environment_id); it != passwords->end()) co_return it->second;
    BackupCall call;
    call.environment_id = environment_id;
    call.method = std::string(PASSWORD_METHOD);
    auto reply = co_await backups_->proxy()(std::move(call));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const std::string body = text::from_utf8_lossy(reply->body);
    const std::string trimmed(trim_unicode(body));
    if (reply->status != 200 || trimmed.empty()) {
        co_return schema_error::fail(fmt::format("backup password request returned {}: {}", reply->status,
                                                 text::truncate_chars(trimmed, PASSWORD_ERROR_CHARS)));
    }
    passwords->emplace(environment_id, trimmed);
    co_return trimmed;
}

Task<Result<fs::path>> Service::program() {
    auto installed = co_await installed_restic_.lock();
    if (*installed) co_return **installed;
    fs::path program;
    if (const auto& configured = backups_->settings().restic_program) {
        program = *configured;
    } else {
        auto ensured = co_await ensure_restic(backups_->settings().restic_bin_dir, options_.restic_source);
        if (!ensured) co_return std::unexpected(std::move(ensured.error()));
        program = std::move(*ensured);
    }
    *installed = program;
    co_return program;
}

BackupProxy api_backup_proxy(std::shared_ptr<api::ApiClient> api) {
    return [api = std::move(api)](BackupCall call) -> Task<Result<BackupReply>> {
        return [](std::shared_ptr<api::ApiClient> api, BackupCall call) -> Task<Result<BackupReply>> {
            api::BackupCall wire{
                .method = std::move(call.method),
                .path = std::move(call.path),
                .query = std::move(call.query),
                .range = std::move(call.range),
                .accept = std::move(call.accept),
                .body = std::move(call.body),
            };
            auto response = co_await api->backup(call.environment_id, std::move(wire));
            if (!response) co_return std::unexpected(std::move(response.error()));
            co_return backup_reply(std::move(*response));
        }(api, std::move(call));
    };
}

}  // namespace morvane::host_core::backup
