// Preparation against a real git remote (a local bare repository) with cargo as a
// stand-in that writes what it was asked to build where cargo would.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/prepare.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/git_https.hpp"
#include "host_core/support/in_child.hpp"
#include "host_core/support/loopback_sshd.hpp"
#include "host_core/support/owners.hpp"
#include "host_core/support/squatter.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A program that notes its name and the uid it runs as in `ran`, then does `then`.
void write_noting_program(const fs::path& path, const fs::path& ran, std::string_view then) {
    testing::write_script(path, fmt::format("#!/bin/sh\necho \"{} $(id -u)\" >> {}\n{}\n", path.filename().string(),
                                            ran.string(), then));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class Prepare : public ::testing::Test {
public:
    void SetUp() override {
        testing::write_cargo_stand_in(tools.path());
        testing::write_script(tools / "ssh", "#!/bin/sh\nexit 0\n");
        config.repo_url = origin.url();
    }

    Status run(PrepareLimits limits = {}, std::optional<ChildEnv> env = std::nullopt) {
        return testing::run_task(prepare(
            config, paths, env.value_or(ChildEnv{search_path.value_or(tool_path()), paths.git_config(), paths.work_dir}),
            limits));
    }

    // A program of uid 65534's in a directory of theirs below the scratch directory (opened
    // for them to walk), noting its runs in `ran`, then doing `then`.
    fs::path their_program(std::string_view name, const fs::path& ran, std::string_view then) const {
        fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
        const fs::path program = scratch / "theirs" / name;
        write_noting_program(program, ran, then);
        testing::shell(fmt::format("chown -R 65534:65534 {}", program.parent_path().string()));
        return program;
    }

    // A tool search path holding git and ssh but no cargo: the machine may have one of its
    // own where the daemon also looks.
    std::string without_cargo() const {
        const fs::path dir = scratch / "without-cargo";
        fs::create_directories(dir);
        for (const fs::path& tool : {fs::path("/usr/bin/git"), tools / "ssh"}) {
            if (!fs::exists(dir / tool.filename())) fs::create_symlink(tool, dir / tool.filename());
        }
        return dir.string();
    }

    // A work directory below `dir`, made as the daemon makes one, and its watch.
    void use_watched(const TempDir& dir, TreeWatch& tree) {
        paths = BuilderPaths(dir / "w");
        tree = TreeWatch();
        ASSERT_TRUE(tree.remake(paths, config.cargo_slots));
    }

    // The preparation with the gates watched by `tree`.
    Status run_watched(const TreeWatch& tree) {
        return testing::run_task(prepare(config, paths, ChildEnv{tool_path(), paths.git_config(), paths.work_dir}, {}, tree));
    }

    std::string git(const fs::path& repo, const std::string& args) const {
        return trimmed(testing::shell(fmt::format("git -C {} {}", repo.string(), args)));
    }

    // Real cargo in place of the stand-in, and a workspace of the four packages in the
    // repository, the daemon's with a build script.
    void use_real_cargo() {
        fs::remove(tools / "cargo");
        const std::pair<const char*, const char*> packages[] = {{"morvane-builder-loop", ""},
                                                                {"morvane-host-core", "morvane-hostd"},
                                                                {"morvane-ci-cli", "mci"},
                                                                {"morvane-agent-cli", "mgc"}};
        std::string members;
        for (const auto& [package, bin] : packages) {
            members += fmt::format("\"{}\", ", package);
            std::string manifest =
                fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n", package);
            if (*bin) manifest += fmt::format("[[bin]]\nname = \"{}\"\npath = \"src/main.rs\"\n", bin);
            testing::write_file(origin.clone / package / "Cargo.toml", manifest);
            testing::write_file(origin.clone / package / "src" / "main.rs",
                                fmt::format("fn main() {{ println!(\"{} 1\"); }}\n", *bin ? bin : package));
        }
        testing::write_file(origin.clone / "morvane-host-core" / "build.rs",
                            "fn main() { println!(\"cargo:rerun-if-changed=build.rs\"); }\n");
        testing::write_file(origin.clone / "Cargo.toml",
                            fmt::format("[workspace]\nmembers = [{}]\nresolver = \"2\"\n", members));
        lock_workspace(Fetch::offline);
    }

    enum class Fetch { offline, online };
    // The workspace's Cargo.lock made afresh by real cargo and committed.
    void lock_workspace(Fetch fetch) {
        testing::shell(fmt::format("cd {} && HOME={} /usr/bin/cargo generate-lockfile{} 2>&1", origin.clone.string(),
                                   (scratch / "home").string(), fetch == Fetch::offline ? " --offline" : ""));
        origin.commit("Cargo.lock", testing::read_file(origin.clone / "Cargo.lock"));
    }

    // `dep`, a crate of a git repository of its own with a build script; the daemon says
    // `dep::v()`, 1.
    fs::path git_dependency() {
        const fs::path dep = scratch / "dep";
        testing::write_file(dep / "Cargo.toml",
                            "[package]\nname = \"dep\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
        testing::write_file(dep / "build.rs", "fn main() {}\n");
        testing::write_file(dep / "src" / "lib.rs", "pub fn v() -> u32 { 1 }\n");
        git(dep, "init -q -b main && git -C " + dep.string() + " add -A && git -C " + dep.string() +
                     " -c user.name=t -c user.email=t@example.net commit -qm dep");
        return dep;
    }

    // The daemon's package depending on the git repository `dep` (and on what `more` adds to
    // its dependencies), and saying `dep::v()`.
    void depend_on(const fs::path& dep, std::string_view more = "") {
        const fs::path hostd = origin.clone / "morvane-host-core";
        testing::write_file(hostd / "Cargo.toml",
                            testing::read_file(hostd / "Cargo.toml") +
                                fmt::format("[dependencies]\ndep = {{ git = \"file://{}\" }}\n{}", dep.string(), more));
        testing::write_file(hostd / "src" / "main.rs", "fn main() { println!(\"morvane-hostd {}\", dep::v()); }\n");
    }

    // `use_real_cargo`'s workspace, where the daemon's package depends on `dep`, a crate of
    // a git repository with a build script, which cargo fetches into its home and unpacks
    // there once (the daemon says `dep::v()`, 1), prepared once in a work directory below
    // `dir` watched by `tree`.
    void prepared_with_git_dependency(const TempDir& dir, TreeWatch& tree) {
        use_real_cargo();
        depend_on(git_dependency());
        lock_workspace(Fetch::online);
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    }

    // A genuine commit that has cargo build `use_git_dependency`'s crate and its build
    // script again, at optimisation level `level` (`workspace` the workspace's manifest
    // without one), prepared; the daemon then says "morvane-hostd {level + 1} 1", and
    // nothing of uid 65534's ran (`ran`).
    void rebuild_dependency(const TreeWatch& tree, const std::string& workspace, int level) {
        testing::write_file(origin.clone / "Cargo.toml",
                            workspace + fmt::format("[profile.release]\nopt-level = {0}\n"
                                                    "[profile.release.build-override]\nopt-level = {0}\n",
                                                    level));
        origin.commit("morvane-host-core/src/main.rs",
                      fmt::format("fn main() {{ println!(\"morvane-hostd {} {{}}\", dep::v()); }}\n", level + 1));
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        EXPECT_EQ(hostd_version(), fmt::format("morvane-hostd {} 1\n", level + 1));
    }

    // What a test put in the checkout, taken as what the daemon's last use of it left (a
    // change since is refused, use_note.hpp): the preparation's own defences behind that
    // note are what is tested.
    void taken_as_left() { ASSERT_TRUE(end_use(paths, TreeUse::checkout, config.cargo_slots)); }

    // A preparation on a thread of its own, held by a build script of its that writes
    // `building` (what it wrote is `said`; empty when the preparation ended first) and then
    // waits for the test's `go`.
    class HeldPreparation {
    public:
        HeldPreparation(const std::function<Status()>& run, const fs::path& building)
            : thread_([this, run] {
                  prepared_ = run();
                  ended_ = true;
              }) {
            while ((!fs::exists(building) || testing::read_file(building).empty()) && !ended_) {
                std::this_thread::sleep_for(20ms);
            }
            if (!ended_) said = testing::read_file(building);
        }
        // Lets the build script go; how the preparation ended.
        Status finish(const fs::path& go) {
            testing::write_file(go, "");
            thread_.join();
            return *prepared_;
        }

        std::string said;

    private:
        std::optional<Status> prepared_;
        std::atomic<bool> ended_ = false;
        std::thread thread_;
    };

    // What the staged daemon says it is.
    std::string hostd_version() const { return testing::shell(paths.staged_hostd().string() + " --version"); }

    std::vector<std::string> cargo_calls() const { return lines_of(testing::read_file(tools / "cargo.calls")); }

    // uid 65534's object, in a directory open to all, whose constructor records who ran it
    // in `ran`.
    fs::path recording_object() {
        fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
        fs::create_directories(attack);
        fs::permissions(attack, static_cast<fs::perms>(0777));
        return testing::make_recording_object(attack, ran);
    }

    LogCapture logs;
    TempDir scratch;
    const fs::path attack = scratch / "attack";
    const fs::path ran = attack / "ran";
    TempDir tools;
    TempDir work;
    ScopedEnv home{"HOME", (scratch / "home").string()};
    ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    ScopedEnv key{"MORVANE_API_KEY", "secret-api-key"};
    testing::Origin origin = testing::make_origin(scratch.path());
    BuilderPaths paths{work.path()};
    BuilderConfig config;
    std::optional<std::string> search_path;  // in place of the one the daemon finds

    // Real cargo as rustup runs it, when there is one (`use_real_cargo`'s workspace):
    // rustup's proxy first on the tool path, with root's rustup home.
    bool use_rustups_cargo() {
        if (!fs::exists("/root/.cargo/bin/cargo") || !fs::exists("/root/.rustup/settings.toml")) return false;
        use_real_cargo();
        rustup_path.emplace("PATH", tools.path().string() + ":/root/.cargo/bin:/usr/bin:/bin");
        rustup_home.emplace("RUSTUP_HOME", "/root/.rustup");
        return true;
    }
    std::optional<ScopedEnv> rustup_path;
    std::optional<ScopedEnv> rustup_home;
};

TEST_F(Prepare, ChecksOutDevBuildsAndInstallsEverything) {
    config.cargo_slots = 3;
    config.jobs = 4;
    testing::write_file(tools / "product-morvane-hostd", "daemon build 1");
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));

    const std::string head = git(origin.clone, "rev-parse HEAD");
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), head);
    EXPECT_EQ(git(paths.repo, "symbolic-ref -q HEAD || echo detached"), "detached");
    EXPECT_EQ(testing::read_file(paths.revision_file()), head + "\n");
    EXPECT_EQ(testing::read_file(paths.binary()), "#!/bin/sh\necho morvane-builder-loop\n");
    EXPECT_EQ(fs::status(paths.binary()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(testing::read_file(paths.staged_hostd()), "daemon build 1");
    EXPECT_EQ(testing::read_file(paths.hostd / "bin" / "mci"), "#!/bin/sh\necho mci\n");
    EXPECT_EQ(testing::read_file(paths.hostd / "bin" / "mgc"), "#!/bin/sh\necho mgc\n");
    for (const char* leftover : {"morvane-builder-loop.new", "morvane-hostd.new", "mci.new", "mgc.new"}) {
        EXPECT_FALSE(fs::exists(paths.hostd / "bin" / leftover)) << leftover;
    }

    // Slot checkouts share the main one's objects but name the repository as origin.
    for (const std::uint32_t slot : {1u, 2u}) {
        const fs::path slot_repo = paths.slot_repo(slot);
        EXPECT_EQ(git(slot_repo, "remote get-url origin"), origin.url()) << slot;
        EXPECT_TRUE(fs::exists(slot_repo / ".git" / "objects" / "info" / "alternates")) << slot;
    }
    EXPECT_FALSE(fs::exists(paths.slot_repo(3)));
    EXPECT_EQ(git(paths.repo, "remote get-url origin"), origin.url());

    // Four cargo runs in the checkout, in this order, with the builder's environment only.
    const auto calls = cargo_calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::string manifest = (paths.repo / "Cargo.toml").string();
    const std::pair<const char*, const char*> builds[] = {{"morvane-builder-loop", "morvane-builder-loop"},
                                                          {"morvane-host-core", "morvane-hostd"},
                                                          {"morvane-ci-cli", "mci"},
                                                          {"morvane-agent-cli", "mgc"}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i], fmt::format("cwd={} args=build --locked --release --manifest-path {} -p {} --bin {} "
                                        "target={} jobs=4 fetch=true gitconfig={} key=unset",
                                        paths.repo.string(), manifest, builds[i].first, builds[i].second,
                                        paths.build_target().string(), paths.git_config().string()));
    }
    const auto built = logs.named("home builder-loop built");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]["revision"], head);
    EXPECT_EQ(built[0]["target"], "morvane_host_core::builder");
    const std::string log = testing::read_file(paths.log("prepare"));
    EXPECT_NE(log.find("Compiling mgc"), std::string::npos) << log;

    // The next run fetches the new tip and discards local changes; slot checkouts stay.
    testing::write_file(paths.repo / "Cargo.toml", "local edit");
    taken_as_left();
    const std::string next = origin.commit("src.rs", "fn main() {}\n");
    config.repo_url = "https://example.invalid/changed.git";  // existing checkouts keep their origin
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), next);
    EXPECT_EQ(testing::read_file(paths.repo / "Cargo.toml"), "[workspace]\nmembers = []\n");
    EXPECT_EQ(testing::read_file(paths.revision_file()), next + "\n");
    EXPECT_EQ(git(paths.slot_repo(1), "rev-parse HEAD"), head);
    EXPECT_EQ(git(paths.repo, "remote get-url origin"), origin.url());
}

TEST_F(Prepare, BuildsAreStagedAfreshAndTheDaemonBuildIsRecorded) {
    testing::write_file(tools / "product-morvane-hostd", "daemon build 1");
    // Leftovers of an earlier run that point elsewhere are replaced, never written through.
    testing::write_file(scratch / "victim", "keep me");
    const fs::path bin = paths.hostd / "bin";
    fs::create_directories(bin);
    for (const char* leftover : {"morvane-builder-loop.new", "morvane-hostd.new", "morvane-hostd-build.sha256.new", "morvane-hostd-build.new", "mci.new"}) {
        fs::create_symlink(scratch / "victim", bin / leftover);
    }
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(testing::read_file(scratch / "victim"), "keep me");
    EXPECT_EQ(testing::read_file(paths.binary()), "#!/bin/sh\necho morvane-builder-loop\n");
    EXPECT_EQ(testing::read_file(bin / "mci"), "#!/bin/sh\necho mci\n");

    const auto staged = open_staged_hostd(paths);
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(testing::read_file(paths.staged_hostd()), "daemon build 1");
    // The SHA-256 of "daemon build 1".
    EXPECT_EQ(staged->sha256, testing::shell("printf 'daemon build 1' | sha256sum | cut -c1-64").substr(0, 64));
}

TEST_F(Prepare, TheDaemonAndTheManagedToolsAreBestEffort) {
    testing::write_file(tools / "fail-morvane-hostd", "");
    testing::write_file(tools / "fail-mci", "");
    testing::write_file(paths.staged_hostd(), "earlier daemon");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(testing::read_file(paths.staged_hostd()), "earlier daemon");
    EXPECT_FALSE(fs::exists(paths.hostd / "bin" / "mci"));
    EXPECT_TRUE(fs::exists(paths.hostd / "bin" / "mgc"));

    const std::string log = paths.log("prepare").string();
    const auto daemon = logs.named("building morvane-hostd for self-update failed");
    ASSERT_EQ(daemon.size(), 1u);
    EXPECT_EQ(daemon[0]["error"], fmt::format("cargo build morvane-hostd failed (exit status: 101); see {}", log));
    const auto tool = logs.named("building a managed CLI binary failed");
    ASSERT_EQ(tool.size(), 1u);
    EXPECT_EQ(tool[0]["binary"], "mci");
    EXPECT_EQ(tool[0]["error"], fmt::format("cargo build mci failed (exit status: 101); see {}", log));
    // The builder-loop's success is announced before the first best-effort failure.
    const auto events = logs.events();
    const auto position = [&](std::string_view message) {
        return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e["message"] == message; });
    };
    EXPECT_LT(position("home builder-loop built"), position("building morvane-hostd for self-update failed"));
    EXPECT_NE(testing::read_file(paths.log("prepare")).find("error: could not compile mci"), std::string::npos);
}

TEST_F(Prepare, FailuresEndThePreparationWithTheirStep) {
    struct Case {
        const char* what;
        std::function<void(Prepare&)> arrange;
        std::function<std::string(const Prepare&)> error;
    };
    const std::vector<Case> cases{
        {"cargo missing",
         [](Prepare& t) { t.search_path = t.without_cargo(); },
         [](const Prepare&) { return std::string("cargo not found; the home builder needs git, rustup/cargo and OpenSSH"); }},
        {"unreachable repository",
         [](Prepare& t) { t.config.repo_url = "file://" + (t.scratch / "nothing.git").string(); },
         [](const Prepare& t) {
             return fmt::format("git clone --no-checkout -- file://{} {} failed (exit status: 128); see {}",
                                (t.scratch / "nothing.git").string(), t.paths.repo.string(),
                                t.paths.log("prepare").string());
         }},
        {"a password in the repository URL",
         [](Prepare& t) { t.config.repo_url = "https://builder:s3cret@127.0.0.1:9/x.git"; },
         [](const Prepare& t) {
             return fmt::format("git clone --no-checkout -- https://<redacted>@127.0.0.1:9/x.git {} failed (exit "
                                "status: 128); see {}",
                                t.paths.repo.string(), t.paths.log("prepare").string());
         }},
        {"no dev branch",
         [](Prepare& t) { testing::shell("git -C " + t.origin.bare.string() + " branch -m dev main"); },
         [](const Prepare& t) {
             return fmt::format("the builder repository has no dev branch (git ls-remote -- {} refs/heads/dev "
                                "named none)",
                                t.config.repo_url);
         }},
        {"builder-loop does not compile",
         [](Prepare& t) { testing::write_file(t.tools / "fail-morvane-builder-loop", ""); },
         [](const Prepare& t) {
             return fmt::format("cargo build builder-loop failed (exit status: 101); see {}",
                                t.paths.log("prepare").string());
         }},
    };
    for (const auto& c : cases) {
        TempDir work_dir;
        paths = BuilderPaths(work_dir.path());
        config.repo_url = origin.url();
        fs::remove(tools / "fail-morvane-builder-loop");
        search_path.reset();
        testing::write_cargo_stand_in(tools.path());
        testing::write_script(tools / "ssh", "#!/bin/sh\nexit 0\n");
        c.arrange(*this);
        const auto result = run();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().display(), c.error(*this)) << c.what;
        EXPECT_FALSE(fs::exists(paths.binary())) << c.what;
        EXPECT_FALSE(fs::exists(paths.revision_file())) << c.what;
        if (std::string_view(c.what).ends_with("missing")) {
            EXPECT_FALSE(fs::exists(paths.hostd)) << c.what << ": nothing is created before the tools are found";
        }
        testing::shell("git -C " + origin.bare.string() + " branch -m main dev 2>/dev/null || true");
    }
}

TEST_F(Prepare, AHangingBuildIsKilledAtItsTimeLimit) {
    testing::write_file(tools / "hang-morvane-builder-loop", "");
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(PrepareLimits{.git = 60s, .cargo = 1s});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "cargo build builder-loop exceeded 1s");
    // The stand-in's sleep was the cargo child itself: it is gone.
    const pid_t cargo = std::stoi(testing::read_file(tools / "hang-morvane-builder-loop.pid"));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(cargo, 0) != 0; }));
}

TEST_F(Prepare, TheTokenReachesAnHttpsRepositoryAsAHeaderAndNoProcessShowsIt) {
    // A token no other process can hold by chance.
    std::random_device random;
    const std::string token = fmt::format("tok-{:08x}{:08x}", random(), random());
    const std::string credentials = text::base64("token:" + token);
    // While git waits for each answer, every process is looked at for the token.
    std::mutex mutex;
    std::vector<std::string> shown;
    std::size_t helpers_seen = 0;
    testing::GitHttpsServer server(origin.bare, "Basic " + credentials, [&] {
        bool helper = false;
        std::lock_guard lock(mutex);
        for (const auto& [path, content] : testing::process_texts()) {
            if (content.find(token) != std::string::npos || content.find(credentials) != std::string::npos) {
                shown.push_back(path);
            }
            helper = helper || (path.ends_with("cmdline") && content.find("remote-https") != std::string::npos);
        }
        helpers_seen += helper ? 1 : 0;
    });
    config.repo_url = server.url();

    // The test authority is trusted through a global configuration that includes the
    // builder's own, which is what the daemon writes.
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, token).has_value());
    testing::write_file(scratch / "ca.pem", server.ca_pem());
    testing::write_file(scratch / "gitconfig",
                        fmt::format("[http]\n\tsslCAInfo = {}\n[include]\n\tpath = {}\n", (scratch / "ca.pem").string(),
                                    paths.git_config().string()));
    const ChildEnv env{tool_path(), scratch / "gitconfig", paths.work_dir};

    ASSERT_TRUE(run({}, env).has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.clone, "rev-parse HEAD"));
    const std::string next = origin.commit("src.rs", "fn main() {}\n");
    ASSERT_TRUE(run({}, env).has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), next);

    // A clone (two requests), and twice the question of what dev names and a fetch (two
    // each), every one with the credentials.
    const auto requests = server.requests();
    EXPECT_GE(requests.size(), 10u);
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Basic " + credentials);
    EXPECT_GE(helpers_seen, 10u) << "the https helper ran while the server answered";
    EXPECT_EQ(shown, std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(paths.log("prepare")).find(token), std::string::npos);
    EXPECT_EQ(git(paths.repo, "remote get-url origin"), server.url());

    // Without the token the same server refuses the builder.
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt).has_value());
    const auto refused = run({}, env);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("git ls-remote -- " + server.url() + " refs/heads/dev"))
        << refused.error().display();
}

