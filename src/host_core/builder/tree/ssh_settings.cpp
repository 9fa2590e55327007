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

// What names a file, library, program or socket ssh reads, loads, runs or connects to
// (IdentityFile2 and SmartcardDevice are older names ssh still takes for IdentityFile and
// PKCS11Provider). ControlPath is not among them: git's ssh is given ControlPath=none,
// which outranks every file's (paths.cpp).
constexpr std::array<std::string_view, 13> SSH_PATH_KEYS = {
    "identityfile",    "identityfile2",  "certificatefile", "userknownhostsfile",  "globalknownhostsfile",
    "revokedhostkeys", "identityagent",  "forwardagent",    "pkcs11provider",      "smartcarddevice",
    "xauthlocation",   "remoteforward",  "securitykeyprovider",
};

// Match criteria that take no argument.
constexpr std::array<std::string_view, 3> SSH_BARE_CRITERIA = {"all", "canonical", "final"};

std::string lowered(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

constexpr std::string_view SSH_WHITESPACE = " \t\r\n";

std::string_view skip_whitespace(std::string_view text) {
    return text.substr(std::min(text.size(), text.find_first_not_of(SSH_WHITESPACE)));
}

// The words ssh takes one by one, its keyword and the criteria of a Match with their
// arguments: a word ends at a blank, a double quote or "="; a double quote there opens a
// part that the next one closes, and the word ends with it, its quotes left out (so
// "ProxyCommand", Proxy"Command" and ProxyCommand"" all spell ProxyCommand). Blanks, or
// one "=" with blanks on either side, part a word from the next; after a closing quote,
// blanks alone. A word may be empty ("", or a "=" standing first).
class SshWords {
public:
    explicit SshWords(std::string_view line) : rest_(line) {}

    // The next word: absent at the end of the line or for a quote left open (open_quote()).
    std::optional<std::string> next() {
        if (!rest_) return std::nullopt;
        std::string_view text = *rest_;
        const auto at = text.find_first_of(" \t\r\n\"=");
        if (at == std::string_view::npos) {
            rest_.reset();
            return std::string(text);
        }
        std::string word(text.substr(0, at));
        if (text[at] == '"') {
            const auto close = text.find('"', at + 1);
            if (close == std::string_view::npos) {
                rest_.reset();
                open_quote_ = true;
                return std::nullopt;
            }
            word += text.substr(at + 1, close - at - 1);
            rest_ = skip_whitespace(text.substr(close + 1));
            return word;
        }
        const bool equals = text[at] == '=';
        text = skip_whitespace(text.substr(at + 1));
        if (!equals && text.starts_with('=')) text = skip_whitespace(text.substr(1));
        rest_ = text;
        return word;
    }

    bool open_quote() const { return open_quote_; }
    // What follows the words taken, as written; empty at the end.
    std::string_view rest() const { return rest_.value_or(std::string_view()); }

private:
    std::optional<std::string_view> rest_;
    bool open_quote_ = false;
};

// A setting's arguments as ssh splits them: blanks and tabs between them, single and
// double quotes grouping (left out), a backslash taking the next quote or backslash as it
// is, and a blank too outside quotes; a "#" starting an argument ends the line. Absent when
// a quote is left open, as ssh then refuses the file.
std::optional<std::vector<std::string>> ssh_arguments(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        if (i == rest.size() || rest[i] == '#') return out;
        std::string word;
        char quote = '\0';
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            if (c == '\\' && i + 1 < rest.size() &&
                (std::string_view("\\'\"").contains(rest[i + 1]) || (quote == '\0' && rest[i + 1] == ' '))) {
                word += rest[++i];
            } else if (quote == '\0' && (c == ' ' || c == '\t')) {
                break;
            } else if (quote == '\0' && (c == '\'' || c == '"')) {
                quote = c;
            } else if (c == quote) {
                quote = '\0';
            } else {
                word += c;
            }
        }
        if (quote != '\0') return std::nullopt;
        out.push_back(std::move(word));
    }
}

