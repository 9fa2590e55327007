/*
 * Finds the Docker engine's socket, checks who owns it, and reads what the engine reports into the
 * plan's own types. DockerHost::connect picks a path with choose_socket, has it checked, and
 * negotiates with the engine before a DockerHost exists; probe and observe then ask through that
 * same client. Entries that do not carry the managed labels are passed over, but an entry that
 * cannot be decoded fails the whole answer. hold_engine_socket makes the same file checks, also
 * checks the listener, and gives back the open descriptor.
 */
#include "host_core/docker/docker_host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/docker/engine_json.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/plan/labels.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

constexpr std::string_view UNIX_SCHEME = "unix://";
constexpr std::string_view NPIPE_SCHEME = "npipe://";

std::string_view strip_scheme(std::string_view text) {
    if (text.starts_with(UNIX_SCHEME)) return text.substr(UNIX_SCHEME.size());
    if (text.starts_with(NPIPE_SCHEME)) return text.substr(NPIPE_SCHEME.size());
    return text;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error_code nothing is thrown: a path that cannot be examined, or a link to nothing,
    // counts as absent.
    return std::filesystem::exists(path, ec);  // follows links
}

// A signed 64-bit decimal: optional sign, digits only.
std::int64_t generation_of(const std::map<std::string, std::string>& labels) {
    auto it = labels.find(plan::LABEL_GENERATION);
    // -1 stands for a label that is missing, malformed or out of range. A label of "-1" gives the
    // same value, so the two cannot be told apart.
    if (it == labels.end()) return -1;
    std::string_view text = it->second;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign alone is no number. Only one sign is taken off, so "+-7" fails at the digit check
    // below.
    if (text.empty()) return -1;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
    }
    // Parse the magnitude as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A run of digits too long for 64 unsigned bits is reported through ec; the signed range is
    // checked separately below.
    if (ec != std::errc() || end != text.data() + text.size()) return -1;
    constexpr auto MAX = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > MAX + 1) return -1;
        // 9223372036854775808 has no positive signed form, so it cannot be cast and then negated;
        // the lowest value is returned directly.
        return magnitude == MAX + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > MAX) return -1;
    return static_cast<std::int64_t>(magnitude);
}

bool is_managed(const std::map<std::string, std::string>& labels) {
    auto it = labels.find(plan::LABEL_MANAGED);
    // The label's presence is not enough: its value must match exactly.
    return it != labels.end() && it->second == plan::MANAGED_VALUE;
}

// Has three outcomes: an error for an entry that does not decode, nothing for one that is not the
// daemon's or lacks a usable label, and otherwise the container. The fields are decoded before the
// labels are judged, so a malformed entry is an error even when the container is not managed.
EngineResult<std::optional<plan::ObservedContainer>> observed_container(const nlohmann::json& summary) {
    if (auto ok = expect_object(summary, "a container"); !ok) return std::unexpected(ok.error());
    auto labels = string_map(summary, "Labels");
    if (!labels) return std::unexpected(labels.error());
    auto names = string_list(summary, "Names");
    if (!names) return std::unexpected(names.error());
    auto state = optional_string(summary, "State");
    if (!state) return std::unexpected(state.error());

    std::optional<plan::ObservedContainer> none;
    if (!is_managed(*labels)) return none;
    if (names->empty()) return none;
    // The engine lists names with a leading slash: "/web" becomes "web", the form in which
    // DockerHost::create names containers. Only the first name is used, and the check above makes
    // front() valid.
    std::string_view name = names->front();
    while (name.starts_with('/')) name.remove_prefix(1);
    auto assignment = labels->find(plan::LABEL_ASSIGNMENT);
    if (assignment == labels->end()) return none;
    auto role_label = labels->find(plan::LABEL_ROLE);
    if (role_label == labels->end()) return none;
    auto role = plan::parse_role(role_label->second);
    if (!role) return none;
    // An absent state compares unequal to "running", so such a container counts as not running, as
    // do those reported "paused", "restarting" or "exited".
    return plan::ObservedContainer{
        .name = std::string(name),
        .assignment = assignment->second,
        .generation = generation_of(*labels),
        .role = *role,
        .running = *state == "running",
    };
}