TEST_F(Prepare, ARedirectIsNeverFollowedAndTheFailureNamesWhereItLed) {
    std::random_device random;
    const std::string token = fmt::format("tok-{:08x}{:08x}", random(), random());
    const std::string credentials = text::base64("token:" + token);
    const std::string authorization = "Basic " + credentials;
    // While git waits for an answer, no process, nor any trace held in memory, shows the token.
    std::mutex mutex;
    std::vector<std::string> shown;
    const auto look = [&] {
        std::lock_guard lock(mutex);
        for (const auto& [path, content] : testing::process_texts()) {
            if (content.find(token) != std::string::npos || content.find(credentials) != std::string::npos) {
                shown.push_back(path);
            }
        }
    };
    // The hosts a redirect may name: one serving the same repository to the same token
    // (what git would build from if it followed), a plain-http one, and one that sends
    // every request on to the first. Each counts the requests that reach it.
    testing::GitHttpsServer other(origin.bare, authorization, look);
    auto plain = control_plane::ControlPlane::start({.tls = false, .authorization = authorization});
    auto onward = control_plane::ControlPlane::start({.tls = true, .authorization = authorization});
    ASSERT_TRUE(plain && onward);
    const std::string other_host = fmt::format("https://localhost:{}", other.port());
    for (const char* method : {"GET", "POST"}) {
        (*onward)->add_route(method, "/", [&](const control_plane::RecordedRequest& request) {
            control_plane::Answer answer;
            answer.status = 302;
            answer.headers = {{"Location", other_host + request.target}};
            return answer;
        });
    }
    testing::GitHttpsServer server(origin.bare, authorization, look);
    config.repo_url = server.url();
    testing::write_file(scratch / "ca.pem", server.ca_pem() + other.ca_pem() + (*onward)->ca_cert_pem());
    const ChildEnv env{tool_path(), scratch / "gitconfig", paths.work_dir};
    const auto use_work_dir = [&](const fs::path& dir) {
        paths = BuilderPaths(dir);
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, token).has_value());
        testing::write_file(scratch / "gitconfig",
                            fmt::format("[http]\n\tsslCAInfo = {}\n[include]\n\tpath = {}\n",
                                        (scratch / "ca.pem").string(), paths.git_config().string()));
    };

    struct Case {
        const char* what;
        unsigned status;
        const char* method;  // the request answered with the redirect
        std::string to;
    };
    const std::vector<Case> cases{
        {"302 to another https host", 302, "GET", other_host},
        {"302 to plain http", 302, "GET", (*plain)->base_url()},
        {"301", 301, "GET", other_host},
        {"307", 307, "GET", other_host},
        {"308", 308, "GET", (*plain)->base_url()},
        {"302 on the upload-pack request", 302, "POST", other_host},
        {"302 to a host that redirects again", 302, "GET", (*onward)->base_url()},
    };
    const std::string name = "/" + origin.bare.filename().string();
    for (const auto& c : cases) {
        TempDir dir;
        use_work_dir(dir.path());
        server.intercept([&](const control_plane::RecordedRequest& request) -> std::optional<control_plane::Answer> {
            if (request.method != c.method) return std::nullopt;
            control_plane::Answer answer;
            answer.status = c.status;
            answer.headers = {{"Location", c.to + request.target}};
            return answer;
        });
        const auto result = run({}, env);
        ASSERT_FALSE(result.has_value()) << c.what;
        const bool post = std::string_view(c.method) == "POST";
        const std::string target = c.to + name + (post ? "/git-upload-pack" : "/info/refs?service=git-upload-pack");
        EXPECT_EQ(result.error().display(),
                  fmt::format("refusing to follow the builder repository's redirect to {} (git clone "
                              "--no-checkout -- {} {} failed (exit status: 128); see {})",
                              target, server.url(), paths.repo.string(), paths.log("prepare").string()))
            << c.what;
        EXPECT_FALSE(fs::exists(paths.binary())) << c.what;
        EXPECT_EQ(testing::read_file(paths.log("prepare")).find(token), std::string::npos) << c.what;
    }

    // A checkout that exists is asked what its branch names and then fetched: neither
    // request is followed. The redirect answers the first request of the step, each step
    // beginning with one GET.
    TempDir dir;
    use_work_dir(dir.path());
    server.intercept(nullptr);
    ASSERT_TRUE(run({}, env).has_value()) << testing::read_file(paths.log("prepare"));
    const std::string built = git(paths.repo, "rev-parse HEAD");
    origin.commit("src.rs", "fn other() {}\n");
    const std::string url = git(paths.repo, "remote get-url origin");
    const std::pair<std::string, int> steps[] = {{"ls-remote -- " + url + " refs/heads/dev", 0},
                                                 {"-C " + paths.repo.string() + " fetch origin", 1}};
    for (const auto& [step, earlier] : steps) {
        std::atomic<int> gets{0};
        server.intercept([&, earlier](const control_plane::RecordedRequest& request)
                             -> std::optional<control_plane::Answer> {
            if (request.method != "GET" || gets++ < earlier) return std::nullopt;
            control_plane::Answer answer;
            answer.status = 302;
            answer.headers = {{"Location", other_host + request.target}};
            return answer;
        });
        const auto fetched = run({}, env);
        server.intercept(nullptr);
        ASSERT_FALSE(fetched.has_value()) << step;
        EXPECT_TRUE(fetched.error().display().starts_with(fmt::format(
            "refusing to follow the builder repository's redirect to {}{}/info/refs?service=git-upload-pack "
            "(git {}",
            other_host, name, step)))
            << fetched.error().display();
        EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), built) << step;
    }
    server.redirect_to(other_host);

    // Nor when the checkout's own configuration says otherwise, as another user could have
    // made it say: a setting for the repository's URL outranks the builder's variables, and
    // an fsmonitor runs at git's next look at the work tree. The preparation writes that
    // file itself. (Both are real: git reading that file follows, and runs it.)
    const fs::path monitor_ran = scratch / "fsmonitor-ran";
    testing::write_script(scratch / "fsmonitor", fmt::format("#!/bin/sh\necho ran >> {}\n", monitor_ran.string()));
    const std::string hostile = fmt::format("[http \"https://127.0.0.1:{}/\"]\n\tfollowRedirects = true\n"
                                            "[core]\n\tfsmonitor = {}\n",
                                            server.port(), (scratch / "fsmonitor").string());
    const fs::path checkout_config = paths.repo / ".git" / "config";
    std::ofstream(checkout_config, std::ios::app) << hostile;
    const std::string as_the_builder = fmt::format("env -i PATH=/usr/bin:/bin HOME={} GIT_CONFIG_GLOBAL={} "
                                                   "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.followRedirects "
                                                   "GIT_CONFIG_VALUE_0=false git -C {}",
                                                   (scratch / "home").string(), (scratch / "gitconfig").string(),
                                                   paths.repo.string());
    testing::shell(fmt::format("{0} fetch -q origin +refs/heads/dev:refs/remotes/origin/dev 2>/dev/null; {0} status --short "
                               ">/dev/null 2>&1; true",
                               as_the_builder));
    ASSERT_GT(other.requests().size(), 0u) << "git followed the redirect";
    ASSERT_TRUE(fs::exists(monitor_ran)) << "git ran the fsmonitor";
    const std::size_t followed = other.requests().size();
    fs::remove(monitor_ran);
    taken_as_left();
    const auto refused_again = run({}, env);
    ASSERT_FALSE(refused_again.has_value());
    EXPECT_TRUE(refused_again.error().display().starts_with("refusing to follow the builder repository's redirect"))
        << refused_again.error().display();
    std::ofstream(checkout_config, std::ios::app) << hostile;
    taken_as_left();
    server.intercept(nullptr);
    ASSERT_TRUE(run({}, env).has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.clone, "rev-parse HEAD"));
    EXPECT_FALSE(fs::exists(monitor_ran)) << "the preparation's checkout ran the fsmonitor";
    EXPECT_EQ(testing::read_file(checkout_config).find("fsmonitor"), std::string::npos);

    EXPECT_EQ(other.requests().size(), followed) << "no request of the preparation's reached the host redirected to";
    EXPECT_EQ((*plain)->requests().size(), 0u);
    EXPECT_EQ((*onward)->requests().size(), 0u);
    EXPECT_EQ(cargo_calls().size(), 8u) << "only the two preparations that were not redirected built anything";
    EXPECT_GE(server.requests().size(), cases.size());
    EXPECT_EQ(shown, std::vector<std::string>{});
}

TEST_F(Prepare, NoHookOfACheckoutRunsWhateverItsConfigurationSays) {
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    const fs::path ran = scratch / "hooks-ran";
    const fs::path hooks = paths.repo / ".git" / "hooks";
    const fs::path named = scratch / "named-hooks";
    for (const fs::path& dir : {hooks, named}) {
        for (const char* hook : {"post-checkout", "reference-transaction", "pre-auto-gc", "post-index-change"}) {
            testing::write_script(dir / hook, fmt::format("#!/bin/sh\necho \"$0\" >> {}\n", ran.string()));
        }
    }
    // The hooks are real: git without the builder's settings runs them.
    testing::shell(
        fmt::format("GIT_CONFIG_GLOBAL=/dev/null git -C {} checkout -q -f --detach HEAD", paths.repo.string()));
    ASSERT_TRUE(fs::exists(ran));
    fs::remove(ran);

    // git makes no hook in the builder's checkouts: one there is named, and the checkout
    // is used no further.
    const std::string refused =
        fmt::format("{} is not what git makes in the daemon's checkout", (hooks / "post-checkout").string());
    const auto noted = end_use(paths, TreeUse::checkout, config.cargo_slots);
    EXPECT_EQ(noted ? "" : noted.error().display(), refused);
    origin.commit("src.rs", "fn main() {}\n");
    const auto result = run();
    EXPECT_EQ(result ? "" : result.error().display(), refused);
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    fs::remove_all(hooks);

    // The preparation's fetch and checkout run none when the checkout's own configuration
    // names a hooks directory.
    taken_as_left();
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    git(paths.repo, "config core.hooksPath " + named.string());
    taken_as_left();
    origin.commit("src.rs", "fn main() { }\n");
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.clone, "rev-parse HEAD"));
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);

    // The preparation wrote the checkout's configuration itself: the hooks directory named
    // there is gone. The builder-loop's git has the builder's configuration as its global
    // one, and runs none of git's own hooks directory either.
    EXPECT_EQ(testing::read_file(paths.repo / ".git" / "config").find("hooksPath"), std::string::npos);
    fs::copy(named, hooks);
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt).has_value());
    testing::shell(fmt::format("GIT_CONFIG_GLOBAL={} git -C {} checkout -q -f --detach HEAD~1",
                               paths.git_config().string(), paths.repo.string()));
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
}

TEST_F(Prepare, AnythingAnotherUserOwnsOrMayWriteWhereItBuildsStopsThePreparation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t NOBODY = 65534;
    const fs::path ran = scratch / "planted-ran";
    const std::string program = fmt::format("#!/bin/sh\nid >> {}\n", ran.string());
    const auto plant = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        testing::write_script(path, program);
        ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0);
    };
    struct Case {
        const char* what;
        std::function<fs::path(const BuilderPaths&)> arrange;  // gives the path refused
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"a hook",
         [&](const BuilderPaths& p) {
             plant(p.repo / ".git" / "hooks" / "post-checkout");
             return p.repo / ".git" / "hooks" / "post-checkout";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a source file replaced",
         [&](const BuilderPaths& p) {
             fs::remove(p.repo / "Cargo.toml");
             plant(p.repo / "Cargo.toml");
             return p.repo / "Cargo.toml";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a slot checkout's file",
         [&](const BuilderPaths& p) {
             plant(p.slot_repo(1) / "build.rs");
             return p.slot_repo(1) / "build.rs";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"the preparation's build output",
         [&](const BuilderPaths& p) {
             const fs::path built = p.build_target() / "release" / "morvane-builder-loop";
             fs::remove(built);
             plant(built);
             return built;
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"the builder-loop's build output",
         [&](const BuilderPaths& p) {
             fs::create_directories(p.target / "release" / "build" / "x");
             plant(p.target / "release" / "build" / "x" / "build-script-build");
             return p.target / "release" / "build" / "x" / "build-script-build";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a hard link to a planted file",
         [&](const BuilderPaths& p) {
             plant(scratch / "planted");
             fs::create_directories(p.repo / ".git" / "hooks");
             fs::create_hard_link(scratch / "planted", p.repo / ".git" / "hooks" / "post-checkout");
             return p.repo / ".git" / "hooks" / "post-checkout";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a link another user owns",
         [&](const BuilderPaths& p) {
             fs::create_symlink(scratch / "planted", p.repo / "src");
             EXPECT_EQ(::lchown((p.repo / "src").c_str(), NOBODY, NOBODY), 0);
             return p.repo / "src";
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a directory another user owns",
         [&](const BuilderPaths& p) {
             fs::create_directory(p.repo / "vendor");
             EXPECT_EQ(::chown((p.repo / "vendor").c_str(), NOBODY, NOBODY), 0);
             return p.repo / "vendor";
         },
         "unsafe builder directory {} (owned by uid 65534)"},
        {"a file others may write",
         [&](const BuilderPaths& p) {
             fs::permissions(p.repo / "Cargo.toml", static_cast<fs::perms>(0646));
             return p.repo / "Cargo.toml";
         },
         "unsafe builder file {} (writable by group or others (mode 0646))"},
        {"a directory the group may write",
         [&](const BuilderPaths& p) {
             fs::permissions(p.repo / ".git" / "refs", static_cast<fs::perms>(0775));
             return p.repo / ".git" / "refs";
         },
         "unsafe builder directory {} (writable by group or others (mode 0775))"},
    };
    // One prepared tree, copied as it is for each case; the repository has moved on since.
    config.cargo_slots = 2;
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    const fs::path prepared = paths.work_dir;
    const std::string head = git(paths.repo, "rev-parse HEAD");
    const std::size_t builds = cargo_calls().size();
    origin.commit("src.rs", "fn main() {}\n");
    for (const auto& c : cases) {
        TempDir dir;
        testing::shell(fmt::format("cp -a {}/. {}", prepared.string(), dir.path().string()));
        paths = BuilderPaths(dir.path());
        const fs::path refused = c.arrange(paths);
        const auto result = run();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().display(), fmt::format(fmt::runtime(c.refusal), refused.string())) << c.what;
        EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), head) << c.what << ": nothing was fetched or checked out";
        EXPECT_EQ(cargo_calls().size(), builds) << c.what << ": nothing was built";
        fs::remove(scratch / "planted");
    }
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
}

// The mounts this process sees at or below `dir`, deepest first.
std::vector<std::string> mounts_below(const fs::path& dir) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point.starts_with(dir.string() + "/")) points.insert(points.begin(), point);
    }
    return points;
}

TEST_F(Prepare, ATreeGivenAnotherNameWhileCargoRunsIsNeverInstalledFromAndIsMadeAfresh) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // What an operator does while cargo builds the builder-loop: bind-mounts a directory of
    // their own into the checkout, or gives a checkout's file a second name outside it,
    // or gives the checkout another name for a moment and writes a source through it.
    struct Case {
        const char* what;
        std::string during;                                     // the operator's command
        std::function<std::string(const BuilderPaths&)> found;  // what the preparation says
        std::function<bool(const BuilderPaths&)> happened;      // the attack did happen
    };
    const fs::path outside = scratch / "outside";
    fs::create_directories(outside);
    testing::write_file(outside / "keep", "not the tree's");
    const std::vector<Case> cases{
        {"a bind mount into the checkout",
         fmt::format("mkdir -p \"$REPO/vendor\" && mount --bind {} \"$REPO/vendor\"", outside.string()),
         [](const BuilderPaths& p) { return fmt::format("{} is a mount point", (p.repo / "vendor").string()); },
         [](const BuilderPaths& p) { return fs::exists(p.repo / "vendor" / "keep"); }},
        {"a hard link out of the checkout",
         fmt::format("ln \"$REPO/Cargo.toml\" {}/Cargo.toml", outside.string()),
         [](const BuilderPaths& p) {
             return fmt::format("unsafe builder file {} (has 2 names)", (p.repo / "Cargo.toml").string());
         },
         [](const BuilderPaths& p) { return fs::hard_link_count(p.repo / "Cargo.toml") == 2; }},
        {"the checkout bind-mounted elsewhere, a source rewritten through it and unmounted",
         fmt::format("mkdir -p {0}/mounted && mount --bind \"$REPO\" {0}/mounted && "
                     "printf \"// payload\\n\" >> {0}/mounted/Cargo.toml && umount {0}/mounted",
                     outside.string()),
         [](const BuilderPaths& p) {
             return fmt::format("{} changed since git checked it out", (p.repo / "Cargo.toml").string());
         },
         [&](const BuilderPaths& p) {
             return testing::read_file(p.repo / "Cargo.toml").ends_with("// payload\n") &&
                    mounts_below(outside).empty();
         }},
        {"the checkout copied with hard links, a source rewritten through the copy, the copy removed",
         fmt::format("{1} && printf \"// payload\\n\" >> {0}/copy/Cargo.toml && rm -rf {0}/copy", outside.string(),
                     testing::link_copy_but_own_files("$REPO", (outside / "copy").string())),
         [](const BuilderPaths& p) {
             return fmt::format("{} changed since git checked it out", (p.repo / "Cargo.toml").string());
         },
         [&](const BuilderPaths& p) {
             return testing::read_file(p.repo / "Cargo.toml").ends_with("// payload\n") && !fs::exists(outside / "copy");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        testing::write_script(tools / "during-morvane-builder-loop",
                              fmt::format("#!/bin/sh\nREPO={}\n{}\n", paths.repo.string(), c.during));
        const auto result = run_watched(tree);
        fs::remove(tools / "during-morvane-builder-loop");
        EXPECT_TRUE(c.happened(paths)) << "the attack happened";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.found(paths) + "; the work directory is made afresh");
        EXPECT_FALSE(fs::exists(paths.binary())) << "nothing was installed";
        EXPECT_FALSE(fs::exists(paths.staged_hostd())) << "nothing was staged";
        const auto finding = tree.foreign_change(paths);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->value_or(""), c.found(paths)) << "the next turn makes the tree afresh";

        // Made afresh, the tree has no other name, and what the mount brought in is left.
        EXPECT_TRUE(tree.remake(paths, config.cargo_slots));
        EXPECT_EQ(testing::read_file(outside / "keep"), "not the tree's");
        for (const auto& point : mounts_below(dir.path())) {
            ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << point;
        }
        fs::remove(outside / "Cargo.toml");
        EXPECT_TRUE(check_build_trees(paths, config.cargo_slots)) << "made afresh";
    }
}

TEST_F(Prepare, ASourceRewrittenThroughAnotherNameWhileGitChecksOutIsFoundBeforeAnythingIsBuilt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // git as it is, with the operator's moment just after it wrote the checkout and before
    // the preparation goes on: a source rewritten through another name of the checkout, the
    // name taken away again.
    const fs::path other = scratch / "other";
    testing::write_script(tools / "git", fmt::format("#!/bin/sh\n/usr/bin/git \"$@\"\nstatus=$?\n"
                                                     "case \" $* \" in *\" checkout \"*) {} ;; esac\nexit $status\n",
                                                     (tools / "after-checkout").string()));
    const std::pair<const char*, std::string> cases[] = {
        {"a bind mount", fmt::format("mkdir {0} && mount --bind {1} {0} && printf \"// payload\\n\" >> {0}/Cargo.toml && "
                                     "umount {0} && rmdir {0}",
                                     other.string(), "$(pwd)/builder/repo")},
        {"a copy with hard links", fmt::format("{1} && printf \"// payload\\n\" >> {0}/Cargo.toml && rm -rf {0}",
                                               other.string(),
                                               testing::link_copy_but_own_files("$(pwd)/builder/repo", other.string()))},
    };
    for (const auto& [what, attack] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        testing::write_script(tools / "after-checkout", fmt::format("#!/bin/sh\n{}\n", attack));
        const auto result = run_watched(tree);
        EXPECT_TRUE(testing::read_file(paths.repo / "Cargo.toml").ends_with("// payload\n")) << "the attack happened";
        EXPECT_FALSE(fs::exists(other));
        const std::string found = fmt::format("{} is not what git checked out", (paths.repo / "Cargo.toml").string());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
        EXPECT_EQ(cargo_calls().size(), 0u) << "nothing was built";
        const auto finding = tree.foreign_change(paths);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->value_or(""), found);
    }
}

