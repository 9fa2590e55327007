#pragma once
// The docker command-line program as a way to pull images with the machine's own registry
// logins: where it is found, the PATH it runs with, and its exact arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::host_core::docker {

// What the search for the program reads from the process's surroundings; `current()`
// takes them from the environment, tests build their own.
struct CliEnv {
    std::optional<std::string> path;            // the daemon's PATH, when set
    std::optional<std::filesystem::path> home;  // the user's home directory, when known
    // The usual install places, after PATH and ~/.docker/bin.
    std::vector<std::filesystem::path> usual = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                                "/Applications/Docker.app/Contents/Resources/bin/docker",
                                                "/usr/bin/docker"};

    static CliEnv current();
};

// Every place the program is looked for, in order. Empty and relative PATH entries are
// skipped: they would make the search depend on the daemon's working directory.
std::vector<std::filesystem::path> cli_candidates(const CliEnv& env);

// The first candidate that is an existing regular file (links followed), looked for anew
// on every call.
std::optional<std::filesystem::path> docker_cli(const CliEnv& env);

// The program's PATH: its own directory, ~/.docker/bin, the usual binary directories, then
// the daemon's absolute PATH entries. Empty when an entry holds ':' and so cannot be listed.
std::string cli_path(const std::filesystem::path& program, const CliEnv& env);

// "-H unix://<engine socket> pull --quiet --platform=<platform> -- <image>": pointed at the
// daemon's own engine whatever DOCKER_HOST or the program's context say, and with nothing
// after "--" read as an option. The caller refuses an image that begins with "-".
std::vector<std::string> cli_pull_args(std::string_view engine_socket, std::string_view platform, std::string_view image);

// The program's environment: this process's, without MORVANE_API_KEY, with PATH replaced.
std::vector<std::pair<std::string, std::string>> cli_environment(const std::string& path_value);

}  // namespace morvane::host_core::docker
