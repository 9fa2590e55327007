#include "host_core/builder/tree/prepare.hpp"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/borrowed_objects.hpp"
#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/built_product.hpp"
#include "host_core/builder/tree/checkout_note.hpp"
#include "host_core/builder/tree/commit_files.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/gate_watch.hpp"
#include "host_core/builder/tree/git_dir.hpp"
#include "host_core/builder/tree/git_trace.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/settings_above.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/os_error.hpp"
#include "host_core/launch/launch.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view HTTPS = "https://";
constexpr std::string_view REMOTE_BRANCH = "refs/heads/dev";
constexpr std::string_view BRANCH_REF = "+refs/heads/dev:refs/remotes/origin/dev";
// The branch as git must find it: by its full name, which git takes as it stands. A short
// name is looked up among tags and local branches first, so a tag or branch named
// "origin/dev" put in the git directory would be checked out in its place.
constexpr std::string_view BRANCH = "refs/remotes/origin/dev";

// GIT_SETTINGS as configuration file text, one section each.
std::string git_settings_text() {
    std::string text;
    for (const auto& [key, value] : GIT_SETTINGS) {
        const auto dot = key.find('.');
        text += fmt::format("[{}]\n\t{} = {}\n", key.substr(0, dot), key.substr(dot + 1), value);
    }
    return text;
}

// The most a commit's trees may take, as git ls-tree or cat-file prints them.
constexpr std::size_t OBJECT_BATCH_BYTES = 256 * 1024 * 1024;
// The builds one cargo build of the preparation may take: the first, and twice again in an
// emptied target when something it built from changed while cargo ran.
constexpr int BUILDS_AT_MOST = 3;

constexpr std::string_view BUILDER_LOOP = "morvane-builder-loop";
constexpr std::string_view HOSTD_PACKAGE = "morvane-host-core";
constexpr std::string_view HOSTD = "morvane-hostd";

struct ManagedTool {
    std::string_view package;
    std::string_view bin;
};
constexpr std::array<ManagedTool, 2> MANAGED_TOOLS{{{"morvane-ci-cli", "mci"}, {"morvane-agent-cli", "mgc"}}};
constexpr std::array<std::string_view, 3> REQUIRED_TOOLS{"git", "cargo", "ssh"};

// The first required tool missing from the search path.
std::optional<std::string_view> missing_tool(std::string_view search_path) {
    for (const auto tool : REQUIRED_TOOLS) {
        if (!find_tool(tool, search_path)) return tool;
    }
    return std::nullopt;
}

// A host part of an https URL that is safe inside a git section header and a URL:
// a host name, an IPv4 or bracketed IPv6 address, and an optional port.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// A character of a URL scheme as git reads one: a letter first, then letters, digits,
// "+", "-" and ".".
bool url_scheme_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A label names a run in errors and logs: user information in a URL argument (a
// password someone put into the configured repository URL) is left out of it.
std::string joined(std::string_view program, const std::vector<std::string>& args) {
    std::string text(program);
    for (const auto& arg : args) {
        text += ' ';
        text += redact_userinfo(arg);
    }
    return text;
}

// The checkout a git run works in: the directory its "-C" option names.
std::optional<std::string> checkout_of(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size() && args[i].starts_with('-'); ++i) {
        if (args[i] == "-C") return args[i + 1];
    }
    return std::nullopt;
}

// Something found wrong with the tree: with the gates watched, kept as their finding, so
// that the next turn makes the work directory afresh.
Status refuse(GateWatch* gates, std::string why) {
    if (gates) return gates->refuse(std::move(why));
    return schema_error::fail(std::move(why));
}

// Right before a git runs in a checkout: the object stores it borrows from are the
// daemon's (borrowed_objects.hpp), and any other it was told of is a finding.
Status own_objects(const BuilderPaths& paths, const std::vector<std::string>& args, GateWatch* gates) {
    const auto checkout = checkout_of(args);
    if (!checkout) return {};
    auto owned = own_borrowed_objects(paths, *checkout);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (*owned) return refuse(gates, std::move(**owned));
    return {};
}

runtime::Command builder_command(std::string program, std::vector<std::string> args, const ChildEnv& env) {
    const bool git = program == "git";
    runtime::Command command(std::move(program), std::move(args));
    command.env = base_env(env);
    // A git run in a checkout takes that checkout's own git directory for everything: a
    // "commondir" file there would have it take its settings, objects and references from
    // any directory the file names, and such a file is a name away in the tree.
    if (const auto checkout = git ? checkout_of(command.args) : std::nullopt) {
        command.env.emplace_back("GIT_DIR", *checkout + "/.git");
        command.env.emplace_back("GIT_COMMON_DIR", *checkout + "/.git");
        command.env.emplace_back("GIT_WORK_TREE", *checkout);
    }
    return command;
}

// The run a prepared command describes: its program found on the PATH it is given by the
// checked lookup, with exactly its environment.
Result<launch::Launch> launch_of(const runtime::Command& command) {
    std::string path;
    for (const auto& [name, value] : command.env) {
        if (name == "PATH") path = value;
    }
    auto program = launch::find_on_path(command.program, path);
    if (!program.found) {
        if (!program.refused.empty()) return schema_error::fail("refused " + program.refusals());
        return schema_error::fail(fmt::format("{} not found on the tool search path", command.program));
    }
    launch::Launch run(std::move(*program.found), command.args);
    run.arg0 = command.program;
    for (const auto& [name, value] : command.env) run.env.set(name, value);
    run.pass_fd = command.pass_fd;
    return run;
}

