/*
 * Prepares everything needed to run the docker program: where to look for it, its PATH, its
 * arguments and its environment. CliEnv carries what was read from the process, and the functions
 * that build lists and paths work from it alone, except that cli_environment names variables to
 * pass on from the daemon. An empty cli_path means that no PATH could be built, so a caller must
 * check for it before passing the value to cli_environment.
 */
#include "host_core/docker/docker_cli.hpp"

#include <cstdlib>

namespace morvane::host_core::docker {

namespace {

// The absolute entries of a PATH value, in order.
std::vector<std::string> absolute_entries(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        const auto colon = value.find(':');
        // With no colon left, find gives npos and substr takes the whole rest.
        // "/usr/bin::bin:/bin" yields "/usr/bin" and "/bin".
        const auto entry = value.substr(0, colon);
        if (entry.starts_with('/')) out.emplace_back(entry);
        if (colon == std::string_view::npos) return out;
        value.remove_prefix(colon + 1);
    }
}

}  // namespace

CliEnv CliEnv::current() {
    CliEnv env;
    if (const char* path = std::getenv("PATH")) env.path = path;
    // An empty HOME counts as unset; otherwise the path built from it would be the relative
    // ".docker/bin/docker".
    if (const char* home = std::getenv("HOME"); home && *home) env.home = home;
    return env;
}

std::vector<std::filesystem::path> cli_candidates(const CliEnv& env) {
    std::vector<std::filesystem::path> out;
    if (env.path) {
        for (const auto& entry : absolute_entries(*env.path)) out.push_back(std::filesystem::path(entry) / "docker");
    }
    if (env.home) out.push_back(*env.home / ".docker/bin/docker");
    out.insert(out.end(), env.usual.begin(), env.usual.end());
    return out;
}

launch::Search docker_cli(const CliEnv& env) { return launch::find_program(cli_candidates(env)); }

std::vector<std::filesystem::path> cli_path_dirs(const std::filesystem::path& program, const CliEnv& env) {
    std::vector<std::filesystem::path> entries;
    if (program.has_parent_path()) entries.push_back(program.parent_path());
    if (env.home) entries.push_back(*env.home / ".docker/bin");
    for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) entries.emplace_back(dir);
    if (env.path) {
        for (auto& entry : absolute_entries(*env.path)) entries.emplace_back(std::move(entry));
    }
    return entries;
}

std::string cli_path(const std::filesystem::path& program, const CliEnv& env) {
    std::string joined;
    for (const auto& entry : cli_path_dirs(program, env)) {
        // PATH has no way to escape a ':', so such a directory would be read as two others; the
        // whole value is given up instead. Only the program's own directory or the home directory
        // can bring one in, as PATH entries were split there.
        if (entry.native().find(':') != std::string::npos) return {};
        if (!joined.empty()) joined += ':';
        joined += entry.native();
    }
    return joined;
}

std::vector<std::string> cli_pull_args(std::string_view engine_socket, std::string_view platform, std::string_view image) {
    return {"-H", "unix://" + std::string(engine_socket), "pull", "--quiet", "--platform=" + std::string(platform), "--",
            std::string(image)};
}

launch::Environment cli_environment(const std::string& path_value) {
    launch::Environment env;
    for (const auto& variable : CLI_PASSED_VARIABLES) env.pass(variable);
    // PATH is not among the passed variables, so this value is the one the program gets.
    env.set("PATH", path_value);
    return env;
}

}  // namespace morvane::host_core::docker
