#pragma once
// The docker command-line program as a way to pull images with the machine's own registry
// logins: where it is found, the PATH it runs with, and its exact arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/launch/launch.hpp"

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

// The first candidate that is an executable regular file (links followed) that only root
// or the daemon's user could have written, through directories and links of theirs alone
// (launch::find_program), looked for anew on every call; the candidates refused before it
// are logged and listed.
launch::Search docker_cli(const CliEnv& env);

// The directories of the program's PATH: its own directory, ~/.docker/bin, the usual
// binary directories, then the daemon's absolute PATH entries.
std::vector<std::filesystem::path> cli_path_dirs(const std::filesystem::path& program, const CliEnv& env);

// cli_path_dirs joined: the program's PATH as listed. Empty when an entry holds ':' and so
// cannot be listed.
std::string cli_path(const std::filesystem::path& program, const CliEnv& env);

// "-H unix://<engine socket> pull --quiet --platform=<platform> -- <image>": pointed at the
// daemon's own engine whatever DOCKER_HOST or the program's context say, and with nothing
// after "--" read as an option. The caller refuses an image that begins with "-".
std::vector<std::string> cli_pull_args(std::string_view engine_socket, std::string_view platform, std::string_view image);

// The program's environment: PATH as given, and of the daemon's own only what the program
// and its credential helpers read (CLI_PASSED_VARIABLES). HOME and DOCKER_CONFIG are
// checked before the program is run at all (pull.cpp); the places the others name are
// held to their rules here, and one that fails is left out. The program itself reads
// TMPDIR; the credential helpers it starts with its environment reach the session bus
// (a secret service), by its address or else as $XDG_RUNTIME_DIR/bus.
inline constexpr launch::Passed CLI_PASSED_VARIABLES[] = {
    {"HOME"},
    {"USER"},
    {"LOGNAME"},
    {"LANG"},
    {"LC_ALL"},
    {"TMPDIR", launch::Place::temp_dir},
    {"DOCKER_CONFIG"},
    {"XDG_RUNTIME_DIR", launch::Place::private_dir},
    {"DBUS_SESSION_BUS_ADDRESS", launch::Place::bus_address},
};
launch::Environment cli_environment(const std::string& path_value);

}  // namespace morvane::host_core::docker