// A git run of the preparation's, from the work directory, logged as `run_logged` does
// (with `out`, its standard output goes to that file instead; with `in`, its standard input
// comes from that file), its borrowed objects held first (`own_objects`). git names only
// the status of a redirect it refuses; its trace of the exchange names the target.
Task<Status> run_git(const BuilderPaths& paths, std::vector<std::string> args, const fs::path& log,
                     const ChildEnv& env, std::chrono::seconds limit, GateWatch* gates, int out = -1, int in = -1) {
    if (auto owned = own_objects(paths, args, gates); !owned) co_return owned;
    std::string label = joined("git", args);
    auto trace = GitTrace::create();
    if (!trace) co_return std::unexpected(std::move(trace.error()));
    auto command = builder_command("git", std::move(args), env);
    if (out >= 0) {
        command.out = runtime::Stdio::File;
        command.out_fd = out;
    }
    if (in >= 0) {
        command.in = runtime::Stdio::File;
        command.in_fd = in;
    }
    command.pass_fd = trace->file.get();
    for (auto& variable : trace->env(runtime::PASSED_FD)) command.env.push_back(std::move(variable));
    auto ran = co_await run_command_logged(std::move(command), paths.work_dir, log, limit, std::move(label), gates);
    if (ran) co_return ran;
    if (auto target = trace->redirect()) {
        co_return std::unexpected(schema_error::context_error(
            ran.error(), fmt::format("refusing to follow the builder repository's redirect to {}", *target)));
    }
    co_return ran;
}

// What a git run of the preparation's prints, as `capture` gives it, its borrowed objects
// held first (`own_objects`).
Task<Result<std::string>> git_output(const BuilderPaths& paths, std::vector<std::string> args, const ChildEnv& env,
                                     std::chrono::seconds limit, GateWatch* gates) {
    if (auto owned = own_objects(paths, args, gates); !owned) co_return std::unexpected(std::move(owned.error()));
    co_return co_await capture("git", std::move(args), env, limit, gates);
}

// Copies a built file to "{dest}.new", created afresh (keeping its permission bits), and
// renames it over `dest`, so a reader never sees a partly written executable.
Status stage_copy(int built, const fs::path& dest, const std::string& copy_context,
                  std::string rename_context) {
    fs::path next = dest;
    next += ".new";
    if (auto copied = copy_fresh(built, next, copy_context); !copied) return std::unexpected(std::move(copied.error()));
    std::error_code ec;
    fs::rename(next, dest, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, std::move(rename_context)));
    return {};
}

// Rewritten on every installation even when the revision is the same: its age is the
// installed build's age.
Status write_revision(const fs::path& path, std::string_view revision) {
    if (auto written = files::replace_file(path, fmt::format("{}\n", revision), files::READABLE_FILE_MODE, "new");
        !written) {
        return std::unexpected(schema_error::context_error(written.error(), "record builder-loop revision"));
    }
    return {};
}

// With a token and an https repository URL naming a plain host, the header section that
// sends the token to that host; absent otherwise, when the user's own settings are used.
std::optional<std::string> token_header(std::string_view repo_url, std::optional<std::string_view> token) {
    const std::string_view trimmed = token ? trim_whitespace(*token) : std::string_view();
    std::optional<std::string_view> host;
    if (repo_url.starts_with(HTTPS)) {
        std::string_view rest = repo_url.substr(HTTPS.size());
        rest = rest.substr(0, rest.find('/'));
        if (plain_host(rest)) host = rest;
    }
    if (trimmed.empty() || !host) return std::nullopt;
    // git hands the remote URL to its https helper as an argument, which every user can
    // read; a header set here travels only inside the TLS connection. Base64 keeps any
    // quote, backslash or line break of the token from ending the value.
    const std::string credentials = text::base64(fmt::format("token:{}", trimmed));
    return fmt::format("[http \"https://{}/\"]\n\textraHeader = Authorization: Basic {}\n", *host, credentials);
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authority = scheme + 3;
    const auto end = std::min(url.find('/', authority), url.size());
    const auto at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return fmt::format("{}<redacted>{}", url.substr(0, authority), url.substr(at));
}

std::string git_config_text(std::string_view repo_url, std::optional<std::string_view> token,
                            std::string_view user_settings) {
    // After the user's configuration, so that it cannot undo them.
    if (auto header = token_header(repo_url, token)) return *header + git_settings_text();
    return fmt::format("{}{}", user_settings, git_settings_text());
}

Status check_repo_url(std::string_view repo_url) {
    // As git reads it: "scheme::address" names a remote helper, "scheme://" a URL; with
    // neither, a colon before any slash makes an scp-like ssh address, else a local path.
    std::size_t scheme = 0;
    while (scheme < repo_url.size() && url_scheme_char(repo_url[scheme], scheme == 0)) ++scheme;
    const std::string_view after = repo_url.substr(scheme);
    bool usable = true;
    if (scheme > 0 && after.starts_with("::")) {
        usable = false;
    } else if (scheme > 0 && after.starts_with("://")) {
        const std::string_view name = repo_url.substr(0, scheme);
        usable = name == "https" || name == "ssh" || name == "file";
    }
    if (usable) return {};
    return schema_error::fail(fmt::format("refusing to build from {}: the builder repository must be an https://, "
                                          "ssh:// or file:// URL, an scp-like ssh address or a local path",
                                          redact_userinfo(repo_url)));
}

Status write_git_config(const fs::path& path, std::string_view repo_url, const std::optional<std::string>& token,
                        const fs::path& system_file) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "create builder git config dir"));
    const std::optional<std::string_view> given = token ? std::optional<std::string_view>(*token) : std::nullopt;
    // Read only where they are used: with the token's header, git takes none of them.
    Result<UserGitSettings> system = UserGitSettings{};
    Result<UserGitSettings> user = UserGitSettings{};
    if (!token_header(repo_url, given)) {
        system = read_system_git_settings(system_file);
        if (system) user = read_user_git_settings();
    }
    if (!system) return std::unexpected(schema_error::context_error(system.error(), "write the builder's git settings"));
    if (!user) return std::unexpected(schema_error::context_error(user.error(), "write the builder's git settings"));
    // git reads the system file first and ~/.gitconfig after it, so the latter's settings
    // win as they would.
    const auto text = git_config_text(repo_url, given, system->text + user->text);
    const bool changed = read_file_bytes(path) != text;
    // A new file every turn, never one kept because it holds the same bytes: a descriptor
    // someone kept on it for writing would reach what every builder git reads next.
    if (auto written = write_afresh(path, text); !written) return written;
    // Said whenever the file changes: what the own settings hold there no longer.
    if (changed && !system->left_out.empty()) {
        MORVANE_WARN("the builder's git does not read the files the system's git settings include",
                     {{"file", path_text(system_file)}, {"includes", fmt::format("{}", fmt::join(system->left_out, ", "))}});
    }
    if (changed && !user->left_out.empty()) {
        MORVANE_WARN("the builder's git does not read the files ~/.gitconfig includes",
                     {{"includes", fmt::format("{}", fmt::join(user->left_out, ", "))}});
    }
    return {};
}

