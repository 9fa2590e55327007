#pragma once
// The backup proxy: the control plane's endpoint that carries one restic REST call per
// request for an environment's repository, and hands out the repository password for the
// pseudo-method "PASSWORD".
//
// The wire: POST {base}/api/dpod/hosts/backup/{environment id} with a bearer key, the call
// in the headers x-restic-method, x-restic-path (always sent), x-restic-query,
// x-restic-range and x-restic-accept (only when not empty), the body as
// application/octet-stream, streamed on as it comes from restic. The answer comes back
// whatever its status, with its content-type, content-range and x-restic-length (the
// object size, for HEAD); its body read whole, or for a relayed call handed on as it
// arrives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client_factory/http_client.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::api {
class ApiClient;
}

namespace morvane::host_core::backup {

using runtime::Task;

inline constexpr std::string_view BACKUP_PROXY_PATH = "/api/dpod/hosts/backup/";
inline constexpr std::string_view PASSWORD_METHOD = "PASSWORD";
inline constexpr std::string_view REST_V2_MEDIA_TYPE = "application/vnd.x.restic.rest.v2";

// One call of the backup proxy.
struct BackupCall {
    std::string environment_id;  // passes dpod_record::valid_environment_id
    std::string method;          // restic's HTTP method, or "PASSWORD"
    std::string path;            // relative to the repository; may be empty
    std::string query;           // without the '?'
    std::string range;           // restic's range header
    std::string accept;          // REST_V2_MEDIA_TYPE or empty
    std::string body;
    // restic's body as it arrives, in place of `body` (the relay streams every body).
    std::shared_ptr<http_client_factory::BodyPipe> body_stream = {};
    // The reply's body is to come as it arrives (`BackupReply::body_stream`), not whole.
    bool streamed_answer = false;
    // The call fails once no byte of it moved for this long, when that is shorter than the
    // client's own progress limit; zero: the client's.
    std::chrono::milliseconds stall{0};

    bool operator==(const BackupCall&) const = default;
};

// The control plane's answer to one call. An optional header is present only when it
// came and its value is visible ASCII.
struct BackupReply {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::optional<std::string> content_range;
    std::optional<std::string> length;  // x-restic-length
    std::string body;
    // A streamed reply: the body as it arrives, in place of `body` (dropping the last copy
    // ends the call), and its length when the control plane announced one.
    std::shared_ptr<http_client_factory::BodyPipe> body_stream = {};
    std::optional<std::uint64_t> body_length = {};
    // The redirects the call followed to this answer: an answer from elsewhere than the
    // call's own URL.
    std::vector<http_client_factory::FollowedRedirect> redirects = {};
};

// Sends one call; the reply whatever its status. Failures: "send backup request",
// "read backup response".
using BackupProxy = std::function<Task<Result<BackupReply>>(BackupCall)>;

// The proxy reached through the daemon's control-plane client (its backup HTTP client,
// limited by progress rather than total time, and its bearer key). The client is shared,
// not copied.
BackupProxy api_backup_proxy(std::shared_ptr<const api::ApiClient> api);

// The reply of an HTTP response of the proxy.
BackupReply backup_reply(http_client_factory::Response response);

// Why a streamed reply's body broke off, as the call would have failed had it read the
// body whole: "read backup response ({why})".
ErrorInfo reply_body_failure(const http_client_factory::BodyPipe& body);

// True for a header value of visible ASCII (tab, and space to '~').
bool visible_ascii(std::string_view value);

}  // namespace morvane::host_core::backup
