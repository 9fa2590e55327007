#include "host_core/backup/proxy.hpp"

#include <memory>
#include <utility>

namespace morvane::host_core::backup {

namespace {

struct ProxyTarget {
    http_client_factory::HttpClient client;
    std::string base_url;
    std::string api_key;
};

std::optional<std::string> visible_header(const http_client_factory::Response& response, std::string_view name) {
    auto value = response.header(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

Task<Result<BackupReply>> send_call(std::shared_ptr<const ProxyTarget> target, BackupCall call) {
    http_client_factory::Request request{
        .method = "POST",
        .url = target->base_url + std::string(BACKUP_PROXY_PATH) + call.environment_id,
        .headers = {},
        .body = std::move(call.body),
    };
    auto& headers = request.headers;
    headers.emplace_back("authorization", "Bearer " + target->api_key);
    headers.emplace_back("x-restic-method", std::move(call.method));
    headers.emplace_back("x-restic-path", std::move(call.path));
    headers.emplace_back("content-type", "application/octet-stream");
    if (!call.query.empty()) headers.emplace_back("x-restic-query", std::move(call.query));
    if (!call.range.empty()) headers.emplace_back("x-restic-range", std::move(call.range));
    if (!call.accept.empty()) headers.emplace_back("x-restic-accept", std::move(call.accept));

    auto response = co_await target->client.send(std::move(request));
    if (!response) co_return std::unexpected(schema_error::context_error(response.error(), "send backup request"));
    if (response->body_error) {
        co_return std::unexpected(schema_error::context_error(*response->body_error, "read backup response"));
    }
    co_return backup_reply(std::move(*response));
}

}  // namespace

bool visible_ascii(std::string_view value) {
    for (char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

BackupReply backup_reply(http_client_factory::Response response) {
    BackupReply reply;
    reply.status = static_cast<std::uint16_t>(response.status);
    reply.content_type = visible_header(response, "content-type");
    reply.content_range = visible_header(response, "content-range");
    reply.length = visible_header(response, "x-restic-length");
    reply.body = std::move(response.body);
    return reply;
}

BackupProxy http_backup_proxy(http_client_factory::HttpClient client, std::string base_url, std::string api_key) {
    auto target = std::make_shared<const ProxyTarget>(
        ProxyTarget{std::move(client), std::move(base_url), std::move(api_key)});
    return [target](BackupCall call) { return send_call(target, std::move(call)); };
}

}  // namespace morvane::host_core::backup
