/*
 * Turns a container specification into a running container through the Engine API.
 * DockerHost::create makes the bound host directories, pulls the image, asks the engine for its
 * architecture, posts the body built by create_body from the environment emulation_env gives, and
 * starts the result. Each step but the architecture query must succeed before the next begins, and
 * the first failure is returned. emulation_env and create_body touch no engine, so they can be
 * tried on plain values.
 */
#include "host_core/docker/create.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/engine_json.hpp"
#include "host_core/files/environment_dir.hpp"
#include "host_core/files/state_dir.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

constexpr std::string_view GODEBUG = "GODEBUG=";
constexpr std::string_view NO_AVX2 = "cpu.avx2=off";

}  // namespace

std::vector<std::string> emulation_env(const std::vector<std::string>& env, std::string_view platform,
                                       const std::optional<std::string>& engine_arch) {
    std::vector<std::string> out = env;
    // The last part is taken as the architecture: "linux/amd64" gives "amd64", and a platform
    // without a slash is taken whole.
    const auto slash = platform.rfind('/');
    const auto image_arch = slash == std::string_view::npos ? platform : platform.substr(slash + 1);
    // The environment changes only for an amd64 image on an engine known to be something else;
    // both spellings of that architecture count as native.
    if (!engine_arch || image_arch != "amd64" || *engine_arch == "amd64" || *engine_arch == "x86_64") return out;

    for (auto& entry : out) {
        if (!entry.starts_with(GODEBUG)) continue;
        // A setting already made in the spec wins, whether it turns AVX2 on or off.
        if (entry.find("cpu.avx2=") != std::string::npos) return out;
        // "GODEBUG=madvdontneed=1" becomes "GODEBUG=madvdontneed=1,cpu.avx2=off"; an entry with
        // nothing after the '=' gets no comma.
        if (entry.size() > GODEBUG.size()) entry += ',';
        entry += NO_AVX2;
        return out;
    }
    out.push_back(std::string(GODEBUG) + std::string(NO_AVX2));
    return out;
}

std::string create_body(const plan::ContainerSpec& spec, const std::vector<std::string>& env) {
    using Json = nlohmann::ordered_json;
    // Optional settings are left out of the body when the spec lacks them, not sent as null, so
    // the engine's own defaults apply.
    Json body = Json::object();
    if (spec.hostname) body["Hostname"] = *spec.hostname;
    body["Env"] = env;
    if (!spec.cmd.empty()) body["Cmd"] = spec.cmd;
    body["Image"] = spec.image;
    body["Labels"] = Json::object();
    for (const auto& [key, value] : spec.labels) body["Labels"][key] = value;

    Json host = Json::object();
    if (spec.memory_bytes) host["Memory"] = *spec.memory_bytes;
    if (spec.nano_cpus) host["NanoCpus"] = *spec.nano_cpus;
    host["Init"] = true;
    if (!spec.binds.empty()) host["Binds"] = spec.binds;
    // The first network is the container's main one and is listed again among the endpoints below.
    // DockerHost::create refuses a spec without networks before it builds a body.
    host["NetworkMode"] = spec.networks.empty() ? std::string() : spec.networks.front();
    host["RestartPolicy"] = Json{{"Name", "unless-stopped"}};
    if (spec.shm_size_bytes) host["ShmSize"] = *spec.shm_size_bytes;
    if (spec.ulimits) {
        host["Ulimits"] = Json::array();
        // Soft and hard get the same value, so a process in the container cannot raise its own
        // soft limit beyond what the spec gives.
        for (const auto& [name, value] : {std::pair{"nofile", spec.ulimits->open_files},
                                          std::pair{"nproc", spec.ulimits->processes}}) {
            host["Ulimits"].push_back(Json{{"Name", name}, {"Soft", value}, {"Hard", value}});
        }
    }
    body["HostConfig"] = std::move(host);

    Json endpoints = Json::object();
    for (const auto& network : spec.networks) endpoints[network] = Json::object();
    body["NetworkingConfig"] = Json{{"EndpointsConfig", std::move(endpoints)}};
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw from
    // dump.
    return body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Status DockerHost::prepare_host_dirs(const std::vector<std::filesystem::path>& host_dirs) {
    // An environment's directory is bound read-write: the data directory is made when
    // missing, and DATA/ENV/ai below it only as directories of the daemon's own, never
    // through another user's directory or link.
    for (const auto& dir : host_dirs) {
        // Two levels above the ai directory is the data directory: for /srv/data/e1/ai this makes
        // /srv/data, and environment_dir handles the two levels below it.
        if (auto made = files::make_directories(dir.parent_path().parent_path()); !made) return made;
        if (auto made = files::environment_dir(dir, files::EnvDir::create); !made) {
            return std::unexpected(files::environment_dir_error(made.error(), dir, files::EnvDir::create));
        }
    }
    return {};
}

Task<Status> DockerHost::create(const plan::ContainerSpec& spec, const PublishLogins& logins) {
    // Done before the pull, so a directory that is refused ends the call before anything is
    // downloaded.
    if (auto ready = prepare_host_dirs(spec.host_dirs); !ready) co_return ready;

    if (auto pulled = co_await pull(spec.image, spec.platform, logins); !pulled) co_return pulled;

    if (spec.networks.empty()) co_return std::unexpected(schema_error::error_info(fmt::format("{} has no network", spec.name)));

    // The engine's architecture decides whether an amd64 image runs emulated; not knowing
    // it is no reason to fail.
    std::optional<std::string> engine_arch;
    // When the query fails or names no architecture, engine_arch stays empty and emulation_env
    // returns the spec's environment unchanged.
    if (auto info = co_await engine_->get_json("/info"); info) {
        if (auto arch = optional_string(*info, "Architecture"); arch) engine_arch = std::move(*arch);
    }

    EngineRequest create;
    create.method = Method::Post;
    create.path = "/containers/create";
    create.query.emplace_back("name", spec.name);
    create.query.emplace_back("platform", spec.platform);
    create.json_body = create_body(spec, emulation_env(spec.env, spec.platform, engine_arch));
    if (auto made = co_await engine_->send_json(std::move(create)); !made) {
        co_return std::unexpected(schema_error::context_error(made.error(), "create " + spec.name));
    }

    // Started by name: the name is what the plan and the next observation go by.
    EngineRequest start;
    start.method = Method::Post;
    start.path = "/containers/" + path_segment(spec.name) + "/start";
    // By now the container exists under this name, so an error that begins with "start" means it
    // was created but not started.
    if (auto started = co_await engine_->send(std::move(start)); !started) {
        co_return std::unexpected(schema_error::context_error(started.error(), "start " + spec.name));
    }
    co_return Status{};
}

}  // namespace morvane::host_core::docker
