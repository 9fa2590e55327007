#include "host_core/builder/tree/user_git_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/kept_settings.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/config/config.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/launch/program.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view USER_GIT_CONFIG = ".gitconfig";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The characters as git's parser classes them, whatever the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The file one character at a time, as git reads it: "\r\n" reads as "\n", and the end
// as one more "\n". `line` is the line of the character last read, a "\n" ending its own.
struct Reader {
    std::string_view text;
    std::size_t at = 0;
    std::size_t line = 1;
    bool eof = false;
    bool line_ended = false;

    char next() {
        if (std::exchange(line_ended, false)) ++line;
        if (at >= text.size()) {
            eof = true;
            return '\n';
        }
        char c = text[at++];
        if (c == '\r' && at < text.size() && text[at] == '\n') {
            c = '\n';
            ++at;
        }
        line_ended = c == '\n';
        return c;
    }
};

// What the parse stopped at; `line` is the line it was on.
struct Stop {
    std::size_t line;
    std::string_view why;
};

// A section header after its "[": "name]" (lower-cased, dots kept: "[a.b]" is git's older
// way of writing a subsection) or "name "subsection"]" (as written, "\" escaping the next
// character). `name` gets "name" or "name.subsection".
std::optional<Stop> read_header(Reader& in, std::string& name) {
    for (;;) {
        char c = in.next();
        if (in.eof) return Stop{in.line, "a section header is not closed"};
        if (c == ']') return std::nullopt;
        if (is_space(c)) {
            while (c != '\n' && is_space(c)) c = in.next();
            if (c != '"') return Stop{in.line, "a section header is not closed"};
            name += '.';
            for (;;) {
                c = in.next();
                if (c == '\n') return Stop{in.line, "a subsection name is not closed"};
                if (c == '"') break;
                if (c == '\\') {
                    c = in.next();
                    if (c == '\n') return Stop{in.line, "a subsection name is not closed"};
                }
                name += c;
            }
            if (in.next() != ']') return Stop{in.line, "a section header is not closed"};
            return std::nullopt;
        }
        if (!is_key_char(c) && c != '.') return Stop{in.line, "a section name holds a character git refuses"};
        name += lower(c);
    }
}

// A value after its "=": leading and trailing blanks dropped unless quoted, "#" and ";"
// starting a comment unless quoted, "\" escaping \, ", n, t and b or continuing the line.
std::optional<Stop> read_value(Reader& in, std::string& value) {
    bool quote = false;
    bool comment = false;
    std::size_t trim = 0;
    for (;;) {
        char c = in.next();
        if (c == '\n') {
            if (quote) return Stop{in.line, "a quoted value is not closed"};
            if (trim != 0) value.resize(trim);
            return std::nullopt;
        }
        if (comment) continue;
        if (is_space(c) && !quote) {
            if (trim == 0) trim = value.size();
            if (!value.empty()) value += c;
            continue;
        }
        if (!quote && (c == ';' || c == '#')) {
            comment = true;
            continue;
        }
        trim = 0;
        if (c == '\\') {
            c = in.next();
            switch (c) {
                case '\n': continue;
                case 't': c = '\t'; break;
                case 'b': c = '\b'; break;
                case 'n': c = '\n'; break;
                case '\\':
                case '"': break;
                default: return Stop{in.line, "a value holds an escape git refuses"};
            }
            value += c;
            continue;
        }
        if (c == '"') {
            quote = !quote;
            continue;
        }
        value += c;
    }
}

// A subsection name as a section header writes it.
std::string quoted_subsection(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Writes one setting, "section[.subsection].key", again; includes are set aside.
class Writer {
public:
    void add(std::string_view name, const std::optional<std::string>& value) {
        const auto first = name.find('.');
        const auto last = name.rfind('.');
        // git reads a key outside any section, or in a section without a name, and no
        // setting is ever looked up by such a name: it is left out.
        if (first == std::string_view::npos || first == 0) return;
        const std::string_view section = name.substr(0, first);
        const std::optional<std::string_view> subsection =
            first == last ? std::nullopt : std::optional(name.substr(first + 1, last - first - 1));
        const std::string_view key = name.substr(last + 1);
        // git follows include.path and includeIf.<condition>.path; any path key of either
        // section is set aside.
        if ((section == "include" || section == "includeif") && key == "path") {
            settings_.left_out.push_back(value.value_or(""));
            return;
        }
        std::string header = fmt::format("[{}", section);
        if (subsection) header += " " + quoted_subsection(*subsection);
        header += "]\n";
        if (header != header_) settings_.text += header;
        header_ = std::move(header);
        settings_.text += value ? fmt::format("\t{} = {}\n", key, git_config_value(*value)) : fmt::format("\t{}\n", key);
        if (value) settings_.values.emplace_back(name, *value);
    }

    UserGitSettings take() { return std::move(settings_); }

private:
    UserGitSettings settings_;
    std::string header_;
};

// How deep git and libgit2 follow includes before they give up.
constexpr int MAX_INCLUDE_DEPTH = 10;

// Where an include of `file` leads as libgit2 reads it: a relative path lies beside `file`,
// "~user/" is that user's home. Absent for a "~/" path: it lies in the HOME the builder's
// children are given, a directory of the daemon's own holding only what it writes there
// (child_homes.hpp).
std::optional<fs::path> include_target(std::string_view written, const fs::path& file) {
    if (written.empty() || written.starts_with("~/")) return std::nullopt;
    if (written.starts_with('~')) {
        if (auto home = tilde_user_path(written)) return fs::path(*home);
        return std::nullopt;
    }
    const fs::path path(written);
    return path.is_absolute() ? path : file.parent_path() / path;
}

// Each file that `settings`, read from `file`, includes is held to the rule `file` is, at
// every depth: libgit2 follows the includes of the system's settings as they are, whatever
// the condition of an includeIf.
Status hold_includes(const UserGitSettings& settings, const fs::path& file, int depth) {
    for (const auto& written : settings.left_out) {
        const auto target = include_target(written, file);
        if (!target) continue;
        const auto refused = [&](std::string_view why) {
            return schema_error::fail(fmt::format("{} includes {}, which cargo's libgit2 reads as the system's git "
                                                  "settings: {}; or remove the include",
                                                  path_text(file), path_text(*target), why));
        };
        if (depth + 1 >= MAX_INCLUDE_DEPTH) return refused("includes are nested deeper than git follows them");
        // A file missing now is read once someone makes it: only where no other user can.
        if (auto why = launch::untrusted_place(*target)) return refused(*why);
        auto opened = files::open_trusted_file(*target, files::errno_message);
        if (!opened && opened.error().missing) continue;
        if (!opened) return refused(opened.error().cause);
        auto text = files::read_open_regular_file(opened->fd.get(), SMALL_FILE_BYTES);
        if (!text) return refused(text.error());
        auto included = settings_without_includes(*text);
        if (!included) return refused(included.error().display());
        const std::string named = fmt::format("{} (which {} includes)", path_text(*target), path_text(file));
        if (auto kept = check_git_settings(*text, named); !kept) return kept;
        if (auto deeper = hold_includes(*included, *target, depth + 1); !deeper) return deeper;
    }
    return {};
}

}  // namespace

