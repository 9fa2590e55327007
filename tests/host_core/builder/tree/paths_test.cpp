#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "host_core/builder/tree/paths.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::listen_at;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(BuilderPaths, LayoutUnderTheWorkDirectory) {
    const BuilderPaths paths("/w");
    const std::pair<fs::path, std::string> cases[] = {
        {paths.work_dir, "/w"},
        {paths.repo, "/w/builder/repo"},
        {paths.target, "/w/builder/target"},
        {paths.hostd, "/w/hostd"},
        {paths.binary(), "/w/hostd/bin/morvane-builder-loop"},
        {paths.staged_hostd(), "/w/hostd/bin/morvane-hostd"},
        {paths.revision_file(), "/w/hostd/bin/revision"},
        {paths.build_target(), "/w/hostd/bin-build"},
        {paths.git_config(), "/w/hostd/gitconfig"},
        {paths.throttle_file(), "/w/hostd/throttle.json"},
        {paths.tunnel_dir(), "/w/hostd/tunnel"},
        {paths.legacy_registry_config(), "/w/hostd/registry/config.json"},
        {paths.log("builder-loop"), "/w/hostd/logs/builder-loop.log"},
        {paths.slot_repo(0), "/w/builder/repo"},
        {paths.slot_repo(2), "/w/builder/repo-s2"},
        // Beside the work directory, outside it.
        {paths.record_dir(), "/w.record"},
        {paths.staged_hostd_digest(), "/w.record/morvane-hostd.sha256"},
        {BuilderPaths("/srv/builds/").record_dir(), "/srv/builds.record"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(path.string(), expected);
    EXPECT_EQ(paths.slot_repo(2).parent_path(), paths.repo.parent_path());
}

TEST(BuilderToolPath, DaemonPathThenCargoThenFallbacksEachOnce) {
    struct Case {
        std::optional<std::string_view> path;
        std::optional<fs::path> cargo_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/bin:/usr/local/bin", "/Users/a/.cargo",
         "/usr/bin:/usr/local/bin:/Users/a/.cargo/bin:/opt/homebrew/bin:/opt/local/bin:/bin"},
        {std::nullopt, "/Users/a/.cargo",
         "/Users/a/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin"},
        {std::nullopt, std::nullopt, "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin"},
        // Entries compare as paths: a trailing or doubled separator is the same entry.
        {"/usr/bin/:/bin:/usr//bin:/bin/.", std::nullopt, "/usr/bin/:/bin:/opt/homebrew/bin:/usr/local/bin:/opt/local/bin"},
        // Empty and relative entries would make children search their working directory.
        {":.:bin:/x::", std::nullopt, "/x:/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin"},
        // A home directory holding ":" cannot be part of a path list.
        {"/x", "/home/a:b/.cargo", "/x:/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool_path_from(c.path, c.cargo_home), c.expected) << c.path.value_or("(unset)");
    }
}

// The children look their own programs up on the tool path (cargo its rustc, git its ssh):
// a directory another user owns or may add names to is left out of it, wherever it stands.
// One of root's below a sticky directory stays, as a home there does: cargo's bin with it.
TEST(BuilderToolPath, LeavesOutDirectoriesAnotherUserCouldAddAProgramTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    for (const char* name : {"ours", "theirs", "open", "sticky/bin", "sticky/home/.cargo/bin"}) {
        fs::create_directories(dir / name);
    }
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(dir / "open", fs::perms(0777));
    fs::permissions(dir / "sticky", static_cast<fs::perms>(01777));
    fs::permissions(dir / "sticky/home", fs::perms(0700));
    ScopedEnv home("HOME", (dir / "sticky/home").string());
    ScopedEnv cargo("CARGO_HOME", std::nullopt);
    ScopedEnv rustup("RUSTUP_HOME", std::nullopt);
    ScopedEnv path("PATH", fmt::format("{}:{}:{}:{}:{}:/usr/bin", (dir / "theirs").string(), (dir / "open").string(),
                                       (dir / "ours").string(), (dir / "sticky").string(), (dir / "sticky/bin").string()));
    const std::string found = tool_path();
    EXPECT_TRUE(found.starts_with(fmt::format("{}:{}:/usr/bin:{}:", (dir / "ours").string(), (dir / "sticky/bin").string(),
                                              (dir / "sticky/home/.cargo/bin").string())))
        << found;
    for (const char* refused : {"theirs", "open", "sticky"}) {
        EXPECT_EQ((":" + found + ":").find(":" + (dir / refused).string() + ":"), std::string::npos) << found;
    }
}

TEST(BuilderToolPath, FindToolTakesTheFirstRegularFileAndNeverTheWorkingDirectory) {
    TempDir dir;
    fs::create_directories(dir / "a" / "git");  // a directory of the tool's name is skipped
    testing::write_file(dir / "b" / "git", "not executable, still found");
    testing::write_file(dir / "c" / "git", "");
    testing::write_file(dir / "cwd" / "cargo", "");
    const std::string search = fmt::format("{}:{}:{}", (dir / "a").string(), (dir / "b").string(), (dir / "c").string());
    EXPECT_EQ(find_tool("git", search), dir / "b" / "git");
    EXPECT_EQ(find_tool("ssh", search), std::nullopt);

    const fs::path old = fs::current_path();
    fs::current_path(dir / "cwd");
    EXPECT_EQ(find_tool("cargo", ":.:cwd:" + search), std::nullopt);
    fs::current_path(old);
}

TEST(BuilderChildEnv, BaseEnvKeepsOnlyTheListedVariablesThatAreValidText) {
    ScopedEnv home("HOME", "/home/builder");
    ScopedEnv user("USER", std::nullopt);
    ScopedEnv logname("LOGNAME", "builder");
    ScopedEnv lang("LANG", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", "/tmp/\xff");
    ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);  // what it names is checked: see below
    ScopedEnv key("MORVANE_API_KEY", "secret");
    ScopedEnv path("PATH", "/daemon/only");
    ScopedEnv cargo("CARGO_HOME", std::nullopt);
    ScopedEnv rustup("RUSTUP_HOME", "/opt/rustup");
    const ChildEnv env{"/tools:/usr/bin", "/srv/w/hostd/gitconfig", "/srv/w/"};
    const EnvList expected{
        {"PATH", "/tools:/usr/bin"},
        {"GIT_CONFIG_GLOBAL", "/srv/w/hostd/gitconfig"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_SSH_COMMAND", "ssh -o ControlMaster=no -o ControlPath=none"},
        {"GIT_NO_REPLACE_OBJECTS", "1"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_COUNT", "8"},
        {"GIT_CONFIG_KEY_0", "http.followRedirects"},
        {"GIT_CONFIG_VALUE_0", "false"},
        {"GIT_CONFIG_KEY_1", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_1", "/dev/null"},
        {"GIT_CONFIG_KEY_2", "core.useReplaceRefs"},
        {"GIT_CONFIG_VALUE_2", "false"},
        {"GIT_CONFIG_KEY_3", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_3", "false"},
        {"GIT_CONFIG_KEY_4", "core.commitGraph"},
        {"GIT_CONFIG_VALUE_4", "false"},
        {"GIT_CONFIG_KEY_5", "core.splitIndex"},
        {"GIT_CONFIG_VALUE_5", "false"},
        {"GIT_CONFIG_KEY_6", "init.templateDir"},
        {"GIT_CONFIG_VALUE_6", ""},
        {"GIT_CONFIG_KEY_7", "gc.autoDetach"},
        {"GIT_CONFIG_VALUE_7", "false"},
        {"HOME", "/srv/w/hostd/home"},
        {"XDG_CONFIG_HOME", "/srv/w/hostd/home/.config"},
        {"GIT_TEMPLATE_DIR", "/srv/w/hostd/git-template"},
        {"CARGO_HOME", "/srv/w/hostd/cargo"},
        {"RUSTUP_HOME", "/opt/rustup"},
        {"LOGNAME", "builder"},
        {"GIT_CEILING_DIRECTORIES", "/srv"},
        {"RUSTC_WRAPPER", ""},
        {"RUSTC_WORKSPACE_WRAPPER", ""},
    };
    EXPECT_EQ(base_env(env), expected);

    // A home another user may write in is given to no child, not even rustup's home in it:
    // each start is refused first.
    TempDir shared;
    fs::permissions(shared.path(), static_cast<fs::perms>(01777));
    ScopedEnv open_home("HOME", shared.path().string());
    ScopedEnv rustup_in_home("RUSTUP_HOME", std::nullopt);
    for (const auto& [name, value] : base_env(env)) {
        EXPECT_TRUE(name != "RUSTUP_HOME" && !value.starts_with(shared.path().string())) << name << "=" << value;
    }
    EXPECT_FALSE(tool_homes().has_value());
}

// git and the ssh it starts (as the tunnel's ssh, and cargo, rustc and git for their
// temporary files) are given the daemon's agent and temporary directory only where no
// other user can change what they name: a real git, whose ssh reports what it was given,
// with real agents of root's and of uid 65534's. One left out is logged saying why.
TEST(BuilderChildEnv, TheAgentAndTheTemporaryDirectoryArePassedOnlyWhereNoOtherUserCanChangeThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const fs::path ours = dir / "ours", theirs = dir / "theirs", sticky = dir / "sticky", open = dir / "open",
                   moved = dir / "moved", their_way = dir / "their-way", home = dir / "home";
    for (const auto& made : {ours, theirs, sticky, open, moved, their_way / "inner", home}) fs::create_directories(made);
    test::chmod_to(dir.path(), 0755);  // so that uid 65534 reaches a directory of theirs in it
    for (const auto& closed : {ours, theirs, moved, their_way / "inner", home}) test::chmod_to(closed, 0700);
    test::chmod_to(sticky, 01777);
    test::chmod_to(open, 0777);
    test::give_away(theirs);
    test::give_away(their_way);

    const auto agent_of = [](uid_t uid, const fs::path& socket) {
        return listen_at(uid, {"/usr/bin/ssh-agent", "-D", "-a", socket.string()}, socket);
    };
    auto root_agent = agent_of(0, ours / "agent");
    auto their_agent = agent_of(test::NOBODY, theirs / "agent");
    auto agent_in_sticky = agent_of(0, sticky / "agent");
    // Bound by uid 65534, then moved into a directory of root's and given to root: the
    // socket file is root's, its listener is not.
    auto moved_agent = agent_of(test::NOBODY, theirs / "moving");
    ASSERT_TRUE(root_agent && their_agent && agent_in_sticky && moved_agent);
    fs::rename(theirs / "moving", moved / "agent");
    ASSERT_EQ(::lchown((moved / "agent").c_str(), 0, 0), 0);
    fs::create_symlink(ours / "agent", ours / "their-link");
    test::give_away(ours / "their-link");

    // git runs the ssh it finds on its PATH, which reports its environment.
    const fs::path tools = dir / "tools";
    testing::write_script(tools / "ssh", "#!/bin/sh\nenv >\"$(dirname \"$0\")/env\"\nexit 255\n");
    ScopedEnv path("PATH", tools.string() + ":/usr/bin");
    ScopedEnv home_var("HOME", home.string());
    ScopedEnv cargo("CARGO_HOME", std::nullopt);
    ScopedEnv rustup("RUSTUP_HOME", std::nullopt);
    const ChildEnv env{tool_path(), dir / "gitconfig", dir / "work"};
    auto git = launch::find_on_path("git", env.path);
    ASSERT_TRUE(git.found) << env.path;

    struct Case {
        const char* variable;
        fs::path value;
        std::string reason;  // empty: passed
    };
    const auto named = [](const fs::path& path, std::string_view rest) { return path.string() + std::string(rest); };
    const Case cases[] = {
        {"SSH_AUTH_SOCK", ours / "agent", ""},
        {"SSH_AUTH_SOCK", theirs / "agent", named(theirs, " is owned by uid 65534")},
        {"SSH_AUTH_SOCK", sticky / "agent", named(sticky, " can be written by group or others (mode 1777)")},
        {"SSH_AUTH_SOCK", moved / "agent",
         fmt::format("connect to {}: listened to by uid 65534, neither root nor this user", (moved / "agent").string())},
        {"SSH_AUTH_SOCK", ours / "their-link", named(ours / "their-link", " is a symbolic link owned by uid 65534")},
        {"SSH_AUTH_SOCK", ours, named(ours, " is not a socket")},
        {"TMPDIR", ours, ""},
        // Others may add names there, as in /tmp, which the programs are written for.
        {"TMPDIR", sticky, ""},
        {"TMPDIR", theirs, named(theirs, " is owned by uid 65534")},
        {"TMPDIR", open, named(open, " can be written by group or others (mode 0777)")},
        {"TMPDIR", their_way / "inner", named(their_way, " is owned by uid 65534")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}={}", c.variable, c.value.string()));
        const std::string variable = c.variable;
        ScopedEnv agent("SSH_AUTH_SOCK", variable == "SSH_AUTH_SOCK" ? std::optional(c.value.string()) : std::nullopt);
        ScopedEnv tmpdir("TMPDIR", variable == "TMPDIR" ? std::optional(c.value.string()) : std::nullopt);
        fs::remove(tools / "env");
        LogCapture logs;

        launch::Launch run(*git.found, {"ls-remote", "ssh://git.invalid/repo"});
        for (const auto& [name, value] : base_env(env)) run.env.set(name, value);
        ASSERT_TRUE(runtime::block_on(launch::output(std::move(run))));

        const std::string seen = "\n" + testing::read_file(tools / "env");
        ASSERT_NE(seen.find("\nGIT_CONFIG_GLOBAL="), std::string::npos) << "git's ssh did not run";
        const auto left_out = logs.named("variable left out");
        if (c.reason.empty()) {
            EXPECT_NE(seen.find(fmt::format("\n{}={}\n", variable, c.value.string())), std::string::npos) << seen;
            EXPECT_TRUE(left_out.empty()) << left_out[0];
            continue;
        }
        EXPECT_EQ(seen.find("\n" + variable + "="), std::string::npos) << seen;
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out[0]["variable"], variable);
        EXPECT_EQ(left_out[0]["value"], c.value.string());
        EXPECT_EQ(left_out[0]["reason"], c.reason);
    }
}

// A checkout's own files rank below what every builder child is given: a git run in the
// builder's environment, as the preparation's, the builder-loop's and theirs are, checks
// out the tree its commit names and runs no program the checkout names, where a plain git
// takes the replacement or runs the program.
TEST(BuilderChildEnv, AGitOfTheBuilderChecksOutTheTreeItsCommitNamesAndRunsNothingTheCheckoutNames) {
    TempDir dir;
    const fs::path upstream = dir / "upstream", ran = dir / "ran", program = dir / "program";
    testing::write_script(program, fmt::format("#!/bin/sh\necho \"$0\" >> {}\n", ran.string()));
    testing::shell(fmt::format("git init -q -b dev {0} && mkdir {0}/src && echo genuine > {0}/src/main.rs && "
                               "git -C {0} add . && git -C {0} -c user.name=t -c user.email=t@t commit -qm one",
                               upstream.string()));
    const ChildEnv env{"/usr/bin:/bin", dir / "gitconfig", dir / "work"};
    std::string builder = "env -i";
    for (const auto& [name, value] : base_env(env)) builder += fmt::format(" {}='{}'", name, value);
    // What the builder-loop does in a slot: the tree of HEAD written afresh, then its status.
    const auto check_out = [&](const fs::path& checkout, const std::string& with) {
        testing::shell(fmt::format("cd {} && rm -f .git/index src/main.rs && {} sh -c 'git checkout -q -f --detach HEAD "
                                   "&& git status --porcelain' >/dev/null 2>&1",
                                   checkout.string(), with));
        return testing::read_file(checkout / "src" / "main.rs");
    };
    const std::string replace = "git update-ref refs/replace/$(git rev-parse HEAD:src) $(printf '100644 blob %s\\tmain.rs\\n' "
                                "$(echo theirs | git hash-object -w --stdin) | git mktree)";
    const std::pair<const char*, std::string> cases[] = {
        {"a replace ref in packed-refs", replace + " && git pack-refs --all"},
        {"a replace ref of its own", replace},
        {"a replace ref with useReplaceRefs set", replace + " && git config core.useReplaceRefs true"},
        {"an fsmonitor", "git config core.fsmonitor " + program.string()},
        {"a hooks directory", fmt::format("mkdir hooks && cp {} hooks/post-checkout && git config core.hooksPath $PWD/hooks",
                                          program.string())},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [what, setup] = cases[i];
        SCOPED_TRACE(what);
        const fs::path checkout = dir / fmt::format("checkout-{}", i);
        testing::shell(fmt::format("git clone -q {} {} && cd {} && {}", upstream.string(), checkout.string(),
                                   checkout.string(), setup));
        // The checkout's files are real: a plain git takes them.
        const std::string plain = check_out(checkout, "GIT_CONFIG_GLOBAL=/dev/null");
        ASSERT_TRUE(plain == "theirs\n" || fs::exists(ran)) << plain;
        fs::remove(ran);

        EXPECT_EQ(check_out(checkout, builder), "genuine\n");
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    }
}

// git stops looking for a repository at the directory holding the work directory, named
// as written and where it really lies: git compares the real path it runs in with them.
TEST(BuilderChildEnv, GitStopsAboveTheWorkDirectoryAlsoWhereALinkLeads) {
    TempDir dir;
    fs::create_directories(dir / "real" / "deep");
    fs::create_directory_symlink(dir / "real" / "deep", dir / "link");
    const ChildEnv env{"/usr/bin", dir / "gitconfig", dir / "link" / "work"};
    std::optional<std::string> ceiling;
    for (const auto& [name, value] : base_env(env)) {
        if (name == "GIT_CEILING_DIRECTORIES") ceiling = value;
    }
    EXPECT_EQ(ceiling, fmt::format("{}:{}", (dir / "link").string(), (dir / "real" / "deep").string()));
}

TEST(BuilderLog, OpenLogAppendsUpToTheLimitAndEmptiesAboveIt) {
    TempDir dir;
    const fs::path log = dir / "logs" / "nested" / "x.log";
    {
        auto file = open_log(log);  // creates the directories
        ASSERT_TRUE(file) << file.error().display();
        ASSERT_EQ(::write(file->get(), "abc", 3), 3);
    }
    for (const auto& [size, kept] : {std::pair{LOG_TRUNCATE_BYTES, true}, std::pair{LOG_TRUNCATE_BYTES + 1, false}}) {
        fs::resize_file(log, size);
        auto file = open_log(log);
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file->get(), "z", 1), 1);
        file = UniqueFd();
        EXPECT_EQ(fs::file_size(log), kept ? size + 1 : 1u) << size;
    }
}

TEST(BuilderLog, OpenLogFailuresNameTheirStep) {
    TempDir dir;
    testing::write_file(dir / "file", "");
    auto no_dir = open_log(dir / "file" / "logs" / "x.log");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message->text, "create builder log dir");
    EXPECT_FALSE(no_dir.error().message->detail.empty());

    fs::create_directories(dir / "logs" / "x.log");
    auto not_a_file = open_log(dir / "logs" / "x.log");
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error().display(), fmt::format("open {} (Is a directory)", (dir / "logs" / "x.log").string()));
}

TEST(BuilderFiles, AFileReadBackWholeIsARegularFileOfAtMostAMebibyte) {
    // The revision file is read on every turn, before the work directory is checked.
    TempDir dir;
    testing::write_file(dir / "revision", " 0123abcd\n");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "endless");
    testing::write_file(dir / "limit", std::string(SMALL_FILE_BYTES, 'a'));
    testing::write_file(dir / "larger", std::string(SMALL_FILE_BYTES + 1, 'a'));
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"revision", "0123abcd"}, {"fifo", std::nullopt},       {"endless", std::nullopt},
        {"missing", std::nullopt}, {"limit", std::string(SMALL_FILE_BYTES, 'a')}, {"larger", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(read_trimmed(dir / name), expected) << name;
}

TEST(BuilderChildEnv, BuilderIdNamesTheHost) {
    EXPECT_EQ(builder_id("mac-mini"), "home-mac-mini");
    EXPECT_EQ(builder_id(""), "home-");
}

}  // namespace
}  // namespace morvane::host_core::builder