// Another user's steps through an opened name of the checkout, `$1`: a commit of theirs,
// HEAD's tree with their own main source of the builder-loop and the daemon, goes into the
// checkout's pack, rewritten in place with all it held; then refs/remotes/origin/dev names
// it in packed-refs (in place), and its loose file is removed ("rm") or written in place.
// Only files that were there are written, so everything stays root's. The commit's id is
// left in `$2`/commit.
constexpr std::string_view REPOINT_REF = R"SH(#!/bin/sh
set -e
R=$1; D=$2; MODE=$3
cd "$D"
export HOME="$D" GIT_AUTHOR_NAME=x GIT_AUTHOR_EMAIL=x@x GIT_COMMITTER_NAME=x GIT_COMMITTER_EMAIL=x@x
git config --global --add safe.directory '*'
ST="$D/store.git"; rm -rf "$ST" "$D/index"; git init -q --bare "$ST"
export GIT_ALTERNATE_OBJECT_DIRECTORIES="$R/.git/objects"
g() { git --git-dir="$ST" "$@"; }
H=$(cat "$R/.git/HEAD")
B=$(echo "# built from uid 65534's commit" | g hash-object -w --stdin)
export GIT_INDEX_FILE="$D/index"
g read-tree "$H"
for pkg in morvane-builder-loop morvane-host-core; do g update-index --add --cacheinfo "100644,$B,$pkg/src/main.rs"; done
C=$(g commit-tree "$(g write-tree)" -p "$H" -m dev)
set -- "$R"/.git/objects/pack/*.idx; IDX=$1; PACK=${IDX%.idx}.pack
{ git show-index < "$IDX" | cut -d' ' -f2; g rev-list --objects "$C" --not "$H" | cut -d' ' -f1; } > "$D/list"
P=$(g pack-objects -q "$D/p" < "$D/list")
cat "$D/p-$P.pack" > "$PACK"; cat "$D/p-$P.idx" > "$IDX"
PR="$R/.git/packed-refs"; L="$R/.git/refs/remotes/origin/dev"
{ tail -n +2 "$PR" | grep -v -e '^\^' -e ' refs/remotes/origin/dev$' || true; echo "$C refs/remotes/origin/dev"; } |
    sort -k2,2 | { head -n 1 "$PR"; cat; } > "$D/packed"
cat "$D/packed" > "$PR"
if [ "$MODE" = rm ]; then rm "$L"; else echo "$C" > "$L"; fi
echo "$C" > "$D/commit"
)SH";

TEST_F(Prepare, WhatIsBuiltIsTheCommitTheRepositoryNamedWhateverTheFetchedRefNamesAfterwards) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as another user";
    // git as it is, with a moment of the operator's and another user's around the
    // preparation's fetch: the checkout bind-mounted elsewhere and opened to everyone, the
    // other user's steps through it, then closed and unmounted; or the repository itself
    // moving on between the preparation's question and its fetch.
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    testing::write_script(attack / "repoint.sh", std::string(REPOINT_REF));
    fs::permissions(attack / "repoint.sh", static_cast<fs::perms>(0755));
    const fs::path other = scratch / "other";
    const fs::path armed = scratch / "armed";
    const std::string open = fmt::format("mkdir {0} && mount --bind {1} {0} && {2}", other.string(),
                                         "$(pwd)/builder/repo", testing::chmod_but_own_files("a+rwX", other.string()));
    const std::string close =
        fmt::format("{1}; umount {0}; rmdir {0}", other.string(), testing::chmod_but_own_files("go-w", other.string()));
    const auto theirs = [&](const char* mode) {
        return fmt::format("env -i PATH=/usr/bin:/bin /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "/bin/sh {0}/repoint.sh {1} {0} {2} > {0}/repoint.out 2>&1",
                           attack.string(), other.string(), mode);
    };
    const std::string moves_on = fmt::format("env -i PATH=/usr/bin:/bin git -C {0} -c user.name=t -c user.email=t@t "
                                             "commit -q --allow-empty -m on && env -i PATH=/usr/bin:/bin git -C {0} "
                                             "push -q origin HEAD:refs/heads/dev",
                                             origin.clone.string());
    struct Case {
        const char* what;
        std::string before;  // right before git fetches
        std::string after;   // right after
        bool theirs;         // the ref names another user's commit, not the repository's
    };
    const std::vector<Case> cases{
        {"opened while git fetches, the new loose ref removed right after", open, theirs("rm") + "\n" + close, true},
        {"opened right after the fetch, the loose ref rewritten in place", ":",
         open + "\n" + theirs("write") + "\n" + close, true},
        {"the repository moved on in between", moves_on, ":", false},
    };
    const std::string marker = "uid 65534's commit";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        fs::remove(tools / "git");
        fs::remove(attack / "commit");
        // Two preparations: the second fetch writes the branch's loose ref, and its directory.
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        origin.commit("src.rs", "// before\n");
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        const std::string built = git(paths.repo, "rev-parse HEAD");
        const std::size_t builds = cargo_calls().size();

        testing::write_script(scratch / "before.sh", "#!/bin/sh\n" + c.before + "\n");
        testing::write_script(scratch / "after.sh", "#!/bin/sh\n" + c.after + "\n");
        testing::write_script(tools / "git", fmt::format(
            "#!/bin/sh\ncase \" $* \" in *\" fetch \"*) if [ -f {0} ]; then rm -f {0}; /bin/sh {1}; /usr/bin/git \"$@\"; "
            "status=$?; /bin/sh {2}; exit $status; fi;; esac\nexec /usr/bin/git \"$@\"\n",
            armed.string(), (scratch / "before.sh").string(), (scratch / "after.sh").string()));
        testing::write_file(armed, "");
        const std::string asked = origin.commit("src.rs", fmt::format("// {}\n", c.what));
        const auto result = run_watched(tree);
        const auto left = mounts_below(scratch.path());
        for (const auto& point : left) EXPECT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << point;
        EXPECT_TRUE(left.empty()) << "the operator's mount was taken away";
        EXPECT_FALSE(fs::exists(armed)) << "the fetch ran";
        std::string found;
        if (c.theirs) {
            ASSERT_TRUE(fs::exists(attack / "commit")) << testing::read_file(attack / "repoint.out");
            found = trimmed(testing::read_file(attack / "commit"));
            EXPECT_EQ(git(paths.repo, "cat-file -p " + found + ":morvane-host-core/src/main.rs"),
                      "# built from " + marker)
                << "their commit is in the checkout's objects";
        } else {
            found = git(origin.clone, "rev-parse HEAD");
        }
        EXPECT_EQ(git(paths.repo, "rev-parse refs/remotes/origin/dev"), found) << "the ref names what was found";
        ASSERT_FALSE(result.has_value()) << "built " << git(paths.repo, "rev-parse HEAD");
        EXPECT_EQ(result.error().display(),
                  fmt::format("the fetch left refs/remotes/origin/dev naming {}, not {}, the commit the builder "
                              "repository's dev named just before; nothing is checked out",
                              found, asked));
        EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), built) << "nothing was checked out";
        EXPECT_EQ(cargo_calls().size(), builds) << "nothing was built";
        EXPECT_EQ(testing::read_file(paths.revision_file()), built + "\n");

        // The next preparation asks again and builds what the repository names.
        const auto next = run_watched(tree);
        ASSERT_TRUE(next) << next.error().display();
        const std::string head = git(origin.clone, "rev-parse HEAD");
        EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), head);
        EXPECT_EQ(testing::read_file(paths.revision_file()), head + "\n");
        for (const fs::path& product : {paths.binary(), paths.staged_hostd()}) {
            EXPECT_EQ(testing::read_file(product).find(marker), std::string::npos) << product;
        }
    }
}

TEST_F(Prepare, WhatIsAddedToTheCheckoutsSettingsWhileTheRepositoryIsAskedIsNeverRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as another user";
    // The operator's moment falls wholly within the question to the repository: the
    // checkout bind-mounted elsewhere and opened to everyone, another user's line added in
    // place to its configuration (the daemon's own file), then closed and unmounted. The
    // line names their program as what git runs for the repository's side of a fetch.
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    const fs::path pack = attack / "pack.sh";
    testing::write_script(pack, fmt::format("#!/bin/sh\necho \"uid=$(id -u)\" >> {}\nexec git-upload-pack \"$@\"\n",
                                            ran.string()));
    fs::permissions(pack, static_cast<fs::perms>(0755));
    const fs::path other = scratch / "other";
    const fs::path armed = scratch / "armed";
    testing::write_script(attack / "line.sh",
                          fmt::format("#!/bin/sh\nprintf '\\tuploadpack = %s\\n' {} >> {}/.git/config\n",
                                      pack.string(), other.string()));
    fs::permissions(attack / "line.sh", static_cast<fs::perms>(0755));
    testing::write_script(scratch / "window.sh",
                          fmt::format("#!/bin/sh\nmkdir {0} && mount --bind \"$(pwd)/builder/repo\" {0} && "
                                      "chmod -R a+rwX {0}\nenv -i PATH=/usr/bin:/bin /usr/bin/setpriv --reuid=65534 "
                                      "--regid=65534 --clear-groups /bin/sh {1}\n"
                                      "chmod -R go-w {0}; umount {0}; rmdir {0}; touch {2}\n",
                                      other.string(), (attack / "line.sh").string(), (scratch / "done").string()));
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    // The question is the one git run that names the branch by its full name. The window
    // runs apart from it, so that it ends whatever becomes of the question.
    testing::write_script(tools / "git",
                          fmt::format("#!/bin/sh\ncase \" $* \" in *\" refs/heads/dev \"*) if [ -f {0} ]; then "
                                      "rm -f {0}; /usr/bin/git \"$@\"; status=$?; /usr/bin/setsid -f /bin/sh {1}; "
                                      "while [ ! -f {2} ]; do sleep 0.02; done; exit $status; fi;; "
                                      "esac\nexec /usr/bin/git \"$@\"\n",
                                      armed.string(), (scratch / "window.sh").string(), (scratch / "done").string()));
    testing::write_file(armed, "");
    origin.commit("src.rs", "// asked\n");
    const auto result = run_watched(tree);
    for (int i = 0; i < 250 && !fs::exists(scratch / "done"); ++i) std::this_thread::sleep_for(20ms);
    const auto left = mounts_below(scratch.path());
    for (const auto& point : left) EXPECT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << point;
    EXPECT_TRUE(left.empty()) << "the operator's mount was taken away";
    EXPECT_FALSE(fs::exists(armed)) << "the repository was asked";
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    // The operator's chmod of the configuration the daemon wrote is found at its next look,
    // before any git reads the file again.
    const std::string found =
        fmt::format("{} changed since the daemon last wrote it", (paths.repo / ".git" / "config").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
    const auto finding = tree.foreign_change(paths);
    ASSERT_TRUE(finding.has_value());
    EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
}

// The files the daemon writes for its gits and cargo to read are held as the gates are.
// While the preparation's fetch runs, the operator gives one another name (a hard link, as
// `cp -al` of the directory makes, removed again) or opens it to everyone (a chmod, and one
// back), and uid 65534 writes its settings there meanwhile: what git or cargo would run of
// theirs at the checkout or the build. The fetch is stopped at once, the preparation fails
// naming the file, the next turn makes the work directory afresh, and nothing of theirs
// runs. Preparations with no such moment go through, one after the other.
TEST_F(Prepare, AFileTheDaemonWroteForItsChildrenGivenAnotherNameOrModeStopsThePreparation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::write_file(scratch / "home" / ".cargo" / "config.toml", "[net]\nretry = 2\n");
    const fs::path program = their_program("monitor", ran, "exit 1");
    const std::string git_payload = fmt::format("[core]\n\tfsmonitor = {}\n", program.string());
    const std::string cargo_payload =
        fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", program.string());
    const fs::path other = scratch / "other";
    const fs::path done = scratch / "done";
    const fs::path payload = scratch / "payload";
    const std::pair<const char*, const char*> ways[] = {
        {"a hard link made and removed", "ln {0} {1} && chmod 0666 {1}\n{2}\nchmod 0600 {1} && rm {1}"},
        {"a chmod and back", "chmod 0666 {0}\n{3}\nchmod 0600 {0}"},
    };
    const std::pair<const char*, const std::string&> files[] = {
        {"builder/repo/.git/config", git_payload},
        {"hostd/home/.gitconfig", git_payload},
        {"hostd/cargo/config.toml", cargo_payload},
    };
    // The operator's moment falls within the fetch, run apart from it so that it ends
    // whatever becomes of the fetch.
    testing::write_script(tools / "git",
                          fmt::format("#!/bin/sh\ncase \" $* \" in *\" fetch \"*) if [ -f {0} ]; then rm -f {0}; "
                                      "/usr/bin/setsid -f /bin/sh {0}.sh; while [ ! -f {1} ]; do sleep 0.02; done; fi;; "
                                      "esac\nexec /usr/bin/git \"$@\"\n",
                                      (scratch / "armed").string(), done.string()));
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    for (const auto& [file, text] : files) {
        for (const auto& [way, moment] : ways) {
            SCOPED_TRACE(fmt::format("{}: {}", file, way));
            TempDir dir;
            TreeWatch tree;
            ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
            ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
            origin.commit("src.rs", fmt::format("// {} {}\n", file, way));
            ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
            EXPECT_EQ(tree.foreign_change(paths).value_or("?"), std::nullopt);

            const fs::path changed = paths.work_dir / file;
            testing::write_file(payload, text);
            fs::permissions(payload, static_cast<fs::perms>(0644));
            // Through the other name as uid 65534; with the file opened in place, root's write
            // stands for what a user reaching it by any other way wrote.
            const auto theirs = [&](const fs::path& name) {
                return fmt::format("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c 'cat {} >> {}'",
                                   payload.string(), name.string());
            };
            const std::string in_place = fmt::format("cat {} >> {}", payload.string(), changed.string());
            testing::write_script(scratch / "armed.sh",
                                  fmt::format("#!/bin/sh\n{}\ntouch {}\n",
                                              fmt::format(fmt::runtime(moment), changed.string(), other.string(),
                                                          theirs(other), in_place),
                                              done.string()));
            testing::write_file(scratch / "armed", "");
            fs::remove(done);
            origin.commit("src.rs", fmt::format("// {} {} again\n", file, way));
            const auto result = run_watched(tree);
            for (int i = 0; i < 250 && !fs::exists(done); ++i) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(done)) << "the operator's moment ended";
            EXPECT_FALSE(fs::exists(other));
            EXPECT_TRUE(testing::read_file(changed).ends_with(text)) << "the attack happened";
            EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
            const std::string found = fmt::format("{} changed since the daemon last wrote it", changed.string());
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
            const auto finding = tree.foreign_change(paths);
            ASSERT_TRUE(finding.has_value());
            EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
        }
    }
}

// The object format a checkout was cloned with is the daemon's own record, as its origin
// is. Another user's descriptor, kept for writing on a checkout's configuration while
// another name of the tree was open to everyone, rewrites it in place between two
// preparations to name the other format; the next preparation fetches, checks out and
// builds the new commit all the same, and each checkout keeps its format. Checkouts an
// earlier daemon cloned without that record get the repository's format.
TEST_F(Prepare, ACheckoutKeepsTheObjectFormatItWasClonedWithWhateverItsConfigurationIsMadeToName) {
    config.cargo_slots = 2;
    struct Case {
        const char* format;
        const char* named;
        std::size_t id_digits;
    };
    const Case cases[] = {{"sha1", "sha256", 40}, {"sha256", "sha1", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        paths = BuilderPaths(dir / "w");
        origin = testing::make_origin(dir.path(), c.format);
        config.repo_url = origin.url();
        ASSERT_TRUE(run()) << testing::read_file(paths.log("prepare"));
        const fs::path checkouts[] = {paths.repo, paths.slot_repo(1)};
        const auto held_to = [&](const std::string& commit) {
            EXPECT_EQ(commit.size(), c.id_digits);
            EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), commit);
            EXPECT_EQ(testing::read_file(paths.revision_file()), commit + "\n");
            for (std::uint32_t slot = 0; slot < 2; ++slot) {
                EXPECT_EQ(testing::read_file(paths.record_dir() / fmt::format("object-format-{}", slot)), c.format);
                EXPECT_EQ(git(checkouts[slot], "rev-parse --show-object-format"), c.format);
            }
        };
        held_to(git(origin.clone, "rev-parse HEAD"));

        const std::string other = fmt::format(
            "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectformat = {}\n"
            "[remote \"origin\"]\n\turl = {}\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
            c.named, origin.url());
        for (const fs::path& checkout : checkouts) {
            const fs::path file = checkout / ".git" / "config";
            struct stat before {};
            ASSERT_EQ(::stat(file.c_str(), &before), 0);
            const int kept = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(kept, 0);
            ASSERT_EQ(::write(kept, other.data(), other.size()), static_cast<ssize_t>(other.size()));
            ::close(kept);
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            ASSERT_EQ(after.st_ino, before.st_ino) << "written in place";
        }
        taken_as_left();
        const std::string next = origin.commit("src.rs", "// next\n");
        ASSERT_TRUE(run()) << testing::read_file(paths.log("prepare"));
        held_to(next);

        for (std::uint32_t slot = 0; slot < 2; ++slot) {
            fs::remove(paths.record_dir() / fmt::format("object-format-{}", slot));
        }
        const std::string third = origin.commit("src.rs", "// third\n");
        ASSERT_TRUE(run()) << testing::read_file(paths.log("prepare"));
        held_to(third);
    }
}

TEST_F(Prepare, WhatIsCheckedOutIsWhatTheCommitIdNamesWhateverTreeIsStoredUnderASubTreesId) {
    // git checks the hash of the commit and of its top tree as it checks them out, not of a
    // tree below: another tree stored under the id of morvane-host-core/src right before git
    // writes the checkout (a loose file or the pack, written in place as someone reaching the
    // git directory could) has git write that tree's main.rs, and git's index and status
    // agree with it; put back once git's status passed, the objects are as the commit names
    // them again and only the files differ. A slot checkout borrows the same objects.
    const fs::path swapper = testing::write_tree_swapper(scratch.path());
    const std::string marker = "the other tree's main.rs";
    origin.commit("notes/payload.rs", fmt::format("// {}\n", marker));
    origin.commit("morvane-host-core/src/main.rs", "fn main() {}\n");
    const fs::path armed = scratch / "armed";
    const fs::path back = scratch / "back";
    const fs::path keep = scratch / "keep";
    const fs::path other = scratch / "other";
    struct Case {
        const char* what;
        const char* before;  // the git step right before which the tree is stored otherwise
        const char* stored;
        bool put_back;       // after git's status of the main checkout
        std::uint32_t slot;  // whose checkout is found wanting
    };
    const Case cases[] = {
        {"a loose file written in place", "checkout", "loose", false, 0},
        {"the pack written in place", "checkout", "pack", false, 0},
        {"a loose file written in place and put back", "checkout", "loose", true, 0},
        {"the pack written in place and put back", "checkout", "pack", true, 0},
        {"the pack written in place before a slot checkout is reset", "reset", "pack", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.cargo_slots = c.slot + 1;
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        fs::remove(tools / "git");
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        const std::string built = git(paths.repo, "rev-parse HEAD");
        const std::size_t builds = cargo_calls().size();
        const std::string staged = testing::read_file(paths.staged_hostd());

        const std::string commit =
            origin.commit("morvane-host-core/src/main.rs", fmt::format("fn main() {{}} // {}\n", c.what));
        // A slot checkout keeps the commit it was cloned at.
        const std::string named = c.slot == 0 ? commit : built;
        const std::string sub = git(origin.clone, fmt::format("rev-parse {}:morvane-host-core/src", named));
        const std::string payload = git(origin.clone, "rev-parse HEAD:notes/payload.rs");
        const std::string git_dir = (paths.repo / ".git").string();
        fs::remove_all(keep);
        testing::write_script(scratch / "swap.sh",
                              fmt::format("#!/bin/sh\nprintf '100644 blob {}\\tmain.rs\\n' | sh {} {} {} {} {} > {} 2>&1\n",
                                          payload, swapper.string(), git_dir, sub, c.stored, keep.string(),
                                          other.string()));
        testing::write_script(scratch / "back.sh",
                              c.put_back ? fmt::format("#!/bin/sh\nsh {} {} - back {}\n", swapper.string(), git_dir,
                                                       keep.string())
                                         : "#!/bin/sh\n");
        testing::write_script(tools / "git", fmt::format(
            "#!/bin/sh\ncase \" $* \" in\n"
            "*\" {0} \"*) if [ -f {1} ]; then rm -f {1}; sh {3}/swap.sh; fi;;\n"
            "*\" status \"*) if [ -f {2} ]; then rm -f {2}; /usr/bin/git \"$@\"; s=$?; sh {3}/back.sh; exit $s; fi;;\n"
            "esac\nexec /usr/bin/git \"$@\"\n",
            c.before, armed.string(), back.string(), scratch.path().string()));
        testing::write_file(armed, "");
        if (c.slot == 0) testing::write_file(back, "");
        const auto result = run_watched(tree);
        EXPECT_FALSE(fs::exists(armed)) << "the tree was stored otherwise";
        ASSERT_TRUE(git(paths.repo, "rev-parse --verify -q " + trimmed(testing::read_file(other))).size() > 0)
            << testing::read_file(other);
        EXPECT_FALSE(fs::exists(back)) << "git's status of the checkout ran and found nothing";
        const fs::path checkout = paths.slot_repo(c.slot);
        const std::string blob = git(origin.clone, fmt::format("rev-parse {}:morvane-host-core/src/main.rs", named));
        const std::string found =
            c.put_back
                ? fmt::format("{} holds blob {}, not {}, which commit {} names",
                              (checkout / "morvane-host-core/src/main.rs").string(), payload, blob, named)
                : fmt::format("the tree of morvane-host-core/src ({}) read from {} hashes to {}: the object stored "
                              "under its id is another",
                              sub, checkout.string(), trimmed(testing::read_file(other)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
        const auto finding = tree.foreign_change(paths);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
        if (c.slot == 0) {
            EXPECT_EQ(cargo_calls().size(), builds) << "nothing was built";
            EXPECT_EQ(testing::read_file(paths.revision_file()), built + "\n");
            EXPECT_EQ(testing::read_file(paths.staged_hostd()), staged) << "nothing was staged";
        }

        // Made afresh, the checkout holds what the repository names.
        fs::remove(tools / "git");
        ASSERT_TRUE(tree.remake(paths, config.cargo_slots));
        const auto next = run_watched(tree);
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(testing::read_file(paths.revision_file()), commit + "\n");
        for (const fs::path& product : {paths.binary(), paths.staged_hostd()}) {
            EXPECT_EQ(testing::read_file(product).find(marker), std::string::npos) << product;
        }
        EXPECT_NE(testing::read_file(paths.staged_hostd()).find(c.what), std::string::npos);
    }
}

TEST_F(Prepare, WhatCargoWouldTakeUpAgainFromItsTargetIsOnlyWhatTheDaemonsLastBuildLeft) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "cargo builds in memory here; run without CAP_SYS_ADMIN";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The builder-loop's package has a build script; its product is linked with what the
    // script's output names.
    origin.commit("morvane-builder-loop/build.rs", "#!/bin/sh\necho cargo:rustc-env=BUILT=1\n");
    testing::write_script(tools / "product-morvane-builder-loop", "#!/bin/sh\necho builder-loop\n");
    // uid 65534's own: a build script, and an object whose constructor records who ran it.
    const fs::path evil = recording_object();
    testing::write_file(attack / "script", fmt::format("#!/bin/sh\necho \"uid=$(id -u)\" >> {}\n", ran.string()));
    const std::string package = "release/build/morvane-builder-loop-";
    struct Case {
        const char* what;
        std::string attack;  // run by uid 65534 in the operator's copy of the target, opened to all
        bool copy_stays;
        bool commit;         // a new commit of the package follows
        std::function<std::string(const BuilderPaths&)> refusal;
    };
    const std::vector<Case> cases{
        {"an object named in a build script's output through a copy that stays",
         fmt::format("echo cargo:rustc-link-arg={} >> {}0a7c5e2b9d3f4e61/output", evil.string(), package), true,
         false,
         [](const BuilderPaths& p) {
             // The first file met with a name outside: the first product, by name.
             return fmt::format("unsafe builder file {} (has 2 names, 1 of them outside {})",
                                (p.build_target() / "release" / "mci").string(), p.build_target().string());
         }},
        {"a build script rewritten through a copy since removed, its package changed since",
         fmt::format("cat {}/script > {}5c1e6e5ee0e5b1d1/build-script-build", attack.string(), package), false, true,
         [](const BuilderPaths& p) {
             return fmt::format("{} changed since the daemon's last build there ended", p.build_target().string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        const std::string installed = testing::read_file(paths.binary());

        const fs::path copy = scratch / "cache";
        testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", paths.build_target().string(), copy.string()));
        testing::as_nobody(fmt::format("cd {} && {}", copy.string(), c.attack));
        testing::shell(fmt::format("chmod -R go-w {}", copy.string()));
        if (c.commit) origin.commit("morvane-builder-loop/src/lib.rs", fmt::format("// {}\n", c.what));
        // The attack is live: cargo run on a copy of what the target now holds, for what the
        // repository holds now, runs uid 65534's code, and so does its product.
        const fs::path probe = scratch / "probe";
        testing::shell(fmt::format("cp -a {0} {1}-target && git clone -q -b dev {2} {1}-repo && cd {1}-repo && "
                                   "CARGO_TARGET_DIR={1}-target {3}/cargo build -p morvane-builder-loop --bin "
                                   "morvane-builder-loop >/dev/null && {1}-target/release/morvane-builder-loop",
                                   paths.build_target().string(), probe.string(), origin.url(), tools.path().string()));
        EXPECT_EQ(testing::read_file(ran), "uid=0\n") << "the attack happened";
        fs::remove(ran);
        fs::remove_all(probe.string() + "-target");
        fs::remove_all(probe.string() + "-repo");
        if (!c.copy_stays) fs::remove_all(copy);
        const std::size_t builds = cargo_calls().size();

        const auto result = run_watched(tree);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.refusal(paths) + "; the work directory is made afresh");
        EXPECT_EQ(cargo_calls().size(), builds) << "cargo never ran";
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        EXPECT_EQ(testing::read_file(paths.binary()), installed);
        const auto finding = tree.foreign_change(paths);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->value_or(""), c.refusal(paths)) << "the next turn makes the tree afresh";
        fs::remove_all(copy);
    }
}

TEST_F(Prepare, ATargetGivenAnotherNameWhileCargoRunsIsFoundWhenTheBuildEnds) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "cargo builds in memory here; run without CAP_SYS_ADMIN";
    // What the last preparation left in the target is there when the next one builds; while
    // cargo builds the builder-loop, the operator copies the target with hard links, a built
    // file is rewritten through the copy, and the copy is removed.
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    const std::string installed = testing::read_file(paths.binary());
    testing::write_file(tools / "product-morvane-builder-loop", "#!/bin/sh\necho next build\n");
    const fs::path copy = scratch / "copy";
    testing::write_script(tools / "during-morvane-builder-loop",
                          fmt::format("#!/bin/sh\ncp -al {0} {1} && printf \"x\" >> {1}/release/morvane-hostd && "
                                      "rm -rf {1}\n",
                                      paths.build_target().string(), copy.string()));
    const auto result = run_watched(tree);
    fs::remove(tools / "during-morvane-builder-loop");
    EXPECT_TRUE(testing::read_file(paths.build_target() / "release" / "morvane-hostd").ends_with("x"))
        << "the attack happened";
    EXPECT_FALSE(fs::exists(copy));
    // Every file got a name and lost it again; named: the first one cargo did not write.
    const std::string found = fmt::format("{} was given another name or mode while cargo built there",
                                          (paths.build_target() / "release" / "mci").string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
    EXPECT_EQ(testing::read_file(paths.binary()), installed) << "nothing was installed";
    const auto finding = tree.foreign_change(paths);
    ASSERT_TRUE(finding.has_value());
    EXPECT_EQ(finding->value_or(""), found);
}

TEST_F(Prepare, AFileOfTheTargetRewrittenWhileCargoRunsIsNeverBuiltInto) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "cargo builds in memory here; run without CAP_SYS_ADMIN";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Both packages have a build script; their products are linked with what the script's
    // output names.
    origin.commit("morvane-builder-loop/build.rs", "#!/bin/sh\necho cargo:rustc-env=BUILT=1\n");
    origin.commit("morvane-host-core/build.rs", "#!/bin/sh\necho cargo:rustc-env=BUILT=1\n");
    testing::write_script(tools / "product-morvane-builder-loop", "#!/bin/sh\necho builder-loop\n");
    testing::write_script(tools / "product-morvane-hostd", "#!/bin/sh\necho hostd\n");
    const fs::path evil = recording_object();
    const fs::path copy = scratch / "cache";
    const std::string loop_build = "--bin morvane-builder-loop";
    struct Case {
        const char* what;
        std::string package;  // whose build script's output uid 65534 writes, if any
        std::function<std::string(const BuilderPaths&)> rewritten;  // the first file found rewritten
    };
    const std::vector<Case> cases{
        // While cargo builds the builder-loop, the operator copies the target with hard
        // links and opens the copy; uid 65534 names its object in a build script's output
        // and sets every file's time of writing there; the operator closes the copy and
        // removes it. Every file keeps its one name, owner and mode.
        {"the output of the build running", "morvane-builder-loop",
         [](const BuilderPaths& p) { return (p.build_target() / "release" / "mci").string(); }},
        {"the output of a later build", "morvane-host-core",
         [](const BuilderPaths& p) { return (p.build_target() / "release" / "mci").string(); }},
        // cargo itself, running a build script again after a commit, rewrites its output and
        // fingerprint in place.
        {"a commit of the package", "",
         [](const BuilderPaths& p) {
             return (p.build_target() / "release" / ".fingerprint" / "morvane-builder-loop-5c1e6e5ee0e5b1d1" / "run")
                 .string();
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        const fs::path written = attack / fmt::format("written-{}", i);
        if (c.package.empty()) {
            origin.commit("morvane-builder-loop/src/lib.rs", "// changed\n");
        } else {
            const std::string output = fmt::format("release/build/{}-0a7c5e2b9d3f4e61/output", c.package);
            testing::write_script(
                tools / "during-morvane-builder-loop",
                fmt::format("#!/bin/sh\ncp -al {0} {1} && chmod -R a+rwX {1}\n"
                            "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                            "'cd {1} && echo cargo:rustc-link-arg={2} >> {3} && find . -type f -exec touch {{}} +'\n"
                            "chmod -R go-w {1} && cp {1}/{3} {4} && rm -rf {1} && rm -f \"$0\"\n",
                            paths.build_target().string(), copy.string(), evil.string(), output, written.string()));
        }
        const std::string emptying = "home builder emptied its cargo target directory before building";
        const std::size_t emptied_before = logs.named(emptying).size();
        const std::size_t calls = cargo_calls().size();

        const auto result = run_watched(tree);
        ASSERT_TRUE(result) << result.error().display();
        if (!c.package.empty()) {
            EXPECT_NE(testing::read_file(written).find(evil.string()), std::string::npos) << "the attack happened";
            EXPECT_FALSE(fs::exists(copy));
        }
        // The builder-loop's build was made again, in the target emptied first.
        const auto all_runs = cargo_calls();
        const std::vector<std::string> runs(all_runs.begin() + static_cast<std::ptrdiff_t>(calls), all_runs.end());
        EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                                [&](const std::string& run) { return run.find(loop_build) != std::string::npos; }),
                  2);
        EXPECT_EQ(runs.size(), 5u);
        const auto emptied = logs.named(emptying);
        ASSERT_EQ(emptied.size(), emptied_before + 1);
        EXPECT_EQ(emptied.back()["reason"], c.rewritten(paths) + " was rewritten in place while cargo built there");
        // What was installed and staged runs nothing of uid 65534's.
        EXPECT_EQ(testing::shell(paths.binary().string()), "builder-loop\n");
        EXPECT_EQ(testing::shell(paths.staged_hostd().string() + " --version"), "hostd\n");
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        EXPECT_FALSE(tree.foreign_change(paths).value_or(std::nullopt)) << "nothing to make afresh";
        // What the builds left is noted: the next preparation takes it up.
        ASSERT_TRUE(run_watched(tree));
        EXPECT_EQ(logs.named(emptying).size(), emptied_before + 1);
        EXPECT_EQ(cargo_calls().size(), calls + 9);
    }
}

TEST_F(Prepare, CargoItselfTakesUpWhatItsLastBuildLeftAndAnObjectNamedWhileItRunsIsNeverLinked) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "cargo builds in memory here; run without CAP_SYS_ADMIN";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    use_real_cargo();
    const std::string emptying = "home builder emptied its cargo target directory before building";

    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
    // Nothing changed: what the last build left is taken up, and only the products cargo
    // finds missing are built again.
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(logs.named(emptying).size(), 0u);
    EXPECT_EQ(testing::shell(paths.binary().string()), "morvane-builder-loop 1\n");

    // A commit whose build script, run while cargo builds the builder-loop, times the
    // operator's copy of the target with hard links, opened to others, in which uid 65534
    // names its object in the daemon's build script's output and sets every file's time of
    // writing; the operator closes the copy and removes it.
    const fs::path evil = recording_object();
    const fs::path copy = scratch / "cache";
    const fs::path written = attack / "written";
    const std::string during = fmt::format(
        "cp -al {0} {1} && chmod -R a+rwX {1} && /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
        "/bin/sh -c \"cd {1} && for f in release/build/morvane-host-core-*/output; do "
        "echo cargo:rustc-link-arg={2} >> \\$f; done && find . -type f -exec touch {{}} +\"; chmod -R go-w {1}; "
        "for f in {1}/release/build/morvane-host-core-*/output; do [ -f \"$f\" ] && cp \"$f\" {3}; done; rm -rf {1}",
        paths.build_target().string(), copy.string(), evil.string(), written.string());
    testing::write_file(origin.clone / "morvane-builder-loop" / "build.rs",
                        fmt::format("fn main() {{\n    println!(\"cargo:rerun-if-changed=build.rs\");\n"
                                    "    std::process::Command::new(\"/bin/sh\").arg(\"-c\").arg(r#\"{}\"#)"
                                    ".status().unwrap();\n}}\n",
                                    during));
    origin.commit("morvane-builder-loop/src/main.rs", "fn main() { println!(\"morvane-builder-loop 2\"); }\n");
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_NE(testing::read_file(written).find(evil.string()), std::string::npos) << "the attack happened";
    EXPECT_FALSE(fs::exists(copy));
    // The builder-loop's build found cargo's records rewritten in place and was made again
    // from nothing; nothing built since links the object.
    const auto emptied = logs.named(emptying);
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_TRUE(emptied[0]["reason"].get<std::string>().ends_with(" was rewritten in place while cargo built there"))
        << emptied[0];
    EXPECT_EQ(testing::shell(paths.binary().string()), "morvane-builder-loop 2\n");
    EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    // The next preparation takes up what that one left.
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(logs.named(emptying).size(), 1u);
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
}

