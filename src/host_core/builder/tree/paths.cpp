#include "host_core/builder/tree/paths.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/config/config.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/launch/program.hpp"
#include "host_core/launch/variables.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// Directories searched after the daemon's PATH and the user's cargo directory.
constexpr std::array<std::string_view, 5> FALLBACK_TOOL_DIRS = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                                                "/usr/bin", "/bin"};

// The variables a builder child keeps from the daemon's environment, in this order, after
// its homes. cargo, rustc and git make their temporary files in
// TMPDIR and read them back; git's ssh and the tunnel's sign with the agent at
// SSH_AUTH_SOCK: each is passed only when no other user can change what it names.
constexpr std::array<launch::Passed, 5> KEPT_VARIABLES = {{
    {"USER"},
    {"LOGNAME"},
    {"LANG"},
    {"TMPDIR", launch::Place::temp_dir},
    {"SSH_AUTH_SOCK", launch::Place::socket},
}};

// The ssh git runs for an ssh:// or scp-like repository: the operator's ssh settings (the
// keys and host names the address relies on) are read as ssh reads them, once checked
// (ssh_settings.hpp), except for connection sharing. A connection-sharing path is a socket name, often in /tmp, that ssh
// connects to before anything else, checking no one: whoever listens there first answers
// for the repository. git runs it through the shell, found on the checked tool path.
constexpr std::string_view GIT_SSH_COMMAND = "ssh -o ControlMaster=no -o ControlPath=none";

// What git, cargo and rustup read in each home, checked with it.
constexpr std::array<std::string_view, 1> HOME_ENTRIES = {".gitconfig"};
constexpr std::array<std::string_view, 5> CARGO_ENTRIES = {"config.toml", "config", "credentials.toml", "credentials",
                                                           "bin"};
constexpr std::array<std::string_view, 2> RUSTUP_ENTRIES = {"settings.toml", "toolchains"};

// A path's components, so that "/usr/bin/", "/usr//bin" and "/usr/./bin" compare equal.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

bool is_absolute(std::string_view entry) { return !entry.empty() && entry.front() == '/'; }

// The directory that holds the work directory, however its path is written.
fs::path holding_dir(const fs::path& work_dir) {
    fs::path dir = work_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path();
}

// A tool's home: the daemon's `variable` when set, else `fallback` in the home.
struct ToolDir {
    fs::path path;
    const char* variable = nullptr;  // when the daemon's environment named it
};

ToolDir named_home(const char* variable, const fs::path& home, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return {fs::path(value), variable};
    return {home / fallback, nullptr};
}

// `entry` of the tool's home (the home itself when empty), checked as the home is and
// named, in a refusal, by the variable that named the directory or else by HOME.
Status check_tool_entry(const fs::path& home, const ToolDir& dir, const fs::path& entry) {
    if (dir.variable == nullptr) {
        const fs::path in_home = dir.path.lexically_relative(home);
        return config::check_home_entry(home, entry.empty() ? in_home : in_home / entry);
    }
    return config::check_settings_entry(dir.variable, dir.path, entry);
}

// The tool's home and the entries of it that the tool reads, each checked as the home is.
template <std::size_t N>
Status check_tool_dir(const fs::path& home, const ToolDir& dir, const std::array<std::string_view, N>& entries) {
    const auto check = [&](std::string_view entry) { return check_tool_entry(home, dir, entry); };
    if (dir.variable != nullptr && !dir.path.is_absolute()) {
        return schema_error::fail(fmt::format("{} {} is refused: it is not an absolute path; set it to the absolute path "
                                              "of a directory closed to writes of group and others",
                                              dir.variable, path_text(dir.path)));
    }
    if (auto checked = check({}); !checked) return checked;
    for (const auto entry : entries) {
        if (auto checked = check(entry); !checked) return checked;
    }
    return {};
}

// The directory holding the work directory as written and, when a link puts it elsewhere,
// where it really lies: git stops looking for a repository at either.
std::string ceiling_dirs(const fs::path& work_dir) {
    const fs::path written = holding_dir(work_dir);
    std::string dirs = path_text(written);
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(work_dir, ec), ec);
    if (ec) return dirs;
    const fs::path real_holding = holding_dir(real);
    if (real_holding != written && real_holding.native().find(':') == std::string::npos) {
        dirs += ":" + path_text(real_holding);
    }
    return dirs;
}

}  // namespace

