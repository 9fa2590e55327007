// morvane-control-plane: the control-plane stand-in as a program.
//
//   morvane-control-plane try [--hostd PATH]
//       starts the stand-in, runs `morvane-hostd run --once` against it in a fresh
//       temporary HOME (a host without d-pods or builder), prints the status.json it wrote,
//       cleans up.
//   morvane-control-plane serve [--port N] [--api-key KEY] [--tls] [--store DIR] [--assignments FILE]
//       serves heartbeats and the backup proxy until Ctrl-C; prints the base URL (and,
//       with --tls, the CA to trust) and the directory that keeps the repositories.
//
// A command line it cannot use (an unknown option, one without its value, a port that is
// no number from 0 to 65535) is refused with exit status 2.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "control_plane/restic_store.hpp"
#include "dpod_record/host_json.hpp"
#include "json_record/reader.hpp"
#include "json_record/writer.hpp"

extern char** environ;

namespace {

using morvane::control_plane::ControlPlane;
namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: morvane-control-plane try [--hostd PATH]\n"
    "       morvane-control-plane serve [--port N] [--api-key KEY] [--tls] [--store DIR] [--assignments FILE]\n"
    "\n"
    "try     runs `morvane-hostd run --once` against a stand-in in a fresh temporary HOME\n"
    "        and prints the status.json it wrote\n"
    "        --hostd PATH        the morvane-hostd to run (default: the one of this build)\n"
    "serve   serves the heartbeat and the backup proxy on 127.0.0.1 until Ctrl-C or SIGTERM,\n"
    "        and prints the base URL and the API key to configure the daemon with\n"
    "        --port N            the port, 0 to 65535 (default: 0, any free port)\n"
    "        --api-key KEY       the bearer key every call must carry (default: test-api-key)\n"
    "        --tls               serve HTTPS with a certificate authority made at start, and\n"
    "                            print that authority's certificate (PEM) to put in a file\n"
    "                            that SSL_CERT_FILE names for the daemon (default: plain HTTP)\n"
    "        --store DIR         keep the restic repositories under DIR, one per environment,\n"
    "                            each with the password \"password-ENV\" (default: a new\n"
    "                            directory in /tmp, which is left in place)\n"
    "        --assignments FILE  answer each heartbeat with the assignments of FILE, read\n"
    "                            again for every heartbeat: a JSON array of assignments in the\n"
    "                            heartbeat's form; host_id, host_owner_user_id and\n"
    "                            env_owner_user_id left out are this host's (default: none)\n"
    "        The host record is {\"id\": \"host-1\", \"owner_user_id\": \"user-1\"}.\n";

constexpr const char* HOST_ID = "host-1";
constexpr const char* OWNER_ID = "user-1";

// The options that take the next argument as their value, in every command.
const std::set<std::string> VALUE_OPTIONS = {"--hostd", "--port", "--api-key", "--store", "--assignments"};

// The most of an assignments file a heartbeat answer carries: the most of a heartbeat's
// answer the daemon reads.
constexpr std::size_t ASSIGNMENTS_FILE_LIMIT = 8 * 1024 * 1024;

bool wants_help(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--help" || a == "-h" || a == "help") return true;
        if (VALUE_OPTIONS.contains(a)) ++i;  // a value, or an option missing its value
    }
    return false;
}

// A command line the program cannot use: the problem, then the usage, on standard error.
int usage_error(const std::string& problem) {
    fmt::print(stderr, "morvane-control-plane: {}\n\n{}", problem, USAGE);
    return 2;
}

// The options of one command: each of `with_value` takes the next argument, each of
// `flags` stands alone; anything else is refused.
struct Options {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                  const std::set<std::string>& with_value,
                                                  const std::set<std::string>& flags) {
    Options parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (parsed.flags.contains(args[i]) || parsed.values.contains(args[i])) {
            return std::unexpected(fmt::format("{} is given twice", args[i]));
        }
        if (flags.contains(args[i])) {
            parsed.flags.insert(args[i]);
        } else if (with_value.contains(args[i])) {
            if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
                return std::unexpected(fmt::format("{} needs a value", args[i]));
            }
            parsed.values[args[i]] = args[i + 1];
            ++i;
        } else {
            return std::unexpected(fmt::format("unknown option {}", args[i]));
        }
    }
    return parsed;
}

std::string value_or(const Options& o, const std::string& name, std::string fallback) {
    const auto it = o.values.find(name);
    return it == o.values.end() ? fallback : it->second;
}

