#pragma once
// The daemon's handle on the local Docker engine: which socket, the negotiated Engine API
// client, and the per-turn probe and observation of the daemon's own containers and
// networks. Built once per `run`, shared with the container-action task.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dpod_record/host.hpp"
#include "host_core/docker/credentials.hpp"
#include "host_core/docker/docker_cli.hpp"
#include "host_core/docker/engine.hpp"
#include "host_core/docker/probe.hpp"
#include "host_core/docker/publish_logins.hpp"
#include "host_core/plan/action.hpp"
#include "host_core/plan/container_config.hpp"
#include "host_core/plan/observed.hpp"
#include "runtime/fd.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::docker {

// What the socket choice reads from the process's surroundings; `current()` takes them
// from the environment, tests build their own.
struct SocketEnv {
    std::optional<std::string> docker_host_var;  // DOCKER_HOST, when set (even empty)
    std::optional<std::filesystem::path> home;   // the user's home directory, when known
    std::filesystem::path system_socket = "/var/run/docker.sock";

    static SocketEnv current();
};

// Where the socket's path came from, for a person told that it is not there.
enum class SocketSource { Configured, Desktop, Environment, System };

struct SocketChoice {
    std::string path;                   // the Unix socket the client connects to
    std::optional<std::string> socket;  // the configured `docker_host`, trimmed, scheme kept
    SocketSource source = SocketSource::System;
    friend bool operator==(const SocketChoice&, const SocketChoice&) = default;
};

// Why the client looks for the socket at `choice.path`, in a person's words ("it is named
// by ..."): which setting named it, or that none did and which to set. `env` is what the
// choice was made from, so that a DOCKER_HOST that was passed over is named too.
std::string socket_origin(const SocketChoice& choice, const SocketEnv& env);

// Docker Desktop's per-user socket, ~/.docker/run/docker.sock, offered only when DOCKER_HOST
// is unset, the system socket is missing and that file exists.
std::optional<std::string> desktop_socket(const SocketEnv& env = SocketEnv::current());

// The configured `docker_host` (trimmed; "unix://" or else "npipe://" stripped), else the
// desktop socket, else DOCKER_HOST when it is a unix:// URL, else the system socket.
SocketChoice choose_socket(const std::optional<std::string>& docker_host, const SocketEnv& env);

// The engine's socket at `path` held open (O_PATH) for a child that is to reach the engine
// by name, checked as `DockerHost::connect` checks it and its listener then seen to be
// root's or this user's. The child is given the descriptor and names the socket by it
// ("/proc/self/fd/N", a directory no one else can add a name to): it reaches this socket
// file's one listener and nothing else, whatever is put at `path` afterwards. Fails with
// the sentence naming the socket and what is wrong with it, or "connect to {path}: ...".
std::expected<runtime::Fd, std::string> hold_engine_socket(const std::string& path);

// How image pulls are made; tests shorten the limit and choose where the docker program
// is looked for.
struct PullOptions {
    // Bounds one pull, whichever way it is made, progress included.
    static constexpr std::chrono::milliseconds PULL_TIMEOUT{std::chrono::seconds(2700)};

    std::chrono::milliseconds timeout = PULL_TIMEOUT;
    std::optional<CliEnv> cli_env;  // the process's own surroundings when absent
};

class DockerHost {
public:
    // Checks that the socket exists ("connect to Docker", its detail "socket {path} does
    // not exist: " and socket_origin), that it is reached through no directory another user
    // may rename entries in and no link of theirs, and that it is root's or this user's
    // (the detail "socket {path} is owned by uid N with mode M; only a socket of root or this
    // user is used: " and socket_origin), then negotiates the API version ("negotiate Docker
    // API version") on the socket's path without links. No retry.
    static Task<Result<std::shared_ptr<DockerHost>>> connect(std::optional<std::string> docker_host,
                                                            SocketEnv env = SocketEnv::current());

    DockerHost(std::unique_ptr<EngineClient> engine, std::optional<std::string> socket);

    EngineClient& engine() const { return *engine_; }
    // The configured host text, trimmed, scheme kept; absent unless configured.
    const std::optional<std::string>& socket() const { return socket_; }

    // GET "/info" then GET "/version".
    Task<Result<DockerProbe>> probe() const;
    // Every container (stopped ones too), then every network, reduced to the managed ones.
    Task<Result<plan::Observation>> observe() const;

    // The one Engine API request of a plan step (executor.cpp).
    Task<Status> execute(const plan::Action& step, const PublishLogins& logins);

    // Host directories, image, create request, start: a started container named as the
    // spec says (create.cpp). Nothing is undone on failure; the next plan repairs.
    Task<Status> create(const plan::ContainerSpec& spec, const PublishLogins& logins);

    // Before the engine binds an environment's directories (a create or a start): the data
    // directory is made when missing, and DATA/ENV/ai below it only as directories of the
    // daemon's own, never through another user's directory or link (create.cpp).
    static Status prepare_host_dirs(const std::vector<std::filesystem::path>& host_dirs);

    // Makes sure the engine has `image` for `platform` (pull.cpp): through the Engine API
    // with the publish settings' credentials for the image's registry, else through the
    // docker program with its own logins, else through the Engine API anonymously. A
    // failed pull of an image the engine already holds uses that image. A docker program
    // refused by the checked lookup is never run; a failed pull names each one refused.
    Task<Status> pull(const std::string& image, const std::string& platform, const PublishLogins& logins);
    Task<Status> pull_with_api(const std::string& image, const std::string& platform,
                               std::optional<DockerCredentials> credentials);
    Task<Status> pull_with_cli(const launch::Program& program, const std::string& image, const std::string& platform);

    void set_pull_options(PullOptions options) { pull_options_ = std::move(options); }

    // Whether the engine holds an image of this reference.
    Task<EngineResult<void>> has_image(const std::string& image);

private:
    std::unique_ptr<EngineClient> engine_;
    std::optional<std::string> socket_;
    PullOptions pull_options_;
};

}  // namespace morvane::host_core::docker