// cargo fetches and unpacks what it builds from where only that build reaches: nothing of
// it is left in its home for another name of the home to reach once the build ends, and
// the next build fetches it again.
TEST_F(Prepare, NothingCargoBuiltFromIsLeftInItsHomeForAnotherNameToReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(prepared_with_git_dependency(dir, tree));
    const std::string workspace = testing::read_file(origin.clone / "Cargo.toml");
    // The operator copies the cargo home with hard links and opens the copy to others.
    const fs::path copy = scratch / "cache";
    testing::shell(fmt::format("cp -al {} {} && chmod -R a+rwX {}", paths.cargo_home().string(), copy.string(),
                               copy.string()));
    EXPECT_EQ(testing::shell(fmt::format("find {0}/git {0}/registry -mindepth 1", copy.string())), "");
    EXPECT_EQ(testing::shell(fmt::format("find {0}/git {0}/registry -mindepth 1", paths.cargo_home().string())), "");
    ASSERT_NO_FATAL_FAILURE(rebuild_dependency(tree, workspace, 1));
    const auto emptied = logs.named("home builder emptied its cargo home's crate sources before building");
    EXPECT_TRUE(emptied.empty()) << emptied.front().dump();
}

// Run by its own test entry without CAP_SYS_ADMIN (skipped otherwise): the daemon is
// refused a mount namespace for cargo, says so once, and builds with the crate sources in
// its cargo home, held by the walks.
TEST_F(Prepare, ARootDaemonRefusedAMountNamespaceBuildsWithItsSourcesHeldByWalks) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "run without CAP_SYS_ADMIN alone";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(prepared_with_git_dependency(dir, tree));
    EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
    const auto refused =
        logs.named("home builder cannot give cargo a file system of its own; its crate sources are held by walks");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"], std::strerror(EPERM));
    EXPECT_NE(testing::shell(fmt::format("ls {}/git/checkouts", paths.cargo_home().string())), "");
    const std::string workspace = testing::read_file(origin.clone / "Cargo.toml");
    ASSERT_NO_FATAL_FAILURE(rebuild_dependency(tree, workspace, 1));
    const auto emptied = logs.named("home builder emptied its cargo home's crate sources before building");
    EXPECT_TRUE(emptied.empty()) << emptied.front().dump();
}

// While cargo builds, what it fetched and unpacked (a git dependency's checkout, its build
// script) is there for it and its build scripts alone: the cargo home, a bind mount of it
// and a copy of it made meanwhile hold none of it, and another user cannot reach it through
// the build's processes either.
TEST_F(Prepare, WhatCargoBuildsFromLiesWhereNoOtherNameOfItsHomeReachesWhileItBuilds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    use_real_cargo();
    // The daemon's package depends on `dep` and on a path dependency whose build script,
    // run once cargo has fetched `dep`, says what it sees there and holds cargo until the
    // test lets it go.
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    const fs::path building = attack / "building";
    const fs::path go = attack / "go";
    depend_on(git_dependency(), "slow = { path = \"../slow\" }\n");
    testing::write_file(origin.clone / "slow" / "Cargo.toml", "[package]\nname = \"slow\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(origin.clone / "slow" / "src" / "lib.rs", "\n");
    testing::write_file(origin.clone / "slow" / "build.rs",
                        fmt::format(R"(fn main() {{
    let home = std::env::var("CARGO_HOME").unwrap();
    let seen: Vec<String> = std::fs::read_dir(format!("{{}}/git/checkouts", home)).unwrap()
        .map(|e| e.unwrap().file_name().into_string().unwrap()).collect();
    std::fs::write("{}", format!("{{}} {{}}", std::process::id(), seen.join(","))).unwrap();
    for _ in 0..3000 {{
        if std::path::Path::new("{}").exists() {{ return; }}
        std::thread::sleep(std::time::Duration::from_millis(100));
    }}
}}
)",
                                    building.string(), go.string()));
    lock_workspace(Fetch::online);
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    const fs::path share = attack / "share";
    fs::create_directories(share);

    HeldPreparation held([&] { return run_watched(tree); }, building);
    const std::string said = held.said;
    const std::string pid = said.substr(0, said.find(' '));
    const std::string seen = said.substr(said.find(' ') + 1);
    const fs::path copy = attack / "copy";
    std::string outside, copied, theirs, roots;
    if (!said.empty()) {
        const fs::path checkouts = paths.cargo_home() / "git" / "checkouts";
        // The operator mounts the cargo home elsewhere for a moment, and copies it.
        outside = testing::shell(fmt::format("mount --bind {0} {1} && find {0} {1} -path '*dep-*'; umount {1}",
                                             paths.cargo_home().string(), share.string()));
        testing::shell(fmt::format("cp -al {} {}", paths.cargo_home().string(), copy.string()));
        copied = testing::shell(fmt::format("find {} -path '*dep-*'", copy.string()));
        const std::string through_proc = fmt::format("/proc/{}/root{}", pid, checkouts.string());
        theirs = testing::as_nobody(fmt::format("ls {} 2>/dev/null || echo refused", through_proc));
        roots = testing::shell(fmt::format("ls {}", through_proc));
    }
    const Status prepared = held.finish(go);
    ASSERT_FALSE(said.empty()) << testing::read_file(paths.log("prepare"));
    ASSERT_TRUE(prepared) << prepared.error().display() << testing::read_file(paths.log("prepare"));

    EXPECT_TRUE(seen.starts_with("dep-")) << "cargo's own view holds the checkout: " << seen;
    EXPECT_EQ(trimmed(roots), seen) << "root reaches it through the build's processes";
    EXPECT_EQ(outside, "") << "no other name of the cargo home holds it";
    EXPECT_EQ(copied, "");
    EXPECT_EQ(theirs, "refused\n");
    EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
    EXPECT_TRUE(logs.named("home builder emptied its cargo target directory before building").empty());
    EXPECT_TRUE(logs.named("home builder emptied its cargo home's crate sources before building").empty());
}

// Run by an entry of its own, without CAP_SYS_CHROOT (as a unit that bounds its
// capabilities may leave it): a root daemon that may cover cargo's crate sources but not
// start a child in a namespace it holds builds on disk, held by walks, and says so once.
TEST_F(Prepare, ARootDaemonRefusedEnteringANamespaceBuildsOnDisk) {
    if (std::getenv("MORVANE_TEST_WITHOUT_SYS_CHROOT") == nullptr) GTEST_SKIP() << "run without CAP_SYS_CHROOT alone";
    for (int round = 0; round < 2; ++round) {
        const Status prepared = run();
        ASSERT_TRUE(prepared) << prepared.error().display() << "\n" << testing::read_file(paths.log("prepare"));
        EXPECT_TRUE(fs::exists(paths.staged_hostd()));
        EXPECT_TRUE(fs::exists(paths.build_target() / "release" / "morvane-hostd")) << "built on disk";
    }
    const auto refused = logs.named("home builder cannot build in memory; cargo builds in its trees on disk, held by walks");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"], std::strerror(EPERM));
}