Task<Status> run_command_logged(runtime::Command command, const fs::path& cwd, const fs::path& log,
                                std::chrono::seconds limit, std::string label, GateWatch* gates,
                                std::vector<launch::WorkDir> covered, std::optional<runtime::EnteredSpace> entered) {
    if (gates) {
        if (auto own = gates->check(); !own) co_return own;
    }
    auto file = open_log(log);
    if (!file) co_return std::unexpected(file.error());
    auto copy = file->duplicate();
    if (!copy) co_return std::unexpected(schema_error::context_error(copy.error(), "clone prepare log"));
    auto run = launch_of(command);
    if (!run) co_return std::unexpected(schema_error::context_error(run.error(), fmt::format("start {}", label)));
    if (auto placed = work_logged(*run, cwd, *file, *copy); !placed) {
        co_return std::unexpected(schema_error::context_error(placed.error(), fmt::format("start {}", label)));
    }
    if (command.out == runtime::Stdio::File && command.out_fd >= 0) {
        run->out = runtime::Stdio::File;
        run->out_fd = command.out_fd;
    }
    if (command.in == runtime::Stdio::File && command.in_fd >= 0) {
        run->in = runtime::Stdio::File;
        run->in_fd = command.in_fd;
    }
    // What it starts (cargo's build scripts, git's helpers) goes with it.
    run->own_group = true;
    run->covered = std::move(covered);
    run->entered = std::move(entered);

    auto child = launch::start(*run);
    if (!child) co_return std::unexpected(schema_error::context_error(child.error(), fmt::format("start {}", label)));
    Result<std::optional<runtime::ExitStatus>> ended;
    if (gates) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (child->wait_for(limit) || gates->changed());
        // The gates changed: the run is killed, with its group, as its handle goes.
        if (first.index() == 1) co_return std::unexpected(std::move(std::get<1>(first)));
        ended = std::move(std::get<0>(first));
    } else {
        ended = co_await child->wait_for(limit);
    }
    if (!ended) co_return schema_error::fail(fmt::format("{}: {}", label, ended.error().display()));
    // Past the limit the child is killed when its handle goes.
    if (!*ended) co_return schema_error::fail(fmt::format("{} exceeded {}s", label, limit.count()));
    if (!(*ended)->success()) {
        co_return schema_error::fail(fmt::format("{} failed ({}); see {}", label, (*ended)->display(), path_text(log)));
    }
    co_return Status{};
}

Task<Status> run_logged(std::string program, std::vector<std::string> args, const fs::path& cwd, const fs::path& log,
                        const ChildEnv& env, std::chrono::seconds limit, GateWatch* gates) {
    std::string label = joined(program, args);
    co_return co_await run_command_logged(builder_command(std::move(program), std::move(args), env), cwd, log, limit,
                                          std::move(label), gates);
}

Task<Result<std::string>> capture(std::string program, std::vector<std::string> args, const ChildEnv& env,
                                  std::chrono::seconds limit, GateWatch* gates) {
    if (gates) {
        if (auto own = gates->check(); !own) co_return std::unexpected(std::move(own.error()));
    }
    const std::string label = joined(program, args);
    auto run = launch_of(builder_command(program, args, env));
    if (!run) co_return std::unexpected(schema_error::context_error(run.error(), fmt::format("run {}", program)));
    auto ran = co_await runtime::with_timeout(launch::output(std::move(*run)), limit);
    if (!ran) co_return schema_error::fail(fmt::format("{} exceeded {}s", label, limit.count()));
    if (!*ran) co_return std::unexpected(schema_error::context_error(ran->error(), fmt::format("run {}", program)));
    if (!(*ran)->status.success()) co_return schema_error::fail(fmt::format("{} failed", label));
    co_return std::string(trim_whitespace(text::from_utf8_lossy((*ran)->out)));
}

runtime::Command ReleaseBuild::command(std::string_view package, std::string_view bin) const {
    auto command = builder_command("cargo",
                                   {"build", "--locked", "--release", "--manifest-path", manifest, "-p",
                                    std::string(package), "--bin", std::string(bin)},
                                   env);
    command.env.emplace_back("CARGO_TARGET_DIR", target_dir);
    command.env.emplace_back("CARGO_NET_GIT_FETCH_WITH_CLI", "true");
    if (config.jobs && *config.jobs != 0) command.env.emplace_back("CARGO_BUILD_JOBS", fmt::format("{}", *config.jobs));
    return command;
}

