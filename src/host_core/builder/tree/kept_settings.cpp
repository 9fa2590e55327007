#include "host_core/builder/tree/kept_settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/launch/program.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

bool between_words(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value as a shell splits a command line into words: blanks between words, quotes
// and backslashes taken away.
std::vector<std::string> command_words(std::string_view line) {
    std::vector<std::string> out;
    std::optional<std::string> word;
    char quote = '\0';
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\0' && between_words(c)) {
            if (word) out.push_back(std::move(*word));
            word.reset();
            continue;
        }
        if (!word) word.emplace();
        if (quote == '\0' && (c == '\'' || c == '"')) {
            quote = c;
        } else if (c == quote) {
            quote = '\0';
        } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
            *word += line[++i];
        } else {
            *word += c;
        }
    }
    if (word) out.push_back(std::move(*word));
    return out;
}

// Where a path may begin inside a word, besides its start: after a blank of a quoted
// command line ("sh -c 'exec /x'"), after "=", "," or ":" ("--file=/x", "-Wl,-rpath,/x",
// "PATH=/x:$PATH") and after a shell's operator or quote ("true;/x", "2>/x").
bool path_may_follow(char c) { return between_words(c) || std::string_view("=,:;|&<>()'\"").contains(c); }

// Where a path a list holds may end: "/usr/lib:/opt/lib", "-rpath,/x,-rpath,/y",
// "/dev/null;/x", "exec /x arg". The longer reading is kept as well.
bool path_may_end(char c) { return between_words(c) || std::string_view(":,;|&<>()").contains(c); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class NamedPaths {
public:
    // Each path `word` names, read at any depth: where a path may begin (above), and right
    // after a flag glued to it ("-B/x", "-L/x", "-isystem/x"), as in "link-arg=-B/x" or
    // "-Clink-arg=-fuse-ld=/x". A file:// URL names its path, "~user/" that user's home;
    // "//" after ":" is a URL's authority. The shortest reading of each is taken here, the
    // longer ones by add_longer.
    void add_word(std::string_view word) { each_path(word, [&](std::string_view from) { add(from.substr(0, first_end(from))); }); }

    void add_longer(std::string_view word) {
        each_path(word, [&](std::string_view from) {
            for (std::size_t i = first_end(from) + 1; i < from.size(); ++i) {
                if (path_may_end(from[i])) add(from.substr(0, i));
            }
            add(from);
        });
    }

    void add(std::string_view piece) {
        if (piece.starts_with('/')) {
            keep(std::string(piece));
        } else if (piece.size() > 1 && piece.starts_with('~') && piece[1] != '/' && !path_may_end(piece[1])) {
            if (auto home = tilde_user_path(piece)) keep(std::move(*home));
        }
    }

    std::vector<std::string> take() { return std::move(paths_); }

private:
    static std::size_t first_end(std::string_view from) {
        for (std::size_t i = 1; i < from.size(); ++i) {
            if (path_may_end(from[i])) return i;
        }
        return from.size();
    }

    // Calls `found` with the rest of `word` from each place a path begins.
    template <typename Found>
    static void each_path(std::string_view word, Found found) {
        for (std::size_t at = 0; at < word.size(); ++at) {
            if (at != 0 && !path_may_follow(word[at - 1])) continue;
            std::string_view rest = word.substr(at);
            if (rest.starts_with("file://")) {
                if (const auto path = rest.find('/', 7); path != std::string_view::npos) found(rest.substr(path));
                continue;
            }
            if (rest.starts_with('-')) {
                std::size_t flag = 1;
                while (flag < rest.size() && is_letter(rest[flag])) ++flag;
                if (flag > 1 && flag < rest.size() && (rest[flag] == '/' || rest[flag] == '~')) found(rest.substr(flag));
                continue;
            }
            if (rest.starts_with("//") && at != 0 && word[at - 1] == ':') continue;
            if (rest.starts_with('/') || rest.starts_with('~')) found(rest);
        }
    }

    void keep(std::string path) {
        if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
    }
    std::vector<std::string> paths_;
};

// What in a command line a shell runs makes what it runs unreadable from the text: an
// expansion whose result only running it gives, a command built at run time, or a quoted
// command line (a nested shell's) holding more than one command. Absent when there is none.
std::optional<std::string_view> unreadable_command(std::string_view line) {
    if (line.starts_with('!')) line.remove_prefix(1);
    for (const std::string_view made : {"$(", "`", "${"}) {
        if (line.find(made) != std::string_view::npos) return made;
    }
    for (std::size_t at = line.find("eval"); at != std::string_view::npos; at = line.find("eval", at + 1)) {
        const bool starts = at == 0 || path_may_follow(line[at - 1]);
        const bool ends = at + 4 == line.size() || path_may_end(line[at + 4]) || line[at + 4] == '\'' || line[at + 4] == '"';
        if (starts && ends) return "eval";
    }
    char quote = '\0';
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\0' && (c == '\'' || c == '"')) {
            quote = c;
        } else if (c == quote) {
            quote = '\0';
        } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
            ++i;
        } else if (quote != '\0' && std::string_view(";|&\n").contains(c)) {
            return c == ';' ? "a quoted \";\"" : c == '|' ? "a quoted \"|\"" : c == '&' ? "a quoted \"&\"" : "a quoted line break";
        }
    }
    return std::nullopt;
}