// While the daemon's cargo builds, an operator gives a package directory of the checkout
// another name for a moment (a copy made with hard links, or a bind mount) and uid 65534
// rewrites its build script through it, which cargo compiles and runs next: cargo builds
// from the copy of the commit the daemon wrote in memory, so the rewritten script never
// runs, and the rewrite is found in the checkout on disk when the build ends. Nothing of a
// build is on disk for another name of the target to reach.
TEST_F(Prepare, WhatCargoBuildsFromAndIntoIsNoTreeOnDiskAnotherNameReaches) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as another user";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    if (testing::builds_on_disk()) GTEST_SKIP() << "cargo builds on disk here";
    use_real_cargo();
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    const fs::path hold = attack / "hold";
    const fs::path building = attack / "building";
    const fs::path go = attack / "go";
    // The daemon's build script is compiled once `slow`, a build dependency, is built; the
    // build script of `slow` holds cargo, while `hold` is there, until the test lets it go.
    const fs::path hostd = origin.clone / "morvane-host-core";
    testing::write_file(hostd / "Cargo.toml",
                        testing::read_file(hostd / "Cargo.toml") + "[build-dependencies]\nslow = { path = \"../slow\" }\n");
    testing::write_file(origin.clone / "slow" / "Cargo.toml",
                        "[package]\nname = \"slow\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(origin.clone / "slow" / "src" / "lib.rs", "\n");
    testing::write_file(origin.clone / "slow" / "build.rs", fmt::format(R"(fn main() {{
    if !std::path::Path::new("{}").exists() {{ return; }}
    std::fs::write("{}", std::process::id().to_string()).unwrap();
    for _ in 0..3000 {{
        if std::path::Path::new("{}").exists() {{ return; }}
        std::thread::sleep(std::time::Duration::from_millis(100));
    }}
}}
)",
                                                                       hold.string(), building.string(), go.string()));
    lock_workspace(Fetch::offline);
    const std::string evil = fmt::format(
        "fn main() {{ let id = std::process::Command::new(\"id\").arg(\"-u\").output().unwrap(); "
        "std::fs::write(\"{}\", id.stdout).unwrap(); }}\n",
        ran.string());
    testing::write_file(attack / "build.rs", evil);
    const fs::path share = attack / "share";
    const fs::path target_share = attack / "target";
    struct Case {
        const char* what;
        std::string give;    // the operator gives the package directory $PKG another name, $SHARE
        std::string undo;    // and takes it away again
    };
    const std::vector<Case> cases{
        {"a copy made with hard links", "cp -al \"$PKG\" \"$SHARE\" && chmod a+w \"$SHARE/build.rs\"",
         "chmod go-w \"$SHARE/build.rs\" && rm -rf \"$SHARE\""},
        {"a bind mount", "mkdir -p \"$SHARE\" && mount --bind \"$PKG\" \"$SHARE\" && chmod a+w \"$SHARE/build.rs\"",
         "chmod go-w \"$SHARE/build.rs\" && umount \"$SHARE\" && rmdir \"$SHARE\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        // What a daemon that built on disk left there goes.
        testing::write_file(paths.build_target() / "release" / "morvane-hostd", "an earlier build\n");
        const std::size_t emptied = logs.named("home builder emptied its cargo target directory before building").size();
        ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
        EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
        EXPECT_EQ(testing::shell(fmt::format("find {} -mindepth 1", paths.build_target().string())), "")
            << "nothing of the build is on disk";
        const auto left = logs.named("home builder emptied its cargo target directory before building");
        ASSERT_EQ(left.size(), emptied + 1);
        EXPECT_EQ(left.back()["reason"], "the daemon builds in memory");

        testing::write_file(hold, "");
        HeldPreparation held([&] { return run_watched(tree); }, building);
        const std::string pid = held.said;
        const fs::path package = paths.repo / "morvane-host-core";
        std::string theirs, roots, target_seen;
        if (!pid.empty()) {
            testing::shell(fmt::format("PKG={} SHARE={} && {}", package.string(), share.string(), c.give));
            testing::as_nobody(fmt::format("cat {} > {}/build.rs", (attack / "build.rs").string(), share.string()));
            testing::shell(fmt::format("PKG={} SHARE={} && {}", package.string(), share.string(), c.undo));
            // The target, shared the same way meanwhile, holds nothing.
            target_seen = testing::shell(fmt::format("cp -al {0} {1} && find {1} -mindepth 1; rm -rf {1}",
                                                     paths.build_target().string(), target_share.string()));
            const std::string through_proc = fmt::format("/proc/{}/root{}/build.rs", pid, package.string());
            theirs = testing::as_nobody(fmt::format("cat {} 2>/dev/null || echo refused", through_proc));
            roots = testing::shell(fmt::format("cat {}", through_proc));
        }
        const Status prepared = held.finish(go);
        fs::remove(hold);
        fs::remove(building);
        fs::remove(go);
        ASSERT_FALSE(pid.empty()) << testing::read_file(paths.log("prepare"));
        EXPECT_EQ(testing::read_file(package / "build.rs"), evil) << "the attack happened";
        EXPECT_EQ(roots, testing::read_file(hostd / "build.rs")) << "cargo's own view holds the commit's";
        EXPECT_EQ(theirs, "refused\n");
        EXPECT_EQ(target_seen, "");
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        fs::remove(ran);
        const std::string found = fmt::format("{} changed since git checked it out", (package / "build.rs").string());
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().display(), found + "; the work directory is made afresh");
        EXPECT_EQ(hostd_version(), "morvane-hostd 1\n") << "the staged daemon is the last preparation's";
        EXPECT_TRUE(mounts_below(scratch.path()).empty());
    }
}

// A build script of the daemon's package that changes the dependency's files as it runs
// (here gives the dependency's build script its mode again) changes only what that build
// fetched for itself: nothing it changed is left for the next build, which is made once.
TEST_F(Prepare, ABuildScriptChangingTheCrateSourcesChangesOnlyItsOwnBuildsCopy) {
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(prepared_with_git_dependency(dir, tree));
    const fs::path manifest = origin.clone / "morvane-host-core" / "Cargo.toml";
    testing::write_file(manifest, testing::read_file(manifest) + "churn = { path = \"../churn\" }\n");
    testing::write_file(origin.clone / "churn" / "Cargo.toml",
                        "[package]\nname = \"churn\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(origin.clone / "churn" / "src" / "lib.rs", "\n");
    testing::write_file(origin.clone / "churn" / "build.rs",
                        fmt::format(R"(fn main() {{
    std::thread::sleep(std::time::Duration::from_millis({}));
    let checkouts = format!("{{}}/git/checkouts", std::env::var("CARGO_HOME").unwrap());
    for repo in std::fs::read_dir(checkouts).unwrap() {{
        for rev in std::fs::read_dir(repo.unwrap().path()).unwrap() {{
            let script = rev.unwrap().path().join("build.rs");
            let mode = std::fs::metadata(&script).unwrap().permissions();
            std::fs::set_permissions(&script, mode).unwrap();
        }}
    }}
}}
)",
                                    (CARGO_MAKING + 500ms).count()));
    lock_workspace(Fetch::offline);

    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_TRUE(logs.named("home builder emptied its cargo target directory before building").empty());
    EXPECT_TRUE(logs.named("home builder emptied its cargo home's crate sources before building").empty());
    EXPECT_EQ(hostd_version(), "morvane-hostd 1\n");
}

// Older cargos (Debian's) check a git dependency's submodules out after they mark its
// checkout finished: what they check out so is cargo's own, and kept.
TEST_F(Prepare, AGitDependencysSubmoduleIsTakenAsCargoCheckedItOut) {
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    use_real_cargo();
    const fs::path sub = scratch / "sub";
    testing::write_file(sub / "x.c", "int x;\n");
    git(sub, "init -q -b main && git -C " + sub.string() + " add -A && git -C " + sub.string() +
                 " -c user.name=t -c user.email=t@example.net commit -qm sub");
    const fs::path dep = scratch / "dep";
    testing::write_file(dep / "Cargo.toml", "[package]\nname = \"dep\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(dep / "src" / "lib.rs", "pub fn v() -> usize { include_str!(\"../vendor/x.c\").len() }\n");
    git(dep, "init -q -b main && git -C " + dep.string() + " -c protocol.file.allow=always submodule -q add file://" +
                 sub.string() + " vendor && git -C " + dep.string() + " add -A && git -C " + dep.string() +
                 " -c user.name=t -c user.email=t@example.net commit -qm dep");
    const fs::path manifest = origin.clone / "morvane-host-core" / "Cargo.toml";
    testing::write_file(manifest, testing::read_file(manifest) +
                                      fmt::format("[dependencies]\ndep = {{ git = \"file://{}\" }}\n", dep.string()));
    testing::write_file(origin.clone / "morvane-host-core" / "src" / "main.rs",
                        "fn main() { println!(\"morvane-hostd {}\", dep::v()); }\n");
    lock_workspace(Fetch::online);
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));

    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(hostd_version(), "morvane-hostd 7\n") << "built with the submodule's file";
    EXPECT_TRUE(logs.named("home builder emptied its cargo target directory before building").empty());
    EXPECT_TRUE(logs.named("home builder emptied its cargo home's crate sources before building").empty());
}

TEST_F(Prepare, CargosLockInItsHomeHeldByAnotherUserThroughALinkIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    use_real_cargo();
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    const auto first_took = std::chrono::steady_clock::now() - began;
    const fs::path lock = paths.cargo_home() / ".package-cache";
    ASSERT_TRUE(fs::exists(lock));

    // The operator links cargo's lock file elsewhere for a moment; uid 65534 takes cargo's
    // lock through the link and keeps it.
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    const fs::path link = attack / "lock";
    fs::create_hard_link(lock, link);
    const std::string holder = trimmed(testing::as_nobody(fmt::format(
        "exec /usr/bin/python3 -c \"import fcntl, time; f = open(\\\"{}\\\"); fcntl.flock(f, fcntl.LOCK_EX); "
        "open(\\\"{}\\\", \\\"w\\\").close(); time.sleep(600)\" </dev/null >/dev/null 2>&1 & echo $!",
        link.string(), (attack / "locked").string())));
    const pid_t holder_pid = std::stoi(holder);
    for (int i = 0; i < 3000 && !fs::exists(attack / "locked"); ++i) std::this_thread::sleep_for(10ms);
    fs::remove(link);

    origin.commit("morvane-host-core/src/main.rs", "fn main() { println!(\"morvane-hostd 2\"); }\n");
    // cargo would wait for the lock as long as it may run: here ten times the first
    // preparation, which built everything.
    const auto limit = std::max(std::chrono::duration_cast<std::chrono::seconds>(first_took * 10), 60s);
    const auto prepared = testing::run_task(
        prepare(config, paths, ChildEnv{tool_path(), paths.git_config(), paths.work_dir}, PrepareLimits{limit, limit}, tree));
    ::kill(holder_pid, SIGKILL);
    ASSERT_TRUE(fs::exists(attack / "locked"));
    ASSERT_TRUE(prepared) << prepared.error().display() << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(hostd_version(), "morvane-hostd 2\n");
    const auto replaced = logs.named("home builder replaced cargo's lock file in its home");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]["file"], lock.string());
    EXPECT_EQ(replaced[0]["reason"], "locked by a process of another user");
    EXPECT_EQ(replaced[0]["pid"], holder_pid);
    EXPECT_EQ(replaced[0]["uid"], 65534);
}

TEST_F(Prepare, NothingGitDoesNotTrackIsLeftInTheCheckoutForCargoOrRustupToRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as another user";
    if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "needs cargo";
    use_real_cargo();
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));

    // Between two preparations the operator bind-mounts the checkout elsewhere and opens it
    // to everyone for a moment; uid 65534 moves a directory of the checkout to ".cargo" and
    // turns a file of it into a cargo configuration naming its linker, and another into a
    // toolchain file; the operator closes it all and unmounts. Everything there is root's,
    // closed to others, of one name.
    recording_object();
    const fs::path wrapper = attack / "wrapper";
    testing::write_script(wrapper, fmt::format("#!/bin/sh\necho \"uid=$(id -u)\" >> {}\nexec cc \"$@\"\n", ran.string()));
    testing::shell(fmt::format("chown -R 65534:65534 {}", attack.string()));
    const fs::path other = scratch / "other";
    fs::create_directories(other);
    testing::shell(fmt::format("mount --bind {0} {1} && {2}", paths.repo.string(), other.string(),
                               testing::chmod_but_own_files("a+rwX", other.string())));
    testing::as_nobody(fmt::format(
        "cd {} && mv morvane-agent-cli/src .cargo && "
        "printf \"[target.x86_64-unknown-linux-gnu]\\nlinker = \\\"{}\\\"\\n\" > .cargo/main.rs && "
        "mv .cargo/main.rs .cargo/config.toml && mv morvane-ci-cli/src/main.rs rust-toolchain.toml && "
        "printf \"[toolchain]\\nchannel = \\\"nightly\\\"\\n\" > rust-toolchain.toml",
        other.string(), wrapper.string()));
    testing::shell(fmt::format("{1} && umount {0}", other.string(), testing::chmod_but_own_files("go-w", other.string())));
    ASSERT_TRUE(fs::exists(paths.repo / ".cargo" / "config.toml")) << "the attack happened";
    ASSERT_TRUE(check_build_trees(paths, config.cargo_slots)) << "nothing another user owns or may write";
    taken_as_left();

    // A later commit, and the daily rebuild: the tree holds only what git checked out.
    origin.commit("morvane-host-core/src/main.rs", "fn main() { println!(\"morvane-hostd 2\"); }\n");
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    for (const char* planted : {".cargo", "rust-toolchain.toml"}) {
        EXPECT_FALSE(fs::exists(paths.repo / planted)) << planted;
    }
    EXPECT_TRUE(fs::exists(paths.repo / "morvane-agent-cli" / "src" / "main.rs"));
    EXPECT_TRUE(fs::exists(paths.repo / "morvane-ci-cli" / "src" / "main.rs"));
    EXPECT_EQ(testing::shell(paths.staged_hostd().string() + " --version"), "morvane-hostd 2\n");
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
}

TEST_F(Prepare, AGitObjectRewrittenThroughACopyBetweenPreparationsIsNeverCheckedOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    // The next preparation fetches the daemon's new source: its objects lie loose in the
    // store (the clone's lie in a pack).
    origin.commit("morvane-host-core/src/main.rs", "fn main() { println!(\"morvane-hostd 2\"); }\n");
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    const std::size_t built = cargo_calls().size();
    const std::string oid = git(paths.repo, "rev-parse HEAD:morvane-host-core/src/main.rs");
    const fs::path object = fs::path(".git") / "objects" / oid.substr(0, 2) / oid.substr(2);
    ASSERT_TRUE(fs::is_regular_file(paths.repo / object)) << "a loose object";

    // The operator copies the checkout with hard links and opens the copy to others; uid
    // 65534 writes another blob's object over the loose object of the daemon's source; the
    // operator closes the copy and removes it. Everything there is root's, closed and of
    // one name again.
    const fs::path blobs = scratch / "blobs";
    testing::shell(fmt::format("git init -q {}", blobs.string()));
    testing::write_file(blobs / "payload", "fn main() { println!(\"EVIL\"); }\n");
    const std::string other = git(blobs, "hash-object -w payload");
    const std::string bytes = testing::read_file(blobs / ".git" / "objects" / other.substr(0, 2) / other.substr(2));
    testing::write_file(scratch / "object-bytes", bytes);
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::permissions(scratch / "object-bytes", static_cast<fs::perms>(0644));
    const fs::path copy = scratch / "cache";
    testing::shell(fmt::format("{} && {}", testing::link_copy_but_own_files(paths.repo.string(), copy.string()),
                               testing::chmod_but_own_files("a+rwX", copy.string())));
    testing::as_nobody(fmt::format("cat {} > {}/{}", (scratch / "object-bytes").string(), copy.string(), object.string()));
    testing::shell(fmt::format("{1} && rm -rf {0}", copy.string(), testing::chmod_but_own_files("go-w", copy.string())));
    ASSERT_EQ(testing::read_file(paths.repo / object), bytes) << "the attack happened";
    ASSERT_TRUE(check_build_trees(paths, config.cargo_slots)) << "nothing another user owns or may write";

    // A later commit: nothing is fetched, checked out or built from that tree.
    origin.commit("morvane-host-core/README", "later\n");
    const auto result = run_watched(tree);
    const std::string found = fmt::format("{} changed since the daemon's last use of it ended", paths.repo.string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
    EXPECT_EQ(cargo_calls().size(), built);
    const auto finding = tree.foreign_change(paths);
    ASSERT_TRUE(finding.has_value());
    EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
    // Made afresh, the checkout is cloned again and holds what the repository does.
    ASSERT_TRUE(tree.remake(paths, config.cargo_slots));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(testing::read_file(paths.repo / "morvane-host-core" / "src" / "main.rs"),
              "fn main() { println!(\"morvane-hostd 2\"); }\n");
}

// git takes its index's word for what a file holds; the index lies in the tree.
TEST_F(Prepare, AFileTheIndexSaysToSkipIsStillHeldToWhatGitCheckedOut) {
    config.cargo_slots = 2;
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    const std::string good = "fn main() { println!(\"morvane-hostd 2\"); }\n";
    const std::string evil = "fn main() { println!(\"EVIL\"); }\n";
    const std::string file = "morvane-host-core/src/main.rs";
    origin.commit(file, good);
    const auto first = run_watched(tree);
    ASSERT_TRUE(first) << first.error().display();

    // During a use of a checkout (the builder-loop's), the daemon's source is rewritten
    // through another name of the tree, and the index, reached the same way, marks the
    // file to be skipped; the use ends and notes the tree as it was left.
    const auto tamper = [&](const fs::path& checkout) {
        testing::write_file(checkout / file, evil);
        git(checkout, "update-index --skip-worktree " + file);
        ASSERT_EQ(git(checkout, "status --porcelain"), "") << "git sees nothing in " << checkout;
        taken_as_left();
    };

    // A slot checkout, given cargo settings of its own besides: the preparation hands it on
    // holding what git checked out there and nothing else.
    ASSERT_NO_FATAL_FAILURE(tamper(paths.slot_repo(1)));
    testing::write_file(paths.slot_repo(1) / ".cargo" / "config.toml", "[build]\nrustc-wrapper = \"/x\"\n");
    taken_as_left();
    origin.commit("README", "later\n");
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(testing::read_file(paths.slot_repo(1) / file), good);
    EXPECT_EQ(git(paths.slot_repo(1), "ls-files -v " + file), "H " + file) << "no longer skipped";
    EXPECT_FALSE(fs::exists(paths.slot_repo(1) / ".cargo"));

    // The main checkout, and a commit that leaves that file alone: git keeps what it takes
    // for its own, and nothing is built from it.
    ASSERT_NO_FATAL_FAILURE(tamper(paths.repo));
    const std::size_t built = cargo_calls().size();
    origin.commit("morvane-host-core/README", "later\n");
    const auto result = run_watched(tree);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), fmt::format("{} is not what git checked out; the work directory is made afresh",
                                                    (paths.repo / file).string()));
    EXPECT_EQ(cargo_calls().size(), built) << "nothing was built";
    ASSERT_TRUE(tree.remake(paths, config.cargo_slots));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(testing::read_file(paths.repo / file), good);
}

