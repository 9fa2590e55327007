#include "host_core/docker/docker_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace morvane::host_core::docker {

namespace {

constexpr std::string_view API_KEY_VAR = "MORVANE_API_KEY";

// The absolute entries of a PATH value, in order.
std::vector<std::string> absolute_entries(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        const auto colon = value.find(':');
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

std::optional<std::filesystem::path> docker_cli(const CliEnv& env) {
    for (const auto& candidate : cli_candidates(env)) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return std::nullopt;
}

std::string cli_path(const std::filesystem::path& program, const CliEnv& env) {
    std::vector<std::string> entries;
    if (program.has_parent_path()) entries.push_back(program.parent_path().string());
    if (env.home) entries.push_back((*env.home / ".docker/bin").string());
    for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) entries.emplace_back(dir);
    if (env.path) {
        for (auto& entry : absolute_entries(*env.path)) entries.push_back(std::move(entry));
    }
    std::string joined;
    for (const auto& entry : entries) {
        if (entry.find(':') != std::string::npos) return {};
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined;
}

std::vector<std::string> cli_pull_args(std::string_view engine_socket, std::string_view platform, std::string_view image) {
    return {"-H", "unix://" + std::string(engine_socket), "pull", "--quiet", "--platform=" + std::string(platform), "--",
            std::string(image)};
}

std::vector<std::pair<std::string, std::string>> cli_environment(const std::string& path_value) {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = text.substr(0, eq);
        if (name == API_KEY_VAR || name == "PATH") continue;
        out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
    }
    out.emplace_back("PATH", path_value);
    return out;
}

}  // namespace morvane::host_core::docker
