// Making sure the engine has a container's image: one pull, made in exactly one of three
// ways, and the image the engine already holds when that pull fails.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

#include "host_core/config/config.hpp"
#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/log.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/path_text.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

// The file the program reads its settings and logins from, in ~/.docker or DOCKER_CONFIG.
constexpr std::string_view DOCKER_SETTINGS_FILE = "config.json";

// What the credential helpers its settings may name read in the home, each held where it
// is there to the rule ~/.docker is: pass its store and gpg's home, whose settings name
// the agent and pinentry programs gpg starts, and ecr-login the AWS settings, whose
// credential_process it runs. The helpers are given the home and none of the variables
// that would point them elsewhere.
constexpr std::string_view CREDENTIAL_HELPER_ENTRIES[] = {
    ".gnupg", ".gnupg/gpg.conf", ".gnupg/gpg-agent.conf",  // gpg, which pass runs
    ".password-store", ".password-store/.gpg-id",           // pass
    ".aws", ".aws/config", ".aws/credentials",              // ecr-login
};

// Where the program is pointed when its settings file is refused: a directory that holds
// no settings file and in which no one can make one (the program's own descriptors, by
// number). The program then reads none, as without a home.
constexpr std::string_view NO_DOCKER_SETTINGS = "/proc/self/fd";

schema_error::ErrorInfo timed_out(std::string_view image) {
    return schema_error::error_message(2, fmt::format("pull {} timed out", image));
}

// The error message a progress object carries, if any.
std::optional<std::string> progress_error(const nlohmann::json& progress) {
    if (!progress.is_object()) return std::nullopt;
    if (auto detail = progress.find("errorDetail"); detail != progress.end() && detail->is_object()) {
        if (auto message = detail->find("message"); message != detail->end() && message->is_string()) {
            if (auto text = message->get<std::string>(); !text.empty()) return text;
        }
    }
    if (auto error = progress.find("error"); error != progress.end() && error->is_string()) {
        if (auto text = error->get<std::string>(); !text.empty()) return text;
    }
    return std::nullopt;
}

// The last line of what the program wrote to its standard error, white space trimmed.
std::string last_line(const std::string& err) {
    std::string text = text::from_utf8_lossy(err);
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    const auto last = text.find_last_not_of(BLANKS);
    if (last == std::string::npos) return {};
    text.erase(last + 1);
    const auto first = text.find_first_not_of(BLANKS);
    const auto newline = text.rfind('\n');
    const auto from = newline == std::string::npos || newline < first ? first : newline + 1;
    return text.substr(from);
}

}  // namespace

Task<EngineResult<void>> DockerHost::has_image(const std::string& image) {
    auto inspect = co_await engine_->get_json("/images/" + path_segment(image) + "/json");
    if (!inspect) co_return std::unexpected(std::move(inspect.error()));
    co_return EngineResult<void>{};
}

Task<Status> DockerHost::pull(const std::string& image, const std::string& platform, const PublishLogins& logins) {
    auto credentials = logins.for_image(image);
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));

    Status pulled;
    std::string refused;
    if (*credentials) {
        pulled = co_await pull_with_api(image, platform, std::move(*credentials));
    } else {
        // A few calls of stat: made here, as the pull runs on the executor's own task.
        auto search = docker_cli(pull_options_.cli_env.value_or(CliEnv::current()));
        if (search.found) {
            pulled = co_await pull_with_cli(*search.found, image, platform);
        } else {
            refused = search.refusals();
            pulled = co_await pull_with_api(image, platform, std::nullopt);
        }
    }
    // The docker programs that were there but not run: the pull went without their logins.
    if (!pulled && !refused.empty()) {
        pulled = std::unexpected(schema_error::error_message(
            2, fmt::format("{}; refused docker program {}", pulled.error().display(), refused)));
    }
    if (pulled) co_return Status{};

    // The pull's own error is what the caller sees when the engine has no such image.
    if (auto local = co_await has_image(image); !local) co_return pulled;
    MORVANE_LOG(log_init::Level::Warn, "pull failed; using the local image", {{"image", image}, {"error", pulled.error()}});
    co_return Status{};
}

Task<Status> DockerHost::pull_with_api(const std::string& image, const std::string& platform,
                                       std::optional<DockerCredentials> credentials) {
    EngineRequest request;
    request.method = Method::Post;
    request.path = "/images/create";
    request.query.emplace_back("fromImage", image);
    request.query.emplace_back("platform", platform);
    if (credentials) request.headers.emplace_back("X-Registry-Auth", registry_auth_header(*credentials));
    request.timeout = pull_options_.timeout;

    // The progress objects say nothing the daemon needs, except the first error.
    auto done = co_await engine_->send_stream(std::move(request), progress_error);
    if (done) co_return Status{};
    if (done.error().kind == EngineError::Kind::Timeout) co_return std::unexpected(timed_out(image));
    co_return std::unexpected(pull_error(image, describe(done.error()), credentials));
}