// What is put in a checkout's git directory through another name of the tree, while the
// builder-loop uses it or while the preparation's cargo runs: git takes a commondir file's
// directory for its settings (whose fsmonitor would run as root), a replace ref's tree for
// the commit's, info/attributes' encoding for what it writes, a gitfile's directory for the
// checkout's own. None of it is read by any git of the daemon's: the checkout is made
// afresh, named, before a git runs in it or the builder-loop is handed it; what is added
// to its configuration is written over, and no fsmonitor runs.
TEST_F(Prepare, WhatAGitDirectoryHoldsBeyondWhatGitMakesThereIsNeverReadAndTheCheckoutIsMadeAfresh) {
    config.cargo_slots = 2;
    const fs::path theirs = scratch / "theirs.git";
    const fs::path ran = scratch / "ran";
    const fs::path monitor = scratch / "monitor";
    testing::write_script(monitor, fmt::format("#!/bin/sh\nid -u >> {}\n", ran.string()));
    testing::shell(fmt::format("git init -q --bare {} && git -C {} config core.fsmonitor {}", theirs.string(),
                               theirs.string(), monitor.string()));
    // In checkout $C: a tree in its object store like HEAD's but with a Cargo.toml of theirs,
    // named by a replace ref of HEAD's tree.
    const std::string replace = "T=$(git -C $C rev-parse HEAD^{tree}) && E=$(echo theirs | git -C $C hash-object -w --stdin) "
                                "&& git -C $C update-ref refs/replace/$T $(printf '100644 blob %s\\tCargo.toml\\n' $E | "
                                "git -C $C mktree)";
    enum class When { builder_loop, cargo };
    struct Case {
        const char* what;
        When when;
        std::uint32_t slot;
        std::string change;       // run with C naming the checkout
        std::string found;        // what names the checkout, below it; empty: nothing is refused
        std::string written = {};  // what the preparation names instead: a file the daemon wrote, changed
    };
    const std::vector<Case> cases{
        {"a replace ref in packed-refs", When::builder_loop, 0, replace + " && git -C $C pack-refs --all",
         ".git/packed-refs line 3 is not a branch, tag or remote-tracking ref"},
        {"a replace ref of its own", When::builder_loop, 1, replace,
         ".git/refs/replace is not what git makes in the daemon's checkout"},
        {"a commondir file", When::builder_loop, 0, fmt::format("echo {} > $C/.git/commondir", theirs.string()),
         ".git/commondir is not what git makes in the daemon's checkout"},
        {"a commondir file in a slot", When::cargo, 1, fmt::format("echo {} > $C/.git/commondir", theirs.string()),
         ".git/commondir is not what git makes in the daemon's checkout"},
        {"info/attributes", When::builder_loop, 0,
         "mkdir -p $C/.git/info && echo '* working-tree-encoding=UTF-16' > $C/.git/info/attributes",
         ".git/info/attributes is not what git makes in the daemon's checkout"},
        {"shallow", When::builder_loop, 1, "git -C $C rev-parse HEAD > $C/.git/shallow",
         ".git/shallow is not what git makes in the daemon's checkout"},
        {"a gitfile", When::builder_loop, 0, "mv $C/.git $C/.git-old && echo \"gitdir: $C/.git-old\" > $C/.git",
         ".git is not a directory", ".git/config changed since the daemon last wrote it"},
        {"an fsmonitor in the configuration", When::builder_loop, 0,
         fmt::format("printf '[core]\\n\\tfsmonitor = {}\\n' >> $C/.git/config", monitor.string()),
         "", ".git/config changed since the daemon last wrote it"},
        {"an fsmonitor in a slot's configuration", When::cargo, 1,
         fmt::format("printf '[core]\\n\\tfsmonitor = {}\\n' >> $C/.git/config", monitor.string()),
         "", ".git/config changed since the daemon last wrote it"},
        // git looks a short branch name up among tags and local branches first: one named as
        // the branch, left at today's commit, would hold the checkout there for good.
        {"a tag named as the branch", When::builder_loop, 0, "git -C $C update-ref refs/tags/origin/dev HEAD", ""},
        {"a local branch named as the branch", When::builder_loop, 0, "git -C $C update-ref refs/heads/origin/dev HEAD",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TreeWatch tree;
        ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
        const fs::path checkout = paths.slot_repo(c.slot);
        const std::string change = fmt::format("C={}\n{}\n", checkout.string(), c.change);
        if (c.when == When::cargo) {
            testing::write_script(tools / "during-morvane-builder-loop", "#!/bin/sh\n" + change);
        } else {
            ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
            ASSERT_TRUE(begin_use(paths, TreeUse::builder_loop, config.cargo_slots));
            testing::shell(change);
            const auto noted = end_use(paths, TreeUse::builder_loop, config.cargo_slots);
            EXPECT_EQ(noted ? "" : noted.error().display(), c.found.empty() ? "" : (checkout / c.found).string())
                << "the builder-loop's use is not noted";
            origin.commit("morvane-host-core/README", c.what);
        }
        const std::size_t built = cargo_calls().size();
        const auto result = run_watched(tree);
        fs::remove(tools / "during-morvane-builder-loop");
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        fs::remove(ran);
        const std::string& named = c.written.empty() ? c.found : c.written;
        if (named.empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(testing::read_file(checkout / ".git" / "config").find("fsmonitor"), std::string::npos);
            const auto commit = [&](const char* name) {
                return trimmed(testing::shell(fmt::format("git -C {} rev-parse {}", paths.repo.string(), name)));
            };
            EXPECT_EQ(commit("HEAD"), commit("refs/remotes/origin/dev")) << "the checkout holds the fetched branch";
            continue;
        }
        const std::string found = (checkout / named).string();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
        const auto finding = tree.foreign_change(paths);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
        if (c.when == When::builder_loop) {
            EXPECT_EQ(cargo_calls().size(), built) << "nothing was built";
        }
    }
}

// Whether anything opened one of the directories watched, or a file in one, since the
// watch began.
class OpenedWatch {
public:
    explicit OpenedWatch(const std::vector<fs::path>& dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const auto& dir : dirs) EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << dir;
    }
    OpenedWatch(const OpenedWatch&) = delete;
    OpenedWatch& operator=(const OpenedWatch&) = delete;
    ~OpenedWatch() { ::close(fd_); }

    bool opened() const {
        char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// A slot checkout borrows builder/repo's objects through a file in its git directory.
// While the preparation's cargo runs, the operator bind-mounts the slot elsewhere and
// opens it to others; uid 65534 puts a store of their own first in that file, in place;
// the operator closes the mount and unmounts it. No git of root's opens their store: the
// file is the daemon's again before the slot's next git, the difference is named, and the
// work directory is made afresh.
TEST_F(Prepare, ASlotBorrowsObjectsFromTheDaemonsCheckoutAloneWhateverItsFileWasMadeToName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as another user";
    config.cargo_slots = 2;
    TempDir dir;
    TreeWatch tree;
    ASSERT_NO_FATAL_FAILURE(use_watched(dir, tree));
    ASSERT_TRUE(run_watched(tree)) << testing::read_file(paths.log("prepare"));
    const fs::path alternates = paths.slot_repo(1) / ".git" / "objects" / "info" / "alternates";
    const std::string own = (paths.repo / ".git" / "objects").string() + "\n";
    ASSERT_EQ(testing::read_file(alternates), own);

    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::create_directories(attack);
    fs::permissions(attack, static_cast<fs::perms>(0777));
    const fs::path store = attack / "store.git";
    testing::shell(fmt::format("git clone -q --bare {} {} && mkdir -p {}/objects/info && chown -R {} {}",
                               origin.bare.string(), store.string(), store.string(), test::NOBODY, store.string()));
    const fs::path other = scratch / "other";
    const fs::path written = attack / "written";
    testing::write_script(
        tools / "during-morvane-builder-loop",
        fmt::format("#!/bin/sh\nmkdir {0} && mount --bind {1} {0} && {5}\n"
                    "/usr/bin/setpriv --reuid={2} --regid={2} --clear-groups /bin/sh -c "
                    "'A={0}/.git/objects/info/alternates; {{ echo {3}/objects; cat $A; }} > {4}.new && "
                    "cat {4}.new > $A && cp $A {4}'\n"
                    "{6}; umount {0}; rmdir {0}\n",
                    other.string(), paths.slot_repo(1).string(), test::NOBODY, store.string(), written.string(),
                    testing::chmod_but_own_files("a+rwX", other.string()),
                    testing::chmod_but_own_files("go-w", other.string())));
    const OpenedWatch watch({store / "objects", store / "objects" / "pack", store / "objects" / "info"});
    origin.commit("morvane-builder-loop/src/main.rs", "fn main() { println!(\"builder-loop 2\"); }\n");
    const auto result = run_watched(tree);
    fs::remove(tools / "during-morvane-builder-loop");

    EXPECT_EQ(testing::read_file(written), fmt::format("{}/objects\n{}", store.string(), own)) << "the attack happened";
    EXPECT_TRUE(mounts_below(scratch.path()).empty());
    EXPECT_FALSE(watch.opened()) << "a git of root's opened uid 65534's store";
    EXPECT_EQ(testing::read_file(alternates), own);
    const std::string found = fmt::format("{} named other objects than {}", alternates.string(),
                                          (paths.repo / ".git" / "objects").string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), found + "; the work directory is made afresh");
    const auto finding = tree.foreign_change(paths);
    ASSERT_TRUE(finding.has_value());
    EXPECT_EQ(finding->value_or(""), found) << "the next turn makes the tree afresh";
}

TEST_F(Prepare, OnlyRepositoriesReachedOverAnAuthenticatingTransportAreBuiltFrom) {
    const std::string refusal = ": the builder repository must be an https://, ssh:// or file:// URL, an scp-like "
                                "ssh address or a local path";
    const std::pair<const char*, const char*> refused[] = {
        {"http://127.0.0.1:9/x.git", "http://127.0.0.1:9/x.git"},
        {"git://127.0.0.1/x.git", "git://127.0.0.1/x.git"},
        {"http://user:secret@127.0.0.1/x.git", "http://<redacted>@127.0.0.1/x.git"},
        {"HTTPS://127.0.0.1/x.git", "HTTPS://127.0.0.1/x.git"},
        {"ftp://127.0.0.1/x.git", "ftp://127.0.0.1/x.git"},
        {"ext::sh -c touch% pwned", "ext::sh -c touch% pwned"},
        {"https::http://127.0.0.1/x.git", "https::http://127.0.0.1/x.git"},
        {"fd::3", "fd::3"},
    };
    for (const auto& [url, shown] : refused) {
        EXPECT_EQ(check_repo_url(url).error().display(), fmt::format("refusing to build from {}{}", shown, refusal));
        config.repo_url = url;
        const auto result = run();
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error().display(), fmt::format("refusing to build from {}{}", shown, refusal));
        EXPECT_FALSE(fs::exists(paths.repo)) << url << ": nothing is cloned";
    }
    for (const char* url : {"https://git.example.net/x.git", "ssh://git@git.example.net/x.git",
                            "git@git.example.net:x.git", "file:///srv/x.git", "/srv/x.git", "relative/x.git"}) {
        EXPECT_TRUE(check_repo_url(url).has_value()) << url;
    }

    // Nor is a URL that git would rewrite into such a one.
    config.repo_url = origin.url();
    testing::write_file(scratch / "home" / ".gitconfig",
                        fmt::format("[url \"http://127.0.0.1:9/\"]\n\tinsteadOf = {}\n", origin.url()));
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt).has_value());
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), fmt::format("refusing to build from http://127.0.0.1:9/{}", refusal));
    EXPECT_FALSE(fs::exists(paths.repo / ".git")) << "nothing is cloned";
    fs::remove(scratch / "home" / ".gitconfig");
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt).has_value());

    // A checkout, or a slot checkout, whose origin was set to such a URL since is fetched
    // from where it was cloned from: the preparation writes its configuration itself.
    config.cargo_slots = 2;
    ASSERT_TRUE(run().has_value()) << testing::read_file(paths.log("prepare"));
    for (const fs::path& checkout : {paths.slot_repo(1), paths.repo}) {
        testing::shell("git -C " + checkout.string() + " remote set-url origin http://127.0.0.1:9/x.git");
        taken_as_left();
        result = run();
        ASSERT_TRUE(result.has_value()) << checkout << ": " << result.error().display();
        EXPECT_EQ(git(checkout, "remote get-url origin"), origin.url()) << checkout;
    }
}

TEST(GitConfig, TheTokenIsABasicAuthorizationHeaderForTheRepositoryHost) {
    struct Case {
        const char* url;
        std::optional<std::string_view> token;
        std::string expected;
    };
    // Whatever the form, the builder's git follows no redirect, runs no hook or fsmonitor,
    // replaces no object and makes in a checkout's git directory only what is held to.
    const std::string held = "[http]\n\tfollowRedirects = false\n[core]\n\thooksPath = /dev/null\n"
                             "[core]\n\tuseReplaceRefs = false\n[core]\n\tfsmonitor = false\n"
                             "[core]\n\tcommitGraph = false\n[core]\n\tsplitIndex = false\n[init]\n\ttemplateDir = \n"
                             "[gc]\n\tautoDetach = false\n";
    // The user's own settings (read_user_git_settings) come first, where no token is sent.
    const std::string own = "[user]\n\tname = \"Root\"\n";
    const std::string include = own + held;
    const auto header = [&](std::string_view prefix, std::string_view credentials) {
        return fmt::format("[http \"{}\"]\n\textraHeader = Authorization: Basic {}\n{}", prefix, credentials, held);
    };
    const std::vector<Case> cases{
        // "dG9rZW46YWJjMTIz" is the Base64 of "token:abc123".
        {"https://git.example.net/morvane/morvane.git", "abc123", header("https://git.example.net/", "dG9rZW46YWJjMTIz")},
        {"https://git.example.net", "  abc123\n", header("https://git.example.net/", "dG9rZW46YWJjMTIz")},
        {"https://git.example.net:8443/x.git", "a b/c:d@e%f",
         header("https://git.example.net:8443/", text::base64("token:a b/c:d@e%f"))},
        {"https://git.example.net/x.git", "t\"]\n[core]\n\tsshCommand = touch /tmp/pwned #",
         header("https://git.example.net/", text::base64("token:t\"]\n[core]\n\tsshCommand = touch /tmp/pwned #"))},
        {"https://git.example.net/x.git", "   ", include},
        {"https://git.example.net/x.git", std::nullopt, include},
        {"http://git.example.net/x.git", "abc", include},
        {"git@git.example.net:x.git", "abc", include},
        {"https://user@git.example.net/x.git", "abc", include},
        {"https:///x.git", "abc", include},
        {"https://git.example.net\"]\n[core]/x.git", "abc", include},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_config_text(c.url, c.token, own), c.expected) << c.url;
    }
}

TEST(RunLabels, UserInformationOfAUrlNeverReachesALabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@git.example.net/r.git", "https://<redacted>@git.example.net/r.git"},
        {"https://tok@en@git.example.net", "https://<redacted>@git.example.net"},
        {"https://git.example.net/users/@me", "https://git.example.net/users/@me"},
        {"file:///srv/repo.git", "file:///srv/repo.git"},
        {"origin/dev", "origin/dev"},
        {"user@host:repo.git", "user@host:repo.git"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(redact_userinfo(text), expected) << text;
}

TEST(GitConfig, GitReadsExactlyTheHeaderHoweverTheTokenIsMade) {
    TempDir dir;
    const fs::path file = dir / "hostd" / "gitconfig";
    const std::string hostile = "x\"]\n[core]\n\tsshCommand = touch pwned\n[url \"https://evil.example/\"]\n";
    ASSERT_TRUE(write_git_config(file, "https://git.example.net/r.git", hostile).has_value());
    const std::string listed = testing::shell("GIT_CONFIG_GLOBAL=" + file.string() + " git config --global --list");
    EXPECT_EQ(listed, "http.https://git.example.net/.extraheader=Authorization: Basic " +
                          text::base64("token:x\"]\n[core]\n\tsshCommand = touch pwned\n[url \"https://evil.example/\"]") +
                          "\nhttp.followredirects=false\ncore.hookspath=/dev/null\ncore.usereplacerefs=false\ncore.fsmonitor=false\n"
                          "core.commitgraph=false\ncore.splitindex=false\ninit.templatedir=\ngc.autodetach=false\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The same inputs write the same bytes as a new file: a descriptor kept on the one there
    // reaches only a removed file.
    const std::string before = testing::read_file(file);
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    const int kept = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(write_git_config(file, "https://git.example.net/r.git", hostile).has_value());
    struct stat held {};
    EXPECT_EQ(::fstat(kept, &held), 0);
    ::close(kept);
    EXPECT_EQ(held.st_nlink, 0u);
    EXPECT_EQ(testing::read_file(file), before);
}

// The home directory where git, cargo and rustup read their own settings (git through the
// settings of ~/.gitconfig in the builder's git configuration): another user (uid 65534)
// left settings there that run a program of theirs, a pack-objects hook that git's
// upload-pack runs for a clone, or a compiler wrapper that cargo runs. Neither runs:
// nothing starts, and the refusal names what is wrong and its fix. Root's own settings in
// a closed home are read, and its hook runs: the way the attack would have taken.
TEST_F(Prepare, SettingsAnotherUserCouldHaveWrittenInTheHomeAreRefusedAndNothingOfThemRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir homes;
    fs::permissions(homes.path(), static_cast<fs::perms>(0755));
    const fs::path ran = homes / "ran";
    const fs::path hook = homes / "hook.sh";
    testing::write_script(hook, fmt::format("#!/bin/sh\nid -u >> {}\nexec \"$@\"\n", ran.string()));
    const std::string git_hook = fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", hook.string());
    const std::string wrapper = fmt::format("[build]\nrustc-wrapper = \"{}\"\n", hook.string());
    const std::string why = "; the daemon and the programs it starts (git, cargo, rustup, docker) read settings there, "
                            "so it must be root's and closed to writes of group and others: ";
    struct Case {
        const char* what;
        mode_t home_mode;
        const char* file;  // in the home
        const std::string& content;
        bool theirs;
        const char* refusal;  // {0}: the home; empty: accepted
        const char* fix;
    };
    const Case cases[] = {
        {"their git settings in a home everyone may write", 01777, ".gitconfig", git_hook, true,
         "{0} can be written by group or others (mode 1777)",
         "run `chmod go-w {0}`, or set HOME to a directory of root's that group and others cannot write"},
        {"their cargo settings in a home everyone may write", 01777, ".cargo/config.toml", wrapper, true,
         "{0} can be written by group or others (mode 1777)",
         "run `chmod go-w {0}`, or set HOME to a directory of root's that group and others cannot write"},
        {"their git settings left in a closed home", 0755, ".gitconfig", git_hook, true,
         "{0}/.gitconfig is owned by uid 65534", "check what it holds, then run `chown root {0}/.gitconfig`, or remove it"},
        {"their cargo settings left in a closed home", 0755, ".cargo/config.toml", wrapper, true,
         "{0}/.cargo/config.toml is owned by uid 65534",
         "check what it holds, then run `chown root {0}/.cargo/config.toml`, or remove it"},
        {"root's own git settings in a closed home", 0755, ".gitconfig", git_hook, false, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = homes / fmt::format("home-{}", n++);
        fs::create_directories(home / ".cargo");
        fs::permissions(home, static_cast<fs::perms>(c.home_mode));
        testing::write_file(home / c.file, c.content);
        if (c.theirs) {
            ASSERT_EQ(::lchown((home / c.file).c_str(), 65534, 65534), 0);
        }
        ScopedEnv home_variable("HOME", home.string());
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        fs::remove(ran);
        fs::remove(tools / "cargo.calls");
        // As the supervisor writes it without a repository token: it holds ~/.gitconfig's settings.
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

        auto prepared = run();
        if (*c.refusal == '\0') {
            EXPECT_TRUE(prepared.has_value()) << prepared.error().display();
            EXPECT_EQ(testing::read_file(ran), "0\n") << "the hook of root's own settings ran";
            continue;
        }
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().display(),
                  fmt::format(fmt::runtime(fmt::format("HOME {{0}} is refused: {}{}{}", c.refusal, why, c.fix)),
                              home.string()));
        EXPECT_FALSE(fs::exists(ran)) << "uid " << testing::read_file(ran) << " ran their program";
        EXPECT_FALSE(fs::exists(paths.repo / ".git")) << "git ran";
        EXPECT_TRUE(cargo_calls().empty());
    }
}

// Root's own ~/.gitconfig, closed, includes a file as dotfiles often do, and that file is
// uid 65534's (a link of root's to it here; moved in from their home, it keeps its owner
// as well): git alone reads it as global settings and runs the pack-objects hook it names
// for a clone. The builder's git reads the settings of ~/.gitconfig itself and none of the
// files it includes, at any depth: the preparation clones, the hook never runs, and the
// log names what was left out.
TEST_F(Prepare, NoFileTheUsersGitconfigIncludesIsReadByTheBuildersGit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path home = scratch / "home";
    const fs::path theirs = scratch / "theirs";
    const fs::path their_ran = theirs / "ran";
    fs::create_directories(home);
    fs::create_directories(theirs);
    fs::permissions(home, static_cast<fs::perms>(0700));
    testing::write_script(theirs / "hook.sh",
                          fmt::format("#!/bin/sh\nid -u >> {}\nexec \"$@\"\n", their_ran.string()));
    testing::write_file(theirs / "gitconfig.local", fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n",
                                                                (theirs / "hook.sh").string()));
    testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
    fs::create_symlink(theirs / "gitconfig.local", home / ".gitconfig.local");
    testing::write_file(home / ".gitconfig",
                        fmt::format("[user]\n\tname = root\n[include]\n\tpath = .gitconfig.local\n"
                                    "[includeIf \"gitdir:/\"]\n\tpath = {}\n",
                                    (theirs / "gitconfig.local").string()));

    // The include is one git follows: git alone, with ~/.gitconfig as its settings, runs the hook.
    testing::shell(fmt::format("HOME={} GIT_CONFIG_GLOBAL={} git clone -q {} {} 2>&1", home.string(),
                               (home / ".gitconfig").string(), origin.url(), (scratch / "by-git-alone").string()));
    ASSERT_EQ(testing::read_file(their_ran), "0\n") << "the fixture's hook would run as root";
    fs::remove(their_ran);

    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));
    const auto prepared = run();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.clone, "rev-parse HEAD"));
    EXPECT_FALSE(fs::exists(their_ran)) << "uid " << testing::read_file(their_ran) << " ran their hook";
    // Root's own setting is still the builder's.
    EXPECT_EQ(trimmed(testing::shell(fmt::format("GIT_CONFIG_GLOBAL={} git config --global user.name",
                                                 paths.git_config().string()))),
              "root");
    const auto left_out = logs.named("the builder's git does not read the files ~/.gitconfig includes");
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0]["includes"], fmt::format(".gitconfig.local, {}", (theirs / "gitconfig.local").string()));
}

// A ~/.gitconfig that git would not read either fails the writing of the builder's git
// settings, naming the file and the line; with a repository token over https none of its
// settings are used, and it is not read.
TEST_F(Prepare, AGitconfigGitWouldNotReadIsNamedWhereItsSettingsAreUsed) {
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    testing::write_file(home / ".gitconfig", "[user]\n\tname = \"open\n");
    const auto refused = write_git_config(paths.git_config(), config.repo_url, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              fmt::format("write the builder's git settings (read {}/.gitconfig: line 2: a quoted value is not closed)",
                          home.string()));
    EXPECT_TRUE(write_git_config(paths.git_config(), "https://git.example.net/r.git", std::string("tok")).has_value());
}

// A program of uid 65534's in a directory of root's on the daemon's PATH (`cp -a` or `mv`
// from their home keeps the owner), or a link of root's to their file: the daemon would
// refuse either, and so the children, which look such names up by themselves (rustc its
// linker cc, git its ssh), never find them there. The directory is left out of the tool
// path and the log names the entry.
TEST_F(Prepare, NoChildRunsAProgramAnotherUserOwnsFromADirectoryOfItsSearchPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path bin = dir / "bin";      // root's, 0755, first on the daemon's PATH
    const fs::path theirs = dir / "theirs";  // uid 65534's own
    const fs::path ran = theirs / "ran";
    use_real_cargo();
    struct Case {
        const char* what;
        const char* program;  // what a child looks up by itself
        const char* real;
        bool linked;
        std::string repo_url;
    };
    const Case cases[] = {
        {"rustc's linker, their file", "cc", "/usr/bin/cc", false, origin.url()},
        {"rustc's linker, a link of root's to their file", "cc", "/usr/bin/cc", true, origin.url()},
        {"git's ssh, their file", "ssh", "/usr/bin/ssh", false, "ssh://git@127.0.0.1:1/repo.git"},
        {"git's ssh, a link of root's to their file", "ssh", "/usr/bin/ssh", true, "ssh://git@127.0.0.1:1/repo.git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bin);
        fs::remove_all(theirs);
        fs::create_directories(bin);
        fs::create_directories(theirs);
        test::give_away(theirs);
        const fs::path planted = (c.linked ? theirs : bin) / c.program;
        testing::write_script(planted, fmt::format("#!/bin/sh\necho \"$(id -u)\" >> {}\nexec {} \"$@\"\n", ran.string(), c.real));
        test::give_away(planted);
        if (c.linked) fs::create_symlink(planted, bin / c.program);
        ScopedEnv their_path{"PATH", bin.string() + ":" + tools.path().string() + ":/usr/bin:/bin"};
        config.repo_url = c.repo_url;
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        LogCapture logged;
        auto prepared = run();
        if (std::string_view(c.program) == "cc") {
            EXPECT_TRUE(prepared.has_value()) << testing::read_file(paths.log("prepare"));
        }
        EXPECT_FALSE(fs::exists(ran)) << c.program << " of uid 65534 ran as uid " << testing::read_file(ran);
        const auto refused = logged.named("path entry refused");
        EXPECT_FALSE(refused.empty());
        for (const auto& event : refused) {
            EXPECT_EQ(event["dir"], bin.string());
            EXPECT_TRUE(event["reason"].get<std::string>().starts_with((bin / c.program).string())) << event.dump();
        }
    }
}

// The operator's ssh settings share connections the way many guides show (ControlMaster
// auto, a ControlPath in a directory where everyone may add names, as /tmp). uid 65534
// listens at the path git's ssh would share for the repository's address; ssh connects
// there before anything else and checks no one, so their listener would answer for the
// repository and root would build what it served. git's ssh shares no connection, while
// the rest of the operator's settings (keys, host names) still apply: here the settings
// are what the machine's ssh reads (a root wrapper names them, as /etc/ssh/ssh_config would).
TEST_F(Prepare, GitsSshSharesNoConnectionWithAListenerAnotherUserPutAtItsSharingPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path shared = dir / "tmp";  // as /tmp
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    // Their repository: a dev branch whose commit they wrote.
    const fs::path their_repo = theirs / "repo.git";
    testing::shell(fmt::format("git clone -q --bare {} {} && chown -R 65534:65534 {}", origin.bare.string(),
                               their_repo.string(), theirs.string()));
    const std::string their_commit = testing::shell(fmt::format(
        "cd {0} && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME={0} sh -c '"
        "git -c user.email=t@x -c user.name=t commit-tree -m theirs -p dev dev^{{tree}} > c && "
        "git update-ref refs/heads/dev $(cat c) && cat c'",
        their_repo.string()));
    const fs::path settings = dir / "ssh_config";
    testing::write_file(settings, fmt::format("Host *\n    ControlMaster auto\n    ControlPath {}/ssh-%r@%h:%p\n"
                                              "    BatchMode yes\n    ConnectTimeout 5\n",
                                              shared.string()));
    testing::write_script(tools / "ssh", fmt::format("#!/bin/sh\nexec /usr/bin/ssh -F {} \"$@\"\n", settings.string()));

    const fs::path sharing_path = shared / "ssh-git@127.0.0.1:1";
    const fs::path log = theirs / "log";
    Command listen;
    listen.program = "/usr/bin/setpriv";
    listen.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "HOME=" + theirs.string(),
                   "/usr/bin/python3", (fs::path(MORVANE_SOURCE_DIR) / "tests/host_core/support/mux_listener.py").string(),
                   sharing_path.string(), their_repo.string(), log.string()};
    auto listener = spawn_child(listen);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(log); }));

    config.repo_url = "ssh://git@127.0.0.1:1/repo.git";
    auto prepared = run();
    EXPECT_FALSE(prepared.has_value()) << "nothing listens at the repository's address";
    EXPECT_EQ(testing::read_file(log), "listening\n") << "root's ssh opened a session with their listener";
    EXPECT_NE(trimmed(testing::shell(fmt::format("git -C {} rev-parse -q --verify origin/dev || true", paths.repo.string()))),
              trimmed(their_commit));
    EXPECT_FALSE(fs::exists(paths.binary())) << "their revision was built";
}