Task<Result<UniqueFd>> ReleaseBuild::build(std::string_view package, std::string_view bin, std::string label) const {
    if (label.empty()) label = fmt::format("cargo build {}", bin);
    if (space) {
        // Nothing there but what cargo made in this preparation, and no other name reaches it.
        auto sources = covered_crate_sources(paths);
        if (!sources) co_return std::unexpected(std::move(sources.error()));
        if (sources->empty()) {
            co_return schema_error::fail(fmt::format("{}: cargo's crate sources can no longer be covered", label));
        }
        // cargo's lock of its home is still a file on disk, which another user may hold.
        if (auto freed = free_package_locks(paths); !freed) co_return std::unexpected(std::move(freed.error()));
        const auto began = build_clock();
        auto built = co_await run_command_logged(command(package, bin), paths.repo, log, limit, label, gates,
                                                 std::move(*sources), space->entered());
        if (!built) co_return std::unexpected(std::move(built.error()));
        co_return open_product(space->target(), paths.build_target(), bin, began);
    }
    // What cargo takes up again from the target (build scripts, their output, libraries)
    // is what the daemon's last build left there.
    auto target = TargetBuild::begin(paths);
    if (!target) co_return std::unexpected(std::move(refuse(gates, target.error().display()).error()));
    // Made again in an emptied target from crate sources fetched again, a build finds
    // nothing changed unless someone goes on changing what it reads: then the preparation
    // fails naming it, after BUILDS_AT_MOST builds, rather than building for ever.
    for (int made = 1;; ++made) {
        // cargo links what it finds missing anew, as new files: a product someone else kept
        // a descriptor of is never what it leaves.
        auto cleared = clear_product(paths, package, bin);
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
        target->forget([&](std::string_view path) { return cleared->made_again(path); });
        const auto began = build_clock();
        // cargo fetches and unpacks what it builds from where only it reaches.
        auto sources = covered_crate_sources(paths);
        if (!sources) co_return std::unexpected(std::move(sources.error()));
        auto built = co_await run_command_logged(command(package, bin), paths.repo, log, limit, label, gates,
                                                 std::move(*sources));
        // Whichever way cargo ended, what it left is the daemon's last build there.
        auto noted = target->end();
        if (!noted) co_return std::unexpected(std::move(refuse(gates, noted.error().display()).error()));
        if (!built) co_return std::unexpected(std::move(built.error()));
        if (!*noted) co_return open_product(paths, bin, began);
        if (made == BUILDS_AT_MOST) {
            co_return std::unexpected(std::move(
                refuse(gates, fmt::format("{} (built {} times, and each time something it built from changed)", **noted,
                                          made))
                    .error()));
        }
        // Something it found was rewritten in place, by cargo or through another name of
        // the file, or a crate source it builds from changed: built again from nothing but
        // what cargo makes and fetches.
        target = TargetBuild::afresh(paths, std::move(**noted));
        if (!target) co_return std::unexpected(std::move(refuse(gates, target.error().display()).error()));
    }
}