Task<Status> DockerHost::pull_with_cli(const launch::Program& program_found, const std::string& image,
                                       const std::string& platform) {
    const std::filesystem::path& program = program_found.path();
    if (image.starts_with('-')) {
        co_return std::unexpected(schema_error::error_message(
            2, fmt::format("pull {}: an image reference cannot begin with \"-\"", image)));
    }
    // The program reads its settings and logins in the home, and its credential helpers
    // theirs: it must be one no other user could have written in. Without any home it
    // reads none.
    std::optional<std::string> settings_refused;
    if (config::home_dir_named()) {
        auto home = config::checked_home();
        if (home) {
            if (auto docker_dir = config::check_home_entry(*home, ".docker"); !docker_dir) {
                home = std::unexpected(docker_dir.error());
            }
        }
        for (const auto entry : CREDENTIAL_HELPER_ENTRIES) {
            if (!home) break;
            if (auto checked = config::check_home_entry(*home, entry); !checked) home = std::unexpected(checked.error());
        }
        // DOCKER_CONFIG, when set, takes the place of ~/.docker and is held to its rule.
        const char* named = std::getenv("DOCKER_CONFIG");
        const bool by_variable = named != nullptr && *named != '\0';
        if (home && by_variable) {
            const std::filesystem::path dir(named);
            if (!dir.is_absolute()) {
                home = std::unexpected(schema_error::error_info(fmt::format(
                    "DOCKER_CONFIG {} is refused: it is not an absolute path; set it to the absolute path of a "
                    "directory closed to writes of group and others",
                    path_text(dir))));
            } else if (auto checked = config::check_settings_entry("DOCKER_CONFIG", dir, {}); !checked) {
                home = std::unexpected(checked.error());
            }
        }
        if (!home) {
            co_return std::unexpected(
                schema_error::error_message(2, fmt::format("pull {}: {}", image, home.error().display())));
        }
        // The settings file in it names the logins, the credential helpers the program runs
        // and where a login is saved: one another user could have written, or a link to
        // theirs, is left unread, and the program pulls without it.
        const auto file = by_variable ? config::check_settings_entry("DOCKER_CONFIG", named, DOCKER_SETTINGS_FILE)
                                      : config::check_home_entry(*home, std::filesystem::path(".docker") / DOCKER_SETTINGS_FILE);
        if (!file) {
            settings_refused = file.error().display();
            MORVANE_WARN("docker settings refused", {{"image", image}, {"reason", *settings_refused}});
        }
    }
    // It connects by name, after the daemon's own requests were checked: the name it gets
    // leads to the socket file checked here and nowhere else, even once another user binds
    // a listener at the engine's path (the engine restarting in a directory where anyone
    // may add names).
    auto socket = hold_engine_socket(engine_->socket_path());
    if (!socket) co_return std::unexpected(schema_error::error_message(2, fmt::format("pull {}: {}", image, socket.error())));
    const std::string socket_name = fmt::format("/proc/self/fd/{}", runtime::PASSED_FD);
    const auto env = pull_options_.cli_env.value_or(CliEnv::current());
    launch::Launch command(program_found, cli_pull_args(socket_name, platform, image));
    command.pass_fd = socket->get();
    // It looks its credential helpers up on its PATH: only directories no other user can
    // add a name to, every program in them checked, are on it (tens of milliseconds for
    // /usr/bin and its links, once per pull; the executor may drive this on a context of
    // its own, where the runtime's blocking pool is not there to take it).
    command.env = cli_environment(launch::checked_path_value(cli_path_dirs(program, env)));
    if (settings_refused) command.env.set("DOCKER_CONFIG", std::string(NO_DOCKER_SETTINGS));
    command.in = runtime::Stdio::Null;
    // A Ctrl-C at the terminal goes to the whole foreground group: the pull is the
    // daemon's to stop (a stopped run cancels it), so that its end is recorded as a stop.
    command.own_group = true;

    // Dropping the output task on time-out drops the child handle, which kills the child.
    auto finished = co_await runtime::with_timeout(launch::output(std::move(command)), pull_options_.timeout);
    if (!finished) co_return std::unexpected(timed_out(image));
    if (!*finished) {
        const auto& error = finished->error();
        auto detail = error.message && !error.message->detail.empty() ? error.message->detail : error.display();
        co_return std::unexpected(schema_error::error_msg(
            2, fmt::format("run {} pull", text::from_utf8_lossy(program.string())), std::move(detail)));
    }
    if ((*finished)->status.success()) co_return Status{};

    auto message = last_line((*finished)->err);
    // The program names the socket as it reached it; the person reads the engine's path.
    for (auto at = message.find(socket_name); at != std::string::npos;
         at = message.find(socket_name, at + engine_->socket_path().size())) {
        message.replace(at, socket_name.size(), engine_->socket_path());
    }
    if (const auto& status = (*finished)->status; message.empty() && status.signal) {
        message = fmt::format("{} ended by signal {} ({})", program.filename().string(), *status.signal,
                              ::sigabbrev_np(*status.signal) ? ::sigabbrev_np(*status.signal) : "unknown");
    }
    std::string hint;
    if (message.find("unauthorized") != std::string::npos || message.find("denied") != std::string::npos) {
        hint = fmt::format("; run `docker login {}`", registry_host(image));
    }
    if (settings_refused) hint += fmt::format("; the docker program ran without its settings: {}", *settings_refused);
    co_return std::unexpected(schema_error::error_message(2, fmt::format("pull {}: {}{}", image, message, hint)));
}

}  // namespace morvane::host_core::docker
