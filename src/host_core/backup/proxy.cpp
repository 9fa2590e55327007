/*
 * Turns a backup call into a request of the shared API client, and the HTTP response back into a
 * plain reply. The function made by `api_backup_proxy` starts one `send_call` coroutine per call,
 * which converts the fields, awaits the client and passes its response through `backup_reply`; an
 * error of the client goes back unchanged. Nothing is kept between calls but the shared client.
 */
#include "host_core/backup/proxy.hpp"

#include <charconv>
#include <utility>

#include "host_core/api/api_client.hpp"
#include "http_client_factory/body_pipe.hpp"

namespace morvane::host_core::backup {

namespace {

std::optional<std::string> visible_header(const http_client_factory::Response& response, std::string_view name) {
    auto value = response.header(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

// The body's length as announced, when it is (a length beside a transfer coding says nothing).
std::optional<std::uint64_t> announced_length(const http_client_factory::Response& response) {
    auto text = response.header("content-length");
    if (!text || text->empty() || response.header("transfer-encoding")) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    // The digits must fill the whole value: for "12, 12" from_chars stops at the comma with 12
    // parsed, and the length counts as not announced.
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return length;
}

std::optional<std::string> unless_empty(std::string value) {
    if (value.empty()) return std::nullopt;
    return value;
}

// Both parameters are taken by value because the coroutine's frame must own them while it is
// suspended.
Task<Result<BackupReply>> send_call(std::shared_ptr<const api::ApiClient> api, BackupCall call) {
    api::BackupCall wire{
        .method = std::move(call.method),
        .path = std::move(call.path),
        .query = unless_empty(std::move(call.query)),
        .range = unless_empty(std::move(call.range)),
        .accept = unless_empty(std::move(call.accept)),
        .body = std::move(call.body),
        .body_stream = std::move(call.body_stream),
        .streamed_answer = call.streamed_answer,
        .stall = call.stall,
    };
    // The environment id was not moved into `wire`, so it is still intact here.
    auto response = co_await api->backup(call.environment_id, std::move(wire));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return backup_reply(std::move(*response));
}

}  // namespace

bool visible_ascii(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned, they fail the second.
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
    reply.redirects = std::move(response.redirects);
    if (response.body_stream) {
        reply.body_length = announced_length(response);
        reply.body_stream = std::move(response.body_stream);
    }
    return reply;
}

ErrorInfo reply_body_failure(const http_client_factory::BodyPipe& body) {
    return schema_error::context_error(body.failure().value_or("the answer ended early"), api::READ_BACKUP_RESPONSE);
}

BackupProxy api_backup_proxy(std::shared_ptr<const api::ApiClient> api) {
    return [api = std::move(api)](BackupCall call) { return send_call(api, std::move(call)); };
}

}  // namespace morvane::host_core::backup