namespace {

// git's own word that the checkout holds what HEAD does: git noted the status of each
// file as it wrote it, and compares the content of every file whose status moved since.
// A file rewritten through another name of the tree while git checked out (and so before
// the checkout was noted) is found here, and so is a file git does not track that was
// put there after the tree was cleaned.
Task<Status> check_checked_out(const BuilderPaths& paths, const fs::path& checkout, const ChildEnv& env,
                               std::chrono::seconds limit, GateWatch* gates) {
    std::vector<std::string> query{"--no-optional-locks", "-C", checkout.string(), "status", "--porcelain=v2", "-z",
                                   "--untracked-files=all", "--ignored=traditional", "--ignore-submodules=all"};
    auto changed = co_await git_output(paths, std::move(query), env, limit, gates);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (changed->empty()) co_return Status{};
    // Each entry ends with a NUL: "1 XY SUB MODES(3) NAMES(2) PATH" for a changed file,
    // "? PATH" for one git does not track and "! PATH" for one it is told to ignore.
    std::string_view entry(*changed);
    entry = entry.substr(0, entry.find('\0'));
    std::string_view file = entry;
    if (entry.starts_with("? ") || entry.starts_with("! ")) {
        file.remove_prefix(2);
    } else {
        for (int field = 0; field < 8 && file.find(' ') != std::string_view::npos; ++field) {
            file.remove_prefix(file.find(' ') + 1);
        }
    }
    co_return refuse(gates, fmt::format("{} is not what git checked out", path_text(checkout / file)));
}

// git takes a file for what it checked out while its index's note of the file's status
// still matches it, or while the index marks the file to be skipped; and the index lies in
// the tree, where a copy or mount of the tree opened to others reaches it as it does the
// files. So the index is read afresh from HEAD, with no note of any file and no mark, and
// refreshed: git compares the content of every file with what HEAD holds, and
// `check_checked_out` then names any file that differs.
Task<Status> reindex(const BuilderPaths& paths, const fs::path& checkout, const fs::path& log, const ChildEnv& env,
                     std::chrono::seconds limit, GateWatch* gates) {
    const fs::path index = checkout / ".git" / "index";
    if (::unlink(index.c_str()) != 0 && errno != ENOENT) {
        co_return schema_error::fail(fmt::format("cannot remove {}: {}", path_text(index), std::strerror(errno)));
    }
    std::vector<std::string> read{"-C", checkout.string(), "read-tree", "HEAD"};
    if (auto done = co_await run_git(paths, std::move(read), log, env, limit, gates); !done) co_return done;
    std::vector<std::string> refresh{"-C", checkout.string(), "update-index", "-q", "--refresh"};
    co_return co_await run_git(paths, std::move(refresh), log, env, limit, gates);
}

// What a git run of the preparation's prints, up to `most` bytes, given `input` as its
// standard input: both are anonymous files that only the daemon and that git hold, where
// nobody who can reach the checkout can change them.
Task<Result<std::string>> git_answer(const BuilderPaths& paths, std::vector<std::string> args, std::string_view input,
                                     std::size_t most, const fs::path& log, const ChildEnv& env,
                                     std::chrono::seconds limit, GateWatch* gates) {
    const std::string label = joined("git", args);
    const UniqueFd in(::memfd_create("git-input", MFD_CLOEXEC));
    const UniqueFd out(::memfd_create("git-output", MFD_CLOEXEC));
    if (!in || !out) {
        co_return std::unexpected(schema_error::context_error(last_error(), fmt::format("create files for {}", label)));
    }
    for (std::string_view rest = input; !rest.empty();) {
        const auto wrote = ::write(in.get(), rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            co_return std::unexpected(
                schema_error::context_error(last_error(), fmt::format("write the input of {}", label)));
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) {
        co_return std::unexpected(
            schema_error::context_error(last_error(), fmt::format("write the input of {}", label)));
    }
    if (auto ran = co_await run_git(paths, std::move(args), log, env, limit, gates, out.get(), in.get()); !ran) {
        co_return std::unexpected(std::move(ran.error()));
    }
    // git wrote through a copy of the descriptor, which shares its offset.
    const std::string reading = fmt::format("read the output of {}", label);
    if (::lseek(out.get(), 0, SEEK_SET) != 0) {
        co_return std::unexpected(schema_error::context_error(last_error(), reading));
    }
    auto answer = files::read_open_regular_file(out.get(), most);
    if (!answer) co_return std::unexpected(schema_error::context_error(answer.error(), reading));
    co_return std::move(*answer);
}

// The commit the repository's dev branch names now, in the repository's own answer: git
// prints it into an anonymous file that only the daemon and that git hold, where nobody
// who can reach the checkout can change it. git asks `url` from the work directory, not
// in the checkout, so nothing of the checkout is read for it: its configuration, written
// by the daemon, is a name away in the tree, and what was put there during this round
// trip would be read by the next git run in it. One round trip, before the fetch.
Task<Result<std::string>> remote_dev(const BuilderPaths& paths, const std::string& url, const fs::path& log,
                                     const ChildEnv& env, std::chrono::seconds limit, GateWatch* gates) {
    std::vector<std::string> query{"ls-remote", "--", url, std::string(REMOTE_BRANCH)};
    const std::string label = joined("git", query);
    auto answer = co_await git_answer(paths, std::move(query), "", SMALL_FILE_BYTES, log, env, limit, gates);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // "{id}\t{name}" a line; the name is matched at its end, so only the exact one counts.
    std::string_view lines(*answer);
    while (!lines.empty()) {
        const std::string_view line = lines.substr(0, lines.find('\n'));
        lines.remove_prefix(std::min(lines.size(), line.size() + 1));
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || line.substr(tab + 1) != REMOTE_BRANCH) continue;
        const std::string_view id = line.substr(0, tab);
        if (!object_id(id)) break;
        co_return std::string(id);
    }
    co_return schema_error::fail(fmt::format("the builder repository has no dev branch ({} named none)", label));
}

// The URL that git answers a "get-url" query with must pass check_repo_url too: git
// applies the "insteadOf" rewrites of its configuration, and a checkout keeps the origin
// it was cloned from, which may predate the rule.
Task<Status> check_git_url(const BuilderPaths& paths, std::vector<std::string> query, const ChildEnv& env,
                           std::chrono::seconds limit, GateWatch* gates) {
    auto url = co_await git_output(paths, std::move(query), env, limit, gates);
    if (!url) co_return std::unexpected(std::move(url.error()));
    co_return check_repo_url(*url);
}

// The record of the URL a checkout was cloned from.
std::string origin_record(std::uint32_t slot) { return fmt::format("origin-{}", slot); }

// The record of the object format a checkout was cloned with, in git's name of it.
std::string format_record(std::uint32_t slot) { return fmt::format("object-format-{}", slot); }
constexpr std::string_view SHA1 = "sha1";
constexpr std::string_view SHA256 = "sha256";
constexpr std::size_t SHA1_DIGITS = 40;

// The object format of checkout `slot`, as the daemon recorded it. A checkout just cloned
// (`cloned`), or one cloned by an earlier daemon that kept no such record, has the format
// of what it was cloned from: for the main checkout, the repository at `origin`, whose
// ids show it (asked as the fetch's URL is, from the work directory); for a slot, the
// main checkout, which it borrows its objects from. Nothing of the checkout is read: its
// configuration is a name away in the tree, and a format another user wrote there would
// have every fetch fail.
Task<Result<std::string>> checkout_format(std::uint32_t slot, bool cloned, const std::string& origin,
                                          const BuilderPaths& paths, const fs::path& log, const ChildEnv& env,
                                          std::chrono::seconds limit, GateWatch* gates) {
    if (!cloned) {
        auto recorded = read_record(paths, format_record(slot));
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        if (*recorded && (**recorded == SHA1 || **recorded == SHA256)) co_return std::move(**recorded);
    }
    std::string format;
    if (slot == 0) {
        // The checkout's origin as git would reach it, rewrites of the builder's settings
        // applied, is held to the rule for the repository's URL before it is asked.
        std::vector<std::string> expand{"ls-remote", "--get-url", "--", origin};
        if (auto usable = co_await check_git_url(paths, std::move(expand), env, limit, gates); !usable) {
            co_return std::unexpected(std::move(usable.error()));
        }
        auto tip = co_await remote_dev(paths, origin, log, env, limit, gates);
        if (!tip) co_return std::unexpected(std::move(tip.error()));
        format = tip->size() == SHA1_DIGITS ? SHA1 : SHA256;
    } else {
        auto main = co_await checkout_format(0, false, origin, paths, log, env, limit, gates);
        if (!main) co_return std::unexpected(std::move(main.error()));
        format = std::move(*main);
    }
    if (auto recorded = write_record(paths, format_record(slot), format); !recorded) {
        co_return std::unexpected(std::move(recorded.error()));
    }
    co_return format;
}

// Writes the checkout's own git configuration as a clone makes it, rather than keeping
// what is there: a URL-specific setting, an fsmonitor, a hook path or an include in that
// file would outrank or add to the builder's own, and git reads it as root. Its origin and
// object format are the daemon's records, kept outside the tree (`clone_url`, the
// configured URL, for a checkout just cloned).
Task<Status> write_checkout_config(const fs::path& checkout, std::uint32_t slot, std::optional<std::string> clone_url,
                                   const BuilderPaths& paths, const fs::path& log, const ChildEnv& env,
                                   std::chrono::seconds limit, GateWatch* gates) {
    const fs::path file = checkout / ".git" / "config";
    if (clone_url) {
        if (auto recorded = write_record(paths, origin_record(slot), *clone_url); !recorded) co_return recorded;
    }
    auto origin = read_record(paths, origin_record(slot));
    if (!origin) co_return std::unexpected(std::move(origin.error()));
    if (!*origin) {
        co_return schema_error::fail(
            fmt::format("no record of where {} was cloned from; remove it to have it cloned again", path_text(checkout)));
    }
    auto format = co_await checkout_format(slot, clone_url.has_value(), **origin, paths, log, env, limit, gates);
    if (!format) co_return std::unexpected(std::move(format.error()));
    const bool sha256 = *format == SHA256;
    std::string text = fmt::format("[core]\n\trepositoryformatversion = {}\n\tfilemode = true\n\tbare = false\n"
                                   "\tlogallrefupdates = true\n",
                                   sha256 ? 1 : 0);
    if (sha256) text += "[extensions]\n\tobjectformat = sha256\n";
    text += fmt::format("[remote \"origin\"]\n\turl = {}\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
                        git_config_value(**origin));
    // Always a new file: the one there may be held open for writing by someone who could
    // reach it through another name of the tree for a moment (a descriptor outlives any
    // chmod), and git reads whatever that descriptor writes into it next.
    const auto write = [&] { return write_afresh(file, text); };
    co_return gates ? gates->own_file(file, write) : write();
}

// The checkout's HEAD is `commit`, detached, as the checkout of it by its id left it.
Status head_is(const fs::path& checkout, std::string_view commit) {
    const fs::path file = checkout / ".git" / "HEAD";
    auto head = files::read_replaced_file(file, SMALL_FILE_BYTES);
    if (!head) return std::unexpected(std::move(head.error()));
    if (*head == fmt::format("{}\n", commit)) return {};
    return schema_error::fail(fmt::format("{} names {}, not {}, which the preparation checked out", path_text(file),
                                          text::from_utf8_lossy(trim_whitespace(head->substr(0, 100))), commit));
}

}  // namespace

