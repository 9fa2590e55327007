#include "host_core/api/api_client.hpp"

#include <fmt/format.h>

#include "dpod_record/host_json.hpp"
#include "dpod_record/naming.hpp"
#include "host_core/api/tls_roots.hpp"
#include "text/text.hpp"

namespace morvane::host_core::api {

namespace {

// A failed heartbeat quotes its answer's first 500 characters, controls escaped: the message
// has this form wherever it is shown; the log and the status file cut it by their own rule.
constexpr std::size_t ERROR_BODY_CHARS = 500;

}  // namespace

ApiClient::ApiClient(http_client_factory::HttpClient client, http_client_factory::HttpClient backup_client,
                     std::string base_url, std::string api_key)
    : client_(std::move(client)),
      backup_client_(std::move(backup_client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {}

Result<ApiClient> ApiClient::create(std::string_view api_base, std::string api_key, Timeouts timeouts) {
    // The key goes only to a server checked against certificates no other user wrote.
    if (auto roots = check_tls_roots(); !roots) return std::unexpected(std::move(roots.error()));
    // An answer is the control plane's only when it comes from the origin the call went to:
    // neither client follows a redirect anywhere else.
    using http_client_factory::Redirects;
    auto client = http_client_factory::http_client(
        {.total = timeouts.heartbeat, .body_limit = HEARTBEAT_BODY_LIMIT, .redirects = Redirects::SameOrigin});
    if (!client) return std::unexpected(std::move(client.error()));
    auto backup_client = http_client_factory::http_client({.total = timeouts.backup_total,
                                                           .idle = timeouts.backup,
                                                           .body_limit = BACKUP_WHOLE_BODY_LIMIT,
                                                           .redirects = Redirects::SameOrigin});
    if (!backup_client) return std::unexpected(std::move(backup_client.error()));
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    return ApiClient(std::move(*client), std::move(*backup_client), std::string(api_base), std::move(api_key));
}

Task<Result<dpod_record::HostHeartbeatResponse>> ApiClient::heartbeat(
    const dpod_record::HostHeartbeatRequest& request) const {
    auto body = json_record::to_json(request);
    if (!body) co_return std::unexpected(schema_error::context_error(body.error(), "send host heartbeat"));

    http_client_factory::Request http{
        .method = "POST",
        .url = base_url_ + HEARTBEAT_PATH,
        .headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}},
        .body = std::move(*body),
    };
    auto response = co_await client_.send(std::move(http));
    if (!response) co_return std::unexpected(schema_error::context_error(response.error(), "send host heartbeat"));
    if (response->body_error) {
        co_return std::unexpected(schema_error::context_error(*response->body_error, "read heartbeat response"));
    }
    if (response->status < 200 || response->status > 299) {
        const std::string body = text::quoted_head(response->body, ERROR_BODY_CHARS);
        co_return schema_error::fail(fmt::format("heartbeat returned {}: {}",
                                                 http_client_factory::status_text(response->status), body));
    }
    co_return schema_error::with_context(json_record::from_json<dpod_record::HostHeartbeatResponse>(response->body),
                                         "decode heartbeat response");
}

Task<Result<http_client_factory::Response>> ApiClient::backup(std::string_view environment_id, BackupCall call) const {
    // The id becomes part of the request path; only ids that cannot change the path pass.
    if (!dpod_record::valid_environment_id(environment_id)) {
        co_return schema_error::fail(fmt::format("invalid environment id {}", environment_id));
    }
    http_client_factory::Request http{
        .method = "POST",
        .url = base_url_ + BACKUP_PATH + std::string(environment_id),
        .headers = {{"Authorization", "Bearer " + api_key_},
                    {"x-restic-method", std::move(call.method)},
                    {"x-restic-path", std::move(call.path)},
                    {"Content-Type", "application/octet-stream"}},
        .body = std::move(call.body),
        .body_stream = std::move(call.body_stream),
        .idle = call.stall,
    };
    auto optional_header = [&](const char* name, std::optional<std::string>& value) {
        if (value && !value->empty()) http.headers.emplace_back(name, std::move(*value));
    };
    optional_header("x-restic-query", call.query);
    optional_header("x-restic-range", call.range);
    optional_header("x-restic-accept", call.accept);

    // (Not one conditional expression of two co_awaits: g++ 12 destroys its result early.)
    Result<http_client_factory::Response> response;
    if (call.streamed_answer) {
        response = co_await backup_client_.open(std::move(http));
    } else {
        response = co_await backup_client_.send(std::move(http));
    }
    if (!response) co_return std::unexpected(schema_error::context_error(response.error(), "send backup request"));
    if (response->body_error) {
        co_return std::unexpected(schema_error::context_error(*response->body_error, READ_BACKUP_RESPONSE));
    }
    co_return std::move(*response);
}

}  // namespace morvane::host_core::api
