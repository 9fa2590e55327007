#include "host_core/builder/tree/ssh_settings.hpp"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/kept_settings.hpp"
#include "host_core/launch/program.hpp"
#include "host_core/path_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// ssh's own limit on nested includes.
constexpr int MAX_SSH_INCLUDE_DEPTH = 16;

// What ssh runs through a shell: the rest of the line after the keyword.
constexpr std::array<std::string_view, 3> SSH_COMMAND_KEYS = {"proxycommand", "localcommand", "knownhostscommand"};

// What names a file, library, program or socket ssh reads, loads, runs or connects to.
constexpr std::array<std::string_view, 12> SSH_PATH_KEYS = {
    "identityfile",   "certificatefile",   "userknownhostsfile", "globalknownhostsfile",
    "revokedhostkeys", "identityagent",    "forwardagent",       "controlpath",
    "pkcs11provider", "securitykeyprovider", "xauthlocation",    "remoteforward",
};

std::string lowered(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ssh_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

// The arguments of a line as ssh splits them: blanks between them, single and double
// quotes grouping, a backslash taking the next quote, backslash or blank as it is, and a
// "#" starting an argument ending the line.
std::vector<std::string> ssh_arguments(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && ssh_blank(rest[i])) ++i;
        if (i == rest.size() || rest[i] == '#') break;
        std::string word;
        char quote = '\0';
        for (; i < rest.size() && (quote != '\0' || !ssh_blank(rest[i])); ++i) {
            const char c = rest[i];
            if (c == '\\' && i + 1 < rest.size() && std::string_view("\\'\" ").contains(rest[i + 1])) {
                word += rest[++i];
            } else if (quote == '\0' && (c == '\'' || c == '"')) {
                quote = c;
            } else if (c == quote) {
                quote = '\0';
            } else {
                word += c;
            }
        }
        out.push_back(std::move(word));
    }
    return out;
}

struct SshUser {
    std::string name;
    std::string uid;
};

// The user database's entry of this process's user: its name and home.
std::optional<std::pair<std::string, std::string>> own_user_entry() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::pair<std::string, std::string>(found->pw_name != nullptr ? found->pw_name : "",
                                               found->pw_dir != nullptr ? found->pw_dir : "");
}

SshUser this_user() {
    const auto own = own_user_entry();
    return {own ? own->first : "", fmt::format("{}", ::geteuid())};
}

class SshFileReader {
public:
    explicit SshFileReader(const SshSettingsPlaces& places) : places_(places), user_(this_user()) {}

