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

// "~user/rest" with that user's home in place of "~user"; absent for no such user.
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

class NamedPaths {
public:
    void add(std::string_view piece) {
        if (piece.starts_with('/')) {
            keep(std::string(piece));
        } else if (piece.size() > 1 && piece.starts_with('~') && piece[1] != '/') {
            if (auto home = tilde_user_path(piece)) keep(std::move(*home));
        }
    }

    // A word of a command line: itself, and each entry of it as a ':'-separated list; a
    // file:// URL its path.
    void add_word(std::string_view word) {
        if (word.starts_with("file://")) {
            const auto path = word.find('/', 7);
            if (path != std::string_view::npos) add(word.substr(path));
            return;
        }
        for (;;) {
            const auto colon = word.find(':');
            const auto piece = word.substr(0, colon);
            // "//host/…" after a scheme is a URL's authority, not a path.
            if (!piece.starts_with("//")) add(piece);
            if (colon == std::string_view::npos) return;
            word.remove_prefix(colon + 1);
        }
    }

    std::vector<std::string> take() { return std::move(paths_); }

private:
    void keep(std::string path) {
        if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
    }
    std::vector<std::string> paths_;
};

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

std::vector<std::string> named_paths(std::string_view value) {
    NamedPaths named;
    std::string_view line = value;
    if (line.starts_with('!')) line.remove_prefix(1);
    for (const auto& word : command_words(line)) {
        named.add_word(word);
        if (const auto equals = word.find('='); equals != std::string::npos) {
            named.add_word(std::string_view(word).substr(equals + 1));
        }
    }
    // Last, as a path with blanks in it is named by its first word too.
    if (value.starts_with('/')) named.add(value);
    return named.take();
}

Status check_settings(const std::vector<std::pair<std::string, std::string>>& values, std::string_view file) {
    for (const auto& [name, value] : values) {
        if (holds_no_path(name)) continue;
        for (const auto& path : named_paths(value)) {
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
    return check_settings(settings->values, file);
}

Status check_cargo_settings(std::string_view text, std::string_view file) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return schema_error::fail(fmt::format("read {}: line {}: {}", file, error.source().begin.line, error.description()));
    }
    std::vector<std::pair<std::string, std::string>> values;
    strings_of(document, "", values);
    return check_settings(values, file);
}

}  // namespace morvane::host_core::builder