// The first character of `path` a shell reads as a pattern ("*", "?", "[") or, as bash
// does, a list ("{"): a shell may expand it into names of another user's, which no check
// of the text sees. Absent when there is none.
std::optional<char> pattern_char(std::string_view path) {
    if (const auto at = path.find_first_of("*?[{"); at != std::string_view::npos) return path[at];
    return std::nullopt;
}

// Keys whose value is no path: a header git sends, cargo's tokens and secret keys.
bool holds_no_path(std::string_view name) {
    const auto last = name.rfind('.');
    std::string_view key = last == std::string_view::npos ? name : name.substr(last + 1);
    if (const auto index = key.find('['); index != std::string_view::npos) key = key.substr(0, index);
    if (name.starts_with("http.") && key == "extraheader") return true;
    return key == "token" || key == "secret-key" || key == "secret-key-subject";
}

// Each string of `node` with the name of its key, tables and arrays walked.
void strings_of(const toml::node& node, const std::string& name, std::vector<std::pair<std::string, std::string>>& out) {
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            strings_of(value, name.empty() ? std::string(key.str()) : fmt::format("{}.{}", name, key.str()), out);
        }
    } else if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < array->size(); ++i) strings_of((*array)[i], fmt::format("{}[{}]", name, i), out);
    } else if (const auto* text = node.as_string()) {
        out.emplace_back(name, text->get());
    }
}

}  // namespace

std::optional<std::string> tilde_user_path(std::string_view piece) {
    const auto slash = piece.find('/');
    const std::string user(piece.substr(1, slash == std::string_view::npos ? piece.npos : slash - 1));
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir) + std::string(slash == std::string_view::npos ? "" : piece.substr(slash));
}

std::vector<std::string> named_paths(std::string_view value) {
    NamedPaths named;
    std::string_view line = value;
    if (line.starts_with('!')) line.remove_prefix(1);
    const auto words = command_words(line);
    for (const auto& word : words) named.add_word(word);
    for (const auto& word : words) named.add_longer(word);
    // Last, as a path with blanks in it is named by its first word too.
    if (value.starts_with('/')) named.add(value);
    return named.take();
}

Status check_settings(const std::vector<std::pair<std::string, std::string>>& values, std::string_view file,
                      Shell shell) {
    for (const auto& [name, value] : values) {
        if (holds_no_path(name)) continue;
        if (shell == Shell::may_run) {
            if (auto unreadable = unreadable_command(value)) {
                return schema_error::fail(fmt::format(
                    "the setting {} of {} holds {}, and a shell may run it: cannot tell what it runs; write out what "
                    "it stands for, or remove the setting",
                    text::from_utf8_lossy(name), file, *unreadable));
            }
        }
        for (const auto& path : named_paths(value)) {
            if (const auto pattern = shell == Shell::may_run ? pattern_char(path) : std::nullopt) {
                return schema_error::fail(fmt::format(
                    "the setting {} of {} names {}, whose \"{}\" a shell may expand into other names: cannot tell "
                    "what it runs; write out the path, or remove the setting",
                    text::from_utf8_lossy(name), file, text::from_utf8_lossy(path), *pattern));
            }
            if (auto refused = launch::untrusted_place(path)) {
                return schema_error::fail(fmt::format("the setting {} of {} names {}: {}; or remove the setting",
                                                      text::from_utf8_lossy(name), file, text::from_utf8_lossy(path),
                                                      *refused));
            }
        }
    }
    return {};
}

Status check_git_settings(std::string_view text, std::string_view file) {
    auto settings = settings_without_includes(text);
    if (!settings) return schema_error::fail(fmt::format("read {}: {}", file, settings.error().display()));
    // A subsection's name is read as a value is: an insteadOf base, a credential's URL.
    // git matches it itself and never gives it to a shell ("includeIf.gitdir:/srv/**").
    std::vector<std::string> subsections;
    for (const auto& [name, value] : settings->values) {
        const auto first = name.find('.');
        const auto last = name.rfind('.');
        if (first != last) {
            std::string subsection = name.substr(first + 1, last - first - 1);
            if (std::find(subsections.begin(), subsections.end(), subsection) == subsections.end()) {
                if (auto kept = check_settings({{name.substr(0, last), subsection}}, file, Shell::never); !kept) return kept;
                subsections.push_back(std::move(subsection));
            }
        }
        // git runs many of its values through a shell (a ! command, a hook, an ssh command, a
        // credential helper by its path), more with each release. An alias it runs only for
        // a command name that is no command of its own, and the builder's git and cargo's
        // run only git's own commands: what an alias names is checked, but no shell runs it.
        const Shell shell = name.starts_with("alias.") ? Shell::never : Shell::may_run;
        if (auto kept = check_settings({{name, value}}, file, shell); !kept) return kept;
    }
    return {};
}

Status check_cargo_settings(std::string_view text, std::string_view file) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return schema_error::fail(fmt::format("read {}: line {}: {}", file, error.source().begin.line, error.description()));
    }
    // cargo reads the files an include names as its own settings, unchecked here.
    if (document.contains("include")) {
        return schema_error::fail(fmt::format("the setting include of {} has cargo read other settings files, which "
                                              "are not checked; write their settings in {} itself, or remove the setting",
                                              file, file));
    }
    std::vector<std::pair<std::string, std::string>> values;
    strings_of(document, "", values);
    return check_settings(values, file, Shell::never);
}

}  // namespace morvane::host_core::builder