    // One settings file ssh would read (`user`: below the home, else the system's).
    Status read(const fs::path& file, bool user, int depth) {
        if (auto refused = launch::untrusted_place(file)) {
            return schema_error::fail(fmt::format("{}, which git's ssh reads settings from, is refused: {}",
                                                  path_text(file), *refused));
        }
        auto text = read_checked_file(file);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return {};
        std::string_view rest = **text;
        for (std::size_t line = 1; !rest.empty(); ++line) {
            const auto end = rest.find('\n');
            const std::string_view one = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (auto checked = setting(file, line, one, user, depth); !checked) return checked;
        }
        return {};
    }

private:
    Status setting(const fs::path& file, std::size_t line, std::string_view text, bool user, int depth) {
        std::size_t at = 0;
        while (at < text.size() && ssh_blank(text[at])) ++at;
        std::size_t key_end = at;
        while (key_end < text.size() && !ssh_blank(text[key_end]) && text[key_end] != '=') ++key_end;
        const std::string_view keyword = text.substr(at, key_end - at);
        if (keyword.empty() || keyword.starts_with('#')) return {};
        std::size_t value_at = key_end;
        while (value_at < text.size() && (ssh_blank(text[value_at]) || text[value_at] == '=')) ++value_at;
        std::string_view value = text.substr(value_at);
        while (!value.empty() && ssh_blank(value.back())) value.remove_suffix(1);
        const std::string key = lowered(keyword);
        const std::string named = path_text(file);
        if (key == "include") {
            for (const auto& pattern : ssh_arguments(value)) {
                if (auto followed = include(file, line, pattern, user, depth); !followed) return followed;
            }
            return {};
        }
        if (std::find(SSH_COMMAND_KEYS.begin(), SSH_COMMAND_KEYS.end(), key) != SSH_COMMAND_KEYS.end()) {
            return check_settings({{std::string(keyword), expanded(value)}}, named, Shell::may_run);
        }
        if (key == "match") {
            const auto words = ssh_arguments(value);
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::string criterion = lowered(words[i]);
                if (criterion.starts_with('!')) criterion.erase(0, 1);
                std::string command;
                if (criterion == "exec" && i + 1 < words.size()) {
                    command = words[++i];
                } else if (criterion.starts_with("exec=")) {
                    command = words[i].substr(words[i].find('=') + 1);
                } else {
                    continue;
                }
                if (auto kept = check_settings({{fmt::format("{} exec", keyword), expanded(command)}}, named, Shell::may_run);
                    !kept) {
                    return kept;
                }
            }
            return {};
        }
        if (std::find(SSH_PATH_KEYS.begin(), SSH_PATH_KEYS.end(), key) == SSH_PATH_KEYS.end()) return {};
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& word : ssh_arguments(value)) {
            const std::string plain = lowered(word);
            // The agent's socket of the environment, which the daemon checks (paths.hpp).
            if (plain == "none" || plain == "yes" || plain == "no" || plain == "ssh_auth_sock" || word.starts_with('$')) continue;
            values.emplace_back(std::string(keyword), home_path(expanded(word)));
        }
        return check_settings(values, named, Shell::never);
    }

    // The files an Include names, each read as ssh reads it.
    Status include(const fs::path& file, std::size_t line, const std::string& pattern, bool user, int depth) {
        const auto stop = [&](std::string why) {
            return schema_error::fail(fmt::format("{} line {}: Include {}: {}", path_text(file), line,
                                                  text::from_utf8_lossy(pattern), why));
        };
        if (depth + 1 > MAX_SSH_INCLUDE_DEPTH) return stop("included too deeply, as ssh refuses it too");
        fs::path named = home_path(pattern);
        if (pattern.starts_with('~') && named.native() == pattern) {
            auto home = tilde_user_path(pattern);
            if (!home) return stop("no such user; name the file by its absolute path");
            named = *home;
        }
        if (named.is_relative()) {
            if (user && !places_.home) return stop("the user database gives no home; name the file by its absolute path");
            named = (user ? *places_.home / ".ssh" : fs::path(SYSTEM_SSH_CONFIG).parent_path()) / named;
        }
        // ssh expands a pattern wherever it stands; one in a directory's name would reach
        // into directories that no check here can hold to what they may gain later.
        const fs::path dir = named.parent_path();
        if (dir.native().find_first_of("*?[") != std::string::npos) {
            return stop("a pattern in a directory's name: cannot tell which files it reads; name the directory");
        }
        if (auto refused = launch::untrusted_place(dir)) {
            return schema_error::fail(fmt::format("the setting Include of {} names {}: {}; or remove the setting",
                                                  path_text(file), path_text(dir), *refused));
        }
        glob_t found{};
        const int globbed = ::glob(named.c_str(), 0, nullptr, &found);
        std::vector<fs::path> files;
        if (globbed == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
        }
        ::globfree(&found);
        if (globbed != 0 && globbed != GLOB_NOMATCH) return stop("cannot read the directory");
        for (const auto& each : files) {
            if (auto read_it = read(each, user, depth + 1); !read_it) return read_it;
        }
        return {};
    }

    // "%d" the home, "%u" and "%i" the user, "%%" one "%"; other tokens stay as written.
    std::string expanded(std::string_view value) const {
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%' || i + 1 == value.size()) {
                out += value[i];
                continue;
            }
            const char token = value[++i];
            if (token == 'd' && places_.home) {
                out += places_.home->native();
            } else if (token == 'u') {
                out += user_.name;
            } else if (token == 'i') {
                out += user_.uid;
            } else if (token == '%') {
                out += '%';
            } else {
                out += '%';
                out += token;
            }
        }
        return out;
    }

    // "~/" at the start as the home; anything else as it is.
    std::string home_path(std::string path) const {
        if (places_.home && (path == "~" || path.starts_with("~/"))) return places_.home->native() + path.substr(1);
        return path;
    }

    const SshSettingsPlaces& places_;
    SshUser user_;
};

}  // namespace

SshSettingsPlaces SshSettingsPlaces::of_this_user() {
    SshSettingsPlaces places{fs::path(SYSTEM_SSH_CONFIG), std::nullopt};
    if (const auto own = own_user_entry(); own && !own->second.empty()) places.home = fs::path(own->second);
    return places;
}

Status check_ssh_settings(const SshSettingsPlaces& places) {
    SshFileReader reader(places);
    if (auto system = reader.read(places.system_file, false, 0); !system) return system;
    if (!places.home) return {};
    return reader.read(*places.home / ".ssh" / "config", true, 0);
}

}  // namespace morvane::host_core::builder