Task<Status> check_commit_checkout(const BuilderPaths& paths, const CheckoutNote& note, std::string commit,
                                   const fs::path& log, const ChildEnv& env, std::chrono::seconds limit,
                                   GateWatch* gates, int copy_into) {
    const std::string checkout = note.checkout().string();
    CommitRead read(std::move(commit), note.checkout());
    // What git lists of the commit's trees, read with it in one run; whatever it left out
    // (a tree stored otherwise lists other trees, and one missing fails the listing) is
    // read in the runs after.
    std::vector<std::string> list{"-C", checkout, "ls-tree", "-r", "-t", "-z", "--full-tree", read.commit()};
    auto listed = co_await git_answer(paths, std::move(list), "", OBJECT_BATCH_BYTES, log, env, limit, gates);
    if (listed) read.hint(*listed);
    while (!read.done()) {
        std::vector<std::string> batch{"-C", checkout, "cat-file", "--batch"};
        auto objects = co_await git_answer(paths, std::move(batch), read.wanted(), OBJECT_BATCH_BYTES, log, env,
                                           limit, gates);
        if (!objects) co_return std::unexpected(std::move(objects.error()));
        if (auto taken = read.take(*objects); !taken) co_return refuse(gates, taken.error().display());
    }
    if (auto held = check_commit_files(note.checkout(), read.commit(), read.files(), note.entries(), copy_into);
        !held) {
        co_return refuse(gates, held.error().display());
    }
    co_return Status{};
}

namespace {
Task<Status> prepare_checkout(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                              const PrepareLimits& limits, GateWatch* gates);
}  // namespace

Task<Status> prepare(BuilderConfig config, BuilderPaths paths, ChildEnv env, PrepareLimits limits,
                     std::optional<TreeWatch> tree) {
    // git, cargo and rustup read their settings there.
    if (auto homes = tool_homes(); !homes) co_return std::unexpected(std::move(homes.error()));
    if (const auto missing = missing_tool(env.path)) {
        co_return schema_error::fail(
            fmt::format("{} not found; the home builder needs git, rustup/cargo and OpenSSH", *missing));
    }
    if (auto usable = check_repo_url(config.repo_url); !usable) co_return usable;
    if (auto private_dirs = ensure_work_dirs(paths); !private_dirs) co_return private_dirs;
    if (auto above = check_settings_above(paths.work_dir); !above) co_return above;
    if (auto checkouts = ensure_checkout_dirs(paths, config.cargo_slots); !checkouts) co_return checkouts;
    // What git and cargo are given of the user's settings, as they are now.
    if (auto copied = write_child_homes(paths, env.git_config, tree ? &*tree : nullptr); !copied) co_return copied;
    // From here on every git and cargo step runs from the tree: the gates are watched
    // throughout.
    std::optional<GateWatch> watched;
    if (tree) {
        auto opened = GateWatch::open(paths, std::move(*tree));
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        watched.emplace(std::move(*opened));
    }
    GateWatch* const gates = watched ? &*watched : nullptr;
    if (auto trees = gates ? gates->check_trees(config.cargo_slots) : check_build_trees(paths, config.cargo_slots);
        !trees) {
        co_return trees;
    }
    // What git checks out from its object store, and every file cargo reads there, is what
    // the daemon's last use of the checkout left.
    if (auto began = begin_use(paths, TreeUse::checkout, config.cargo_slots); !began) co_return refuse(gates, began.error().display());
    auto prepared = co_await prepare_checkout(config, paths, env, limits, gates);
    // Whichever way the steps ended, what they left is what the next use begins from; a
    // preparation abandoned half way leaves no note, and the next use is refused.
    if (auto noted = end_use(paths, TreeUse::checkout, config.cargo_slots); !noted) {
        // Not handed on: the builder-loop is refused the checkouts, and they are made afresh.
        auto refused = refuse(gates, noted.error().display());
        if (prepared) co_return refused;
        MORVANE_WARN("home builder did not note its checkout", {{"error", refused.error().display()}});
    }
    co_return prepared;
}

