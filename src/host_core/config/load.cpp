#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"

#include "host_core/config/white_space.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "http_client_factory/redirect_rule.hpp"
#include "json_record/writer.hpp"
#include "log_init/log.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "morvane_host_core::config";

std::string default_api_base() { return MORVANE_DEFAULT_API_BASE; }
std::string default_builder_repo_url() { return MORVANE_DEFAULT_BUILDER_REPO_URL; }

namespace {

// Where the owner's API key may be given instead of the token file.
constexpr std::string_view KEY_ENV = "MORVANE_API_KEY";

// The largest configuration and key files read; both are a few hundred bytes.
constexpr std::size_t CONFIG_FILE_LIMIT = 1024 * 1024;
constexpr std::size_t KEY_FILE_LIMIT = 64 * 1024;

// The whole file as UTF-8 text, read from `fd`, at most `limit` bytes of it: a file
// that grew past the limit fails. Bytes that are not UTF-8 fail too.
Result<std::string> read_utf8(int fd, std::size_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return schema_error::fail(files::errno_message(errno));
    std::string text;
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), limit) + 1);
    std::size_t done = 0;
    while (true) {
        if (done == text.size()) {
            if (text.size() > limit) break;
            text.resize(limit + 1);
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return schema_error::fail(files::errno_message(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return schema_error::fail(fmt::format("larger than {} bytes", limit));
    text.resize(done);
    if (!text::is_valid_utf8(text)) return schema_error::fail("stream did not contain valid UTF-8");
    return text;
}

// A file a person keeps and the daemon trusts (the configuration, the key file): only a
// regular file that no other user could have written (files/trusted_file.hpp), read from
// the descriptor that was checked. A FIFO would block the read and a device may never
// end, so neither is read.
// `mend` follows the cause when another user could have written the file: what the
// `config` commands can do about it.
Result<std::string> read_trusted_utf8(const fs::path& path, std::size_t limit, std::string_view mend) {
    auto file = files::open_trusted_file(path, files::errno_message);
    if (!file) return schema_error::fail(file.error().cause + std::string(file.error().untrusted ? mend : ""));
    return read_utf8(file->fd.get(), limit);
}

std::optional<fs::path> non_empty(const std::optional<fs::path>& p) {
    if (p && !p->empty()) return p;
    return std::nullopt;
}

// Name, clamps and checks; see HostConfig::parse.
Result<HostConfig> normalised(HostConfig cfg) {
    std::string trimmed = trim_white_space(cfg.name);
    if (trimmed.empty()) trimmed = default_host_name();
    for (char& c : trimmed)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cfg.name = std::move(trimmed);

    cfg.interval_secs = std::clamp(cfg.interval_secs, INTERVAL_MIN_SECS, INTERVAL_MAX_SECS);
    if (cfg.backup_interval_mins != 0)
        cfg.backup_interval_mins = std::clamp(cfg.backup_interval_mins, BACKUP_MIN_MINS, BACKUP_MAX_MINS);
    // "inf" and "nan" read as numbers, on the command line and in TOML alike.
    if (!std::isfinite(cfg.cpus_per_dpod)) {
        return schema_error::fail(fmt::format("cpus_per_dpod must be a finite number of CPUs, not {}; 0 removes the cap",
                                              cfg.cpus_per_dpod));
    }
    if (cfg.cpus_per_dpod < 0) return schema_error::fail("cpus_per_dpod must be a non-negative number");
    cfg.builder.cargo_slots = std::clamp(cfg.builder.cargo_slots, std::uint32_t{1}, CARGO_SLOTS_MAX);
    if (cfg.builder.port == 0 || cfg.builder.auth_port == 0) return schema_error::fail("builder ports must be nonzero");
    return cfg;
}

// Parses as HostConfig::parse does; a decoding failure is wrapped with `context`, the
// reader's text without its final line break, so that the closing parenthesis ends the
// message's last line. The keys that name no setting go to `unknown`.
// `written`, if given, gets the settings as the text holds them, before the clamps.
Result<HostConfig> parse_text(std::string_view text, std::string context, std::vector<std::string>* unknown,
                              std::optional<HostConfig>* written = nullptr) {
    auto decoded = decode_toml(text, unknown);
    if (!decoded) {
        std::string reader_text = decoded.error().display();
        while (reader_text.ends_with('\n')) reader_text.pop_back();
        return std::unexpected(schema_error::context_error(reader_text, std::move(context)));
    }
    if (written) *written = *decoded;
    return normalised(std::move(*decoded));
}

// A value the file holds outside its range is used (and saved again by `config set`)
// as the nearest allowed one: that is said, as for a value given on the command line.
void warn_clamped(const HostConfig& written, const HostConfig& used, const fs::path& path) {
    struct Clamp {
        std::string_view key;
        std::uint64_t written;
        std::uint64_t used;
        std::string range;
    };
    const Clamp clamps[] = {
        {"interval_secs", written.interval_secs, used.interval_secs,
         fmt::format("{} to {}", INTERVAL_MIN_SECS, INTERVAL_MAX_SECS)},
        {"backup_interval_mins", written.backup_interval_mins, used.backup_interval_mins,
         fmt::format("{} to {}; 0 turns backups off", BACKUP_MIN_MINS, BACKUP_MAX_MINS)},
        {"builder.cargo_slots", written.builder.cargo_slots, used.builder.cargo_slots,
         fmt::format("1 to {}", CARGO_SLOTS_MAX)},
    };
    for (const auto& c : clamps) {
        if (c.written == c.used) continue;
        MORVANE_WARN("a value outside its range is used as the nearest allowed",
                     {{"key", c.key}, {"value", c.written}, {"used", c.used}, {"range", c.range}, {"file", path}});
    }
}

// A misspelled key would otherwise change nothing without a word. The first few are
// named one by one, the rest counted: the file may hold a mebibyte of them.
void warn_unknown_keys(const std::vector<std::string>& keys, const fs::path& path) {
    constexpr std::size_t NAMED = 10;
    for (std::size_t i = 0; i < keys.size() && i < NAMED; ++i) {
        MORVANE_WARN("ignoring a key that names no setting", {{"key", keys[i]}, {"file", path}});
    }
    if (keys.size() > NAMED) {
        MORVANE_WARN("ignoring more keys that name no setting", {{"count", keys.size() - NAMED}, {"file", path}});
    }
}

// A role name the daemon does not know changes what the heartbeat offers (a misspelled
// "dpod" stops d-pods), so it is named; a flood of them is counted like unknown keys.
void warn_unknown_roles(const std::vector<std::string>& roles, const fs::path& path) {
    constexpr std::size_t NAMED = 10;
    std::size_t unknown = 0;
    for (const auto& role : roles) {
        if (role == DPOD_ROLE || role == BUILDER_ROLE) continue;
        if (++unknown <= NAMED) {
            MORVANE_WARN("roles holds a name that is not a role",
                         {{"role", text::excerpt(role)}, {"known", "dpod, builder"}, {"file", path}});
        }
    }
    if (unknown > NAMED) {
        MORVANE_WARN("roles holds more names that are not roles", {{"count", unknown - NAMED}, {"file", path}});
    }
}

// Letters, digits, '-' and '.', in labels that are not empty and do not start with '-'; one
// final '.' (a name written whole) is allowed. An IPv4 address is such a name too.
bool is_host_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return false;
    bool label_start = true;
    for (const char c : host) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == '.') {
            if (label_start) return false;
            label_start = true;
            continue;
        }
        if (!alnum && (c != '-' || label_start)) return false;
        label_start = false;
    }
    return !label_start;
}