EngineResult<std::optional<plan::ObservedNetwork>> observed_network(const nlohmann::json& network) {
    if (auto ok = expect_object(network, "a network"); !ok) return std::unexpected(ok.error());
    auto labels = string_map(network, "Labels");
    if (!labels) return std::unexpected(labels.error());
    auto name = optional_string(network, "Name");
    if (!name) return std::unexpected(name.error());

    std::optional<plan::ObservedNetwork> none;
    // A managed network without a name is passed over as well, since the name is moved out of the
    // optional below.
    if (!is_managed(*labels) || !*name) return none;
    auto assignment = labels->find(plan::LABEL_ASSIGNMENT);
    if (assignment == labels->end()) return none;
    return plan::ObservedNetwork{.name = std::move(**name), .assignment = assignment->second};
}

// Applies `convert` to each entry of a list answer and keeps those that hold a value, in the
// engine's order. The first error ends the walk, so the caller gets a complete list or none; an
// empty list is a valid answer.
template <class T, class F>
EngineResult<std::vector<T>> managed_list(const nlohmann::json& answer, F convert) {
    if (!answer.is_array()) {
        return std::unexpected(EngineError{EngineError::Kind::Decode, 0, "undecodable engine answer: not a list"});
    }
    std::vector<T> out;
    for (const auto& entry : answer) {
        auto item = convert(entry);
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item) out.push_back(std::move(**item));
    }
    return out;
}

// Absent, zero and negative figures all become 0, which makes the arithmetic in probe unsigned
// throughout.
std::uint64_t positive(std::optional<std::int64_t> value) {
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// The socket at `path` reached the way the configuration is (no directory on the way that
// another user may rename entries in, no link of theirs) and owned by root or this
// process's user: whoever owns it could stand in for the engine and be sent what the
// daemon gives containers (keys, nonces). Gives it held open (O_PATH) and its path without
// links, which the connections use; else the sentence that says why not.
std::expected<std::pair<runtime::Fd, std::string>, std::string> checked_socket(const std::string& path) {
    auto walked = files::walk_path(path, files::WalkEnd::entry);
    // Taken ahead of the general case so that the message speaks of a socket; describe_fault words
    // every other fault.
    if (!walked && walked.error().kind == files::PathFault::Kind::not_regular_file) {
        return std::unexpected(fmt::format("socket {} is not a socket", text::from_utf8_lossy(walked.error().path.native())));
    }
    if (!walked) return std::unexpected(files::describe_fault(walked.error(), files::errno_message));
    const std::string named = text::from_utf8_lossy(walked->path.native());
    // Opened relative to the directory the walk already holds, so the path is not resolved a
    // second time. O_PATH is needed because a socket file cannot be opened for reading, and with
    // O_NOFOLLOW a link is opened as itself and then fails the socket test below.
    runtime::Fd held(::openat(walked->dir.get(), walked->path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // fstat asks about the file now held, so type and owner belong to that file and not to
    // whatever the name leads to later.
    if (!held || ::fstat(held.get(), &info) != 0) {
        return std::unexpected(fmt::format("{}: {}", named, files::errno_message(errno)));
    }
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(fmt::format("socket {} is not a socket", named));
    // Ownership decides, and the mode is only reported: a root socket with mode 0660 and a group
    // passes. The mask leaves the permission bits and drops the file type.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("socket {} is owned by uid {} with mode {:04o}; only a socket of root or "
                                           "this user is used",
                                           named, info.st_uid, info.st_mode & 07777));
    }
    return std::pair{std::move(held), named};
}

// Makes the same checks but keeps only the path, which is what EngineClient is built from. Use
// hold_engine_socket where the descriptor itself must stay open.
std::expected<std::string, std::string> trusted_socket(const std::string& path) {
    auto checked = checked_socket(path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::move(checked->second);
}

}  // namespace