namespace {

// The preparation's steps in the checkout, between its use's beginning and end.
Task<Status> prepare_checkout(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                              const PrepareLimits& limits, GateWatch* gates) {
    std::error_code ec;
    const fs::path bin = paths.hostd / "bin";
    const fs::path log = paths.log("prepare");
    const std::string repo = paths.repo.string();

    // Argument lists are named before each await: a braced list inside a co_await
    // expression trips g++ 12.
    auto git = [&](std::vector<std::string> args) {
        return run_git(paths, std::move(args), log, env, limits.git, gates);
    };
    // "--" ends the options: a repository URL or path is never read as one.
    std::vector<std::string> expand{"ls-remote", "--get-url", "--", config.repo_url};
    if (auto usable = co_await check_git_url(paths, std::move(expand), env, limits.git, gates); !usable) {
        co_return usable;
    }
    std::optional<std::string> cloned_from;
    if (!fs::is_directory(paths.repo / ".git", ec)) {
        std::vector<std::string> clone{"clone", "--no-checkout", "--", config.repo_url, repo};
        if (auto cloned = co_await git(std::move(clone)); !cloned) co_return cloned;
        cloned_from = config.repo_url;
    }
    if (auto own = co_await write_checkout_config(paths.repo, 0, cloned_from, paths, log, env, limits.git, gates); !own) {
        co_return own;
    }
    std::vector<std::string> origin{"-C", repo, "remote", "get-url", "origin"};
    if (auto usable = co_await check_git_url(paths, std::move(origin), env, limits.git, gates); !usable) {
        co_return usable;
    }
    // What is built is the commit the repository names, taken by its id: a reference in
    // the git directory is a file another name of the tree reaches, and one rewritten
    // there after the fetch wrote it would name any commit whose objects were put beside
    // it. An id names its content alone (replace objects are off for every git).
    auto origin_url = read_record(paths, origin_record(0));
    if (!origin_url) co_return std::unexpected(std::move(origin_url.error()));
    if (!*origin_url) co_return schema_error::fail("no record of where the builder checkout was cloned from");
    auto tip = co_await remote_dev(paths, **origin_url, log, env, limits.git, gates);
    if (!tip) co_return std::unexpected(std::move(tip.error()));
    const std::string commit = std::move(*tip);
    // The fetch reads the checkout's configuration: written afresh right before it, as
    // before each git run in the checkout, not a round trip earlier.
    if (auto own = co_await write_checkout_config(paths.repo, 0, std::nullopt, paths, log, env, limits.git, gates); !own) {
        co_return own;
    }
    std::vector<std::string> fetch{"-C", repo, "fetch", "origin", std::string(BRANCH_REF)};
    if (auto fetched = co_await git(std::move(fetch)); !fetched) co_return fetched;
    // git writes the checkout from what its git directory holds: what was put there while
    // the fetch ran is found first, and what was added to its configuration goes.
    if (auto own = check_git_dir(paths, 0); !own) co_return refuse(gates, own.error().display());
    if (auto own = co_await write_checkout_config(paths.repo, 0, std::nullopt, paths, log, env, limits.git, gates); !own) {
        co_return own;
    }
    // The fetch brought that commit: its ref names it. Otherwise the repository moved on
    // in between (or the ref was written by someone else); nothing is checked out, and the
    // next preparation asks again.
    std::vector<std::string> fetched_ref{"-C", repo, "rev-parse", "--verify", "--end-of-options", std::string(BRANCH)};
    auto fetched = co_await git_output(paths, std::move(fetched_ref), env, limits.git, gates);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (*fetched != commit) {
        co_return schema_error::fail(fmt::format("the fetch left {} naming {}, not {}, the commit the builder "
                                                 "repository's dev named just before; nothing is checked out",
                                                 BRANCH, *fetched, commit));
    }
    std::vector<std::string> checkout{"-C", repo, "checkout", "-f", "--detach", commit};
    if (auto checked = co_await git(std::move(checkout)); !checked) co_return checked;
    // A file git does not track is left by a checkout as it found it, and cargo and rustup
    // read settings from the tree they run in (.cargo/config.toml, rust-toolchain.toml):
    // whatever the tree holds beyond what git checked out goes, ignored files too.
    std::vector<std::string> clean{"-C", repo, "clean", "-ffdqx"};
    if (auto cleaned = co_await git(std::move(clean)); !cleaned) co_return cleaned;
    if (auto indexed = co_await reindex(paths, paths.repo, log, env, limits.git, gates); !indexed) {
        co_return indexed;
    }
    // What git checked out, noted at once and then held to git's own note: nothing built
    // from it leaves the tree unless it is still so (`checkout_held`).
    auto checked_out = CheckoutNote::take(paths, paths.repo);
    if (!checked_out) co_return refuse(gates, checked_out.error().display());
    if (auto same = co_await check_checked_out(paths, paths.repo, env, limits.git, gates); !same) co_return same;
    // And what git wrote is what the commit id names, from the objects' bytes the daemon
    // hashed itself: git's own checks pass a sub-tree stored under another's id. Where cargo
    // builds in memory, those very bytes are its checkout.
    auto space = BuildSpace::open(paths);
    if (!space) co_return std::unexpected(std::move(space.error()));
    if (*space) {
        if (auto left = leave_target(paths); !left) co_return refuse(gates, left.error().display());
    }
    if (auto named = co_await check_commit_checkout(paths, *checked_out, commit, log, env, limits.git, gates,
                                                    *space ? (*space)->checkout() : -1);
        !named) {
        co_return named;
    }
    const auto checkout_held = [&]() -> Status {
        if (auto same = checked_out->unchanged(); !same) return refuse(gates, same.error().display());
        if (auto head = head_is(paths.repo, commit); !head) return refuse(gates, head.error().display());
        return {};
    };
    // Right before a build leaves the tree: what cargo built from and into is still the
    // daemon's.
    const auto tree_held = [&]() -> Status {
        Status held = gates ? gates->check_trees(config.cargo_slots) : check_build_trees(paths, config.cargo_slots);
        if (held) held = checkout_held();
        return held;
    };
    for (std::uint32_t slot = 1; slot < config.cargo_slots; ++slot) {
        const fs::path slot_repo = paths.slot_repo(slot);
        // A new slot clone shares the main checkout's objects; its own configuration
        // names the repository, not the checkout it was cloned from, as its origin.
        std::optional<std::string> slot_cloned_from;
        if (!fs::is_directory(slot_repo / ".git", ec)) {
            std::vector<std::string> clone{"clone", "--shared", "--", repo, slot_repo.string()};
            if (auto cloned = co_await git(std::move(clone)); !cloned) co_return cloned;
            slot_cloned_from = config.repo_url;
            // What git just wrote as the slot's borrowed objects is replaced by the daemon's
            // own text, which every later look compares with.
            if (auto owned = own_borrowed_objects(paths, slot_repo); !owned) {
                co_return std::unexpected(std::move(owned.error()));
            }
        }
        if (auto own = co_await write_checkout_config(slot_repo, slot, slot_cloned_from, paths, log, env, limits.git, gates); !own) {
            co_return own;
        }
        std::vector<std::string> slot_origin{"-C", slot_repo.string(), "remote", "get-url", "origin"};
        if (auto usable = co_await check_git_url(paths, std::move(slot_origin), env, limits.git, gates); !usable) {
            co_return usable;
        }
    }

    const ReleaseBuild release{config, paths, env,         (paths.repo / "Cargo.toml").string(),
                               path_text(paths.build_target()), log, limits.cargo, gates, *space ? &**space : nullptr};
    if (auto held = checkout_held(); !held) co_return held;
    auto loop = co_await release.build(BUILDER_LOOP, BUILDER_LOOP, "cargo build builder-loop");
    if (!loop) co_return std::unexpected(std::move(loop.error()));
    if (auto held = tree_held(); !held) co_return held;
    if (auto installed = install_build(loop->get(), paths.binary(), paths, BUILDER_LOOP_BUILD,
                                       "stage built builder-loop", "install builder-loop");
        !installed) {
        co_return installed;
    }
    if (auto written = write_revision(paths.revision_file(), commit); !written) co_return written;
    MORVANE_INFO("home builder-loop built", {{"revision", commit}});

    // Best effort, but a build that failed because of the tree ends the preparation too.
    if (auto held = checkout_held(); !held) co_return held;
    auto hostd = co_await release.build(HOSTD_PACKAGE, HOSTD);
    if (auto held = tree_held(); !held) co_return held;
    if (!hostd) {
        MORVANE_WARN("building morvane-hostd for self-update failed", {{"error", hostd.error().display()}});
    } else if (auto staged = stage_hostd(hostd->get(), paths); !staged) {
        MORVANE_WARN("staging morvane-hostd for self-update failed", {{"error", staged.error().display()}});
    }

    // Indexed: a range-for over an array inside a coroutine trips g++ 12.
    for (std::size_t i = 0; i < MANAGED_TOOLS.size(); ++i) {
        const ManagedTool& tool = MANAGED_TOOLS[i];
        const std::string name(tool.bin);
        if (auto held = checkout_held(); !held) co_return held;
        auto built = co_await release.build(tool.package, tool.bin);
        if (auto held = tree_held(); !held) co_return held;
        if (!built) {
            MORVANE_WARN("building a managed CLI binary failed", {{"error", built.error().display()}, {"binary", name}});
            continue;
        }
        if (auto installed = stage_copy(built->get(), bin / name, fmt::format("stage built {}", name),
                                        fmt::format("install {}", name));
            !installed) {
            MORVANE_WARN("installing a managed CLI binary failed",
                         {{"error", installed.error().display()}, {"binary", name}});
        }
    }
    // The checkouts are handed on to the builder-loop, whose gits are told no git directory:
    // each holds only what git makes there, and the configuration the daemon writes,
    // whatever was added to it while cargo ran.
    if (auto own = check_git_dirs(paths, config.cargo_slots); !own) co_return refuse(gates, own.error().display());
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(config.cargo_slots, 1); ++slot) {
        if (auto own = co_await write_checkout_config(paths.slot_repo(slot), slot, std::nullopt, paths, log, env,
                                                      limits.git, gates);
            !own) {
            co_return own;
        }
    }
    // The builder-loop checks out and builds in the slot checkouts as root: each is handed
    // on holding what its HEAD does and nothing beside it, whatever its index says; a file
    // rewritten there through another name while the preparation ran is written anew from
    // the object store, and the other name keeps the old file.
    for (std::uint32_t slot = 1; slot < config.cargo_slots; ++slot) {
        const std::string slot_repo = paths.slot_repo(slot).string();
        if (auto indexed = co_await reindex(paths, slot_repo, log, env, limits.git, gates); !indexed) {
            co_return indexed;
        }
        std::vector<std::string> reset{"-C", slot_repo, "reset", "-q", "--hard"};
        if (auto done = co_await git(std::move(reset)); !done) co_return done;
        std::vector<std::string> slot_clean{"-C", slot_repo, "clean", "-ffdqx"};
        if (auto cleaned = co_await git(std::move(slot_clean)); !cleaned) co_return cleaned;
        // What it holds is what its HEAD's id names, as for the main checkout.
        std::vector<std::string> slot_head{"-C", slot_repo, "rev-parse", "--verify", "--end-of-options", "HEAD"};
        auto head = co_await git_output(paths, std::move(slot_head), env, limits.git, gates);
        if (!head) co_return std::unexpected(std::move(head.error()));
        if (!object_id(*head)) co_return schema_error::fail(fmt::format("{} has no commit checked out", slot_repo));
        auto slot_note = CheckoutNote::take(paths, slot_repo);
        if (!slot_note) co_return refuse(gates, slot_note.error().display());
        if (auto named = co_await check_commit_checkout(paths, *slot_note, *head, log, env, limits.git, gates);
            !named) {
            co_return named;
        }
    }
    co_return Status{};
}

}  // namespace

}  // namespace morvane::host_core::builder