std::string git_config_value(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

Result<UserGitSettings> settings_without_includes(std::string_view text) {
    const auto stopped = [](const Stop& stop) {
        return schema_error::fail(fmt::format("line {}: {}", stop.line, stop.why));
    };
    if (text.find('\0') != std::string_view::npos) {
        return stopped(Stop{static_cast<std::size_t>(std::count(text.begin(), text.begin() + text.find('\0'), '\n')) + 1,
                            "the file holds a NUL byte"});
    }
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    Reader in{text};
    Writer out;
    std::string name;
    std::size_t section_end = 0;
    bool comment = false;
    for (;;) {
        const char c = in.next();
        if (c == '\n') {
            if (in.eof) return out.take();
            comment = false;
            continue;
        }
        if (comment || is_space(c)) continue;
        if (c == '#' || c == ';') {
            comment = true;
            continue;
        }
        if (c == '[') {
            name.clear();
            if (auto stop = read_header(in, name)) return stopped(*stop);
            if (name.empty()) return stopped(Stop{in.line, "a section name is empty"});
            name += '.';
            section_end = name.size();
            continue;
        }
        if (!is_alpha(c)) return stopped(Stop{in.line, "a line begins with a character git refuses"});
        // The key's name, lower-cased, then nothing (true) or "=" and the value.
        const std::size_t line = in.line;
        name.resize(section_end);
        name += lower(c);
        char after = in.next();
        while (!in.eof && is_key_char(after)) {
            name += lower(after);
            after = in.next();
        }
        while (after == ' ' || after == '\t') after = in.next();
        std::optional<std::string> value;
        if (after != '\n') {
            if (after != '=') return stopped(Stop{line, "a key is followed by neither \"=\" nor the end of its line"});
            value.emplace();
            if (auto stop = read_value(in, *value)) return stopped(*stop);
        }
        out.add(name, value);
        if (in.eof) return out.take();
    }
}

Result<UserGitSettings> read_user_git_settings() {
    auto home = config::checked_home();
    if (!home) return UserGitSettings{};
    if (!config::check_home_entry(*home, USER_GIT_CONFIG)) return UserGitSettings{};
    const fs::path path = *home / USER_GIT_CONFIG;
    // Where it really lies, as it was checked: every directory and link on the way is
    // root's or the daemon's user's.
    auto text = read_checked_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return UserGitSettings{};
    auto settings = settings_without_includes(**text);
    if (!settings) return schema_error::fail(fmt::format("read {}: {}", path_text(path), settings.error().display()));
    return settings;
}

Result<UserGitSettings> read_system_git_settings(const fs::path& file) {
    const auto failed = [&](std::string why) {
        return schema_error::fail(fmt::format("read {}: {}", path_text(file), why));
    };
    auto opened = files::open_trusted_file(file, files::errno_message);
    if (!opened && opened.error().missing) return UserGitSettings{};
    if (!opened) return failed(std::move(opened.error().cause));
    auto text = files::read_open_regular_file(opened->fd.get(), SMALL_FILE_BYTES);
    if (!text) return failed(std::move(text.error()));
    auto settings = settings_without_includes(*text);
    if (!settings) return failed(settings.error().display());
    if (auto kept = check_git_settings(*text, path_text(file)); !kept) return std::unexpected(std::move(kept.error()));
    if (auto held = hold_includes(*settings, file, 0); !held) return std::unexpected(std::move(held.error()));
    return settings;
}

}  // namespace morvane::host_core::builder