BuilderPaths::BuilderPaths(fs::path work_dir_in)
    : work_dir(std::move(work_dir_in)),
      repo(work_dir / "builder" / "repo"),
      target(work_dir / "builder" / "target"),
      hostd(work_dir / "hostd") {}

fs::path BuilderPaths::binary() const { return hostd / "bin" / "morvane-builder-loop"; }
fs::path BuilderPaths::staged_hostd() const { return hostd / "bin" / "morvane-hostd"; }
fs::path BuilderPaths::record_dir() const {
    fs::path dir = work_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return holding_dir(dir) / fmt::format("{}.record", dir.filename().native());
}
fs::path BuilderPaths::staged_hostd_digest() const { return record_dir() / "morvane-hostd.sha256"; }
fs::path BuilderPaths::revision_file() const { return hostd / "bin" / "revision"; }
fs::path BuilderPaths::build_target() const { return hostd / "bin-build"; }
fs::path BuilderPaths::git_config() const { return hostd / "gitconfig"; }
fs::path BuilderPaths::home() const { return hostd / "home"; }
fs::path BuilderPaths::git_template() const { return hostd / "git-template"; }
fs::path BuilderPaths::cargo_home() const { return hostd / "cargo"; }
fs::path BuilderPaths::throttle_file() const { return hostd / "throttle.json"; }
fs::path BuilderPaths::tunnel_dir() const { return hostd / "tunnel"; }
fs::path BuilderPaths::legacy_registry_config() const { return hostd / "registry" / "config.json"; }
fs::path BuilderPaths::log(std::string_view name) const { return hostd / "logs" / fmt::format("{}.log", name); }

fs::path BuilderPaths::slot_repo(std::uint32_t slot) const {
    if (slot == 0) return repo;
    return fs::path(fmt::format("{}-s{}", path_text(repo), slot));
}

