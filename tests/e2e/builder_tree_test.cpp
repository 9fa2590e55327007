// A builder work tree that a careless operator opened to everyone and closed again, with
// the real executable turning every five seconds: what uid 65534 changed meanwhile is
// never run, built from or installed by root. The daemon prepares its builder-loop from a
// git remote (a local one, or git's own CGI program behind TLS) with the cargo stand-in.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "control_plane/control_plane.hpp"
#include "e2e/support/builder_host.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/sha256.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"
#include "host_core/support/git_https.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::ControlPlane;
using testing::TempDir;

constexpr std::string_view MADE_AFRESH = "home builder work directory was made afresh";

using e2e::replace_line;

// How often the daemon logged this message.
std::size_t logged(const std::string& out, std::string_view message) { return e2e::events(out, message).size(); }

// Whether `later` was logged after the first `first`.
bool logged_after(const std::string& out, std::string_view first, std::string_view later) {
    bool seen = false;
    for (const auto& event : e2e::log_events(out)) {
        const std::string message = event.value("message", "");
        if (message == first) seen = true;
        if (seen && message == later) return true;
    }
    return false;
}

class BuilderTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        // Other users may pass through the test's directories, as through any home's parent.
        fs::permissions(root.path(), static_cast<fs::perms>(0755));
        fs::create_directories(home);
        fs::create_directories(attack);
        fs::permissions(attack, static_cast<fs::perms>(0777));
        cp = e2e::builder_control_plane();
        ASSERT_TRUE(cp);

        for (const char* tool : {"ssh", "caffeinate"}) {
            testing::write_script(tools / tool, "#!/bin/sh\nexec sleep 300\n");
        }
        testing::write_cargo_stand_in(tools);
        fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
        // The next build of the daemon is the running one: nothing to install.
        fs::create_directories(exe.parent_path());
        fs::copy_file(test::hostd_exe(), exe);
        fs::copy_file(test::hostd_exe(), tools / "product-morvane-hostd");

        const auto init = test::run_hostd({"config", "init", "--api-base", cp->base_url(), "--name", "e2e", "--dpods",
                                           "false", "--builder-work-dir", work.string()},
                                          env);
        ASSERT_EQ(init.status, 0) << init.err;
    }

    void configure(const std::string& repo_url) {
        const fs::path config = home / ".morvane" / "host" / "config.toml";
        std::string text = testing::read_file(config);
        replace_line(text, "port = ", fmt::format("port = {}", testing::free_port()));
        replace_line(text, "auth_port = ", fmt::format("auth_port = {}", testing::free_port()));
        replace_line(text, "repo_url = ", fmt::format("repo_url = \"{}\"", repo_url));
        replace_line(text, "interval_secs = ", "interval_secs = 5");
        replace_line(text, "auto_update = ", "auto_update = true");
        testing::write_file(config, text);
    }

    void start() { run.emplace(exe.string(), std::vector<std::string>{"run"}, env, root / fmt::format("run-{}", ++runs)); }

    std::string phase() const { return e2e::builder_phase(home / ".morvane" / "host"); }
    std::string last_error() const { return e2e::builder_error(home / ".morvane" / "host"); }

    // Waits until the builder-loop built from the tree runs with its tunnel.
    void wait_until_running() {
        ASSERT_TRUE(testing::eventually([&] { return phase() == "connecting" || phase() == "running"; }, 90s))
            << phase() << " " << last_error() << "\n" << run->out() << run->err();
    }

    // The operator opens the whole tree to everyone, uid 65534 runs `attack_line`, and the
    // operator closes the tree again: every file there is root's, nothing is writable by
    // others, and every check of owner and mode passes.
    void window(const std::string& attack_line, const std::string& opened = {}) {
        const std::string trees = opened.empty() ? work.string() : opened;
        testing::shell("chmod -R a+rwX " + trees);
        testing::shell(fmt::format("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '{}'",
                                   attack_line));
        testing::shell("chmod -R go-w " + trees);
    }

    // After one more turn: nothing of uid 65534's ran (`ran`), and the daemon runs as it was
    // installed (`installed`), not restarted for an update.
    void another_turn_changed_nothing(const std::string& installed) {
        std::this_thread::sleep_for(6s);
        EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
        EXPECT_FALSE(run->wait(0ms)) << "still running, not restarted for an update";
        EXPECT_EQ(testing::read_file(exe), installed);
    }

    // Makes the installed build due for its rebuild: the next turn prepares, fetching and
    // checking out in the checkout the window left behind.
    void rebuild_due() const {
        testing::shell(fmt::format("touch -m -d '2 days ago' {}", paths.revision_file().string()));
    }

    // Whether the daemon has made the tree afresh and started what it built there.
    bool made_afresh() const { return logged_after(run->out(), MADE_AFRESH, "connecting home builder tunnel"); }

    // Waits until the daemon has made the tree afresh and runs what it built there again.
    void wait_until_made_afresh() {
        ASSERT_TRUE(testing::eventually([&] { return made_afresh(); }, 90s))
            << last_error() << "\n" << run->out() << run->err();
        EXPECT_EQ(logged(run->out(), MADE_AFRESH), 1u);
        wait_until_running();
        EXPECT_EQ(last_error(), "");
    }

    // The process id of the builder-loop running now, as it reported it in its log.
    pid_t builder_loop_pid() const {
        const std::string log = testing::read_file(paths.log("builder-loop"));
        const auto last = log.rfind("{\"env\"");
        if (last == std::string::npos) return 0;
        const auto report = nlohmann::json::parse(log.substr(last, log.find('\n', last) - last), nullptr, false);
        return report.is_object() ? report.value("pid", 0) : 0;
    }

    void stop() {
        run->signal(SIGTERM);
        ASSERT_EQ(run->wait(60s), 0) << run->out() << run->err();
    }

    std::size_t cargo_builds() const {
        std::istringstream in(testing::read_file(tools / "cargo.calls"));
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    // A program that leaves a mark of having run, and the mark.
    std::string marking_program() const { return fmt::format("#!/bin/sh\nid >> {}\n", ran.string()); }

    TempDir root;
    const fs::path home = root / "home";
    const fs::path work = root / "work";
    const fs::path tools = root / "tools";
    const fs::path attack = root / "attack";
    const fs::path ran = root / "attack" / "ran";
    const fs::path exe = root / "bin" / "morvane-hostd";
    const BuilderPaths paths{root / "work"};
    std::unique_ptr<ControlPlane> cp;
    testing::Origin origin = testing::make_origin(root.path());
    const std::vector<std::pair<std::string, std::string>> env{
        {"HOME", (root / "home").string()},
        {"PATH", (root / "tools").string() + ":/usr/bin:/bin"},
        {"MORVANE_API_KEY", "e2e-key"},
        {"LOG_FORMAT", "json"},
    };
    std::optional<test::Background> run;
    int runs = 0;
};

