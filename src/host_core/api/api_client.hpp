#pragma once
// The daemon's client of the control plane's HTTPS API: the heartbeat once per turn, and
// the backup proxy through which restic's REST calls and the repository-password request
// reach the control plane. Immutable once built and shared by the tasks that use it. The API
// key is sent as a bearer credential and never logged. A redirect is followed only within
// the origin of `api_base` (scheme, host and port); one that leads elsewhere fails the call
// with "refused a redirect to another scheme, host or port: {target}".

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dpod_record/host.hpp"
#include "http_client_factory/http_client.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::api {

using runtime::Task;

inline constexpr const char* HEARTBEAT_PATH = "/api/dpod/hosts/heartbeat";
inline constexpr const char* BACKUP_PATH = "/api/dpod/hosts/backup/";

// The largest answer bodies read whole. A heartbeat answer is a few kilobytes. Of the
// backup endpoint's answers only those asked for whole are read so (the repository
// password, a line of text); a restic object, which has no upper bound (a tree blob grows
// with its directory), is streamed and has no limit.
inline constexpr std::size_t HEARTBEAT_BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t BACKUP_WHOLE_BODY_LIMIT = 1024 * 1024;

// The context of a backup answer whose body could not be read to its end.
inline constexpr const char* READ_BACKUP_RESPONSE = "read backup response";

// One restic REST call carried by the backup proxy.
struct BackupCall {
    std::string method;
    std::string path;  // relative to the repository
    std::optional<std::string> query;
    std::optional<std::string> range;
    std::optional<std::string> accept;
    std::string body;
    // restic's body as it arrives, in place of `body`.
    std::shared_ptr<http_client_factory::BodyPipe> body_stream = {};
    // The answer's body is handed on as it arrives (`Response::body_stream`) rather than
    // read whole.
    bool streamed_answer = false;
    // A progress limit of the call's own, when shorter than `Timeouts::backup`; zero: that.
    std::chrono::milliseconds stall{0};
};

class ApiClient {
public:
    struct Timeouts {
        // The whole heartbeat exchange.
        std::chrono::nanoseconds heartbeat = std::chrono::seconds(30);
        // A backup call may take as long as its body takes to go up and its answer to come
        // down; it ends when no byte moved either way for this long (also when a streamed
        // answer is not taken for this long),
        std::chrono::nanoseconds backup = std::chrono::seconds(300);
        // or when it has taken longer than the longest restic run it could serve.
        std::chrono::nanoseconds backup_total = std::chrono::hours(6);
    };

    // Builds the two HTTP clients (heartbeat, backup proxy); `api_base` loses every
    // trailing "/" and is not otherwise checked.
    static Result<ApiClient> create(std::string_view api_base, std::string api_key, Timeouts timeouts);
    static Result<ApiClient> create(std::string_view api_base, std::string api_key) {
        return create(api_base, std::move(api_key), Timeouts{});
    }

    // POST the heartbeat; failures: "send host heartbeat", "read heartbeat response",
    // "heartbeat returned {status}: {body}", "decode heartbeat response".
    Task<Result<dpod_record::HostHeartbeatResponse>> heartbeat(const dpod_record::HostHeartbeatRequest& request) const;

    // One backup-proxy call for an environment; the answer whatever its status, read
    // whole or, for a call that asks for it, streamed (a body that breaks off then fails
    // its stream, not the call). Failures: "send backup request", "read backup response".
    Task<Result<http_client_factory::Response>> backup(std::string_view environment_id, BackupCall call) const;

    const std::string& base_url() const { return base_url_; }

private:
    ApiClient(http_client_factory::HttpClient client, http_client_factory::HttpClient backup_client,
              std::string base_url, std::string api_key);

    http_client_factory::HttpClient client_;
    http_client_factory::HttpClient backup_client_;
    std::string base_url_;
    std::string api_key_;
};

}  // namespace morvane::host_core::api