Result<ToolHomes> tool_homes() {
    auto home = config::checked_home();
    if (!home) return std::unexpected(std::move(home.error()));
    for (const auto entry : HOME_ENTRIES) {
        if (auto checked = config::check_home_entry(*home, entry); !checked) return std::unexpected(std::move(checked.error()));
    }
    const ToolDir cargo = named_home("CARGO_HOME", *home, ".cargo");
    const ToolDir rustup = named_home("RUSTUP_HOME", *home, ".rustup");
    if (auto checked = check_tool_dir(*home, cargo, CARGO_ENTRIES); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = check_tool_dir(*home, rustup, RUSTUP_ENTRIES); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // rustup runs a toolchain's programs from where the toolchain really lies: each is held
    // to the rule there, a link `rustup toolchain link` made followed.
    std::error_code ec;
    for (fs::directory_iterator at(rustup.path / "toolchains", ec), end; !ec && at != end; at.increment(ec)) {
        if (auto checked = check_tool_entry(*home, rustup, fs::path("toolchains") / at->path().filename()); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    return ToolHomes{*home, cargo.path, rustup.path};
}

std::string tool_path_from(std::optional<std::string_view> path_variable, const std::optional<fs::path>& cargo_home) {
    std::vector<std::string> candidates;
    if (path_variable) {
        for (const auto entry : split_search_path(*path_variable)) candidates.emplace_back(entry);
    }
    if (cargo_home) candidates.push_back((*cargo_home / "bin").string());
    for (const auto dir : FALLBACK_TOOL_DIRS) candidates.emplace_back(dir);

    // Children search this PATH too: an empty or relative entry would make them run
    // programs from their working directory, and an entry holding ":" cannot be written
    // into a path list at all. Such entries are left out.
    std::vector<std::string> kept;
    std::vector<std::vector<std::string_view>> seen;
    for (const auto& entry : candidates) {
        if (!is_absolute(entry) || entry.find(':') != std::string::npos) continue;
        auto parts = components(entry);
        if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
        seen.push_back(std::move(parts));
        kept.push_back(text::from_utf8_lossy(entry));
    }
    return fmt::format("{}", fmt::join(kept, ":"));
}

std::string tool_path() {
    const char* path = std::getenv("PATH");
    auto homes = tool_homes();
    const std::string listed = tool_path_from(path != nullptr ? std::optional<std::string_view>(path) : std::nullopt,
                                              homes ? std::optional<fs::path>(homes->cargo_home) : std::nullopt);
    // The children look programs up on it themselves (cargo its rustc, git its ssh): only
    // directories no other user can add a name to stay on it.
    std::vector<fs::path> dirs;
    for (const auto entry : split_search_path(listed)) dirs.emplace_back(entry);
    return launch::checked_path_value(dirs);
}

std::optional<fs::path> find_tool(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    for (const auto entry : split_search_path(search_path)) {
        if (!is_absolute(entry)) continue;
        fs::path candidate = fs::path(entry) / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return std::nullopt;
}

EnvList base_env(const ChildEnv& env) {
    EnvList list{
        {"PATH", env.path},
        {"GIT_CONFIG_GLOBAL", path_text(env.git_config)},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_SSH_COMMAND", std::string(GIT_SSH_COMMAND)},
        {"GIT_NO_REPLACE_OBJECTS", "1"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_COUNT", fmt::format("{}", GIT_SETTINGS.size())},
    };
    for (std::size_t i = 0; i < GIT_SETTINGS.size(); ++i) {
        list.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), std::string(GIT_SETTINGS[i].first));
        list.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), std::string(GIT_SETTINGS[i].second));
    }
    const BuilderPaths own(env.work_dir);
    list.emplace_back("HOME", path_text(own.home()));
    list.emplace_back("XDG_CONFIG_HOME", path_text(own.home() / ".config"));
    list.emplace_back("GIT_TEMPLATE_DIR", path_text(own.git_template()));
    list.emplace_back("CARGO_HOME", path_text(own.cargo_home()));
    if (auto homes = tool_homes()) list.emplace_back("RUSTUP_HOME", path_text(homes->rustup_home));
    for (const auto& variable : KEPT_VARIABLES) {
        if (auto value = launch::passed_value(variable)) list.emplace_back(variable.name, std::move(*value));
    }
    list.emplace_back("GIT_CEILING_DIRECTORIES", ceiling_dirs(env.work_dir));
    list.emplace_back("RUSTC_WRAPPER", "");
    list.emplace_back("RUSTC_WORKSPACE_WRAPPER", "");
    return list;
}

Result<UniqueFd> open_log(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, "create builder log dir"));
    }
    const auto failed = [&](const auto& cause) {
        return std::unexpected(schema_error::context_error(cause, fmt::format("open {}", path_text(path))));
    };
    // A log is appended to, so it is not made afresh for each child: an existing one is
    // opened without following a link or waiting on a FIFO, a missing one is created
    // exclusively, and either is used only when it is a regular file of this user that
    // group and others cannot write.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failed(std::error_code(errno, std::generic_category()));
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failed(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(info.st_mode)) return failed("not a regular file");
    if (auto wrong = foreign_or_shared(info)) return failed(*wrong);
    if (static_cast<std::uintmax_t>(info.st_size) > LOG_TRUNCATE_BYTES && ::ftruncate(file.get(), 0) != 0) {
        return failed(std::error_code(errno, std::generic_category()));
    }
    if (::fcntl(file.get(), F_SETFL, O_WRONLY | O_APPEND) != 0) return failed(std::error_code(errno, std::generic_category()));
    return file;
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
    // Read before the work directory is checked (the revision file on every turn): a
    // FIFO, a device or an endless file there must neither block nor fill the turn.
    auto content = files::read_replaced_file(path, SMALL_FILE_BYTES);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> read_trimmed(const fs::path& path) {
    auto content = read_file_bytes(path);
    if (!content) return std::nullopt;
    const std::string_view text = trim_whitespace(*content);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string builder_id(std::string_view name) { return fmt::format("home-{}", name); }

}  // namespace morvane::host_core::builder