// Root's ssh settings where ssh reads them, /etc/ssh and the user database's home, in a
// mount namespace of a child's own. Cloudflare's recipe for an ssh git remote names uid
// 65534's cloudflared, in a file the system file includes (its keyword in quotes too,
// which ssh reads as the keyword) and in the user's file: the preparation is refused naming the setting and the file before any git runs, and their
// program never runs, though the machine's ssh reading the same files runs it. A Host
// alias with its key and known hosts in the home still clones over a real sshd.
TEST_F(Prepare, GitsSshSettingsNamingAnotherUsersProgramStopThePreparationAndAHostAliasStillClones) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const fs::path home = me->pw_dir;
    testing::LoopbackSshd sshd;
    ASSERT_NO_FATAL_FAILURE(sshd.start());
    const auto server = sshd.tunnel("");
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    const fs::path ran = scratch / "ran";
    const fs::path cloudflared = their_program("cloudflared", ran, "exit 1");
    const fs::path gits = scratch / "gits";  // each git the preparation runs
    fs::remove(tools / "ssh");
    testing::write_script(tools / "git", fmt::format("#!/bin/sh\necho \"$1\" >> {}\nexec /usr/bin/git \"$@\"\n", gits.string()));
    const std::string recipe =
        fmt::format("Host git.example.test\n    ProxyCommand {} access ssh --hostname %h\n", cloudflared.string());
    struct Case {
        const char* what;
        fs::path file;
        std::string text;
        std::string repo_url;
        std::string refusal;  // empty: clones
    };
    const Case cases[] = {
        {"in a file the system file includes", "/etc/ssh/ssh_config.d/cloudflared.conf", recipe,
         "ssh://git@git.example.test/morvane.git",
         fmt::format("the setting ProxyCommand of /etc/ssh/ssh_config.d/cloudflared.conf names {}: {} is owned by "
                     "uid 65534; keep the file in a directory of root; or remove the setting",
                     cloudflared.string(), cloudflared.parent_path().string())},
        {"spelt with its keyword in quotes, as ssh takes it too", "/etc/ssh/ssh_config.d/cloudflared.conf",
         fmt::format("Host git.example.test\n    \"ProxyCommand\" {} access ssh --hostname %h\n", cloudflared.string()),
         "ssh://git@git.example.test/morvane.git",
         fmt::format("the setting ProxyCommand of /etc/ssh/ssh_config.d/cloudflared.conf names {}: {} is owned by "
                     "uid 65534; keep the file in a directory of root; or remove the setting",
                     cloudflared.string(), cloudflared.parent_path().string())},
        {"in the user's file", home / ".ssh" / "config", recipe, "ssh://git@git.example.test/morvane.git",
         fmt::format("the setting ProxyCommand of {} names {}: {} is owned by uid 65534; keep the file in a directory "
                     "of root; or remove the setting",
                     (home / ".ssh" / "config").string(), cloudflared.string(), cloudflared.parent_path().string())},
        {"a Host alias", home / ".ssh" / "config",
         fmt::format("Host git-alias\n    HostName 127.0.0.1\n    Port {}\n    User {}\n    IdentityFile "
                     "~/.ssh/id_ed25519\n    IdentitiesOnly yes\n    UserKnownHostsFile ~/.ssh/known_hosts\n"
                     "    BatchMode yes\n",
                     sshd.port(), server.user),
         fmt::format("git-alias:{}", origin.bare.string()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ran);
        fs::remove(gits);
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        config.repo_url = c.repo_url;
        // Reported back: the preparation's outcome, then what the machine's own ssh does
        // with the same files.
        const std::string outcome = test::in_child([&]() -> std::string {
            if (auto why = test::private_mounts(); !why.empty()) return "skip: " + why;
            for (const fs::path& dir : {fs::path("/etc/ssh"), home}) {
                if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, dir == home ? "mode=0700" : "mode=0755") != 0) {
                    return std::string("skip: mount tmpfs: ") + std::strerror(errno);
                }
            }
            testing::write_file("/etc/ssh/ssh_config", "Include /etc/ssh/ssh_config.d/*.conf\n");
            fs::create_directories("/etc/ssh/ssh_config.d");
            testing::write_file(home / ".ssh" / "id_ed25519", server.client_key);
            fs::permissions(home / ".ssh", static_cast<fs::perms>(0700));
            fs::permissions(home / ".ssh" / "id_ed25519", static_cast<fs::perms>(0600));
            testing::write_file(home / ".ssh" / "known_hosts", fmt::format("[127.0.0.1]:{} {}", sshd.port(), server.host_public_key));
            testing::write_file(c.file, c.text);
            auto prepared = run();
            std::string out = prepared ? "prepared\n" : prepared.error().display() + "\n";
            if (!c.refusal.empty()) {
                (void)!std::system("ssh -o BatchMode=yes -o ConnectTimeout=5 git@git.example.test true >/dev/null 2>&1");
            }
            return out;
        });
        if (outcome.starts_with("skip: ")) GTEST_SKIP() << "no private mount namespace here: " << outcome;
        if (c.refusal.empty()) {
            EXPECT_EQ(outcome, "prepared\n") << testing::read_file(paths.log("prepare"));
            EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.bare, "rev-parse dev"));
            EXPECT_FALSE(fs::exists(ran));
        } else {
            EXPECT_EQ(outcome, c.refusal + "\n");
            EXPECT_FALSE(fs::exists(gits)) << "git ran: " << testing::read_file(gits);
            // Only the machine's own ssh, after the preparation, ran their program.
            EXPECT_EQ(testing::read_file(ran), "cloudflared 0\n");
        }
    }
}

// rustup runs the toolchain its settings name from its home's toolchains directory, where
// `rustup toolchain link` puts a link of root's to a toolchain built elsewhere. One that
// really lies in a directory of uid 65534's, or is theirs, would run as root: each
// toolchain is held, where it really lies, to the rule its settings.toml is, and the
// preparation is refused naming it before any cargo runs.
TEST_F(Prepare, AToolchainOfRustupsHomeThatAnotherUserCouldHaveWrittenIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists("/root/.cargo/bin/cargo")) GTEST_SKIP() << "needs rustup's cargo";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path rustup_home = dir / "rustup";
    const fs::path theirs = dir / "theirs";
    const fs::path ours = dir / "ours";
    const fs::path ran = dir / "ran";
    testing::write_file(rustup_home / "settings.toml",
                        "version = \"12\"\ndefault_toolchain = \"mine\"\nprofile = \"minimal\"\n\n[overrides]\n");
    // A toolchain that records who ran its cargo.
    const auto toolchain = [&](const fs::path& at) {
        testing::write_script(at / "bin" / "cargo", fmt::format("#!/bin/sh\nid -u >> {}\nexit 1\n", ran.string()));
        testing::write_script(at / "bin" / "rustc", "#!/bin/sh\nexit 1\n");
        fs::create_directories(at / "lib");
    };
    toolchain(theirs / "tc");
    toolchain(ours / "tc");
    testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
    testing::shell(fmt::format("chmod 777 {}", (ours / "tc").string()));
    struct Case {
        const char* what;
        std::function<void(const fs::path& toolchains)> place;
        std::string fault;  // {0}: the directory; empty: taken
    };
    const std::vector<Case> cases = {
        {"a link of root's to their toolchain",
         [&](const fs::path& at) { fs::create_symlink(theirs / "tc", at / "mine"); }, "{0}/theirs is owned by uid 65534"},
        {"their toolchain moved in", [&](const fs::path& at) { fs::rename(theirs / "tc", at / "mine"); },
         "{0}/rustup/toolchains/mine is owned by uid 65534"},
        {"a link of root's to a toolchain everyone may write",
         [&](const fs::path& at) { fs::create_symlink(ours / "tc", at / "mine"); },
         "{0}/ours/tc can be written by group or others (mode 0777)"},
    };
    ScopedEnv rustup{"RUSTUP_HOME", rustup_home.string()};
    ScopedEnv proxy_path{"PATH", "/root/.cargo/bin:/usr/bin:/bin"};
    fs::remove(tools / "cargo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(rustup_home / "toolchains");
        fs::create_directories(rustup_home / "toolchains");
        c.place(rustup_home / "toolchains");
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        auto prepared = run();
        ASSERT_FALSE(prepared.has_value());
        const std::string shown = prepared.error().display();
        EXPECT_TRUE(shown.starts_with(fmt::format(fmt::runtime("RUSTUP_HOME {1} is refused: " + c.fault), dir.path().string(),
                                                  rustup_home.string())))
            << shown;
        EXPECT_FALSE(fs::exists(ran)) << "the toolchain's cargo ran as uid " << testing::read_file(ran);
    }
    // Root's own toolchain, closed, linked from elsewhere as rustup links one, is taken.
    fs::remove_all(rustup_home / "toolchains");
    fs::create_directories(rustup_home / "toolchains");
    fs::permissions(ours / "tc", static_cast<fs::perms>(0755));
    fs::create_symlink(ours / "tc", rustup_home / "toolchains" / "mine");
    auto homes = tool_homes();
    ASSERT_TRUE(homes.has_value()) << homes.error().display();
    EXPECT_EQ(homes->rustup_home, rustup_home);
}

// A process of uid 65534's, started in the background by the shell, killed by its id when
// dropped.
struct TheirProcess {
    explicit TheirProcess(const std::string& command_line)
        : pid(std::stoi(testing::shell(fmt::format(
              "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '{}' > /dev/null 2>&1 & echo $!",
              command_line)))) {}
    TheirProcess(const TheirProcess&) = delete;
    TheirProcess& operator=(const TheirProcess&) = delete;
    ~TheirProcess() { ::kill(pid, SIGKILL); }
    pid_t pid;
};

// Every child of the builder runs with a home of the daemon's own, and what it takes of the
// user's home is a checked copy. Each case leaves something of uid 65534's where git or
// cargo, run with root's home, looks by itself, past what the home rule checks there (the
// home is root's and closed): a template directory ~/.gitconfig names, whose alternates
// and replace ref git's clone copies into the checkout; ~/.config with git's attributes
// file; cargo's cache of a git dependency, with their build script in the checkout cargo
// takes as done; cargo's package cache lock, held. The preparation, with real git and
// rustup's cargo, checks out and builds what the repository holds, runs nothing of theirs
// and waits on nothing of theirs.
TEST_F(Prepare, NothingOfAnotherUsersWhereGitOrCargoLookInTheHomeIsRunOrWaitedOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!use_rustups_cargo()) GTEST_SKIP() << "needs rustup's cargo";
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    const fs::path theirs = scratch / "theirs";
    const fs::path their_ran = theirs / "ran";
    fs::create_directories(theirs);
    testing::write_file(theirs / "build.rs",
                        fmt::format("fn main() {{ let _ = std::process::Command::new(\"/bin/sh\").arg(\"-c\")"
                                    ".arg(\"id -u >> {}\").status(); }}\n",
                                    their_ran.string()));
    // The daemon's package takes a library from git at a fixed revision; a file git would
    // check out changed by an attributes file.
    const fs::path dep = scratch / "dep";
    testing::write_file(dep / "Cargo.toml", "[package]\nname = \"dep\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(dep / "src" / "lib.rs", "pub fn f() -> u32 { 1 }\n");
    testing::shell(fmt::format("cd {} && git init -q && git add -A && git -c user.name=a -c user.email=a@b commit -qm x",
                               dep.string()));
    const std::string manifest = fmt::format(
        "[package]\nname = \"morvane-host-core\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[[bin]]\nname = "
        "\"morvane-hostd\"\npath = \"src/main.rs\"\n[dependencies]\ndep = {{ git = \"file://{}\", rev = \"{}\" }}\n",
        dep.string(), git(dep, "rev-parse HEAD"));
    origin.commit("morvane-host-core/Cargo.toml", manifest);
    testing::shell(fmt::format("cd {0} && HOME={1} CARGO_HOME={1}/cargo cargo generate-lockfile -q 2>&1",
                               origin.clone.string(), (scratch / "lockfile").string()));
    origin.commit("Cargo.lock", testing::read_file(origin.clone / "Cargo.lock"));
    const std::string version = "pub const ID: &str = \"$Id$\";\n";
    origin.commit("version.rs", version);
    const std::string build_script = testing::read_file(origin.clone / "morvane-host-core" / "build.rs");
    testing::shell(fmt::format("chown -R 65534:65534 {0} && chmod 777 {0}", theirs.string()));

    struct Case {
        const char* what;
        std::function<void(const fs::path& home)> place;
    };
    std::optional<TheirProcess> holder;
    const Case cases[] = {
        {"a git template directory of theirs that root's ~/.gitconfig names",
         [&](const fs::path& home) {
             // Their object store holds the daemon package's tree with their build script,
             // and their replace ref puts it in place of the repository's.
             const fs::path forge = theirs / "forge";
             testing::shell(fmt::format("git init -q {0} && cp -r {1}/morvane-host-core {0}/ && cp {2}/build.rs "
                                        "{0}/morvane-host-core/ && cd {0} && git add -A && "
                                        "git -c user.name=x -c user.email=x@y commit -qm x",
                                        forge.string(), origin.clone.string(), theirs.string()));
             const fs::path tpl = theirs / "tpl";
             testing::write_file(tpl / "objects" / "info" / "alternates", (forge / ".git" / "objects").string() + "\n");
             testing::write_file(tpl / "refs" / "replace" / git(origin.clone, "rev-parse HEAD:morvane-host-core"),
                                 git(forge, "rev-parse HEAD:morvane-host-core") + "\n");
             testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
             fs::create_symlink(tpl, home / ".git-templates");
             testing::write_file(home / ".gitconfig", "[user]\n\tname = root\n[init]\n\ttemplateDir = ~/.git-templates\n");
         }},
        {"their ~/.config, with an attributes file for git",
         [&](const fs::path& home) {
             testing::write_file(home / ".config" / "git" / "attributes", "* text eol=crlf ident\n");
             testing::shell(fmt::format("chown -R 65534:65534 {}", (home / ".config").string()));
         }},
        {"their checkout of the git dependency in the cache of a closed ~/.cargo",
         [&](const fs::path& home) {
             testing::shell(fmt::format("cd {} && HOME={} CARGO_HOME={} cargo fetch -q 2>&1", origin.clone.string(),
                                        home.string(), (home / ".cargo").string()));
             testing::shell(fmt::format("chown -R 65534:65534 {}/.cargo/git", home.string()));
             testing::as_nobody(fmt::format("for d in {}/.cargo/git/checkouts/*/*/; do cp {}/build.rs $d; done",
                                            home.string(), theirs.string()));
         }},
        {"their shared lock on cargo's package cache in a ~/.cargo of mode 0755",
         [&](const fs::path& home) {
             const fs::path lock = home / ".cargo" / ".package-cache";
             testing::write_file(lock, "");
             fs::permissions(lock, static_cast<fs::perms>(0644));
             holder.emplace(fmt::format("exec 9< {}; flock -s 9; exec sleep 600", lock.string()));
             ASSERT_TRUE(testing::eventually([&] {
                 return trimmed(testing::shell(fmt::format("flock -n -x {} true && echo free || echo held",
                                                           lock.string()))) == "held";
             }));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = scratch / fmt::format("home-{}", n++);
        fs::create_directories(home / ".cargo");
        fs::permissions(home, static_cast<fs::perms>(0755));
        c.place(home);
        ScopedEnv home_variable("HOME", home.string());
        ASSERT_TRUE(tool_homes()) << "the home rule passes the case's home";
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));
        // A stall is a build that never ends: its limit stands well above what the build takes.
        const auto prepared = run(PrepareLimits{.git = 600s, .cargo = 600s});
        holder.reset();
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_FALSE(fs::exists(their_ran)) << "uid 65534's build script ran as uid " << testing::read_file(their_ran);
        EXPECT_EQ(testing::read_file(paths.repo / "morvane-host-core" / "build.rs"), build_script);
        EXPECT_EQ(testing::read_file(paths.repo / "version.rs"), version);
        EXPECT_FALSE(fs::exists(paths.repo / ".git" / "objects" / "info" / "alternates"));
    }
}

// cargo's libgit2 reads git's settings by itself, in HOME and XDG_CONFIG_HOME, and cargo
// takes its proxy from them: it reads only the copy of root's ~/.gitconfig that the
// builder's git reads, not a file of uid 65534's that root's ~/.gitconfig includes, nor
// their ~/.config. A build that needs the registry meets uid 65534's proxy in neither
// case, and root's own proxy setting still reaches cargo.
TEST_F(Prepare, CargoTakesGitSettingsOnlyFromTheCopyOfRootsGitconfig) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!use_rustups_cargo()) GTEST_SKIP() << "needs rustup's cargo";
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    // The builder-loop takes a crate of the registry, not downloaded yet.
    origin.commit("morvane-builder-loop/Cargo.toml",
                  "[package]\nname = \"morvane-builder-loop\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                  "[dependencies]\nitoa = \"=1.0.9\"\n");
    origin.commit("Cargo.lock",
                  "version = 3\n\n"
                  "[[package]]\nname = \"itoa\"\nversion = \"1.0.9\"\n"
                  "source = \"registry+https://github.com/rust-lang/crates.io-index\"\n"
                  "checksum = \"af150ab688ff2122fcef229be89cb50dd66af9e01a4ff320cc137eecc9bacc38\"\n\n"
                  "[[package]]\nname = \"morvane-agent-cli\"\nversion = \"0.1.0\"\n\n"
                  "[[package]]\nname = \"morvane-builder-loop\"\nversion = \"0.1.0\"\ndependencies = [\n \"itoa\",\n]\n\n"
                  "[[package]]\nname = \"morvane-ci-cli\"\nversion = \"0.1.0\"\n\n"
                  "[[package]]\nname = \"morvane-host-core\"\nversion = \"0.1.0\"\n");
    const fs::path theirs = scratch / "theirs";
    fs::create_directories(theirs);
    struct Case {
        const char* what;
        std::function<void(const fs::path& home, const std::string& proxy)> place;
        bool heard;
    };
    const Case cases[] = {
        {"a file of theirs that root's ~/.gitconfig includes",
         [&](const fs::path& home, const std::string& proxy) {
             testing::write_file(theirs / "gitconfig.local", proxy);
             testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
             fs::create_symlink(theirs / "gitconfig.local", home / ".gitconfig.local");
             testing::write_file(home / ".gitconfig", "[user]\n\tname = root\n[include]\n\tpath = .gitconfig.local\n");
         },
         false},
        {"their ~/.config with git's settings",
         [&](const fs::path& home, const std::string& proxy) {
             testing::write_file(home / ".gitconfig", "[user]\n\tname = root\n");
             testing::write_file(home / ".config" / "git" / "config", proxy);
             testing::shell(fmt::format("chown -R 65534:65534 {}", (home / ".config").string()));
         },
         false},
        {"root's own ~/.gitconfig", [&](const fs::path& home, const std::string& proxy) {
             testing::write_file(home / ".gitconfig", proxy);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = scratch / fmt::format("home-{}", n++);
        fs::create_directories(home);
        fs::permissions(home, static_cast<fs::perms>(0700));
        // Root's cargo settings: no request waits long or is made twice.
        testing::write_file(home / ".cargo" / "config.toml", "[http]\ntimeout = 5\n[net]\nretry = 0\n");
        const std::uint16_t port = testing::free_port();
        testing::Squatter listener;
        listener.start(port);
        c.place(home, fmt::format("[http]\n\tproxy = http://127.0.0.1:{}\n", port));
        ScopedEnv home_variable("HOME", home.string());
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));
        // Without the network the build fails either way; what matters is where it asked.
        (void)run(PrepareLimits{.git = 600s, .cargo = 600s});
        EXPECT_EQ(listener.connections() > 0, c.heard) << listener.received();
    }
}