// Why `url` is no base for the control plane's calls, or nothing when it is one: "http" or
// "https", "://", a host (a name, or an IPv6 address in brackets) and an optional port from
// 1 to 65535, then an optional path; nothing but printable ASCII anywhere. The calls'
// paths are appended to it, so a query or a fragment would swallow them. libcurl, which
// makes the calls, must read it, and a host name is letters, digits, '-' and '.' in
// labels that are not empty and do not start with '-'. The empty reason is for a text that
// is no http URL at all.
std::optional<std::string> api_base_fault(std::string_view url) {
    std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t rest = 0;
    if (lower.starts_with("http://")) rest = 7;
    else if (lower.starts_with("https://")) rest = 8;
    else return "";
    if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) return "";
    if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return "it is not all ASCII";
    }
    if (url.find('#') != std::string_view::npos) return "a fragment would swallow the calls' paths";
    if (url.find('?') != std::string_view::npos) return "a query would swallow the calls' paths";
    std::string_view authority = url.substr(rest, url.find('/', rest) - rest);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "the IPv6 address has no closing ']'";
        host = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return "the IPv6 address is followed by more than a port";
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
        // The address, then an optional zone ("%25" and its name, RFC 6874).
        std::string_view address = host.substr(1, host.size() - 2);
        std::string_view zone;
        if (const auto percent = address.find('%'); percent != std::string_view::npos) {
            zone = address.substr(percent);
            address = address.substr(0, percent);
        }
        const bool address_ok = !address.empty() && std::ranges::all_of(address, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
        const bool zone_ok = zone.empty() || (zone.starts_with("%25") && zone.size() > 3 &&
                                              std::ranges::all_of(zone.substr(3), [](char c) {
                                                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                                         (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
                                                         c == '_' || c == '~';
                                              }));
        if (!address_ok || !zone_ok) return "the IPv6 address is not one";
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        has_port = colon != std::string_view::npos;
        if (has_port) port = authority.substr(colon + 1);
        if (host.find_first_of("[]") != std::string_view::npos) return "the host is not a name or an IPv6 address";
    }
    if (host.empty()) return "it names no host";
    if (!host.starts_with('[') && !is_host_name(host)) return "the host is not a name or an IP address";
    if (has_port) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535) {
            return "the port is not a number from 1 to 65535";
        }
    }
    if (!http_client_factory::request_url_host(std::string(url))) return "libcurl cannot read it";
    return std::nullopt;
}

}  // namespace