// The agent's socket of the environment, which the daemon checks before it passes it on
// (paths.hpp), however a setting names it.
bool names_the_agent_of_the_environment(std::string_view word) {
    return lowered(word) == "ssh_auth_sock" || word == "$SSH_AUTH_SOCK" || word == "${SSH_AUTH_SOCK}";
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
    // One line, read as ssh reads it: up to a NUL, trailing blanks left out, then the
    // keyword (SshWords; an empty first word passed over), matched whatever its case, and
    // the rest of the line after it.
    Status setting(const fs::path& file, std::size_t line, std::string_view text, bool user, int depth) {
        text = text.substr(0, text.find('\0'));
        while (text.size() > 1 && std::string_view(" \t\r\n\f").contains(text.back())) text.remove_suffix(1);
        const auto stop = [&](std::string why) {
            return schema_error::fail(fmt::format("{} line {}: {}", path_text(file), line, why));
        };
        SshWords words(text);
        auto keyword = words.next();
        if (keyword && keyword->empty()) keyword = words.next();
        if (!keyword) {
            if (words.open_quote()) {
                return stop("a quote left open in the setting's name: cannot tell which setting ssh reads; close the "
                            "quote, or remove the line");
            }
            return {};
        }
        if (keyword->empty() || keyword->starts_with('#')) return {};
        const std::string_view rest = skip_whitespace(words.rest());
        if (rest.empty()) return {};
        const std::string key = lowered(*keyword);
        const std::string name = text::from_utf8_lossy(*keyword);
        const auto arguments = ssh_arguments(rest);
        if (!arguments) {
            return stop(fmt::format("the setting {} leaves a quote open: cannot tell what ssh reads there; close the "
                                    "quote, or remove the setting",
                                    name));
        }
        const std::string named = path_text(file);
        if (key == "include") {
            for (const auto& pattern : *arguments) {
                if (auto followed = include(file, line, pattern, user, depth); !followed) return followed;
            }
            return {};
        }
        if (std::find(SSH_COMMAND_KEYS.begin(), SSH_COMMAND_KEYS.end(), key) != SSH_COMMAND_KEYS.end()) {
            const std::string_view command = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t\r\n=")));
            return check_settings({{*keyword, expanded(command)}}, named, Shell::may_run);
        }
        if (key == "match") return match(file, line, *keyword, rest);
        if (std::find(SSH_PATH_KEYS.begin(), SSH_PATH_KEYS.end(), key) == SSH_PATH_KEYS.end()) return {};
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& word : *arguments) {
            const std::string plain = lowered(word);
            if (plain == "none" || plain == "yes" || plain == "no" || names_the_agent_of_the_environment(word)) continue;
            // ssh takes "${NAME}" in a path, and an agent's "$NAME", from the environment
            // its git gives it, which is not the daemon's.
            if (word.starts_with('$') || word.find("${") != std::string::npos) {
                return schema_error::fail(fmt::format(
                    "the setting {} of {} names {}, which ssh expands from its environment: cannot tell what it names; "
                    "write out the path, or remove the setting",
                    name, named, text::from_utf8_lossy(word)));
            }
            values.emplace_back(*keyword, home_path(expanded(word)));
        }
        return check_settings(values, named, Shell::never);
    }

    // The criteria of a Match, each with its argument, split as ssh splits them
    // (SshWords); the command of each exec, negated or not, is held to check_settings as
    // one a shell may run, whether or not ssh would reach it.
    Status match(const fs::path& file, std::size_t line, const std::string& keyword, std::string_view rest) {
        const auto stop = [&](std::string_view why) {
            return schema_error::fail(fmt::format("{} line {}: the setting {} {}: cannot tell what ssh runs there; {}",
                                                  path_text(file), line, text::from_utf8_lossy(keyword), why,
                                                  "give each criterion its argument in closed quotes, or remove the setting"));
        };
        SshWords words(rest);
        while (true) {
            auto word = words.next();
            if (!word) return words.open_quote() ? stop("leaves a quote open") : Status{};
            if (word->empty()) return words.rest().empty() ? Status{} : stop("holds an empty criterion");
            if (word->starts_with('#')) return {};
            std::string criterion = lowered(*word);
            if (criterion.starts_with('!')) criterion.erase(0, 1);
            if (std::find(SSH_BARE_CRITERIA.begin(), SSH_BARE_CRITERIA.end(), criterion) != SSH_BARE_CRITERIA.end()) {
                continue;
            }
            auto argument = words.next();
            if (!argument || argument->empty() || argument->starts_with('#')) {
                return stop(words.open_quote() ? "leaves a quote open"
                                               : fmt::format("has no argument after {}", text::from_utf8_lossy(*word)));
            }
            if (criterion != "exec") continue;
            if (auto kept = check_settings({{fmt::format("{} exec", keyword), expanded(*argument)}}, path_text(file),
                                           Shell::may_run);
                !kept) {
                return kept;
            }
        }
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