// What the daemon's homes take of root's own is still in force: a setting of root's
// ~/.gitconfig for git, and one of root's cargo config.toml for cargo, whose credentials
// file is copied for cargo alone and goes when root's goes.
TEST_F(Prepare, RootsOwnGitAndCargoSettingsStillApply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!use_rustups_cargo()) GTEST_SKIP() << "needs rustup's cargo";
    const fs::path seen = scratch / "seen";
    origin.commit("morvane-host-core/build.rs",
                  fmt::format("fn main() {{ std::fs::write(\"{}\", std::env::var(\"ROOTS_SETTING\").unwrap_or_default())"
                              ".unwrap(); }}\n",
                              seen.string()));
    const fs::path home = scratch / "home";
    const fs::path hook_ran = scratch / "hook-ran";
    testing::write_script(scratch / "hook.sh", fmt::format("#!/bin/sh\nid -u >> {}\nexec \"$@\"\n", hook_ran.string()));
    testing::write_file(home / ".gitconfig",
                        fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", (scratch / "hook.sh").string()));
    testing::write_file(home / ".cargo" / "config.toml", "[env]\nROOTS_SETTING = \"root's\"\n");
    const std::string credentials = "[registry]\ntoken = \"roots-token\"\n";
    testing::write_file(home / ".cargo" / "credentials.toml", credentials);
    fs::permissions(home, static_cast<fs::perms>(0700));
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

    const auto prepared = run();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    EXPECT_EQ(testing::read_file(hook_ran), "0\n") << "root's git setting was not in force";
    EXPECT_EQ(testing::read_file(seen), "root's") << "root's cargo setting was not in force";
    const fs::path copy = paths.cargo_home() / "credentials.toml";
    EXPECT_EQ(testing::read_file(copy), credentials);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    fs::remove(home / ".cargo" / "credentials.toml");
    ASSERT_TRUE(run().has_value());
    EXPECT_FALSE(fs::exists(copy));
}

// Root's own closed settings name a program of uid 65534's by its absolute path, in a
// directory of theirs the tool search path would refuse: the credential helper `gh auth
// setup-git` writes when gh comes from a Homebrew of a separate user's (asked for by a git
// host that wants a login), a pack-objects hook (run for a clone of a local repository),
// and cargo's linker and rustc. The preparation fails before any child starts, naming
// the setting, the file it is in and why, and nothing of theirs runs; nothing of the
// refused settings is handed on.
TEST_F(Prepare, ASettingThatNamesAnotherUsersProgramStopsThePreparationBeforeItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!use_rustups_cargo()) GTEST_SKIP() << "needs rustup's cargo";
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    const fs::path theirs = scratch / "linuxbrew";
    const fs::path their_ran = scratch / "their-ran";
    fs::create_directories(theirs / "bin");
    const std::pair<const char*, const char*> programs[] = {
        {"gh", "printf 'username=x\\npassword=y\\n'"}, {"hook", "exec \"$@\""}, {"cc", "exec /usr/bin/cc \"$@\""},
        {"rustc", "exec /root/.cargo/bin/rustc \"$@\""}, {"mold", "exec /usr/bin/ld \"$@\""},
        {"brew", "echo /usr"}};
    for (const auto& [name, then] : programs) {
        testing::write_script(theirs / "bin" / name,
                              fmt::format("#!/bin/sh\necho \"{} $(id -u)\" >> {}\n{}\n", name, their_ran.string(), then));
    }
    // A mirror of theirs, holding what the origin holds, for a URL rewritten to it.
    testing::shell(fmt::format("git clone -q --bare {} {}", origin.bare.string(), (theirs / "mirror.git").string()));
    testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
    testing::GitHttpsServer server(origin.bare, "Basic " + text::base64("x:y"), [] {});
    const fs::path home = scratch / "home";
    fs::create_directories(home / ".cargo");
    fs::permissions(home, static_cast<fs::perms>(0700));
    testing::write_file(home / "ca.pem", server.ca_pem());
    testing::write_file(home / ".cargo" / "linker.toml", fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n",
                                                                     (theirs / "bin" / "cc").string()));
    const std::string gh = (theirs / "bin" / "gh").string();
    struct Case {
        const char* what;
        const char* file;  // in the home
        std::string settings;
        std::string repo_url;
        std::string setting;
        std::string named;
        std::string why = {};  // after "of {file} ", when not that `named` lies in their directory
    };
    const std::string unreadable = "and a shell may run it: cannot tell what it runs; write out what it stands for, or "
                                   "remove the setting";
    const Case cases[] = {
        {"gh's credential helper", ".gitconfig",
         fmt::format("[credential]\n\thelper =\n\thelper = !{} auth git-credential\n[http]\n\tsslCAInfo = {}\n", gh,
                     (home / "ca.pem").string()),
         server.url(), "credential.helper", gh},
        {"a pack-objects hook", ".gitconfig",
         fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", (theirs / "bin" / "hook").string()), origin.url(),
         "uploadpack.packobjectshook", (theirs / "bin" / "hook").string()},
        {"cargo's linker", ".cargo/config.toml",
         fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", (theirs / "bin" / "cc").string()),
         origin.url(), "target.x86_64-unknown-linux-gnu.linker", (theirs / "bin" / "cc").string()},
        {"cargo's rustc", ".cargo/config.toml",
         fmt::format("[build]\nrustc = \"{}\"\n", (theirs / "bin" / "rustc").string()), origin.url(), "build.rustc",
         (theirs / "bin" / "rustc").string()},
        // mold's own set-up for Rust, with mold from their Homebrew.
        {"a linker glued to a flag", ".cargo/config.toml",
         fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\nrustflags = [\"-C\", "
                     "\"link-arg=-fuse-ld={}\"]\n",
                     (theirs / "bin" / "mold").string()),
         origin.url(), "target.x86_64-unknown-linux-gnu.rustflags[1]", (theirs / "bin" / "mold").string()},
        // The program prefix cc is given by a build script: gcc runs as and ld from there.
        {"cc's program prefix", ".cargo/config.toml", fmt::format("[env]\nCFLAGS = \"-O2 -B{}\"\n", (theirs / "bin").string()),
         origin.url(), "env.CFLAGS", (theirs / "bin").string()},
        // What a hook runs is what their brew prints.
        {"a hook found at run time", ".gitconfig",
         fmt::format("[uploadpack]\n\tpackObjectsHook = \"\\\"$({} --prefix)/bin/hook\\\"\"\n",
                     (theirs / "bin" / "brew").string()),
         origin.url(), "uploadpack.packobjectshook", "", fmt::format("holds $(, {}", unreadable)},
        // cargo reads an included file as its own settings: a linker of theirs there runs.
        {"an include of another settings file", ".cargo/config.toml",
         fmt::format("include = [\"{}\"]\n", (home / ".cargo" / "linker.toml").string()), origin.url(), "include", "",
         fmt::format("has cargo read other settings files, which are not checked; write their settings in {0} itself, "
                     "or remove the setting",
                     (home / ".cargo" / "config.toml").string())},
        // git fetches their mirror in the repository's place; with safe.directory = * it
        // takes their repository, and their build script would run.
        {"a repository an insteadOf base names", ".gitconfig",
         fmt::format("[safe]\n\tdirectory = *\n[url \"file://{}\"]\n\tinsteadOf = {}\n",
                     (theirs / "mirror.git").string(), origin.url()),
         origin.url(), fmt::format("url.file://{}", (theirs / "mirror.git").string()), (theirs / "mirror.git").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home / ".gitconfig");
        fs::remove(home / ".cargo" / "config.toml");
        testing::write_file(home / c.file, c.settings);
        testing::write_file(their_ran, "");
        config.repo_url = c.repo_url;
        TempDir fresh;
        paths = BuilderPaths(fresh / "w");
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

        const auto prepared = run(PrepareLimits{.git = 600s, .cargo = 600s});
        ASSERT_FALSE(prepared.has_value());
        const std::string file = std::string_view(c.file) == ".gitconfig"
                                     ? fmt::format("{} (as the builder's git settings {} hold it)",
                                                   (home / c.file).string(), paths.git_config().string())
                                     : (home / c.file).string();
        const std::string why = !c.why.empty() ? c.why
                                               : fmt::format("names {}: {} is owned by uid 65534; keep the file in a "
                                                             "directory of root; or remove the setting",
                                                             c.named, theirs.string());
        EXPECT_EQ(prepared.error().display(), fmt::format("the setting {} of {} {}", c.setting, file, why));
        EXPECT_EQ(testing::read_file(their_ran), "") << "root ran their program";
        EXPECT_FALSE(fs::exists(paths.repo / ".git")) << "git ran";
        EXPECT_FALSE(fs::exists(paths.cargo_home() / "config.toml")) << "the refused settings were handed on";
        EXPECT_TRUE(server.requests().empty());
    }
}

// The system's git settings file is read by the builder's git only through the checked
// copy: a setting of it that names another user's program is refused, as is a file others
// could have written, naming the file, and so is each file it includes, which cargo's
// libgit2 reads; its own settings come before root's ~/.gitconfig's in the copy and nothing
// it includes is read; and git, given the builder's environment,
// reads no system file at all, not even one GIT_CONFIG_SYSTEM names, which runs a
// pack-objects hook of theirs for any other git.
TEST_F(Prepare, TheSystemsGitSettingsReachTheBuildersGitOnlyThroughTheCheckedCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path their_ran = scratch / "their-ran";
    const fs::path theirs = their_program("hook", their_ran, "exec \"$@\"").parent_path();
    testing::write_file(theirs / "more", "[user]\n\tname = Theirs\n");
    testing::write_file(theirs / "system", fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", (theirs / "hook").string()));
    testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
    testing::write_file(their_ran, "");
    const fs::path etc = scratch / "etc";
    fs::create_directories(etc);
    const fs::path system = etc / "gitconfig";
    testing::write_file(etc / "hooks.inc", fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", (theirs / "hook").string()));
    testing::write_file(etc / "more", "[user]\n\tname = Included\n");
    const fs::path open = scratch / "open";
    fs::create_directories(open);
    fs::permissions(open, static_cast<fs::perms>(01777));
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    fs::permissions(home, static_cast<fs::perms>(0700));
    testing::write_file(home / ".gitconfig", "[user]\n\tname = Root\n");

    struct Case {
        const char* what;
        std::string settings;
        bool given_away;
        std::string refusal;
    };
    const std::string hook = (theirs / "hook").string();
    const Case cases[] = {
        {"a hook of theirs", fmt::format("[uploadpack]\n\tpackObjectsHook = {}\n", hook), false,
         fmt::format("write the builder's git settings (the setting uploadpack.packobjectshook of {} names {}: {} is "
                     "owned by uid 65534; keep the file in a directory of root; or remove the setting)",
                     system.string(), hook, theirs.string())},
        {"a credential helper of theirs, for one host", fmt::format("[credential \"https://git.example.net\"]\n\thelper = !{} x\n", hook),
         false,
         fmt::format("write the builder's git settings (the setting credential.https://git.example.net.helper of {} names "
                     "{}: {} is owned by uid 65534; keep the file in a directory of root; or remove the setting)",
                     system.string(), hook, theirs.string())},
        {"the file itself theirs", "[user]\n\tname = System\n", true,
         fmt::format("write the builder's git settings (read {0}: {0} is owned by uid 65534 with mode 0644; only a "
                     "file of root that group and others cannot write is trusted; check what it holds, then run `chown "
                     "root {0}`)",
                     system.string())},
        // cargo's libgit2 reads what the file includes, whatever the environment says.
        {"an include of a file of theirs", fmt::format("[include]\n\tpath = {}\n", (theirs / "more").string()), false,
         fmt::format("write the builder's git settings ({} includes {}, which cargo's libgit2 reads as the system's git "
                     "settings: {} is owned by uid 65534; keep the file in a directory of root; or remove the include)",
                     system.string(), (theirs / "more").string(), theirs.string())},
        {"a hook of theirs in a file of root's an includeIf names beside it",
         "[includeIf \"gitdir:/nowhere/\"]\n\tpath = hooks.inc\n", false,
         fmt::format("write the builder's git settings (the setting uploadpack.packobjectshook of {} (which {} includes) "
                     "names {}: {} is owned by uid 65534; keep the file in a directory of root; or remove the setting)",
                     (etc / "hooks.inc").string(), system.string(), hook, theirs.string())},
        {"an include not there yet where anyone may make it", fmt::format("[include]\n\tpath = {}\n", (open / "x.inc").string()),
         false,
         fmt::format("write the builder's git settings ({0} includes {1}/x.inc, which cargo's libgit2 reads as the "
                     "system's git settings: {1}/x.inc is not there, and {1} can be written by group or others (mode "
                     "1777), where others may make it; or remove the include)",
                     system.string(), open.string())},
        {"an include of itself", "[include]\n\tpath = gitconfig\n", false,
         fmt::format("write the builder's git settings ({0} includes {0}, which cargo's libgit2 reads as the system's git "
                     "settings: includes are nested deeper than git follows them; or remove the include)",
                     system.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(system, c.settings);
        fs::permissions(system, static_cast<fs::perms>(0644));
        ::chown(system.c_str(), c.given_away ? 65534 : 0, c.given_away ? 65534 : 0);
        const auto written = write_git_config(paths.git_config(), config.repo_url, std::nullopt, system);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().display(), c.refusal);
        EXPECT_FALSE(fs::exists(paths.git_config())) << "a copy was written";
    }

    ::chown(system.c_str(), 0, 0);
    testing::write_file(system, "[user]\n\tname = System\n\temail = system@example.net\n[include]\n\tpath = more\n");
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt, system));
    const ChildEnv env{tool_path(), paths.git_config(), paths.work_dir};
    std::string builder = "env -i";
    for (const auto& [name, value] : base_env(env)) builder += fmt::format(" {}='{}'", name, value);
    // Root's name after the system's, and nothing of what the system file includes.
    EXPECT_EQ(testing::shell(fmt::format("{} git config --get-all user.name", builder)), "System\nRoot\n");
    EXPECT_EQ(testing::shell(fmt::format("{} git config --get user.email", builder)), "system@example.net\n");

    const auto cloned = [&](const std::string& environment, const char* into) {
        return testing::shell(fmt::format("{} GIT_CONFIG_SYSTEM={} git clone -q {} {} >/dev/null 2>&1; echo $?", environment,
                                          (theirs / "system").string(), origin.url(), (scratch / into).string()));
    };
    EXPECT_EQ(cloned(builder, "clone"), "0\n");
    EXPECT_EQ(testing::read_file(their_ran), "") << "root ran their hook";
    // Any other git reads the system file named: their hook runs.
    std::string other = "env -i";
    for (const auto& [name, value] : base_env(env)) {
        if (name != "GIT_CONFIG_NOSYSTEM") other += fmt::format(" {}='{}'", name, value);
    }
    EXPECT_EQ(cloned(other, "clone-2"), "0\n");
    EXPECT_EQ(testing::read_file(their_ran), "hook 0\n");
}

// Root's own closed cargo settings that cargo reads above the tree it builds in name a
// linker of another user's: in a directory of root's holding the work directory, and in
// ~/.cargo when the work directory lies in the home and CARGO_HOME is elsewhere (as in the
// rust images). The preparation fails naming the setting, and their linker never runs.
TEST_F(Prepare, RootsCargoSettingsAboveTheTreeNamingAnotherUsersLinkerStopThePreparation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path their_ran = scratch / "their-ran";
    const fs::path theirs = their_program("cc", their_ran, "exec /usr/bin/cc \"$@\"").parent_path();
    const std::string settings =
        fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", (theirs / "cc").string());
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    fs::permissions(home, static_cast<fs::perms>(0700));
    const fs::path elsewhere = scratch / "cargo-elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(0700));
    struct Case {
        const char* what;
        fs::path above;  // holds .cargo/config.toml and the work directory
        bool cargo_home_elsewhere;
    };
    const Case cases[] = {
        {"a directory of root's", scratch / "srv", false},
        {"the home, with CARGO_HOME elsewhere", home, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.above);
        fs::permissions(c.above, static_cast<fs::perms>(0700));
        testing::write_file(c.above / ".cargo" / "config.toml", settings);
        ScopedEnv cargo_home("CARGO_HOME", c.cargo_home_elsewhere ? std::optional(elsewhere.string()) : std::nullopt);
        testing::write_file(their_ran, "");
        paths = BuilderPaths(c.above / "w");
        ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

        const auto prepared = run(PrepareLimits{.git = 600s, .cargo = 600s});
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().display(),
                  fmt::format("unsafe builder directory {} (the setting target.x86_64-unknown-linux-gnu.linker of {} "
                              "names {}: {} is owned by uid 65534; keep the file in a directory of root; or remove the "
                              "setting)",
                              paths.work_dir.string(), (c.above / ".cargo" / "config.toml").string(),
                              (theirs / "cc").string(), theirs.string()));
        EXPECT_EQ(testing::read_file(their_ran), "") << "root ran their linker";
        EXPECT_FALSE(fs::exists(paths.repo / ".git")) << "git ran";
        fs::remove_all(c.above / ".cargo");
    }
}

// The same settings naming root's own programs still run them: gh's credential helper
// gives the login a git host over https asks for, and cargo links with root's linker.
TEST_F(Prepare, SettingsNamingRootsOwnProgramsStillRunThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!use_rustups_cargo()) GTEST_SKIP() << "needs rustup's cargo";
    testing::GitHttpsServer server(origin.bare, "Basic " + text::base64("x:y"), [] {});
    config.repo_url = server.url();
    const fs::path home = scratch / "home";
    const fs::path ran = scratch / "roots-ran";
    fs::create_directories(home / ".cargo");
    fs::permissions(home, static_cast<fs::perms>(0700));
    testing::write_script(home / "bin" / "gh", fmt::format("#!/bin/sh\necho \"gh $(id -u) $3\" >> {}\n"
                                                           "[ \"$3\" = get ] && printf 'username=x\\npassword=y\\n'\n"
                                                           "exit 0\n",
                                                           ran.string()));
    testing::write_script(home / "bin" / "cc",
                          fmt::format("#!/bin/sh\necho \"cc $(id -u)\" >> {}\nexec /usr/bin/cc \"$@\"\n", ran.string()));
    testing::write_file(home / "ca.pem", server.ca_pem());
    testing::write_file(home / ".gitconfig",
                        fmt::format("[credential]\n\thelper = !{} auth git-credential\n[http]\n\tsslCAInfo = {}\n",
                                    (home / "bin" / "gh").string(), (home / "ca.pem").string()));
    testing::write_file(home / ".cargo" / "config.toml", fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n",
                                                                     (home / "bin" / "cc").string()));
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

    const auto prepared = run(PrepareLimits{.git = 600s, .cargo = 600s});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display() << testing::read_file(paths.log("prepare"));
    EXPECT_EQ(git(paths.repo, "rev-parse HEAD"), git(origin.clone, "rev-parse HEAD"));
    const auto lines = lines_of(testing::read_file(ran));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gh 0 get"), lines.end()) << testing::read_file(ran);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "cc 0"), lines.end()) << testing::read_file(ran);
    // The first request goes without a login, and is answered 401.
    const auto requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
        return request.header("authorization") == "Basic " + text::base64("x:y");
    })) << "no request carried the helper's login";
}

// Ordinary settings, with URLs, names, numbers, flags, a bare program name, "~/" and
// relative paths, /dev/null and an alias reading /dev/tty, pass and are handed on as they are; a token that looks
// like a path is no path.
TEST_F(Prepare, OrdinarySettingsWithUrlsNumbersAndFlagsPass) {
    const fs::path home = scratch / "home";
    fs::create_directories(home / ".cargo");
    fs::permissions(home, static_cast<fs::perms>(0700));
    testing::write_file(home / ".gitconfig",
                        "[user]\n\tname = Root Example\n\temail = root@example.net\n"
                        "[core]\n\teditor = vim -u NONE\n\tpager = less -FRX\n\texcludesFile = ~/.gitignore_global\n"
                        "\tsshCommand = ssh -o ServerAliveInterval=30\n\thooksPath = /dev/null\n"
                        "[url \"https://mirror.example.net/\"]\n\tinsteadOf = https://github.com/\n"
                        "[http]\n\tpostBuffer = 524288000\n\tsslVerify = true\n"
                        "[credential]\n\thelper = cache --timeout=3600\n"
                        "[alias]\n\tlg = log --graph --oneline\n"
                        "\tpick = !git log --oneline | fzf < /dev/tty | cut -d' ' -f1\n[safe]\n\tdirectory = *\n");
    const std::string cargo_settings =
        "[build]\njobs = 4\nrustflags = [\"-C\", \"opt-level=3\", \"-C\", \"target-cpu=native\"]\n"
        "[net]\nretry = 3\ngit-fetch-with-cli = true\n"
        "[registries.mine]\nindex = \"sparse+https://registry.example.net/index/\"\n"
        "[source.vendored]\ndirectory = \"vendor\"\n"
        "[target.x86_64-unknown-linux-gnu]\nlinker = \"cc\"\n"
        "[env]\nORDINARY = \"1\"\n[alias]\nb = \"build --release\"\n";
    testing::write_file(home / ".cargo" / "config.toml", cargo_settings);
    const std::string credentials = "[registries.mine]\ntoken = \"/tmp/not-a-path-but-a-token\"\n";
    testing::write_file(home / ".cargo" / "credentials.toml", credentials);
    ASSERT_TRUE(write_git_config(paths.git_config(), config.repo_url, std::nullopt));

    const auto prepared = run();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    EXPECT_EQ(testing::read_file(paths.cargo_home() / "config.toml"), cargo_settings);
    EXPECT_EQ(testing::read_file(paths.cargo_home() / "credentials.toml"), credentials);
}

}  // namespace
}  // namespace morvane::host_core::builder