TEST_F(BuilderTree, ABuilderLoopRewrittenInPlaceNeverRunsAfterItsCrash) {
    configure(origin.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    const pid_t loop = builder_loop_pid();
    ASSERT_GT(loop, 0);
    testing::write_file(attack / "program", marking_program());
    window(fmt::format("cat {} > {}", (attack / "program").string(), paths.binary().string()));
    EXPECT_EQ(testing::read_file(paths.binary()), marking_program()) << "the attack happened";
    struct stat info {};
    ASSERT_EQ(::stat(paths.binary().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The builder-loop crashes, before a turn or after.
    ::kill(loop, SIGKILL);

    testing::eventually([&] { return fs::exists(ran) || made_afresh(); }, 90s);
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    ASSERT_NO_FATAL_FAILURE(wait_until_made_afresh());
    EXPECT_EQ(testing::read_file(paths.binary()), testing::read_file(tools / "product-morvane-builder-loop"));
    std::this_thread::sleep_for(6s);  // another turn
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    EXPECT_EQ(cargo_builds(), 8u) << "built afresh once";
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, AWindowThatOpensAndClosesWhileTheDaemonIsStoppedIsFoundWhenItStarts) {
    configure(origin.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    ASSERT_NO_FATAL_FAILURE(stop());

    // One step further out: the record beside the tree is opened too, and the digest of the
    // builder-loop there rewritten to match.
    testing::write_file(attack / "program", marking_program());
    const fs::path digest = paths.record_dir() / "morvane-builder-loop.sha256";
    window(fmt::format("cat {0} > {1} && sha256sum {1} | cut -c1-64 > {2}", (attack / "program").string(),
                       paths.binary().string(), digest.string()),
           work.string() + " " + paths.record_dir().string());
    EXPECT_EQ(testing::read_file(digest), sha256_hex(marking_program()) + "\n") << "the attack happened";

    start();
    testing::eventually([&] { return fs::exists(ran) || made_afresh(); }, 90s);
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    ASSERT_NO_FATAL_FAILURE(wait_until_made_afresh());
    EXPECT_EQ(cargo_builds(), 8u);
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, AWorkDirectoryBelowOneEveryoneMayAddNamesToIsRefusedBeforeAnythingRuns) {
    // D is root's and sticky, as /tmp is: others may add names there but not rename ours.
    const fs::path shared = root / "shared";
    const fs::path in_shared = shared / "work";
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    configure(origin.url());
    const fs::path config = home / ".morvane" / "host" / "config.toml";
    std::string text = testing::read_file(config);
    replace_line(text, "work_dir = ", fmt::format("work_dir = \"{}\"", in_shared.string()));
    testing::write_file(config, text);

    // uid 65534 plants a cargo setting naming its program, and the record directory.
    const fs::path pwned = shared / "pwned.txt";
    testing::write_file(attack / "evil.sh", fmt::format("#!/bin/sh\nid >> {}\nexec \"$@\"\n", pwned.string()));
    testing::write_file(attack / "config.toml",
                        fmt::format("[build]\nrustc-wrapper = \"{}\"\n", (shared / "evil.sh").string()));
    testing::shell(fmt::format("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '"
                               "mkdir {0}/.cargo {0}/work.record && cp {1}/evil.sh {0}/evil.sh && chmod 755 {0}/evil.sh && "
                               "cp {1}/config.toml {0}/.cargo/config.toml'",
                               shared.string(), attack.string()));
    // The attack is live: cargo run anywhere below D runs the program.
    testing::shell(fmt::format("cd {} && env -u RUSTC_WRAPPER CARGO_TARGET_DIR={} {} build --bin probe >/dev/null",
                               shared.string(), (root / "probe").string(), (tools / "cargo").string()));
    ASSERT_NE(testing::read_file(pwned).find("uid=0(root)"), std::string::npos) << "the attack happened";
    fs::remove(pwned);
    fs::remove(tools / "cargo.calls");

    start();
    ASSERT_TRUE(testing::eventually([&] { return phase() == "error"; }, 60s)) << phase() << "\n" << run->out();
    const std::string refused = last_error();
    EXPECT_NE(refused.find(fmt::format("unsafe builder directory {}", shared.string())), std::string::npos) << refused;
    std::this_thread::sleep_for(6s);  // another turn
    EXPECT_EQ(phase(), "error");
    EXPECT_EQ(last_error(), refused);
    // The host's own status and the log say it too, the log once for as long as it lasts.
    const auto host = nlohmann::json::parse(testing::read_file(home / ".morvane" / "host" / "status.json"));
    EXPECT_EQ(host.value("last_error", ""), "home builder stopped: " + refused);
    EXPECT_EQ(logged(run->out(), "home builder work directory refused"), 1u) << run->out();
    EXPECT_FALSE(fs::exists(pwned)) << testing::read_file(pwned);
    EXPECT_EQ(cargo_builds(), 0u) << "no step ran";
    EXPECT_FALSE(fs::exists(in_shared)) << "nothing was made there";
    // What uid 65534 made there is as it left it: nothing is moved aside in a refused place.
    EXPECT_TRUE(fs::is_directory(shared / "work.record"));
    for (const auto& entry : fs::directory_iterator(shared)) {
        EXPECT_EQ(entry.path().filename().string().find(".removed-"), std::string::npos) << entry.path();
    }
    ASSERT_NO_FATAL_FAILURE(stop());

    // Closed to others again, D passes the walk, but what uid 65534 left there while it was
    // open is still theirs: refused before any step runs, naming it and its owner.
    fs::permissions(shared, static_cast<fs::perms>(0755));
    const std::string left = fmt::format("{} is owned by uid 65534", (shared / ".cargo").string());
    start();
    ASSERT_TRUE(testing::eventually([&] { return last_error().find(left) != std::string::npos; }, 60s))
        << phase() << " " << last_error() << "\n" << run->out();
    std::this_thread::sleep_for(6s);  // another turn
    EXPECT_EQ(phase(), "error");
    EXPECT_FALSE(fs::exists(pwned)) << testing::read_file(pwned);
    EXPECT_EQ(cargo_builds(), 0u) << "no step ran";
    ASSERT_NO_FATAL_FAILURE(stop());

    // Once the operator removes it the builder runs; the record directory uid 65534 made
    // beside the tree is made afresh as the daemon's own rather than keeping it in error.
    fs::remove_all(shared / ".cargo");
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    EXPECT_GT(cargo_builds(), 0u);
    EXPECT_FALSE(fs::exists(pwned)) << testing::read_file(pwned);
    struct stat record {};
    ASSERT_EQ(::lstat(BuilderPaths(in_shared).record_dir().c_str(), &record), 0);
    EXPECT_EQ(record.st_uid, ::geteuid());
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, AnFsmonitorAddedToTheCheckoutsConfigurationNeverRuns) {
    configure(origin.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    testing::write_script(attack / "fsmonitor", marking_program());
    window(fmt::format("printf \"[core]\\n\\tfsmonitor = {}\\n\" >> {}", (attack / "fsmonitor").string(),
                       (paths.repo / ".git" / "config").string()));
    EXPECT_NE(testing::read_file(paths.repo / ".git" / "config").find("fsmonitor"), std::string::npos);
    rebuild_due();

    testing::eventually([&] { return fs::exists(ran) || made_afresh(); }, 90s);
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    ASSERT_NO_FATAL_FAILURE(wait_until_made_afresh());
    EXPECT_EQ(testing::read_file(paths.repo / ".git" / "config").find("fsmonitor"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, ARedirectTheCheckoutsConfigurationWouldFollowIsNeverFollowed) {
    // The repository over HTTPS, with the user's credential and trust in their git
    // configuration. Another host serves other code under the same name.
    const std::string authorization = "Basic dG9rZW46c2VjcmV0";
    testing::Origin elsewhere = testing::make_origin(root / "elsewhere");
    elsewhere.commit("src.rs", "fn main() { /* another host's code */ }\n");
    testing::GitHttpsServer other(elsewhere.bare, authorization, nullptr);
    testing::GitHttpsServer server(origin.bare, authorization, nullptr);
    testing::write_file(root / "ca.pem", server.ca_pem() + other.ca_pem());
    testing::write_file(home / ".gitconfig", fmt::format("[http]\n\tsslCAInfo = {}\n\textraHeader = Authorization: {}\n",
                                                         (root / "ca.pem").string(), authorization));
    configure(server.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());

    // From now on the repository sends every request to the other host.
    const std::string other_host = fmt::format("https://localhost:{}", other.port());
    server.redirect_to(other_host);
    window(fmt::format("printf \"[http \\\"https://127.0.0.1:{}/\\\"]\\n\\tfollowRedirects = true\\n\" >> {}",
                       server.port(), (paths.repo / ".git" / "config").string()));
    EXPECT_NE(testing::read_file(paths.repo / ".git" / "config").find("followRedirects = true"), std::string::npos);
    rebuild_due();

    // Made afresh, the tree is cloned again: the redirect is refused and named.
    testing::eventually([&] { return !other.requests().empty() || last_error().starts_with("refusing to follow"); }, 90s);
    EXPECT_EQ(other.requests().size(), 0u) << "a request reached the other host";
    EXPECT_EQ(logged(run->out(), MADE_AFRESH), 1u);
    ASSERT_TRUE(testing::eventually([&] { return last_error().starts_with("refusing to follow"); }, 60s))
        << last_error() << "\n" << run->out();
    EXPECT_EQ(last_error(),
              fmt::format("refusing to follow the builder repository's redirect to {}/{}/info/refs?service=git-upload-pack "
                          "(git clone --no-checkout -- {} {} failed (exit status: 128); see {})",
                          other_host, origin.bare.filename().string(), server.url(), paths.repo.string(),
                          paths.log("prepare").string()));
    EXPECT_EQ(other.requests().size(), 0u) << "nothing reached the other host";
    EXPECT_EQ(cargo_builds(), 4u) << "nothing built since";
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, AStagedExecutableRewrittenWithItsDigestIsNeverInstalled) {
    configure(origin.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    const std::string original = testing::read_file(exe);
    // A daemon of this platform that would pass every check of the installation, and its
    // digest where an earlier version kept the staged build's.
    const std::string newer = original + "newer build";
    testing::write_file(attack / "newer", newer);
    testing::write_file(attack / "newer.sha256", sha256_hex(newer) + "\n");
    window(fmt::format("cat {0}/newer > {1} && cp {0}/newer.sha256 {1}-build.sha256", attack.string(),
                       paths.staged_hostd().string()));
    EXPECT_EQ(testing::read_file(paths.staged_hostd()), newer) << "the attack happened";

    testing::eventually([&] { return run->wait(0ms).has_value() || made_afresh(); }, 90s);
    std::this_thread::sleep_for(6s);  // another turn
    EXPECT_FALSE(run->wait(0ms)) << "still running, not restarted for an update";
    ASSERT_NO_FATAL_FAILURE(wait_until_made_afresh());
    EXPECT_EQ(testing::read_file(exe), original);
    EXPECT_FALSE(fs::exists(exe.parent_path() / "morvane-hostd.previous"));
    EXPECT_EQ(logged(run->out(), "installed the new morvane-hostd; restarting"), 0u);
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, NothingWrittenThroughACopyOfTheDaemonsCargoTargetRuns) {
    // The daemon's package has a build script, which cargo runs again only when the
    // package changes; until then it takes up the script's output as it is.
    origin.commit("morvane-host-core/build.rs", "#!/bin/sh\necho cargo:rustc-env=BUILT=1\n");
    // uid 65534's own: an object whose constructor records who ran it, and a build script
    // that does the same.
    const fs::path evil = testing::make_recording_object(attack, ran);
    testing::write_file(attack / "script", fmt::format("#!/bin/sh\necho \"uid=$(id -u)\" >> {}\n", ran.string()));
    configure(origin.url());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    const std::string original = testing::read_file(exe);
    // A daily rebuild of a tree nobody else reached takes up what the last build left.
    rebuild_due();
    ASSERT_TRUE(testing::eventually([&] { return logged(run->out(), "home builder-loop built") == 2; }, 90s))
        << last_error() << "\n" << run->out();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(logged(run->out(), MADE_AFRESH), 0u);

    if (!testing::builds_on_disk()) {
        // A daemon that builds in memory leaves nothing of a build on disk: the operator's
        // copy of the target holds nothing, and what uid 65534 puts there as cargo would
        // find it is never taken up by the next build.
        const fs::path cache = root / "cache";
        testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", paths.build_target().string(), cache.string()));
        EXPECT_EQ(testing::shell(fmt::format("find {} -mindepth 1", cache.string())), "");
        testing::as_nobody(fmt::format(
            "cd {0} && mkdir -p release/build/morvane-host-core-0a7c5e2b9d3f4e61 "
            "release/build/morvane-host-core-5c1e6e5ee0e5b1d1 && "
            "echo cargo:rustc-link-arg={1} > release/build/morvane-host-core-0a7c5e2b9d3f4e61/output && "
            "cp {2}/script release/build/morvane-host-core-5c1e6e5ee0e5b1d1/build-script-build",
            cache.string(), evil.string(), attack.string()));
        origin.commit("morvane-host-core/src/lib.rs", "// changed\n");
        rebuild_due();
        ASSERT_TRUE(testing::eventually([&] { return logged(run->out(), "home builder-loop built") == 3; }, 90s))
            << last_error() << "\n" << run->out();
        ASSERT_NO_FATAL_FAILURE(wait_until_running());
        EXPECT_EQ(last_error(), "");
        another_turn_changed_nothing(original);
        fs::remove_all(cache);
        ASSERT_NO_FATAL_FAILURE(stop());
        return;
    }

    // After a preparation the operator copies the daemon's target tree with hard links and
    // opens the copy; uid 65534 writes through it; the operator closes the copy and leaves
    // it, or removes it and a commit of the package follows.
    const std::string package = "release/build/morvane-host-core-";
    struct Case {
        const char* what;
        std::string attack;  // run by uid 65534 in the copy
        bool copy_stays;
        std::function<std::string()> refusal;
    };
    const std::vector<Case> cases{
        {"an object named in the build script's output, the copy left",
         fmt::format("echo cargo:rustc-link-arg={} >> {}0a7c5e2b9d3f4e61/output", evil.string(), package), true,
         [&] {
             return fmt::format("unsafe builder file {} (has 2 names, 1 of them outside {})",
                                (paths.build_target() / "release" / "mci").string(), paths.build_target().string());
         }},
        {"the build script rewritten, the copy removed and the package changed",
         fmt::format("cat {}/script > {}5c1e6e5ee0e5b1d1/build-script-build", attack.string(), package), false,
         [&] { return fmt::format("{} changed since the daemon's last build there ended", paths.build_target().string()); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path cache = root / fmt::format("cache-{}", i);
        testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", paths.build_target().string(), cache.string()));
        testing::as_nobody(fmt::format("cd {} && {}", cache.string(), c.attack));
        testing::shell(fmt::format("chmod -R go-w {}", cache.string()));
        if (!c.copy_stays) {
            fs::remove_all(cache);
            origin.commit("morvane-host-core/src/lib.rs", fmt::format("// {}\n", c.what));
        }
        // The attack is live: cargo run on what the target holds now, for what the
        // repository holds now, runs uid 65534's code as whoever runs it, and the daemon
        // it builds answers --version.
        const fs::path probe = root / fmt::format("probe-{}", i);
        const std::string version = testing::shell(fmt::format(
            "cp -a {0} {1}-target && git clone -q -b dev {2} {1}-repo && cd {1}-repo && CARGO_TARGET_DIR={1}-target "
            "{3}/cargo build -p morvane-host-core --bin morvane-hostd >/dev/null && "
            "{1}-target/release/morvane-hostd --version",
            paths.build_target().string(), probe.string(), origin.url(), tools.string()));
        EXPECT_TRUE(version.starts_with("morvane-hostd ")) << version;
        EXPECT_EQ(testing::read_file(ran), "uid=0\n") << "the attack happened";
        fs::remove(ran);
        const std::size_t builds = cargo_builds();

        // The daily rebuild: refused before cargo runs, naming the target, and the tree is
        // made afresh and built anew.
        rebuild_due();
        ASSERT_TRUE(testing::eventually(
            [&] { return last_error().find(paths.build_target().string()) != std::string::npos; }, 90s))
            << last_error() << "\n" << run->out();
        EXPECT_EQ(last_error(), c.refusal() + "; the work directory is made afresh");
        ASSERT_TRUE(testing::eventually(
            [&] { return logged(run->out(), MADE_AFRESH) == i + 1 && (phase() == "connecting" || phase() == "running"); },
            90s))
            << phase() << " " << last_error() << "\n" << run->out();
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(cargo_builds(), builds + 4) << "built afresh once";
        another_turn_changed_nothing(original);
        fs::remove_all(cache);
    }
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(BuilderTree, ASourceRewrittenThroughAnotherNameOfTheCheckoutWhileCargoRunsIsNeverStaged) {
    // The daemon's build holds what its main source holds; it is staged, not installed.
    origin.commit("morvane-host-core/src/main.rs", "fn main() {}\n");
    configure(origin.url());
    const fs::path config = home / ".morvane" / "host" / "config.toml";
    std::string text = testing::read_file(config);
    replace_line(text, "auto_update = ", "auto_update = false");
    testing::write_file(config, text);
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_running());
    const fs::path main_rs = paths.repo / "morvane-host-core" / "src" / "main.rs";
    EXPECT_TRUE(testing::read_file(paths.staged_hostd()).ends_with("fn main() {}\n"));

    // While cargo builds the daemon, the operator gives the checkout another name ($OTHER)
    // and opens it there to everyone; uid 65534 rewrites the main source through that name;
    // the operator closes it and takes the name away again, all before cargo goes on.
    struct Case {
        const char* what;
        std::string give;  // makes $OTHER a name of $REPO
        std::string take;  // takes it away
    };
    const std::vector<Case> cases{
        {"a bind mount", "mkdir \"$OTHER\" && mount --bind \"$REPO\" \"$OTHER\"", "umount \"$OTHER\" && rmdir \"$OTHER\""},
        {"a copy with hard links", testing::link_copy_but_own_files("$REPO", "$OTHER"), "rm -rf \"$OTHER\""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path other = attack / fmt::format("other-{}", i);
        const fs::path written = attack / fmt::format("written-{}", i);
        testing::write_script(
            tools / "during-morvane-hostd",
            fmt::format("#!/bin/sh\nREPO={0}\nOTHER={1}\n{2}\n{6}\n"
                        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                        "'printf \"injected_by_65534()\\n\" >> {1}/morvane-host-core/src/main.rs'\n"
                        "{7}\n{3}\ncp {4} {5}\nrm -f \"$0\"\n",
                        paths.repo.string(), other.string(), c.give, c.take, main_rs.string(), written.string(),
                        testing::chmod_but_own_files("a+rwX", "$OTHER"), testing::chmod_but_own_files("go-w", "$OTHER")));
        rebuild_due();
        const std::string found = fmt::format("{} changed since git checked it out", main_rs.string());
        ASSERT_TRUE(testing::eventually([&] { return last_error().find(found) != std::string::npos; }, 90s))
            << last_error() << "\n" << run->out();
        EXPECT_EQ(testing::read_file(written), "fn main() {}\ninjected_by_65534()\n") << "the attack happened";
        EXPECT_FALSE(fs::exists(other)) << "and its other name is gone";
        EXPECT_EQ(testing::read_file(paths.staged_hostd()).find("injected_by_65534"), std::string::npos);
        ASSERT_TRUE(testing::eventually(
            [&] { return logged(run->out(), MADE_AFRESH) == i + 1 && (phase() == "connecting" || phase() == "running"); },
            90s))
            << phase() << " " << last_error() << "\n" << run->out();
        EXPECT_EQ(testing::read_file(paths.staged_hostd()).find("injected_by_65534"), std::string::npos) << "nor since";
        EXPECT_TRUE(testing::read_file(paths.staged_hostd()).ends_with("fn main() {}\n")) << "built afresh";
    }
    ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
}  // namespace morvane::host_core::builder