std::string without_user_information(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto start = scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(start, authority_end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}…{}", url.substr(0, start), url.substr(start + at));
}

Status check_api_base(const HostConfig& config, const fs::path& file) {
    const std::string shown_url = without_user_information(config.api_base);
    const std::string shown = text::escape_quoted(text::excerpt(shown_url));
    if (const auto fault = api_base_fault(config.api_base)) {
        return schema_error::fail(fmt::format("{}: api_base must be an http or https URL, not {}{}", path_text(file),
                                              shown, fault->empty() ? "" : " (" + *fault + ")"));
    }
    if (shown_url == config.api_base) return {};
    fs::path token = config.token_file ? *config.token_file : fs::path("~/.morvane/host/token");
    if (!config.token_file) {
        if (auto dir = host_dir()) token = *dir / "token";
    }
    return schema_error::fail(fmt::format(
        "{}: api_base {} holds a user name or password, which whoever may read the file would see: the owner's API "
        "key goes in the token file {} (or in {}), and api_base names the control plane alone",
        path_text(file), shown, path_text(token), KEY_ENV));
}

Result<HostConfig> HostConfig::parse(std::string_view text) { return parse_text(text, "parse host config", nullptr); }

Result<HostConfig> HostConfig::load(const fs::path& path, UnknownKeys unknown_keys, ApiBase api_base) {
    auto text = read_trusted_utf8(path, CONFIG_FILE_LIMIT, CONFIG_SET_CANNOT_MEND);
    if (!text) {
        if (auto missing = missing_config_error(path)) return std::unexpected(std::move(*missing));
        return std::unexpected(schema_error::context_error(text.error(), "read host config " + path_text(path)));
    }
    std::vector<std::string> unknown;
    std::optional<HostConfig> written;
    auto cfg = parse_text(*text, "parse host config " + path_text(path), &unknown, &written);
    if (!cfg) return cfg;
    if (api_base == ApiBase::checked) {
        if (auto checked = check_api_base(*cfg, path); !checked) return std::unexpected(std::move(checked.error()));
    }
    if (unknown_keys == UnknownKeys::warn) {
        warn_unknown_keys(unknown, path);
        warn_unknown_roles(cfg->roles, path);
        warn_clamped(*written, *cfg, path);
    }
    return cfg;
}

