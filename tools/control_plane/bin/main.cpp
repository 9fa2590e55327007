// morvane-control-plane: the control-plane stand-in as a program.
//
//   morvane-control-plane try [--hostd PATH]
//       starts the stand-in, runs `morvane-hostd run --once` against it in a fresh
//       temporary HOME (a host without d-pods or builder), prints the status.json it wrote,
//       cleans up.
//   morvane-control-plane serve [--port N] [--api-key KEY] [--tls] [--store DIR]
//       serves heartbeats and the backup proxy until Ctrl-C; prints the base URL (and,
//       with --tls, the CA to trust) and the directory that keeps the repositories.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "control_plane/restic_store.hpp"

extern char** environ;

namespace {

using morvane::control_plane::ControlPlane;
namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: morvane-control-plane try [--hostd PATH]\n"
    "       morvane-control-plane serve [--port N] [--api-key KEY] [--tls] [--store DIR]\n"
    "\n"
    "try     runs `morvane-hostd run --once` against a stand-in in a fresh temporary HOME\n"
    "        and prints the status.json it wrote\n"
    "serve   serves the heartbeat and the backup proxy until Ctrl-C or SIGTERM; restic\n"
    "        repositories are kept under --store DIR (default: a new directory in /tmp,\n"
    "        which is left in place), one per environment, each with the password\n"
    "        \"password-ENV\"\n";

bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h" || a == "help") return true;
    }
    return false;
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

std::string option(std::vector<std::string>& args, const std::string& name, std::string fallback) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}

int try_once(std::vector<std::string> args) {
    const std::string hostd = option(args, "--hostd", MORVANE_HOSTD_BUILD_PATH);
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

int serve(std::vector<std::string> args) {
    ControlPlane::Options options;
    options.port = static_cast<std::uint16_t>(std::stoi(option(args, "--port", "0")));
    options.api_key = option(args, "--api-key", options.api_key);
    // Uploads go to the store; keeping their bodies too would only grow the memory.
    options.record_bodies = false;
    for (const auto& a : args) options.tls = options.tls || a == "--tls";
    fs::path store_dir = option(args, "--store", "");
    if (store_dir.empty()) {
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
        fmt::print(stderr, "{}\n", cp.error().display());
        return 1;
    }
    store.serve_on(**cp);
    fmt::print("serving {} with api key {}\n", (*cp)->base_url(), (*cp)->api_key());
    fmt::print("backup repositories under {}\n", store_dir.string());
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
    fmt::print(stderr, "{}", USAGE);
    return 2;
}