std::optional<std::uint16_t> port_number(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The heartbeat's answer from the assignments in `file`, read now: the host record and the
// file's array, each assignment naming this host where it names none.
morvane::control_plane::Answer assignments_answer(const fs::path& file) {
    using morvane::control_plane::Answer;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Answer::error(500, fmt::format("cannot read {}", file.string()));
    std::string text(ASSIGNMENTS_FILE_LIMIT + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > ASSIGNMENTS_FILE_LIMIT) {
        return Answer::error(500, fmt::format("{} is larger than {} bytes, the most of a heartbeat's answer",
                                              file.string(), ASSIGNMENTS_FILE_LIMIT));
    }
    auto read = morvane::json_record::from_json<morvane::dpod_record::HostHeartbeatResponse>(
        R"({"assignments":)" + text + "}");
    if (!read) return Answer::error(500, fmt::format("{}: {}", file.string(), read.error().display()));
    read->host.id = HOST_ID;
    read->host.owner_user_id = OWNER_ID;
    for (auto& a : read->assignments) {
        if (a.host_id.empty()) a.host_id = HOST_ID;
        if (a.host_owner_user_id.empty()) a.host_owner_user_id = OWNER_ID;
        if (a.env_owner_user_id.empty()) a.env_owner_user_id = OWNER_ID;
    }
    auto body = morvane::json_record::to_json(*read);
    if (!body) return Answer::error(500, body.error().display());
    return Answer::json(std::move(*body));
}

int run_child(const std::vector<std::string>& args) {
    std::fflush(stdout);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        fmt::print(stderr, "cannot start {}\n", args[0]);
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int try_once(const std::vector<std::string>& args) {
    const auto options = parse_options(args, {"--hostd"}, {});
    if (!options) return usage_error(options.error());
    const std::string hostd = value_or(*options, "--hostd", MORVANE_HOSTD_BUILD_PATH);
    auto cp = ControlPlane::start({.api_key = "try-it-key"});
    if (!cp) {
        fmt::print(stderr, "{}\n", cp.error().display());
        return 1;
    }
    morvane::dpod_record::DpodHost host;
    host.id = "host-try-1";
    host.owner_user_id = "user-try";
    host.name = "try-it";
    (*cp)->set_host(host);

    char home_template[] = "/tmp/morvane-try-XXXXXX";
    const char* home = ::mkdtemp(home_template);
    if (home == nullptr) {
        fmt::print(stderr, "cannot make a temporary HOME\n");
        return 1;
    }
    ::setenv("HOME", home, 1);
    ::setenv("MORVANE_API_KEY", (*cp)->api_key().c_str(), 1);
    ::setenv("LOG_FORMAT", "text", 0);
    fmt::print("control plane stand-in at {}; HOME={}\n\n", (*cp)->base_url(), home);

    int rc = run_child({hostd, "config", "init", "--api-base", (*cp)->base_url(), "--name", "try-it", "--dpods",
                        "false", "--builder-allowed", "false"});
    if (rc == 0) rc = run_child({hostd, "run", "--once"});
    if (rc == 0) {
        auto status = fs::path(home) / ".morvane" / "host" / "status.json";
        std::ifstream in(status);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fmt::print("\n{} heartbeat(s) received; {}:\n{}\n", (*cp)->requests().size(), status.string(), text);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
}

int serve(const std::vector<std::string>& args) {
    const auto parsed = parse_options(args, {"--port", "--api-key", "--store", "--assignments"}, {"--tls"});
    if (!parsed) return usage_error(parsed.error());
    ControlPlane::Options options;
    const std::string port_text = value_or(*parsed, "--port", "0");
    const auto port = port_number(port_text);
    if (!port) return usage_error(fmt::format("--port {} is not a number from 0 to 65535", port_text));
    options.port = *port;
    options.api_key = value_or(*parsed, "--api-key", options.api_key);
    // Uploads go to the store; keeping their bodies too would only grow the memory.
    options.record_bodies = false;
    options.tls = parsed->flags.contains("--tls");
    const fs::path assignments = value_or(*parsed, "--assignments", "");
    if (!assignments.empty()) {
        std::error_code ec;
        const auto kind = fs::status(assignments, ec).type();
        if (kind == fs::file_type::not_found) {
            return usage_error(fmt::format("--assignments {}: no such file", assignments.string()));
        }
        if (kind == fs::file_type::directory) {
            return usage_error(fmt::format("--assignments {} is a directory", assignments.string()));
        }
    }
    fs::path store_dir = value_or(*parsed, "--store", "");
    const bool store_made = store_dir.empty();
    if (store_made) {
        char store_template[] = "/tmp/morvane-store-XXXXXX";
        const char* made = ::mkdtemp(store_template);
        if (made == nullptr) {
            fmt::print(stderr, "cannot make a store directory\n");
            return 1;
        }
        store_dir = made;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts
    // Made before the server, so that it outlives the server's thread.
    morvane::control_plane::ResticStore store(store_dir);
    auto cp = ControlPlane::start(options);
    if (!cp) {
        fmt::print(stderr, "morvane-control-plane: {}{}\n", cp.error().display(),
                   options.port != 0 ? "; choose another with --port, or --port 0 for any free port" : "");
        // Nothing was served: a store made for this run holds nothing worth keeping.
        if (store_made) {
            std::error_code ec;
            fs::remove_all(store_dir, ec);
        }
        return 1;
    }
    store.serve_on(**cp);
    morvane::dpod_record::DpodHost host;
    host.id = HOST_ID;
    host.owner_user_id = OWNER_ID;
    (*cp)->set_host(host);
    if (!assignments.empty()) {
        (*cp)->add_route("POST", morvane::control_plane::HEARTBEAT_PATH,
                         [assignments](const auto&) { return assignments_answer(assignments); });
    }
    fmt::print("serving {} with api key {}\n", (*cp)->base_url(), (*cp)->api_key());
    fmt::print("backup repositories under {}\n", store_dir.string());
    if (!assignments.empty()) fmt::print("heartbeats answered with the assignments of {}\n", assignments.string());
    if (options.tls) fmt::print("trust this CA (SSL_CERT_FILE):\n{}", (*cp)->ca_cert_pem());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    fmt::print("{} requests served\n", (*cp)->requests().size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (wants_help(args)) {
        fmt::print("{}", USAGE);
        return 0;
    }
    if (!args.empty() && args[0] == "try") return try_once({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "serve") return serve({args.begin() + 1, args.end()});
    return usage_error(args.empty() ? "no command" : fmt::format("unknown command {}", args[0]));
}