std::optional<ErrorInfo> missing_config_error(const fs::path& config_path) {
    struct stat info {};
    if (::lstat(config_path.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
    const auto default_path = default_config_path();
    const std::string init = default_path && *default_path == config_path
                                 ? "morvane-hostd config init"
                                 : "morvane-hostd --config " + shell_word(config_path) + " config init";
    return schema_error::error_info(fmt::format("read host config {} ({}); write one with `{}`", path_text(config_path),
                                                files::errno_message(ENOENT), init));
}

Result<std::string> HostConfig::to_json_pretty() const {
    auto text = json_record::to_json_pretty(*this);
    if (!text) return schema_error::fail(text.error().display());
    return std::move(*text);
}

bool HostConfig::runs_dpods() const {
    return std::ranges::any_of(roles, [](const std::string& r) { return r == DPOD_ROLE; });
}

std::vector<std::string> HostConfig::effective_roles() const {
    std::vector<std::string> out = roles;
    if (builder.allowed) out.emplace_back(BUILDER_ROLE);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<fs::path> HostConfig::restic_program() const {
    if (auto configured = non_empty(restic_path)) return expand_home(*configured);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    fs::path beside = exe.parent_path() / "restic";
    if (fs::is_regular_file(beside, ec)) return beside;
    return std::nullopt;
}

namespace {

// The path with each ".." taken as the kernel takes it: back from where the links before
// it lead, not from the name written before it. Programs handed the path tidy it as text
// (restic records "a/link/../d" as "a/d", Docker binds it so), which would name another
// directory than the daemon's own checks and files see; resolved once here, every use
// takes the same directory. A path without ".." keeps its links, as restic records them.
// The part up to the last ".." is walked as files::walk_path walks (a link or directory
// another user could change is refused: "{key} {path} ({fault})"); a part that is not
// there leaves the path as written, for its use to fail on.
Result<fs::path> resolve_dot_dot(const fs::path& path, std::string_view key) {
    auto left = std::ranges::count_if(path, [](const fs::path& part) { return part == ".."; });
    if (left == 0) return path;
    fs::path through_last;  // the path up to and with its last ".."
    fs::path rest;
    for (const auto& part : path) {
        if (left > 0) {
            through_last /= part;
            if (part == "..") --left;
        } else {
            rest /= part;
        }
    }
    // The longest part that is there is walked; what follows it, not there yet, is tidied
    // as text (no link of it can lead anywhere).
    fs::path there = through_last;
    fs::path beyond;
    for (;;) {
        auto walked = files::walk_path(there, files::WalkEnd::directory);
        if (walked) {
            fs::path resolved = (walked->path / beyond).lexically_normal();
            return rest.empty() ? resolved : resolved / rest;
        }
        using Kind = files::PathFault::Kind;
        const auto kind = walked.error().kind;
        if (kind != Kind::missing && kind != Kind::not_directory) {
            return schema_error::fail(fmt::format("{} {} ({})", key, path_text(path),
                                                  files::describe_fault(walked.error(), files::errno_message)));
        }
        if (!there.has_relative_path() || there == there.parent_path()) return path;
        beyond = beyond.empty() ? there.filename() : there.filename() / beyond;
        there = there.parent_path();
    }
}

// A directory setting where it is used: set and non-empty, anchored at the configuration
// file's directory, home-expanded and its ".." resolved; else `fallback` in the host
// directory.
Result<fs::path> setting_dir(const std::optional<fs::path>& setting, const fs::path& config_path, std::string_view key,
                             std::string_view fallback) {
    if (auto configured = non_empty(setting)) {
        auto anchored = anchor_dir(*configured, config_dir_for(config_path), key);
        if (!anchored) return anchored;
        // A "~" setting needs a home the daemon may use.
        if (const auto first = anchored->begin(); first != anchored->end() && first->native() == "~") {
            if (auto home = checked_home(); !home) return std::unexpected(std::move(home.error()));
        }
        return resolve_dot_dot(expand_home(*anchored), key);
    }
    auto dir = host_dir();
    if (!dir) return dir;
    return resolve_dot_dot(*dir / fallback, fallback);
}

}  // namespace

Result<fs::path> HostConfig::data_directory(const fs::path& config_path) const {
    return setting_dir(data_dir, config_path, "data_dir", "data");
}

Result<fs::path> HostConfig::builder_work_dir(const fs::path& config_path) const {
    return setting_dir(builder.work_dir, config_path, "builder.work_dir", "builder");
}

Result<plan::HostLimits> HostConfig::limits(const fs::path& config_path) const {
    auto dir = data_directory(config_path);
    if (!dir) return std::unexpected(dir.error());
    return plan::HostLimits{.data_dir = std::move(*dir),
                            .cpus_per_dpod = cpus_per_dpod,
                            .memory_mib_per_dpod = memory_mib_per_dpod};
}

namespace {

constexpr std::string_view KEY_FILE_ADVICE = "; put the owner's API key there alone or set MORVANE_API_KEY";

// What keeps a trimmed key from being sent as the bearer credential of a request head,
// or none. A second line is the usual slip (a comment, a second key).
std::optional<std::string_view> key_fault(std::string_view key) {
    if (key.find_first_of("\r\n") != std::string_view::npos) return "holds more than one line";
    if (key.find('\0') != std::string_view::npos) return "holds a NUL byte";
    return std::nullopt;
}

}  // namespace

Result<std::string> HostConfig::api_key() const {
    if (const char* env = std::getenv(KEY_ENV.data()); env && text::is_valid_utf8(env)) {
        std::string key = trim_white_space(env);
        if (auto fault = key_fault(key))
            return schema_error::fail(fmt::format("{} {}; set it to the owner's API key alone", KEY_ENV, *fault));
        if (!key.empty()) return key;
    }
    fs::path file;
    if (token_file) {
        file = *token_file;
    } else {
        auto dir = host_dir();
        if (!dir) return std::unexpected(dir.error());
        file = *dir / "token";
    }
    auto text = read_trusted_utf8(file, KEY_FILE_LIMIT, "; `config set --token-file` can name another file instead");
    if (!text) {
        const auto failure = schema_error::context_error(text.error(), "read API key from " + path_text(file));
        return schema_error::fail(failure.display() + std::string(KEY_FILE_ADVICE));
    }
    std::string key = trim_white_space(*text);
    if (key.empty())
        return schema_error::fail(fmt::format("API key file {} is empty{}", path_text(file), KEY_FILE_ADVICE));
    if (auto fault = key_fault(key))
        return schema_error::fail(fmt::format("API key file {} {}{}", path_text(file), *fault, KEY_FILE_ADVICE));
    return key;
}

}  // namespace morvane::host_core::config