std::expected<runtime::Fd, std::string> hold_engine_socket(const std::string& path) {
    auto checked = checked_socket(path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto& [held, named] = *checked;
    // The one listener this socket file will ever have (another can only bind a new one at
    // the name) must be root's or this user's: a socket of theirs made root's by a rename
    // or a chown is not the engine.
    runtime::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return std::unexpected(fmt::format("socket {}: {}", named, files::errno_message(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Connecting through the descriptor reaches the very file that was checked, even if the name
    // has since been bound to another. It also keeps the address short: "/proc/self/fd/7" takes 16
    // bytes with its final zero, however long the socket's own path is.
    const std::string self = fmt::format("/proc/self/fd/{}", held.get());
    std::memcpy(address.sun_path, self.c_str(), self.size() + 1);
    // A connect on a Unix socket finishes or fails at once here: the probe does not block, so a
    // full backlog gives EAGAIN, reported like any other failure.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(fmt::format("connect to {}: {}", named, files::errno_message(errno)));
    }
    // Asked only after the connect, as there is no peer to ask about before it.
    if (auto stranger = foreign_listener(probe.get())) {
        return std::unexpected(fmt::format("connect to {}: {}", named, *stranger));
    }
    // `held` names a part of `checked` and is no local variable of its own, so the move must be
    // written out.
    return std::move(held);
}

SocketEnv SocketEnv::current() {
    SocketEnv env;
    if (const char* value = std::getenv("DOCKER_HOST")) env.docker_host_var = value;
    if (const char* home = std::getenv("HOME"); home && *home) env.home = home;
    return env;
}

std::optional<std::string> desktop_socket(const SocketEnv& env) {
    if (env.docker_host_var) return std::nullopt;
    if (path_exists(env.system_socket)) return std::nullopt;
    if (!env.home) return std::nullopt;
    auto path = *env.home / ".docker/run/docker.sock";
    if (!path_exists(path)) return std::nullopt;
    return path.string();
}

// Picks in the order configuration, Desktop, DOCKER_HOST, system default. Desktop does not
// override DOCKER_HOST, because desktop_socket gives nothing while that is set. The choice itself
// does not require the path to exist, so connect has to test it.
SocketChoice choose_socket(const std::optional<std::string>& docker_host, const SocketEnv& env) {
    if (docker_host) {
        auto trimmed = text::trim_ascii(*docker_host);
        if (!trimmed.empty())
            return SocketChoice{std::string(strip_scheme(trimmed)), std::string(trimmed), SocketSource::Configured};
    }
    if (auto desktop = desktop_socket(env)) return SocketChoice{*desktop, std::nullopt, SocketSource::Desktop};
    if (env.docker_host_var && env.docker_host_var->starts_with(UNIX_SCHEME)) {
        return SocketChoice{env.docker_host_var->substr(UNIX_SCHEME.size()), std::nullopt, SocketSource::Environment};
    }
    return SocketChoice{env.system_socket.string(), std::nullopt, SocketSource::System};
}

// Gives a clause for the end of connect's error sentences, hence the lower case and the missing
// full stop.
std::string socket_origin(const SocketChoice& choice, const SocketEnv& env) {
    switch (choice.source) {
        case SocketSource::Configured: return "it is named by docker_host in the configuration";
        case SocketSource::Desktop: return "it is Docker Desktop's";
        case SocketSource::Environment: return "it is named by DOCKER_HOST";
        case SocketSource::System: break;
    }
    const std::string passed_over = env.docker_host_var && !env.docker_host_var->empty()
                                        ? fmt::format(" (DOCKER_HOST {} is no unix:// URL)",
                                                      text::escape_quoted(*env.docker_host_var))
                                        : "";
    return fmt::format("it is the default, as neither docker_host in the configuration nor DOCKER_HOST names a "
                       "socket{}; set one of them to use another",
                       passed_over);
}

DockerHost::DockerHost(std::unique_ptr<EngineClient> engine, std::optional<std::string> socket)
    : engine_(std::move(engine)), socket_(std::move(socket)) {}

Task<Result<std::shared_ptr<DockerHost>>> DockerHost::connect(std::optional<std::string> docker_host, SocketEnv env) {
    auto choice = choose_socket(docker_host, env);
    // Tested first so that a missing socket gets its own plain sentence, before the ownership
    // checks word their faults.
    if (!path_exists(choice.path)) {
        co_return std::unexpected(schema_error::error_msg(
            2, "connect to Docker",
            fmt::format("socket {} does not exist: {}", choice.path, socket_origin(choice, env))));
    }
    auto checked = trusted_socket(choice.path);
    if (!checked) {
        co_return std::unexpected(schema_error::error_msg(
            2, "connect to Docker", fmt::format("{}: {}", checked.error(), socket_origin(choice, env))));
    }
    auto engine = std::make_unique<EngineClient>(std::move(*checked));
    // Must succeed before the client is handed on: on failure no DockerHost is made, so probe and
    // observe work only with a negotiated client.
    if (auto negotiated = co_await engine->negotiate(); !negotiated) co_return std::unexpected(negotiated.error());
    co_return std::make_shared<DockerHost>(std::move(engine), std::move(choice.socket));
}

Task<Result<DockerProbe>> DockerHost::probe() const {
    auto info = co_await engine_->get_json("/info");
    if (!info) co_return std::unexpected(schema_error::context_error(info.error(), "docker info"));
    auto version = co_await engine_->get_json("/version");
    if (!version) co_return std::unexpected(schema_error::context_error(version.error(), "docker version"));

    // A lambda so that each decoding error can return early and still get the same "docker info"
    // context in one place below.
    auto read_info = [&]() -> EngineResult<DockerProbe> {
        if (auto ok = expect_object(*info, "the info answer"); !ok) return std::unexpected(ok.error());
        auto os = optional_string(*info, "OperatingSystem");
        auto ncpu = optional_int(*info, "NCPU");
        auto mem = optional_int(*info, "MemTotal");
        if (!os) return std::unexpected(os.error());
        if (!ncpu) return std::unexpected(ncpu.error());
        if (!mem) return std::unexpected(mem.error());
        DockerProbe probe;
        probe.os = std::move(*os);
        const auto cpus = positive(*ncpu);
        // Multiplying could overflow, so a huge count stays at the largest value; 8 processors
        // give 8000.
        probe.cpu_millis = cpus > UINT64_MAX / 1000 ? UINT64_MAX : cpus * 1000;
        // Bytes to MiB, rounded down: 8589934592 gives 8192.
        probe.mem_mib = positive(*mem) >> 20;
        return probe;
    };
    auto probe = read_info();
    if (!probe) co_return std::unexpected(schema_error::context_error(probe.error(), "docker info"));

    // Fills in the same probe, so it may run only after the check above has shown that the probe
    // holds a value.
    auto read_version = [&]() -> EngineResult<void> {
        if (auto ok = expect_object(*version, "the version answer"); !ok) return ok;
        auto server = optional_string(*version, "Version");
        auto api = optional_string(*version, "ApiVersion");
        if (!server) return std::unexpected(server.error());
        if (!api) return std::unexpected(api.error());
        probe->server_version = std::move(*server);
        probe->api_version = std::move(*api);
        return {};
    };
    if (auto ok = read_version(); !ok) co_return std::unexpected(schema_error::context_error(ok.error(), "docker version"));
    co_return std::move(*probe);
}

// Gives both lists or an error, so a failed query is not mistaken for an engine without containers
// or networks. They come from two requests, one after the other, and something may change in
// between.
Task<Result<plan::Observation>> DockerHost::observe() const {
    plan::Observation observation;
    {
        Query query;
        // Without this the engine lists running containers only, and a stopped one would look as
        // if it did not exist.
        query.emplace_back("all", "true");
        query.emplace_back("size", "false");
        auto answer = co_await engine_->get_json("/containers/json", std::move(query));
        if (!answer) co_return std::unexpected(schema_error::context_error(answer.error(), "list containers"));
        auto containers = managed_list<plan::ObservedContainer>(*answer, observed_container);
        if (!containers) co_return std::unexpected(schema_error::context_error(containers.error(), "list containers"));
        observation.containers = std::move(*containers);
    }
    {
        auto answer = co_await engine_->get_json("/networks");
        if (!answer) co_return std::unexpected(schema_error::context_error(answer.error(), "list networks"));
        auto networks = managed_list<plan::ObservedNetwork>(*answer, observed_network);
        if (!networks) co_return std::unexpected(schema_error::context_error(networks.error(), "list networks"));
        observation.networks = std::move(*networks);
    }
    co_return observation;
}

}  // namespace morvane::host_core::docker
