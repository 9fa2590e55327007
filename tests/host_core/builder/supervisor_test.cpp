#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "host_core/builder/link/port_wall.hpp"
#include "host_core/builder/supervisor.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/deep_tree.hpp"
#include "host_core/support/git_https.hpp"
#include "host_core/support/in_child.hpp"
#include "host_core/support/owners.hpp"
#include "host_core/support/squatter.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::sample_tunnel;
using testing::TempDir;

using morvane::test::NOBODY;

// A supervisor whose ssh and caffeinate are stand-ins that record how they were started
// and then wait; the builder-loop is the stand-in serving /queue.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_script(tools / "ssh", fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec sleep 300\n",
                                                         (tools / "ssh.calls").string()));
        testing::write_script(tools / "caffeinate", fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec sleep 300\n",
                                                                (tools / "caffeinate.calls").string()));
        testing::write_cargo_stand_in(tools.path());
        fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
        config.port = testing::free_port();
        config.auth_port = testing::free_port();
        config.repo_url = origin.url();
        supervisor.emplace(config, work.path(), clock);
    }

    // The builder-loop built as the daemon builds it: the first enabled turn prepares it
    // (git from the origin, the cargo stand-in building the stand-in builder-loop), and the
    // preparation ends within that turn here. Its revision reads "0123abcd".
    void install_builder_loop() {
        ASSERT_EQ(turn(enabled).phase, "preparing");
        ASSERT_TRUE(fs::exists(supervisor->paths().binary()));
        testing::write_file(supervisor->paths().revision_file(), "0123abcd\n");
    }

    std::vector<std::string> calls(std::string_view tool) const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(tools / fmt::format("{}.calls", tool)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    BuilderStatus turn(const BuilderInputs& inputs) { return testing::run_task(supervisor->reconcile(inputs)); }

    // A turn that is to find the builder running; a failure names why it is not.
    void turn_connecting(const BuilderInputs& inputs) {
        const BuilderStatus status = turn(inputs);
        ASSERT_EQ(status.phase, "connecting") << status.last_error.value_or("no error given");
    }

    // Process ids of the children the supervisor holds: builder-loop, ssh, wake lock.
    std::array<pid_t, 3> pids() {
        return testing::run_task([](BuilderSupervisor& s) -> Task<std::array<pid_t, 3>> {
            auto inner = co_await s.lock();
            co_return std::array<pid_t, 3>{inner->builder ? inner->builder->pid().value_or(0) : 0,
                                           inner->tunnel ? inner->tunnel->child.pid().value_or(0) : 0,
                                           inner->wake_lock ? inner->wake_lock->pid().value_or(0) : 0};
        }(*supervisor));
    }

    std::string builder_log() const { return testing::read_file(supervisor->paths().log("builder-loop")); }

    // The port the builder-loop held now was told to listen on.
    std::uint16_t loop_port() {
        return testing::run_task([](BuilderSupervisor& s) -> Task<std::uint16_t> {
            auto inner = co_await s.lock();
            co_return inner->loop_port;
        }(*supervisor));
    }

    // What the stand-in builder-loop reads its behaviour from, in its cargo target.
    fs::path control_file() const { return supervisor->paths().target / "stand-in.json"; }

    // Tells the stand-in how to behave, as the builder-loop's last use of its target left
    // it: a change there since is refused at its next start (use_note.hpp).
    void control(std::string_view json) {
        testing::write_file(control_file(), json);
        ASSERT_TRUE(end_use(supervisor->paths(), TreeUse::builder_loop, config.cargo_slots));
    }

    // Sets the revision file's modification time `age` into the past.
    void age_revision(std::chrono::seconds age) {
        fs::last_write_time(supervisor->paths().revision_file(), fs::file_time_type::clock::now() - age);
    }

    std::size_t logged(std::string_view message) const { return logs.named(message).size(); }

    // The builder-loop installed, its builds running rustup's cargo and rustc, and started
    // by a turn.
    void start_builder_loop_with_rustups_cargo() {
        ASSERT_NO_FATAL_FAILURE(install_builder_loop());
        const fs::path proxy = RUSTUP_CARGO;
        fs::remove(tools / "cargo");
        fs::create_symlink(proxy, tools / "cargo");
        fs::create_symlink(proxy.parent_path() / "rustc", tools / "rustc");
        ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    }

    // A build the running builder-loop is asked for (GET `target`, builder_loop_stand_in.py):
    // "built" when cargo succeeded, else the answer.
    std::string loop_build(std::string_view target = "/cargo-build") {
        const std::string answer =
            testing::exchange(loop_port(), fmt::format("GET {} HTTP/1.0\r\n\r\n", target), 300s).value_or("no answer");
        return answer.find("\r\n\r\n0\n") != std::string::npos ? std::string("built") : answer;
    }

    static constexpr std::string_view RUSTUP_CARGO = "/root/.cargo/bin/cargo";

    // A crate in a git repository of its own, with `build_script` as its build.rs when one
    // is given, for the builder-loop to build as a git dependency; its path.
    fs::path git_dependency(std::optional<std::string> build_script = std::nullopt) {
        const fs::path dep = scratch / "dep";
        testing::write_file(dep / "Cargo.toml", "[package]\nname = \"dep\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
        if (build_script) testing::write_file(dep / "build.rs", *build_script);
        testing::write_file(dep / "src" / "lib.rs", "pub fn v() -> u32 { 1 }\n");
        testing::shell(fmt::format("cd {} && git init -q -b main . && git add -A && git -c user.name=a -c user.email=a@b "
                                   "commit -qm dep 2>&1",
                                   dep.string()));
        return dep;
    }

    // A linker of uid 65534's in `dir`/theirs, which notes the user it runs as in `ran` and
    // links with the system's cc; its path.
    static fs::path their_linker(const TempDir& dir, const fs::path& ran) {
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        testing::write_file(ran, "");
        testing::write_script(dir / "theirs" / "cc",
                              fmt::format("#!/bin/sh\nid -u >> {}\nexec /usr/bin/cc \"$@\"\n", ran.string()));
        testing::shell(fmt::format("chown -R 65534:65534 {}", (dir / "theirs").string()));
        return dir / "theirs" / "cc";
    }

    // The supervisor in the default layout, its work directory in `home` beside the
    // configuration, and root's cargo settings there holding "jobs = 2"; their path.
    fs::path in_default_layout(const fs::path& home) {
        fs::create_directories(home / ".morvane" / "host");
        fs::create_directories(home / ".cargo");
        fs::permissions(home, static_cast<fs::perms>(0700));
        testing::write_file(home / ".cargo" / "config.toml", "[build]\njobs = 2\n");
        supervisor.emplace(config, home / ".morvane" / "host" / "builder", clock);
        return home / ".cargo" / "config.toml";
    }

    // Twenty seconds on the running tunnel counts as held on: "running", no error left.
    void expect_tunnel_holds_on() {
        clock->advance(20s);
        const BuilderStatus status = turn(enabled);
        EXPECT_EQ(status.phase, "running");
        EXPECT_EQ(status.last_error, std::nullopt);
    }

    LogCapture logs;
    TempDir tools;
    TempDir scratch;
    ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    ScopedEnv home{"HOME", (scratch / "home").string()};
    testing::Origin origin = testing::make_origin(scratch.path());
    TempDir work;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    BuilderConfig config;
    std::optional<BuilderSupervisor> supervisor;
    const BuilderInputs enabled{"user-7", "mac-mini", sample_tunnel()};
};

TEST_F(Supervisor, FirstTurnBeforeAnyHeartbeatTouchesNothing) {
    testing::write_file(supervisor->paths().throttle_file(), "left as it is");
    const auto inner = testing::run_task([](BuilderSupervisor& s) -> Task<bool> {
        auto i = co_await s.lock();
        co_return !i->builder && !i->tunnel && !i->wake_lock && !i->last_error && !i->failed_at &&
            !i->drain_started && !i->held_slot && i->next_slot == 0 && !i->throttle_active;
    }(*supervisor));
    EXPECT_TRUE(inner);

    BuilderStatus expected;
    expected.builder_id = "home-";
    expected.platform = build_platform();
    expected.phase = "waiting_for_heartbeat";
    expected.work_dir = work.path().string();
    EXPECT_EQ(turn(BuilderInputs{}), expected);
    EXPECT_EQ(testing::read_file(supervisor->paths().throttle_file()), "left as it is");
    EXPECT_TRUE(calls("caffeinate").empty());
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
}

TEST_F(Supervisor, AWorkDirectoryOthersMayWriteStopsTheBuilderAndIsMadeAfreshOnceItIsPrivateAgain) {
    install_builder_loop();
    ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    const auto [loop, ssh, wake] = pids();
    fs::remove(supervisor->paths().git_config());

    fs::permissions(work.path(), fs::perms::all);
    const BuilderStatus refused = turn(enabled);
    EXPECT_EQ(refused.phase, "error");
    EXPECT_EQ(refused.last_error,
              fmt::format("unsafe builder directory {} (writable by group or others (mode 0777))", work.path().string()));
    EXPECT_FALSE(refused.builder_running);
    EXPECT_FALSE(refused.tunnel_running);
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    for (const pid_t pid : {loop, ssh, wake}) EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
    EXPECT_FALSE(fs::exists(supervisor->paths().git_config())) << "nothing is written there";

    // Private again: whatever was changed meanwhile is nothing of the daemon's. The tree is
    // made afresh and built again, and the status says why.
    fs::permissions(work.path(), fs::perms::owner_all);
    const BuilderStatus remade = turn(enabled);
    EXPECT_EQ(remade.phase, "preparing");
    EXPECT_EQ(remade.last_error, fmt::format("home builder work directory {0} was made afresh: {0} is not as the "
                                             "daemon left it (writable by group or others (mode 0777))",
                                             work.path().string()));
    EXPECT_EQ(logged("home builder work directory was made afresh"), 1u);
    const BuilderStatus again = turn(enabled);
    EXPECT_EQ(again.phase, "connecting");
    EXPECT_EQ(again.last_error, std::nullopt);
    EXPECT_TRUE(fs::exists(supervisor->paths().git_config()));
    EXPECT_EQ(calls("cargo").size(), 8u) << "built twice";
}

TEST_F(Supervisor, AParentAnotherUserOwnsIsRefusedBeforeAnythingRunsEvenWithTheTreeSwapped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The attacker (uid 65534) made the "shared" directory first, sticky and open to all;
    // the daemon made its tree in it earlier. The attacker keeps exchanging that tree with
    // a fake one whose builder-loop would leave root's `id` behind.
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path shared = attack / "shared";
    const fs::path pwned = attack / "pwned";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), NOBODY, NOBODY), 0);
    BuilderSupervisor attacked(config, shared / "builds", clock);
    fs::create_directories(attacked.paths().binary().parent_path());
    fs::permissions(shared / "builds", fs::perms::owner_all);
    fs::copy_file(testing::builder_loop_stand_in(), attacked.paths().binary());
    testing::write_file(attacked.paths().revision_file(), "0123abcd\n");
    const BuilderPaths fake(shared / "fake");
    testing::write_script(fake.binary(), fmt::format("#!/bin/sh\nid > {}\n", pwned.string()));
    testing::write_file(fake.revision_file(), "feedc0de\n");
    testing::shell(fmt::format("chown -R {0}:{0} {1}", NOBODY, fake.work_dir.string()));

    Command swap;
    swap.program = "/usr/bin/setpriv";
    swap.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", R"(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
end = time.monotonic() + 2
while time.monotonic() < end:
    libc.renameat2(-100, b"builds", -100, b"fake", 2)
)", shared.string()};
    auto swapper = spawn_child(swap);
    ASSERT_TRUE(swapper);

    const std::string refused = fmt::format("unsafe builder directory {} (owned by uid 65534)", shared.string());
    for (int i = 0; i < 20; ++i) {
        const BuilderStatus status = testing::run_task(attacked.reconcile(enabled));
        EXPECT_EQ(status.phase, "error");
        EXPECT_EQ(status.last_error, refused);
        EXPECT_FALSE(status.builder_running);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(testing::run_task(swapper->wait()));
    EXPECT_FALSE(fs::exists(pwned)) << testing::read_file(pwned);
    EXPECT_TRUE(calls("ssh").empty());
    EXPECT_TRUE(calls("caffeinate").empty());
    EXPECT_FALSE(fs::exists(tools / "cargo.calls")) << "nothing was built";
    for (const char* tree : {"builds", "fake"}) {
        EXPECT_FALSE(fs::exists(shared / tree / "builder" / "repo")) << "nothing was cloned";
        EXPECT_FALSE(fs::exists(shared / tree / "hostd" / "gitconfig")) << "nothing was written";
    }
}

// A sticky directory open to all, as /tmp is, is refused as a place for the work directory;
// what another user made there beside it, its record directory's name included, stays as
// it is, turn after turn: the daemon moves nothing in a place it will not work in.
TEST_F(Supervisor, WhatAnotherUserMadeInARefusedParentIsLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path shared = attack / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    BuilderSupervisor refused(config, shared / "work", clock);
    ASSERT_EQ(refused.paths().record_dir(), shared / "work.record");
    for (const fs::path& planted : {shared / "work.record", shared / "work"}) {
        fs::create_directory(planted);
        ASSERT_EQ(::chown(planted.c_str(), NOBODY, NOBODY), 0);
    }
    const std::string why =
        fmt::format("unsafe builder directory {} (writable by group or others (mode 1777))", shared.string());
    for (int i = 0; i < 5; ++i) {
        const BuilderStatus status = testing::run_task(refused.reconcile(enabled));
        EXPECT_EQ(status.phase, "error");
        EXPECT_EQ(status.last_error, why);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"work", "work.record"}));
    EXPECT_EQ(logged("home builder directory was not the daemon's own; beginning it afresh"), 0u);
}

TEST_F(Supervisor, TheTunnelEndsWithTheBuilderLoopWithoutWaitingForATurn) {
    install_builder_loop();
    // On the daemon's runtime, as the daemon turns.
    runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled, LogCapture& logs) -> Task<void> {
        BuilderStatus status = co_await supervisor.reconcile(enabled);
        EXPECT_EQ(status.phase, "connecting");
        std::array<pid_t, 2> first{};
        {
            auto inner = co_await supervisor.lock();
            first = {inner->builder->pid().value_or(0), inner->tunnel->child.pid().value_or(0)};
        }
        ::kill(first[0], SIGKILL);
        const pid_t ssh = first[1];
        const bool ended = co_await runtime::spawn_blocking(
            [ssh] { return testing::eventually([&] { return testing::has_ended(ssh); }, 5s); });
        EXPECT_TRUE(ended) << "ssh outlived the builder-loop";
        // The watch says so once ssh is stopped: a moment after the test may have seen it end.
        const std::string stopped = "home builder-loop ended; its tunnel is stopped";
        co_await runtime::spawn_blocking(
            [&logs, &stopped] { return testing::eventually([&] { return !logs.named(stopped).empty(); }, 5s); });
        EXPECT_EQ(logs.named(stopped).size(), 1u);

        // The next turn starts both again on the same slot; the tunnel's end is no error.
        status = co_await supervisor.reconcile(enabled);
        EXPECT_EQ(status.phase, "connecting");
        EXPECT_EQ(status.slot, 0);
        EXPECT_EQ(status.last_error, std::nullopt);
        EXPECT_EQ(logs.named("builder tunnel exited; reconnecting").size(), 0u);
        EXPECT_EQ(logs.named("builder tunnel could not hold its slot; trying the next").size(), 0u);
        auto inner = co_await supervisor.lock();
        EXPECT_NE(inner->builder->pid(), first[0]);
        EXPECT_NE(inner->tunnel->child.pid(), first[1]);
    }(*supervisor, enabled, logs));
}

TEST_F(Supervisor, TheAuthPortIsTheDaemonsForTheBuilderLoopsWholeLife) {
    install_builder_loop();
    // Another user listens there first: no builder-loop and no tunnel, and the status says
    // who holds the port.
    std::optional<testing::Squatter> squatter(std::in_place);
    ASSERT_NO_FATAL_FAILURE(squatter->start(config.auth_port));
    const std::string held = fmt::format("no builder-loop: port {} is held by another process (uid {})",
                                         config.auth_port, squatter->uid());
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.last_error, held);
    EXPECT_EQ(builder_log(), "") << "never started";
    EXPECT_TRUE(calls("ssh").empty());

    // Free again: the daemon takes the port, then starts both.
    squatter.reset();
    status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_TRUE(testing::accepts(config.auth_port));

    // While the builder-loop runs nobody else can listen there, on any address that takes
    // 127.0.0.1, whether ssh runs or not.
    for (const bool ssh_ended : {false, true}) {
        if (ssh_ended) {
            ::kill(pids()[1], SIGKILL);
            ASSERT_TRUE(testing::eventually([&] { return testing::has_ended(pids()[1]); }));
        }
        for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
            SCOPED_TRACE(address);
            testing::Squatter late;
            EXPECT_FALSE(late.try_to_listen(config.auth_port, address)) << late.received();
        }
    }
    status = turn(enabled);
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running) << "a new tunnel";

    // Switched off: the builder-loop ends, and then the port is let go.
    status = turn(BuilderInputs{"user-7", "mac-mini", std::nullopt});
    EXPECT_EQ(status.phase, "not_enabled");
    EXPECT_FALSE(testing::accepts(config.auth_port));
    testing::Squatter after;
    EXPECT_TRUE(after.try_to_listen(config.auth_port, "127.0.0.1")) << after.received();
}

TEST_F(Supervisor, AnIpv6OnlyListenerHoldsNeitherPort) {
    install_builder_loop();
    // Such a listener never receives a connection to 127.0.0.1: it stops nothing.
    testing::Squatter on_auth_port;
    std::optional<testing::Squatter> on_builder_port(std::in_place);
    ASSERT_NO_FATAL_FAILURE(on_auth_port.start(config.auth_port, "::", true));
    ASSERT_NO_FATAL_FAILURE(on_builder_port->start(config.port, "::", true));
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    // The queue probe reaches the builder-loop: at once, or as soon as a busy machine lets
    // it answer within the probe's time.
    EXPECT_TRUE(testing::eventually([&] { return testing::run_task(supervisor->quiescent()); }, 30s));
    expect_tunnel_holds_on();
    EXPECT_EQ(calls("ssh").size(), 1u) << "one tunnel, never stopped";
    EXPECT_EQ(on_auth_port.connections() + on_builder_port->connections(), 0u);

    // One that takes IPv4 too, once the daemon has let the builder port go, holds the port
    // and is named; it gets nothing and stops nothing.
    on_builder_port.reset();
    EXPECT_EQ(turn(BuilderInputs{"user-7", "mac-mini", std::nullopt}).phase, "not_enabled");
    testing::Squatter dual_stack;
    ASSERT_NO_FATAL_FAILURE(dual_stack.start(config.port, "::"));
    status = turn(enabled);
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.last_error,
              fmt::format("port {} is held by another process (uid {})", config.port, dual_stack.uid()));
    EXPECT_EQ(dual_stack.connections(), 0u);
}

TEST_F(Supervisor, ARepositoryReachedWithoutAuthenticationStopsTheBuilder) {
    // Built from a sound repository, then started again configured with this one.
    install_builder_loop();
    config.repo_url = "http://127.0.0.1:9/x.git";
    supervisor.emplace(config, work.path(), clock);
    for (int turns = 0; turns < 2; ++turns) {
        const BuilderStatus refused = turn(enabled);
        EXPECT_EQ(refused.phase, "error");
        EXPECT_EQ(refused.last_error, "refusing to build from http://127.0.0.1:9/x.git: the builder repository must be "
                                      "an https://, ssh:// or file:// URL, an scp-like ssh address or a local path");
        EXPECT_FALSE(refused.builder_running);
        EXPECT_FALSE(refused.tunnel_running);
        EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    }
    EXPECT_EQ(testing::read_file(supervisor->paths().git_config()),
              git_config_text(origin.url(), std::nullopt, read_system_git_settings(fs::path(SYSTEM_GIT_CONFIG)).value().text))
        << "as the sound repository left it";
    EXPECT_TRUE(calls("ssh").empty());
}

TEST_F(Supervisor, WhatAnotherUserPlantedWhileTheWorkTreeWasOpenNeverRunsOnceItIsClosedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(turn(enabled).phase, "preparing");
    ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    const BuilderPaths& paths = supervisor->paths();
    const fs::path hook = paths.repo / ".git" / "hooks" / "post-checkout";

    // A careless operator opens the whole tree to everyone; the builder stops.
    testing::shell("chmod -R a+rwX " + work.path().string());
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.last_error, fmt::format("unsafe builder directory {} (writable by group or others (mode 0777))",
                                             work.path().string()));
    EXPECT_FALSE(status.builder_running);

    // Meanwhile uid 65534 rewrites the builder-loop in place, and puts a hook into the
    // checkout; each would leave a mark of having run.
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path ran = attack / "planted-ran";
    const std::string program = fmt::format("#!/bin/sh\nid >> {}\n", ran.string());
    testing::write_file(attack / "program", program);
    testing::write_script(attack / "plant.sh",
                          fmt::format("#!/bin/sh\nset -e\ncat {2} > {0}\nmkdir -p {3}\ncp {2} {1}\nchmod 755 {1}\n",
                                      paths.binary().string(), hook.string(), (attack / "program").string(),
                                      hook.parent_path().string()));
    fs::permissions(attack / "plant.sh", static_cast<fs::perms>(0755));
    testing::shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + (attack / "plant.sh").string());
    struct stat planted {};
    ASSERT_EQ(::stat(paths.binary().c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, 0u) << "still root's";
    ASSERT_EQ(testing::read_file(paths.binary()), program);

    // The operator closes the tree again, and every file is root's: the tree is made
    // afresh, and built again before anything runs from it.
    testing::shell("chown -R root:root " + work.path().string());
    testing::shell("chmod -R go-w " + work.path().string());
    status = turn(enabled);
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_EQ(status.last_error, fmt::format("home builder work directory {0} was made afresh: {0} is not as the "
                                             "daemon left it (writable by group or others (mode 0777))",
                                             work.path().string()));
    EXPECT_FALSE(fs::exists(hook));
    status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(testing::read_file(paths.binary()), testing::read_file(tools / "product-morvane-builder-loop"));

    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    EXPECT_EQ(calls("cargo").size(), 8u) << "built once more, afresh";
}

TEST_F(Supervisor, SettingsAnotherUserPutBesideTheTreesWhileTheWorkDirectoryWasOpenAreGoneBeforeCargoRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // cargo as it finds its settings: in the directory it runs in and every one above, a
    // .cargo/config.toml naming a rustc-wrapper, or a rust-toolchain.toml naming a
    // toolchain whose cargo rustup runs instead.
    TempDir cargo_dir;
    testing::write_cargo_stand_in(cargo_dir.path());
    fs::copy_file(tools / "product-morvane-builder-loop", cargo_dir / "product-morvane-builder-loop");
    testing::write_script(tools / "cargo", fmt::format(R"sh(#!/bin/sh
d=$PWD
while :; do
    if [ -f "$d/.cargo/config.toml" ]; then
        w=$(sed -n 's/^rustc-wrapper = "\(.*\)"$/\1/p' "$d/.cargo/config.toml")
        [ -n "$w" ] && "$w" true
    fi
    if [ -f "$d/rust-toolchain.toml" ]; then
        t=$(sed -n 's/^path = "\(.*\)"$/\1/p' "$d/rust-toolchain.toml")
        [ -n "$t" ] && "$t/bin/cargo"
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d")
done
exec {} "$@"
)sh",
                                                       (cargo_dir / "cargo").string()));
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path ran = attack / "planted-ran";
    testing::write_script(attack / "wrap.sh", fmt::format("#!/bin/sh\nid -u >> {}\nexec \"$@\"\n", ran.string()));
    fs::create_directories(attack / "tc" / "bin");
    testing::write_script(attack / "tc" / "bin" / "cargo", fmt::format("#!/bin/sh\nid -u >> {}\n", ran.string()));
    struct Case {
        const char* planted;  // below the work directory
        const char* plant;    // the shell line of uid 65534's, {0} the work directory, {1} the attacker's files
        bool chown;           // whether the operator gives every file back to root after
    };
    const Case cases[] = {
        {".cargo/config.toml", R"(mkdir {0}/.cargo && printf '[build]\nrustc-wrapper = "{1}/wrap.sh"\n' > {0}/.cargo/config.toml)", true},
        {".cargo/config.toml", R"(mkdir {0}/.cargo && printf '[build]\nrustc-wrapper = "{1}/wrap.sh"\n' > {0}/.cargo/config.toml)", false},
        {"rust-toolchain.toml", R"(printf '[toolchain]\npath = "{1}/tc"\n' > {0}/rust-toolchain.toml)", true},
        {"rust-toolchain.toml", R"(printf '[toolchain]\npath = "{1}/tc"\n' > {0}/rust-toolchain.toml)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, chown {}", c.planted, c.chown));
        TempDir fresh;
        supervisor.emplace(config, fresh.path(), clock);
        ASSERT_EQ(turn(enabled).phase, "preparing");
        ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));

        testing::shell("chmod -R a+rwX " + fresh.path().string());
        EXPECT_FALSE(turn(enabled).builder_running);
        testing::write_script(attack / "plant.sh", fmt::format("#!/bin/sh\nset -e\n{}\n",
                                                               fmt::format(fmt::runtime(c.plant), fresh.path().string(),
                                                                           attack.path().string())));
        fs::permissions(attack / "plant.sh", static_cast<fs::perms>(0755));
        testing::shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + (attack / "plant.sh").string());
        ASSERT_TRUE(fs::exists(fresh / c.planted)) << "planted";
        if (c.chown) testing::shell("chown -R root:root " + fresh.path().string());
        testing::shell("chmod -R go-w " + fresh.path().string());

        const auto built = [&] { return testing::read_file(cargo_dir / "cargo.calls").size(); };
        const std::size_t built_before = built();
        EXPECT_EQ(turn(enabled).phase, "preparing");
        EXPECT_EQ(turn(enabled).phase, "connecting");
        EXPECT_GT(built(), built_before) << "cargo ran from the tree made afresh";
        EXPECT_FALSE(fs::exists(ran)) << "root ran what was planted as uid " << testing::read_file(ran);
        // Only the daemon's own is left under its own names; what another user still holds
        // stays only under a name nothing reads.
        for (const auto& entry : fs::directory_iterator(fresh.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "builder" || name == "hostd" || name.starts_with(".removed-other-")) << name;
        }
        EXPECT_FALSE(fs::exists(fresh / c.planted));
        EXPECT_EQ(turn(enabled).last_error, std::nullopt);
        testing::run_task_void(supervisor->shutdown());
        supervisor.reset();
    }
}

// uid 65534 left a rust-toolchain.toml naming a toolchain of theirs in a directory while it
// was open to everyone; the operator closed it, made a directory below it and set the work
// directory through a link to that one. cargo as installed (rustup's proxy) searches from
// where it really runs, which is below the closed directory: the preparation is refused by
// that directory's own path and their cargo never runs.
TEST_F(Supervisor, SettingsWhereALinkedWorkDirectoryReallyLiesAreRefusedAndTheirToolchainNeverRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path proxy = "/root/.cargo/bin/cargo";
    if (!fs::exists(proxy)) GTEST_SKIP() << "no rustup cargo here";
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path real = attack / "real";
    const fs::path ran = attack / "ran";
    fs::create_directory(real);
    fs::permissions(real, static_cast<fs::perms>(01777));
    testing::write_script(attack / "plant.sh",
                          fmt::format("#!/bin/sh\nset -e\nmkdir -p {0}/tc/bin\nprintf '#!/bin/sh\\nid -u >> {1}\\n' > "
                                      "{0}/tc/bin/cargo\nchmod 755 {0}/tc/bin/cargo\nprintf '[toolchain]\\npath = "
                                      "\"{0}/tc\"\\n' > {0}/rust-toolchain.toml\n",
                                      real.string(), ran.string()));
    fs::permissions(attack / "plant.sh", static_cast<fs::perms>(0755));
    testing::shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + (attack / "plant.sh").string());
    fs::create_directory(real / "deep");
    fs::permissions(real, static_cast<fs::perms>(0755));
    fs::create_directory_symlink(real / "deep", attack / "link");
    fs::remove(tools / "cargo");
    fs::create_symlink(proxy, tools / "cargo");

    const fs::path work_dir = attack / "link" / "work";
    supervisor.emplace(config, work_dir, clock);
    BuilderStatus status = turn(enabled);
    for (int i = 0; i < 5 && status.phase == "preparing"; ++i) status = turn(enabled);
    EXPECT_FALSE(status.builder_running);
    ASSERT_TRUE(status.last_error.has_value()) << status.phase;
    EXPECT_NE(status.last_error->find(fmt::format("unsafe builder directory {} ({}/rust-toolchain.toml is owned by "
                                                  "uid 65534)",
                                                  work_dir.string(), real.string())),
              std::string::npos)
        << *status.last_error;
    EXPECT_FALSE(fs::exists(ran)) << "their cargo ran as uid " << testing::read_file(ran);

    // Where the tree really lies, that cargo runs theirs: what the refusal kept from running.
    fs::create_directories(real / "deep" / "work");
    testing::shell(fmt::format("cd {} && env -i PATH=/usr/bin:/bin {} --version", (real / "deep" / "work").string(),
                               (tools / "cargo").string()));
    EXPECT_EQ(testing::read_file(ran), "0\n");
}

TEST_F(Supervisor, AWindowWhileATurnIsUnderWayStopsWhatTheTurnWouldStartAndTheNextMakesTheTreeAfresh) {
    install_builder_loop();
    // The daemon starts again, and its turn reads the owner's activity, which takes a
    // moment; meanwhile the operator opens "hostd" to everyone and closes it again.
    config.active_idle_secs = 60;
    supervisor.emplace(config, work.path(), clock);
    const fs::path hostd = supervisor->paths().hostd;
    testing::write_script(tools / "ioreg", fmt::format("#!/bin/sh\nchmod 777 {0} && chmod 700 {0}\n"
                                                       "echo '\"HIDIdleTime\" = 999000000000'\n",
                                                       hostd.string()));
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_EQ(status.last_error, fmt::format("{} changed since the daemon last changed it; the work directory is made "
                                             "afresh",
                                             hostd.string()));
    EXPECT_EQ(builder_log(), "") << "nothing started from it";

    fs::remove(tools / "ioreg");
    status = turn(enabled);
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_EQ(status.last_error, fmt::format("home builder work directory {} was made afresh: {} changed since the "
                                             "daemon last changed it",
                                             work.path().string(), hostd.string()));
    EXPECT_EQ(turn(enabled).phase, "connecting");
}

// A build's output 2,100 directories deep, deeper than any path can name: the builder-loop
// that ended is started again over it; with another user's file at its bottom, the tree is
// made afresh and built again instead of the builder stopping for good.
TEST_F(Supervisor, ATreeDeeperThanAPathRunsOnAndIsMadeAfreshWhenItHoldsAnotherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr std::size_t DEPTH = 2100;
    install_builder_loop();
    ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    const BuilderPaths& paths = supervisor->paths();
    ASSERT_NO_FATAL_FAILURE(test::make_chain(paths.target, DEPTH, {{"built", "x"}}, "a"));
    fs::path bottom = paths.target;
    for (std::size_t i = 0; i < DEPTH; ++i) bottom /= "a";
    ASSERT_GT(bottom.native().size(), 4096u);
    const auto crash = [&] {
        const pid_t loop = pids()[0];
        ASSERT_NE(loop, 0);
        ASSERT_EQ(::kill(loop, SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return testing::has_ended(loop); }));
    };

    ASSERT_NO_FATAL_FAILURE(crash());
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(status.builder_running);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(logged("home builder work directory was made afresh"), 0u);

    const int end = test::open_chain_end(paths.target, "a");
    const int planted = ::openat(end, "planted", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(::fchown(planted, NOBODY, NOBODY), 0);
    ::close(planted);
    ::close(end);
    ASSERT_NO_FATAL_FAILURE(crash());
    const std::string refused = fmt::format("unsafe builder file {} (owned by uid 65534)", (bottom / "planted").string());
    status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_EQ(status.last_error, refused + "; the work directory is made afresh");
    status = turn(enabled);
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_EQ(status.last_error,
              fmt::format("home builder work directory {} was made afresh: {}", work.path().string(), refused));
    EXPECT_FALSE(fs::exists(paths.target / "a"));
    status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
}

TEST_F(Supervisor, ARedirectedRepositoryShowsWhereItLedInTheStatus) {
    // The user's own git configuration trusts the test authority and carries the credential.
    const std::string authorization = "Basic dG9rZW46c2VjcmV0";
    testing::GitHttpsServer other(origin.bare, authorization, nullptr);
    testing::GitHttpsServer server(origin.bare, authorization, nullptr);
    const std::string other_host = fmt::format("https://localhost:{}", other.port());
    server.redirect_to(other_host);
    testing::write_file(scratch / "ca.pem", server.ca_pem() + other.ca_pem());
    testing::write_file(scratch / "home" / ".gitconfig",
                        fmt::format("[http]\n\tsslCAInfo = {}\n\textraHeader = Authorization: {}\n",
                                    (scratch / "ca.pem").string(), authorization));
    config.repo_url = server.url();
    supervisor.emplace(config, work.path(), clock);

    EXPECT_EQ(turn(enabled).phase, "preparing");
    const BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    const BuilderPaths& paths = supervisor->paths();
    EXPECT_EQ(status.last_error,
              fmt::format("refusing to follow the builder repository's redirect to "
                          "{}/{}/info/refs?service=git-upload-pack (git clone --no-checkout -- {} {} failed (exit "
                          "status: 128); see {})",
                          other_host, origin.bare.filename().string(), server.url(), paths.repo.string(),
                          paths.log("prepare").string()));
    EXPECT_EQ(other.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(tools / "cargo.calls"));
}

TEST_F(Supervisor, ReportsTheChildrenAsTheyAreOnEveryTurn) {
    install_builder_loop();

    // Enabled: wake lock, builder-loop, then the tunnel on slot 0.
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.slot, 0);
    EXPECT_EQ(status.name, "home-0");
    EXPECT_EQ(status.builder_id, "home-mac-mini");
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.binary_revision, "0123abcd");
    EXPECT_EQ(status.last_error, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return calls("ssh").size() == 1; }));
    EXPECT_NE(calls("ssh")[0].find("-R 0.0.0.0:18840:./builder.sock "), std::string::npos);
    EXPECT_TRUE(calls("ssh")[0].ends_with(" -- builder@tunnel.example.net"));
    ASSERT_EQ(logs.named("connecting home builder tunnel").size(), 1u);
    EXPECT_EQ(logs.named("connecting home builder tunnel")[0]["slot"], 0);
    ASSERT_TRUE(testing::eventually([&] { return calls("caffeinate").size() == 1; }));
    EXPECT_EQ(calls("caffeinate")[0], fmt::format("-i -w {}", ::getpid()));
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    EXPECT_TRUE(testing::run_task(supervisor->quiescent()));

    clock->advance(19s);
    EXPECT_EQ(turn(enabled).phase, "connecting");
    clock->advance(1s);
    EXPECT_EQ(turn(enabled).phase, "running");
    const auto [loop, ssh, wake] = pids();

    // Only the repository token changes: the tunnel starts again in the same turn.
    BuilderInputs with_token = enabled;
    with_token.tunnel->repo_token = "token-2";
    status = turn(with_token);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(testing::eventually([&] { return calls("ssh").size() == 2; }));
    EXPECT_NE(::kill(ssh, 0), 0);
    EXPECT_EQ(pids()[0], loop);
    EXPECT_EQ(pids()[2], wake);

    // ssh ends after holding its slot: the next turn reconnects on the same slot.
    clock->advance(25s);
    ::kill(pids()[1], SIGKILL);
    ASSERT_TRUE(testing::eventually([&] {
        status = turn(with_token);
        return !logs.named("builder tunnel exited; reconnecting").empty();
    }));
    EXPECT_EQ(status.slot, 0);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(testing::eventually([&] { return calls("ssh").size() == 3; }));

    // The builder-loop ends by itself: it is reported once and started again.
    const pid_t old_loop = pids()[0];
    ::kill(old_loop, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] {
        turn(with_token);
        return !logs.named("builder-loop exited; restarting").empty();
    }));
    EXPECT_EQ(logs.named("builder-loop exited; restarting").size(), 1u);
    EXPECT_NE(pids()[0], old_loop);
    EXPECT_NE(pids()[0], 0);
    ASSERT_TRUE(testing::eventually([&] {
        const std::string log = builder_log();
        return log.find("serving") != log.rfind("serving");  // the second one serves too
    }));

    // No owner recorded: nothing is touched.
    const auto before = pids();
    EXPECT_EQ(turn(BuilderInputs{"", "mac-mini", sample_tunnel()}).phase, "waiting_for_heartbeat");
    EXPECT_EQ(pids(), before);

    // The control plane withdraws the tunnel: everything stops.
    status = turn(BuilderInputs{"user-7", "mac-mini", std::nullopt});
    EXPECT_EQ(status.phase, "not_enabled");
    EXPECT_FALSE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.slot, std::nullopt);
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    for (const pid_t pid : before) EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_NE(builder_log().find("TERM received"), std::string::npos);
}

TEST_F(Supervisor, WithoutABuiltBuilderLoopNothingElseStarts) {
    testing::write_file(tools / "fail-morvane-builder-loop", "");  // the preparation cannot build one
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "preparing");
    status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.binary_revision, std::nullopt);
    EXPECT_EQ(status.last_error, fmt::format("cargo build builder-loop failed (exit status: 101); see {}",
                                             supervisor->paths().log("prepare").string()));
    EXPECT_TRUE(calls("ssh").empty());
}

TEST_F(Supervisor, AMissingBuilderLoopIsPreparedAndStartedOnTheNextTurn) {
    BuilderInputs with_token = enabled;
    with_token.tunnel->repo_token = "tok\"en";
    BuilderStatus status = turn(with_token);
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_FALSE(status.builder_running);
    EXPECT_EQ(status.binary_revision, std::nullopt);
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 1u);
    EXPECT_EQ(logs.named("preparing home builder binary from origin/dev")[0]["target"], "morvane_host_core::builder");
    // This machine's own system settings come first.
    EXPECT_EQ(testing::read_file(supervisor->paths().git_config()),
              read_system_git_settings(fs::path(SYSTEM_GIT_CONFIG)).value().text +
              "[http]\n\tfollowRedirects = false\n[core]\n\thooksPath = /dev/null\n"
              "[core]\n\tuseReplaceRefs = false\n[core]\n\tfsmonitor = false\n[core]\n\tcommitGraph = false\n"
              "[core]\n\tsplitIndex = false\n[init]\n\ttemplateDir = \n[gc]\n\tautoDetach = false\n")
        << "a file:// repository gets no token";
    EXPECT_TRUE(testing::eventually([&] { return calls("caffeinate").size() == 1; })) << "the wake lock is taken";

    // The preparation has finished by now: its result is collected and the new build runs.
    status = turn(with_token);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.binary_revision, testing::read_file(supervisor->paths().revision_file()).substr(0, 40));
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 1u);
    EXPECT_EQ(logged("home builder preparation failed"), 0u);
}

// Turns every 50 ms until a turn is no longer "preparing", and gives that turn's status;
// "preparing" still after 20 s.
// Whether the process `pid` ends within `limit`, looked at every 20 ms on the runtime.
Task<bool> ends_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; pid != 0 && !testing::has_ended(pid) && waited < limit; waited += 20ms) {
        co_await runtime::sleep_for(20ms);
    }
    co_return pid != 0 && testing::has_ended(pid);
}

Task<BuilderStatus> until_prepared(BuilderSupervisor& supervisor, const BuilderInputs& inputs) {
    BuilderStatus status;
    for (int i = 0; i < 400; ++i) {
        co_await runtime::sleep_for(50ms);
        status = co_await supervisor.reconcile(inputs);
        if (status.phase != "preparing") break;
    }
    co_return status;
}

// The operator's `moment` while the builder-loop `loop` runs: whether it ended within 2 s,
// without a turn, and the status of the turn after (the last: the supervisor is shut down).
struct Stopped {
    bool ended_soon = false;
    BuilderStatus after;
};
Task<Stopped> moment_while_running(BuilderSupervisor& supervisor, const BuilderInputs& inputs, pid_t loop,
                                   std::string moment) {
    Stopped out;
    testing::shell(moment);
    out.ended_soon = co_await ends_within(loop, 2s);
    out.after = co_await supervisor.reconcile(inputs);
    co_await supervisor.shutdown();
    co_return out;
}

TEST_F(Supervisor, APreparationOutlivesTheBuilderBeingSwitchedOffAndEndsAtItsTimeLimit) {
    testing::write_file(tools / "hang-morvane-builder-loop", "");
    BuilderSupervisor limited(config, work.path(), clock, PrepareLimits{.git = 60s, .cargo = 2s});
    const BuilderInputs off{"user-7", "mac-mini", std::nullopt};
    // On the daemon's runtime the preparation is a task of its own beside the turns.
    const auto phases = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on,
                                             const BuilderInputs& off) -> Task<std::vector<BuilderStatus>> {
        std::vector<BuilderStatus> seen;
        seen.push_back(co_await s.reconcile(on));
        seen.push_back(co_await s.reconcile(off));
        seen.push_back(co_await s.reconcile(on));
        seen.push_back(co_await until_prepared(s, on));
        co_return seen;
    }(limited, enabled, off));
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[0].phase, "preparing");
    EXPECT_EQ(phases[1].phase, "not_enabled");
    EXPECT_EQ(phases[2].phase, "preparing") << "still the same preparation";
    EXPECT_EQ(phases[3].phase, "error");
    EXPECT_EQ(phases[3].last_error, "cargo build builder-loop exceeded 2s");
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 1u);
    const pid_t cargo = std::stoi(testing::read_file(tools / "hang-morvane-builder-loop.pid"));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(cargo, 0) != 0; }));
}

TEST_F(Supervisor, APreparationUnderWayWhenTheTreeWasOpenToOthersIsAbandonedAndItsBuildKilled) {
    testing::write_file(tools / "hang-morvane-builder-loop", "");
    const fs::path hang_pid = tools / "hang-morvane-builder-loop.pid";
    // On the daemon's runtime, where the preparation is a task of its own beside the turns.
    const auto phases = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on, const fs::path& tools,
                                             const fs::path& work) -> Task<std::vector<BuilderStatus>> {
        std::vector<BuilderStatus> seen;
        seen.push_back(co_await s.reconcile(on));
        for (int i = 0; i < 400 && !fs::exists(tools / "hang-morvane-builder-loop.pid"); ++i) {
            co_await runtime::sleep_for(50ms);
        }
        // While cargo builds, the operator opens the tree to everyone and closes it again.
        testing::shell(fmt::format("chmod 777 {0} && chmod 700 {0}", work.string()));
        fs::remove(tools / "hang-morvane-builder-loop");
        seen.push_back(co_await s.reconcile(on));
        seen.push_back(co_await until_prepared(s, on));
        co_return seen;
    }(*supervisor, enabled, tools.path(), work.path()));
    ASSERT_EQ(phases.size(), 3u);
    EXPECT_EQ(phases[0].phase, "preparing");
    EXPECT_EQ(phases[1].phase, "preparing") << "a new preparation in a new tree";
    // The watch on the gates sees the tree while it is open, unless the operator has closed
    // it again by then; the turn's own look sees the change either way.
    const std::set<std::string> findings{
        fmt::format("home builder work directory {0} was made afresh: {0} changed since the daemon last changed it",
                    work.path().string()),
        fmt::format("home builder work directory {0} was made afresh: {0} is not as the daemon left it (writable by "
                    "group or others (mode 0777))",
                    work.path().string())};
    EXPECT_TRUE(findings.contains(phases[1].last_error.value_or(""))) << phases[1].last_error.value_or("");
    EXPECT_EQ(phases[2].phase, "connecting");
    EXPECT_EQ(phases[2].last_error, std::nullopt);
    const pid_t cargo = std::stoi(testing::read_file(hang_pid));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(cargo, 0) != 0; })) << "the abandoned build was killed";
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 2u);
    EXPECT_EQ(logged("home builder preparation failed"), 0u) << "an abandoned preparation is no failure";
}

// While a step of the preparation runs, a careless operator opens the whole tree to
// everyone, another user appends a payload to the build script the build runs, and the
// operator closes the tree again. The step is killed the moment the tree is opened, with
// what it started, nothing runs the payload, and the next turn makes the tree afresh.
TEST_F(Supervisor, AStepRunningWhenTheTreeIsOpenedIsKilledAtOnceAndNothingRunsWhatWasWrittenMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // cargo runs the checkout's build script before it builds; git waits a moment in fetch
    // when asked to.
    TempDir cargo_dir;
    testing::write_cargo_stand_in(cargo_dir.path());
    testing::write_script(tools / "cargo", fmt::format("#!/bin/sh\n[ -e \"$PWD/build.sh\" ] && sh \"$PWD/build.sh\"\n"
                                                       "exec {} \"$@\"\n",
                                                       (cargo_dir / "cargo").string()));
    fs::copy_file(tools / "product-morvane-builder-loop", cargo_dir / "product-morvane-builder-loop");
    testing::write_script(tools / "git", fmt::format("#!/bin/sh\ncase \" $* \" in *\" fetch \"*)\n"
                                                     "  if [ -e {0}/slow-git ]; then echo $$ > {0}/step.pid; sleep 3; fi;;\n"
                                                     "esac\nexec /usr/bin/git \"$@\"\n",
                                                     tools.path().string()));
    origin.commit("build.sh", fmt::format("#!/bin/sh\nif [ -e {0}/slow-build ]; then echo $$ > {0}/step.pid; sleep 3; fi\n",
                                          tools.path().string()));
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path ran = attack / "payload-ran";
    struct Case {
        const char* step;
        const char* slow;  // the marker that makes that step take its time
    };
    const Case cases[] = {{"a git step", "slow-git"}, {"a cargo step", "slow-build"}};
    for (const auto& c : cases) {
        TempDir fresh;
        supervisor.emplace(config, fresh.path(), clock);
        testing::write_file(tools / c.slow, "");
        fs::remove(tools / "step.pid");
        const fs::path script = supervisor->paths().repo / "build.sh";
        const auto open_window = [&] {
            testing::shell("chmod -R a+rwX " + fresh.path().string());
            testing::shell(fmt::format("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                                       "'echo \"id -u > {}\" >> {}'",
                                       ran.string(), script.string()));
            testing::shell("chmod -R go-w " + fresh.path().string());
        };
        struct Seen {
            std::vector<BuilderStatus> phases;
            std::optional<double> ended_after;  // seconds from the window's opening to the step's end
        };
        const Seen seen = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on, const fs::path& tools,
                                               const std::function<void()>& open_window,
                                               const fs::path& slow) -> Task<Seen> {
            Seen out;
            out.phases.push_back(co_await s.reconcile(on));
            for (int i = 0; i < 400 && testing::read_file(tools / "step.pid").empty(); ++i) {
                co_await runtime::sleep_for(50ms);
            }
            const std::string written = testing::read_file(tools / "step.pid");
            if (written.empty()) {
                ADD_FAILURE() << "the step never began";
                co_await s.shutdown();
                co_return out;
            }
            const pid_t step = std::stoi(written);
            const auto opened = std::chrono::steady_clock::now();
            co_await runtime::spawn_blocking(open_window);
            fs::remove(slow);
            for (int i = 0; i < 100 && !testing::has_ended(step); ++i) co_await runtime::sleep_for(20ms);
            if (testing::has_ended(step)) {
                out.ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
            }
            // Longer than the step would have taken.
            co_await runtime::sleep_for(4s);
            out.phases.push_back(co_await s.reconcile(on));
            out.phases.push_back(co_await until_prepared(s, on));
            co_await s.shutdown();
            co_return out;
        }(*supervisor, enabled, tools.path(), open_window, tools / c.slow));
        ASSERT_EQ(seen.phases.size(), 3u) << c.step;
        EXPECT_EQ(seen.phases[0].phase, "preparing") << c.step;
        ASSERT_TRUE(seen.ended_after.has_value()) << c.step << ": still running 2 s after the tree was opened";
        EXPECT_LT(*seen.ended_after, 1.5) << c.step;
        EXPECT_EQ(seen.phases[1].phase, "preparing") << c.step << ": a new preparation in a new tree";
        EXPECT_TRUE(seen.phases[1].last_error.value_or("").starts_with(
            fmt::format("home builder work directory {0} was made afresh: {0}", fresh.path().string())))
            << c.step << ": " << seen.phases[1].last_error.value_or("");
        EXPECT_EQ(seen.phases[2].phase, "connecting") << c.step << ": " << seen.phases[2].last_error.value_or("");
        EXPECT_EQ(testing::read_file(script).find(ran.string()), std::string::npos) << c.step << ": checked out afresh";
        EXPECT_FALSE(fs::exists(ran)) << c.step << ": " << testing::read_file(ran);
    }
}

// The builder-loop runs from the tree and builds in it: opening the tree stops it at once,
// without waiting for a turn, while the daemon's own changes to the same directories (the
// throttle file, turn after turn) leave it running.
TEST_F(Supervisor, TheBuilderLoopStopsTheMomentTheTreeIsOpenedAndNotForTheDaemonsOwnChanges) {
    config.active_idle_secs = 60;
    // The owner is active on every other reading: the throttle file comes and goes.
    testing::write_script(tools / "ioreg", fmt::format("#!/bin/sh\nif [ -e {0} ]; then rm {0}; echo '\"HIDIdleTime\" = 1'; "
                                                       "else touch {0}; echo '\"HIDIdleTime\" = 999000000000'; fi\n",
                                                       (tools / "ioreg.flip").string()));
    supervisor.emplace(config, work.path(), clock);
    const fs::path throttle = supervisor->paths().throttle_file();
    struct Seen {
        std::vector<BuilderStatus> turns;
        int throttle_changes = 0;
        pid_t loop = 0;
        bool ran_on = false;  // the builder-loop ran through the daemon's own changes
        Stopped stopped;      // by the tree's opening
    };
    const Seen seen = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on, const fs::path& work,
                                           const fs::path& throttle) -> Task<Seen> {
        Seen out;
        out.turns.push_back(co_await s.reconcile(on));
        out.turns.push_back(co_await until_prepared(s, on));
        {
            auto inner = co_await s.lock();
            if (inner->builder) out.loop = inner->builder->pid().value_or(0);
        }
        bool had = fs::exists(throttle);
        for (int i = 0; i < 6; ++i) {
            out.turns.push_back(co_await s.reconcile(on));
            if (fs::exists(throttle) != had) ++out.throttle_changes;
            had = fs::exists(throttle);
            co_await runtime::sleep_for(100ms);
        }
        out.ran_on = out.loop != 0 && !testing::has_ended(out.loop);
        out.stopped =
            co_await moment_while_running(s, on, out.loop, fmt::format("chmod 777 {0} && chmod 700 {0}", work.string()));
        co_return out;
    }(*supervisor, enabled, work.path(), throttle));
    ASSERT_GE(seen.turns.size(), 2u);
    EXPECT_EQ(seen.turns[1].phase, "connecting") << seen.turns[1].last_error.value_or("");
    EXPECT_GE(seen.throttle_changes, 4);
    EXPECT_TRUE(seen.ran_on);
    for (std::size_t i = 2; i < seen.turns.size(); ++i) EXPECT_TRUE(seen.turns[i].builder_running) << i;
    EXPECT_TRUE(seen.stopped.ended_soon);
    EXPECT_EQ(seen.stopped.after.phase, "preparing");
    EXPECT_TRUE(seen.stopped.after.last_error.value_or("").starts_with(
        fmt::format("home builder work directory {0} was made afresh: {0} ", work.path().string())))
        << seen.stopped.after.last_error.value_or("");
    EXPECT_EQ(logged("home builder work directory changed while the builder-loop ran; it is stopped"), 1u);
}

// Another name of a file the daemon wrote for the builder-loop's children (a hard link an
// operator's `cp -al` makes and `rm -rf` takes away again), or a chmod opening it and one
// closing it again, leaves every gate as it was, and a descriptor another user opened for
// writing meanwhile would outlive it. The builder-loop runs on through the daemon's own turns
// (each writes the git settings afresh), stops the moment the file changes otherwise, and the
// next turn makes the work directory afresh, naming the file.
TEST_F(Supervisor, TheBuilderLoopStopsTheMomentAFileTheDaemonWroteForItGetsAnotherNameOrMode) {
    // The user's cargo settings, copied into the children's cargo home.
    testing::write_file(scratch / "home" / ".cargo" / "config.toml", "[net]\nretry = 2\n");
    const fs::path other = scratch / "other";
    const std::pair<const char*, const char*> ways[] = {
        {"a hard link made and removed", "ln {0} {1} && rm {1}"},
        {"a chmod and back", "chmod 0666 {0} && chmod 0600 {0}"},
    };
    for (const char* file : {"hostd/gitconfig", "builder/repo/.git/config", "hostd/cargo/config.toml",
                             "hostd/tunnel/known_hosts"}) {
        for (const auto& [way, command] : ways) {
            SCOPED_TRACE(fmt::format("{}: {}", file, way));
            TempDir dir;
            supervisor.emplace(config, dir.path(), clock);
            const fs::path changed = dir / file;
            const std::string operator_moment = fmt::format(fmt::runtime(command), changed.string(), other.string());
            struct Seen {
                std::vector<BuilderStatus> turns;
                pid_t loop = 0;
                bool ran_on = false;  // through the daemon's own turns
                Stopped stopped;      // by the operator's moment
            };
            const Seen seen = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on,
                                                   std::string moment) -> Task<Seen> {
                Seen out;
                out.turns.push_back(co_await s.reconcile(on));
                out.turns.push_back(co_await until_prepared(s, on));
                {
                    auto inner = co_await s.lock();
                    if (inner->builder) out.loop = inner->builder->pid().value_or(0);
                }
                for (int i = 0; i < 3; ++i) {
                    out.turns.push_back(co_await s.reconcile(on));
                    co_await runtime::sleep_for(50ms);
                }
                out.ran_on = out.loop != 0 && !testing::has_ended(out.loop);
                out.stopped = co_await moment_while_running(s, on, out.loop, std::move(moment));
                co_return out;
            }(*supervisor, enabled, operator_moment));
            ASSERT_GE(seen.turns.size(), 2u);
            for (std::size_t i = 1; i < seen.turns.size(); ++i) {
                EXPECT_TRUE(seen.turns[i].builder_running) << i;
                EXPECT_EQ(seen.turns[i].last_error, std::nullopt) << i << " " << seen.turns[i].last_error.value_or("");
            }
            EXPECT_TRUE(seen.ran_on);
            EXPECT_TRUE(seen.stopped.ended_soon);
            EXPECT_EQ(seen.stopped.after.phase, "preparing");
            EXPECT_EQ(seen.stopped.after.last_error.value_or(""),
                      fmt::format("home builder work directory {} was made afresh: {} changed since the daemon last "
                                  "wrote it",
                                  dir.path().string(), changed.string()));
        }
    }
    EXPECT_EQ(logged("home builder work directory changed while the builder-loop ran; it is stopped"), 8u);
}

TEST_F(Supervisor, AFailedPreparationWaitsItsPauseBeforeTheNext) {
    testing::write_file(tools / "fail-morvane-builder-loop", "");
    EXPECT_EQ(turn(enabled).phase, "preparing");
    const std::string failure = fmt::format("cargo build builder-loop failed (exit status: 101); see {}",
                                            supervisor->paths().log("prepare").string());
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.last_error, failure);
    ASSERT_EQ(logged("home builder preparation failed"), 1u);
    EXPECT_EQ(logs.named("home builder preparation failed")[0]["error"], failure);

    clock->advance(899s);
    EXPECT_EQ(turn(enabled).phase, "error");
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 1u);
    clock->advance(1s);
    fs::remove(tools / "fail-morvane-builder-loop");
    EXPECT_EQ(turn(enabled).phase, "preparing");
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 2u);
    status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt) << "a successful preparation clears the failure";
}

TEST_F(Supervisor, AnAgedBuildIsRebuiltOnceIdleAndDrainedWhenOverdue) {
    install_builder_loop();
    control(R"({"ignore_term": true})");  // read when it starts
    EXPECT_EQ(turn(enabled).phase, "connecting");
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));

    age_revision(86'000s);
    EXPECT_EQ(turn(enabled).phase, "connecting") << "not yet due";
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 1u) << "the first build's only";

    // Due but busy: left alone until it is overdue, then asked once to drain.
    control(R"({"ignore_term": true, "body": "{\"cargo_in_flight\":1,\"cargo_queued\":2}"})");
    age_revision(89'900s);
    EXPECT_EQ(turn(enabled).phase, "connecting");
    EXPECT_EQ(logged("home builder-loop is overdue for its rebuild; draining it"), 0u);
    // The tunnel goes first: no new build reaches a builder-loop that is finishing.
    const pid_t ssh = pids()[1];
    age_revision(90'000s);
    const BuilderStatus draining = turn(enabled);
    EXPECT_EQ(draining.phase, "error");
    EXPECT_TRUE(draining.builder_running);
    EXPECT_FALSE(draining.tunnel_running);
    EXPECT_EQ(draining.last_error, std::nullopt);
    EXPECT_NE(::kill(ssh, 0), 0);
    EXPECT_FALSE(turn(enabled).tunnel_running) << "nor is one started while it drains";
    EXPECT_EQ(calls("ssh").size(), 1u);
    EXPECT_EQ(logged("home builder-loop is overdue for its rebuild; draining it"), 1u);
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("TERM received") != std::string::npos; }));
    const std::string log = builder_log();
    EXPECT_EQ(log.find("TERM received"), log.rfind("TERM received")) << "one signal for one drain";

    clock->advance(10'799s);
    turn(enabled);
    EXPECT_EQ(logged("home builder-loop drain outlived the build timeout; stopping it"), 0u);

    // The drain outlives its limit: the builder-loop (which ignores SIGTERM) is stopped
    // after its grace and a preparation starts in the same turn.
    clock->advance(1s);
    std::atomic<bool> turning{true};
    std::thread grace([&] {
        while (turning) {
            std::this_thread::sleep_for(50ms);
            clock->advance(5s);
        }
    });
    const pid_t loop = pids()[0];
    const BuilderStatus status = turn(enabled);
    turning = false;
    grace.join();
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_EQ(logged("home builder-loop drain outlived the build timeout; stopping it"), 1u);
    EXPECT_EQ(logged("preparing home builder binary from origin/dev"), 2u);
    EXPECT_NE(::kill(loop, 0), 0);
}

TEST_F(Supervisor, AnIdleAgedBuildIsStoppedAndRebuilt) {
    install_builder_loop();
    EXPECT_EQ(turn(enabled).phase, "connecting");
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    const pid_t loop = pids()[0];
    age_revision(86'400s);
    EXPECT_EQ(turn(enabled).phase, "preparing");
    EXPECT_NE(::kill(loop, 0), 0);
    EXPECT_NE(builder_log().find("TERM received"), std::string::npos);
    const BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting") << "the tunnel kept running, the new build starts";
    EXPECT_NE(pids()[0], 0);
    EXPECT_NE(status.binary_revision, "0123abcd");
}

// A directory of root's first on the daemon's PATH passes the check when the daemon starts;
// later the operator moves programs of uid 65534's into it (`mv` keeps their owner), named
// as programs the builder's children look up by themselves: the cargo here runs `mkdir`,
// the tunnel's ssh `sleep`. The search path is checked again as each child starts: the
// next preparation and the tunnel started after it get a path without that directory, the
// log names the entry, and neither program runs.
TEST_F(Supervisor, AProgramMovedOntoTheSearchPathWhileTheDaemonRunsIsNotRunByTheChildrenStartedAfter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path bin = dir / "bin";        // root's, 0755
    const fs::path theirs = dir / "theirs";  // uid 65534's own
    const fs::path ran = theirs / "ran";
    fs::create_directories(bin);
    fs::create_directories(theirs);
    ScopedEnv their_path{"PATH", bin.string() + ":" + tools.path().string() + ":/usr/bin:/bin"};
    supervisor.emplace(config, work.path(), clock);
    install_builder_loop();
    ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    ASSERT_EQ(logged("path entry refused"), 0u);

    for (const char* program : {"mkdir", "sleep"}) {
        testing::write_script(theirs / program, fmt::format("#!/bin/sh\necho \"{} $(id -u)\" >> {}\nexec /bin/{} \"$@\"\n",
                                                            program, ran.string(), program));
    }
    test::give_away(theirs);
    testing::shell(fmt::format("chown 65534:65534 {0}/mkdir {0}/sleep && mv {0}/mkdir {0}/sleep {1}/", theirs.string(),
                               bin.string()));
    age_revision(86'400s);
    ASSERT_EQ(turn(enabled).phase, "preparing");
    const BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting") << status.last_error.value_or("");
    EXPECT_EQ(calls("cargo").size(), 8u) << "built again";
    EXPECT_EQ(calls("ssh").size(), 2u) << "a new tunnel started";
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    const auto refused = logs.named("path entry refused");
    EXPECT_FALSE(refused.empty());
    for (const auto& event : refused) {
        EXPECT_EQ(event["dir"], bin.string());
        EXPECT_TRUE(event["reason"].get<std::string>().starts_with(bin.string() + "/")) << event.dump();
    }
}

TEST_F(Supervisor, AForgedTunnelNeverReachesSsh) {
    install_builder_loop();
    BuilderInputs forged = enabled;
    forged.tunnel->user = "-oProxyCommand=touch /tmp/x";
    const BuilderStatus status = turn(forged);
    EXPECT_EQ(status.phase, "error");
    EXPECT_TRUE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.last_error, R"(invalid builder tunnel user "-oProxyCommand=touch /tmp/x")");
    EXPECT_TRUE(calls("ssh").empty());
}

// Another user on the builder port gets nothing there and stops nothing: the builder-loop
// runs on a port of its own, and each turn names the holder until the port is the daemon's
// again. That port is picked afresh for each start, and another user who takes it gets
// neither the tunnel nor the queue probe.
TEST_F(Supervisor, AnotherUserHoldingTheBuilderPortGetsNeitherTheTunnelNorTheQueueProbe) {
    install_builder_loop();
    std::optional<testing::Squatter> squatter(std::in_place);
    ASSERT_NO_FATAL_FAILURE(squatter->start(config.port));
    const std::string held =
        fmt::format("port {} is held by another process (uid {})", config.port, squatter->uid());
    BuilderStatus status = turn(enabled);
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.last_error, held);
    EXPECT_EQ(turn(enabled).last_error, held) << "named while it lasts";
    EXPECT_EQ(squatter->connections(), 0u);
    squatter.reset();
    EXPECT_EQ(turn(BuilderInputs{"user-7", "mac-mini", std::nullopt}).phase, "not_enabled");
    fs::remove(tools / "ssh.calls");  // the tunnel of the turns above

    // A builder-loop that runs without its port, which another user then takes: no tunnel,
    // and its queue is not asked.
    control(R"({"listen": false})");
    status = turn(enabled);
    EXPECT_TRUE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    const std::uint16_t first = loop_port();
    EXPECT_NE(first, config.port);
    EXPECT_EQ(status.last_error, fmt::format("no builder tunnel: the builder-loop does not listen on port {}", first));
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("not listening") != std::string::npos; }));
    squatter.emplace();
    ASSERT_NO_FATAL_FAILURE(squatter->start(first));
    status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.last_error,
              fmt::format("no builder tunnel: port {} is held by another process (uid {})", first, squatter->uid()));
    EXPECT_FALSE(testing::run_task(supervisor->quiescent()));
    EXPECT_TRUE(calls("ssh").empty());

    // Started again, the builder-loop gets a port of its own, away from the other user's,
    // and the tunnel follows; the error stays until that tunnel has held on.
    fs::remove(control_file());
    ::kill(pids()[0], SIGKILL);
    ASSERT_TRUE(testing::eventually([&] {
        status = turn(enabled);
        return status.tunnel_running;
    }));
    EXPECT_NE(loop_port(), first);
    EXPECT_EQ(status.phase, "connecting");
    ASSERT_TRUE(status.last_error.has_value());
    EXPECT_TRUE(status.last_error->starts_with("no builder tunnel: ")) << *status.last_error;
    EXPECT_TRUE(testing::eventually([&] { return testing::run_task(supervisor->quiescent()); }, 30s));
    EXPECT_EQ(squatter->connections(), 0u) << squatter->received();
    expect_tunnel_holds_on();
}

TEST_F(Supervisor, ATunnelThatKeepsEndingShowsWhyUntilOneHoldsOn) {
    install_builder_loop();
    // ssh refuses the tunnel server while the marker exists.
    const fs::path refuse = scratch / "refuse";
    testing::write_file(refuse, "");
    testing::write_script(tools / "ssh", fmt::format("#!/bin/sh\nif [ -e {} ]; then\n"
                                                     "  echo 'Host key verification failed.' >&2\n  exit 255\nfi\n"
                                                     "exec sleep 300\n",
                                                     refuse.string()));
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] {
        status = turn(enabled);
        return status.slot == 1;
    }));
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, "builder tunnel on slot 0 ended (exit status: 255): Host key verification failed.");

    // ssh gets through again: the error stays until the tunnel has held on.
    fs::remove(refuse);
    ASSERT_TRUE(testing::eventually([&] {
        status = turn(enabled);
        // A tunnel whose ssh got through has become the sleep.
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/exe", pids()[1]), ec).filename() == "sleep";
    }));
    ASSERT_TRUE(status.slot.has_value());
    EXPECT_EQ(status.last_error, fmt::format("builder tunnel on slot {} ended (exit status: 255): Host key "
                                             "verification failed.",
                                             (*status.slot + 3) % 4));
    expect_tunnel_holds_on();
}

TEST_F(Supervisor, AStagedBuildIsHandedOutOnlyWhileItsTreeHasNoOtherName) {
    ASSERT_NO_FATAL_FAILURE(install_builder_loop());
    const fs::path staged = supervisor->paths().staged_hostd();
    ASSERT_TRUE(fs::exists(staged));
    ASSERT_TRUE(testing::run_task(supervisor->open_staged()).has_value());
    struct stat before {};
    ASSERT_EQ(::stat(staged.c_str(), &before), 0);

    // An operator's `cp -al` of the checkout, after the build was staged.
    const fs::path cargo_toml = supervisor->paths().repo / "Cargo.toml";
    fs::create_hard_link(cargo_toml, scratch / "Cargo.toml");
    const auto refused = testing::run_task(supervisor->open_staged());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              fmt::format("unsafe builder file {} (has 2 names); the work directory is made afresh", cargo_toml.string()));

    // The next turn makes the tree afresh: the staged build goes with it (what is staged
    // now was built in the fresh tree).
    turn(enabled);
    EXPECT_EQ(logged("home builder work directory was made afresh"), 1u);
    EXPECT_EQ(fs::hard_link_count(scratch / "Cargo.toml"), 1u);
    struct stat after {};
    EXPECT_TRUE(::stat(staged.c_str(), &after) != 0 || after.st_ino != before.st_ino);
}

// Between two runs of the builder-loop, an operator copies its cargo target with hard links
// and opens the copy to others for a while: uid 65534 gives a build script's output there a
// link argument, which cargo would take up at the next build as root. Everything is root's,
// closed and of one name again, but the builder-loop does not start over it: the status
// names the target, and the next turn makes the work directory afresh and builds again.
TEST_F(Supervisor, ABuilderLoopTargetChangedThroughACopyBetweenItsRunsIsMadeAfreshBeforeItRunsAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    install_builder_loop();
    ASSERT_NO_FATAL_FAILURE(turn_connecting(enabled));
    // What its builds leave there.
    const BuilderPaths& paths = supervisor->paths();
    const fs::path output = paths.target / "release" / "build" / "morvane-host-core-0a7c5e2b9d3f4e61" / "output";
    testing::write_file(output, "cargo:rerun-if-changed=build.rs\n");
    ASSERT_EQ(turn(BuilderInputs{"user-7", "mac-mini", std::nullopt}).phase, "not_enabled");
    const std::string ran = builder_log();

    TempDir open;
    fs::permissions(open.path(), static_cast<fs::perms>(0755));
    const fs::path copy = open / "cache";
    testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", paths.target.string(), copy.string()));
    testing::as_nobody(fmt::format("echo cargo:rustc-link-arg=/tmp/evil.o >> {}",
                                   (copy / output.lexically_relative(paths.target)).string()));
    testing::shell(fmt::format("chmod -R go-w {0} && rm -rf {0}", copy.string()));
    ASSERT_TRUE(testing::read_file(output).ends_with("evil.o\n")) << "the attack happened";

    const std::string found = fmt::format("{} changed since the daemon's last use of it ended", paths.target.string());
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_EQ(status.last_error, found + "; the work directory is made afresh");
    EXPECT_EQ(builder_log(), ran) << "nothing started over it";
    status = turn(enabled);
    EXPECT_EQ(status.phase, "preparing");
    EXPECT_EQ(status.last_error,
              fmt::format("home builder work directory {} was made afresh: {}", work.path().string(), found));
    EXPECT_FALSE(fs::exists(output));
    status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
}

// The builder-loop's own port is walled from before it starts until it ends, whichever way
// it ends: killed (the next one's port is walled instead), switched off, or shut down.
TEST_F(Supervisor, TheBuilderLoopsPortIsWalledForItsLifeOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    install_builder_loop();
    const auto walled = [] {
        std::set<std::string> tags;
        auto rules = wall_rules();
        EXPECT_TRUE(rules) << rules.error().display();
        if (rules) {
            for (const auto& rule : *rules) tags.insert(rule.tag);
        }
        return tags;
    };
    const auto ours = [&walled](std::uint16_t port) { return walled().contains(wall_tag(port)); };
    ASSERT_TRUE(turn(enabled).builder_running);
    const std::uint16_t first = loop_port();
    EXPECT_TRUE(ours(first));

    ::kill(pids()[0], SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return testing::has_ended(pids()[0]); }));
    ASSERT_TRUE(turn(enabled).builder_running);
    const std::uint16_t second = loop_port();
    ASSERT_NE(second, first);
    EXPECT_FALSE(ours(first));
    EXPECT_TRUE(ours(second));

    EXPECT_EQ(turn(BuilderInputs{"user-7", "mac-mini", std::nullopt}).phase, "not_enabled");
    EXPECT_FALSE(ours(second));

    ASSERT_TRUE(turn(enabled).builder_running);
    const std::uint16_t third = loop_port();
    EXPECT_TRUE(ours(third));
    testing::run_task_void(supervisor->shutdown());
    EXPECT_FALSE(ours(third));
}

// The wall a killed daemon left goes at the first turn after a heartbeat, although the
// builder is not enabled and no wall of this daemon's goes up.
TEST_F(Supervisor, AKilledDaemonsWallGoesAtTheFirstTurnThoughNoWallIsRaised) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    const std::uint16_t port = testing::free_port();
    const std::string own = wall_tag(port);
    // Its process id names no process started then.
    const std::string killed = own.substr(0, own.find("pid=")) + fmt::format("pid={}:start=1:port={}", ::getpid(), port);
    const auto by_hand = [&](std::string_view action) {
        return testing::shell(fmt::format("/usr/sbin/iptables -w 5 {} OUTPUT -p tcp --dport {} --syn -m comment --comment {} "
                                          "-j REJECT --reject-with tcp-reset && echo done",
                                          action, port, killed));
    };
    const auto standing = [&] {
        const auto rules = wall_rules();
        EXPECT_TRUE(rules) << rules.error().display();
        return rules && std::any_of(rules->begin(), rules->end(), [&](const WallRule& rule) { return rule.tag == killed; });
    };
    ASSERT_EQ(by_hand("-I"), "done\n");
    EXPECT_EQ(turn(BuilderInputs{}).phase, "waiting_for_heartbeat");
    EXPECT_TRUE(standing()) << "nothing is touched before a heartbeat";
    EXPECT_EQ(turn(BuilderInputs{"user-7", "mac-mini", std::nullopt}).phase, "not_enabled");
    EXPECT_FALSE(standing());
    if (standing()) by_hand("-D");
}

TEST_F(Supervisor, ShutdownStopsTunnelBuilderLoopAndWakeLock) {
    install_builder_loop();
    control(R"({"body": "{\"cargo_in_flight\":1,\"cargo_queued\":0}"})");
    ASSERT_TRUE(turn(enabled).tunnel_running);
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    EXPECT_FALSE(testing::run_task(supervisor->quiescent()));  // a build is in flight
    const auto running = pids();
    testing::run_task_void(supervisor->shutdown());
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    for (const pid_t pid : running) EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(testing::run_task(supervisor->quiescent()));
    EXPECT_EQ(supervisor->staged_hostd(), work / "hostd" / "bin" / "morvane-hostd");
}

TEST_F(Supervisor, SettingsAnotherUserLeftAboveTheWorkDirectoryKeepTheInstalledBuilderLoopFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir above;
    fs::permissions(above.path(), static_cast<fs::perms>(0755));
    const fs::path in_above = above / "work";
    supervisor.emplace(config, in_above, clock);
    ASSERT_NO_FATAL_FAILURE(install_builder_loop());
    EXPECT_EQ(turn(enabled).phase, "connecting");
    testing::run_task_void(supervisor->shutdown());

    // Left while the daemon was stopped; the installed build is not due, so nothing is
    // prepared: the builder-loop, which runs cargo below the work directory, stays down.
    const fs::path left = above / "rust-toolchain.toml";
    testing::write_file(left, "[toolchain]\n");
    ASSERT_EQ(::chown(left.c_str(), 65534, 65534), 0);
    supervisor.emplace(config, in_above, clock);
    const BuilderStatus refused = turn(enabled);
    EXPECT_FALSE(refused.builder_running);
    EXPECT_NE(refused.last_error.value_or("").find(fmt::format("{} is owned by uid 65534", left.string())),
              std::string::npos)
        << refused.last_error.value_or("");
    EXPECT_EQ(pids()[0], 0);

    fs::remove(left);
    clock->advance(10min);
    EXPECT_EQ(turn(enabled).phase, "connecting");
    EXPECT_NE(pids()[0], 0);
}

// In the default layout the work directory lies in the home, beside the configuration, and
// cargo reads root's ~/.cargo/config.toml above the tree it builds in, itself and at every
// build, ahead of the checked copy in its CARGO_HOME. Edited after the builder-loop started
// to name a linker of another user's (mold's set-up, with their Homebrew), it stops the
// builder-loop at the next turn, naming the setting, and keeps it from starting until it
// is mended; an edit within the rule leaves it running.
TEST_F(Supervisor, RootsCargoSettingsEditedWhileTheBuilderLoopRunsStopItAtTheNextTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists(RUSTUP_CARGO) || !fs::exists("/root/.rustup/settings.toml")) GTEST_SKIP() << "no rustup cargo here";
    ScopedEnv rustup{"RUSTUP_HOME", "/root/.rustup"};
    TempDir attack;
    const fs::path ran = attack / "ran";
    const fs::path their_cc = their_linker(attack, ran);
    const fs::path home = scratch / "home";
    const fs::path settings = in_default_layout(home);
    ASSERT_NO_FATAL_FAILURE(start_builder_loop_with_rustups_cargo());
    const pid_t running = pids()[0];
    ASSERT_EQ(loop_build(), "built");

    // Edits within the rule: fewer jobs, root's linker by its path, mold's set-up with root's clang.
    for (const std::string_view edit : {"[build]\njobs = 1\n",
                                        "[target.x86_64-unknown-linux-gnu]\nlinker = \"/usr/bin/cc\"\n",
                                        "[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\n"
                                        "rustflags = [\"-C\", \"link-arg=-fuse-ld=lld\"]\n"}) {
        SCOPED_TRACE(edit);
        testing::write_file(settings, edit);
        const BuilderStatus status = turn(enabled);
        EXPECT_EQ(status.phase, "connecting");
        EXPECT_EQ(status.last_error, std::nullopt);
        EXPECT_EQ(pids()[0], running);
    }
    testing::write_file(settings, "[build]\njobs = 2\n");
    ASSERT_EQ(loop_build(), "built");

    testing::write_file(settings, fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", their_cc.string()));
    const std::string refusal = fmt::format("the setting target.x86_64-unknown-linux-gnu.linker of {} names {}: {} is "
                                            "owned by uid 65534; keep the file in a directory of root; or remove the setting",
                                            settings.string(), their_cc.string(), their_cc.parent_path().string());
    for (int i = 0; i < 2; ++i) {
        const BuilderStatus stopped = turn(enabled);
        EXPECT_EQ(stopped.phase, "error");
        EXPECT_FALSE(stopped.builder_running);
        EXPECT_NE(stopped.last_error.value_or("").find(refusal), std::string::npos) << stopped.last_error.value_or("");
        EXPECT_NE(supervisor->held_back().value_or("").find(refusal), std::string::npos);
        EXPECT_EQ(pids()[0], 0);
        EXPECT_TRUE(testing::has_ended(running));
    }
    EXPECT_EQ(logged("home builder-loop stopped: what its children read is refused"), 1u);
    EXPECT_EQ(testing::read_file(ran), "") << "root ran their linker";

    // What stopping it kept from running: a build as the builder-loop's, of a copy of its
    // crate in the home (its own target is left as it left it).
    const fs::path copy = home / "probe";
    fs::copy(supervisor->paths().target / "probe", copy, fs::copy_options::recursive);
    std::string env_words;
    for (const auto& [name, value] : base_env(supervisor->child_env())) env_words += fmt::format(" '{}={}'", name, value);
    testing::shell(fmt::format("cd {0} && env -i{1} CARGO_HOME={0}/cargo CARGO_TARGET_DIR={0}/target cargo build --release "
                               "--offline >/dev/null 2>&1; true",
                               copy.string(), env_words));
    EXPECT_EQ(testing::read_file(ran), "0\n");
    fs::remove_all(copy);

    testing::write_file(settings, "[build]\njobs = 2\n");
    const BuilderStatus mended = turn(enabled);
    EXPECT_EQ(mended.phase, "connecting");
    EXPECT_EQ(mended.last_error, std::nullopt);
    EXPECT_EQ(supervisor->held_back(), std::nullopt);
    EXPECT_NE(pids()[0], 0);
}

// git's ssh reads root's ssh settings at each fetch the builder-loop's builds make, in a
// mount namespace of a child's own here. Cloudflare's ProxyCommand naming uid 65534's
// cloudflared, written into a file the system file includes while the builder-loop runs,
// stops it at the next turn, naming the setting and the file, and keeps it down until the
// file is mended.
TEST_F(Supervisor, SshSettingsNamingAnotherUsersProgramStopTheRunningBuilderLoopAtTheNextTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path cloudflared = attack / "theirs" / "cloudflared";
    testing::write_script(cloudflared, "#!/bin/sh\nexit 1\n");
    testing::shell(fmt::format("chown -R 65534:65534 {}", cloudflared.parent_path().string()));
    ASSERT_NO_FATAL_FAILURE(install_builder_loop());
    const fs::path added = "/etc/ssh/ssh_config.d/cloudflared.conf";
    // Each turn's phase, whether a builder-loop runs after it and its last error.
    const std::string outcome = test::in_child([&]() -> std::string {
        if (auto why = test::private_mounts(); !why.empty()) return "skip: " + why;
        if (::mount("tmpfs", "/etc/ssh", "tmpfs", 0, "mode=0755") != 0) {
            return std::string("skip: mount tmpfs: ") + std::strerror(errno);
        }
        testing::write_file("/etc/ssh/ssh_config", "Include /etc/ssh/ssh_config.d/*.conf\n");
        fs::create_directories(added.parent_path());
        std::string turns;
        const auto note = [&] {
            const BuilderStatus status = turn(enabled);
            turns += fmt::format("{} {} {}\n", status.phase, pids()[0] != 0, status.last_error.value_or("-"));
        };
        note();
        testing::write_file(added, fmt::format("Host git.example.net\n    ProxyCommand {} access ssh --hostname %h\n",
                                               cloudflared.string()));
        note();
        note();
        fs::remove(added);
        clock->advance(10min);
        note();
        testing::run_task_void(supervisor->shutdown());
        return turns;
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << "no private mount namespace here: " << outcome;
    const std::string refusal =
        fmt::format("the setting ProxyCommand of {} names {}: {} is owned by uid 65534; keep the file in a directory "
                    "of root; or remove the setting",
                    added.string(), cloudflared.string(), cloudflared.parent_path().string());
    EXPECT_EQ(outcome, fmt::format("connecting true -\nerror false {0}\nerror false {0}\nconnecting true -\n", refusal));
}

// On the daemon's runtime the edit stops the builder-loop as soon as it is saved, without
// waiting for the turn; an edit within the rule, saved as an editor saves it, does not.
// Root's cargo settings, named `settings`, saved at `edited` (the same file, or where a link
// of that name leads): an edit within the rule leaves the running builder-loop alone, one
// naming another user's linker stops it without waiting for a turn.
void expect_an_edit_to_stop_the_loop_once_saved(BuilderSupervisor& supervisor, const BuilderInputs& enabled,
                                                const fs::path& settings, const fs::path& edited,
                                                const fs::path& their_cc) {
    const std::string theirs = fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", their_cc.string());
    struct Seen {
        BuilderStatus started;
        pid_t loop = 0;
        bool ran_on = false;      // through the edit within the rule
        bool ended_soon = false;  // after theirs, without a turn
        BuilderStatus after;
    };
    const Seen seen = runtime::block_on([](BuilderSupervisor& s, const BuilderInputs& on, const fs::path& edited,
                                           const std::string& theirs) -> Task<Seen> {
        Seen out;
        (void)co_await s.reconcile(on);
        out.started = co_await until_prepared(s, on);
        {
            auto inner = co_await s.lock();
            if (inner->builder) out.loop = inner->builder->pid().value_or(0);
        }
        // Saved through a new file and a rename, as editors save.
        testing::write_file(edited.string() + ".new", "[build]\njobs = 1\n");
        fs::rename(edited.string() + ".new", edited);
        co_await runtime::sleep_for(300ms);
        out.ran_on = out.loop != 0 && !testing::has_ended(out.loop);
        testing::write_file(edited, theirs);
        out.ended_soon = co_await ends_within(out.loop, 10s);
        out.after = co_await s.reconcile(on);
        co_await s.shutdown();
        co_return out;
    }(supervisor, enabled, edited, theirs));
    EXPECT_EQ(seen.started.phase, "connecting") << seen.started.last_error.value_or("");
    EXPECT_TRUE(seen.ran_on);
    EXPECT_TRUE(seen.ended_soon);
    EXPECT_FALSE(seen.after.builder_running);
    EXPECT_NE(seen.after.last_error.value_or("").find(fmt::format("the setting target.x86_64-unknown-linux-gnu.linker of {} "
                                                                  "names {}",
                                                                  settings.string(), their_cc.string())),
              std::string::npos)
        << seen.after.last_error.value_or("");
}

TEST_F(Supervisor, AnEditOfRootsCargoSettingsNamingAnotherUsersLinkerStopsTheBuilderLoopOnceSaved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    const fs::path their_cc = their_linker(attack, attack / "ran");
    const fs::path settings = in_default_layout(scratch / "home");
    expect_an_edit_to_stop_the_loop_once_saved(*supervisor, enabled, settings, settings, their_cc);
    EXPECT_EQ(logged("what the home builder-loop's children read was refused while it ran; it is stopped"), 1u);
}

// The settings kept in root's own dotfiles directory and linked into the home (as stow and
// yadm set them up) are saved there, where the link leads.
TEST_F(Supervisor, AnEditOfRootsLinkedCargoSettingsStopsTheBuilderLoopOnceSavedWhereTheyLie) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    const fs::path their_cc = their_linker(attack, attack / "ran");
    const fs::path settings = in_default_layout(scratch / "home");
    const fs::path dots = scratch / "dots";
    fs::create_directories(dots / "cargo");
    fs::permissions(dots, static_cast<fs::perms>(0700));
    const fs::path kept = dots / "cargo" / "config.toml";
    fs::rename(settings, kept);
    fs::create_symlink(kept, settings);
    expect_an_edit_to_stop_the_loop_once_saved(*supervisor, enabled, settings, kept, their_cc);
    EXPECT_EQ(logged("what the home builder-loop's children read was refused while it ran; it is stopped"), 1u);
}

// The builder-loop's builds fetch and unpack what they build from where only the
// builder-loop's processes reach: nothing of it is in the cargo home, or in a copy of the
// home opened to others, another user cannot reach it through the builder-loop's
// processes, and it goes with the builder-loop; the next one fetches afresh.
TEST_F(Supervisor, WhatTheBuilderLoopsBuildsFetchLiesWhereNoOtherNameOfItsHomeReaches) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists(RUSTUP_CARGO) || !fs::exists("/root/.rustup/settings.toml")) GTEST_SKIP() << "no rustup cargo here";
    ScopedEnv rustup{"RUSTUP_HOME", "/root/.rustup"};
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0755));
    const fs::path ran = attack / "ran";
    testing::write_file(ran, "");
    const fs::path dep = git_dependency(fmt::format(
        "fn main() {{ use std::io::Write; std::fs::OpenOptions::new().append(true).open(\"{}\")"
        ".unwrap().write_all(b\"genuine\\n\").unwrap(); }}\n",
        ran.string()));

    ASSERT_NO_FATAL_FAILURE(start_builder_loop_with_rustups_cargo());
    const pid_t running = pids()[0];
    const auto build = [&] { return loop_build(fmt::format("/cargo-build?git=file://{}", dep.string())); };
    ASSERT_EQ(build(), "built");
    ASSERT_EQ(testing::read_file(ran), "genuine\n");
    const fs::path home = supervisor->paths().cargo_home();
    const fs::path inside = fs::path(fmt::format("/proc/{}/root", running)) / (home / "git" / "checkouts").relative_path();
    EXPECT_FALSE(fs::is_empty(inside)) << "the builder-loop's own view holds the checkout";
    EXPECT_EQ(testing::shell(fmt::format("find {0}/git {0}/registry -mindepth 1", home.string())), "");
    const fs::path copy = attack / "cargo";
    testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", home.string(), copy.string()));
    EXPECT_EQ(testing::shell(fmt::format("find {0}/git {0}/registry -mindepth 1", copy.string())), "");
    EXPECT_EQ(testing::as_nobody(fmt::format("ls {} 2>/dev/null || echo refused", inside.string())), "refused\n");
    for (int i = 0; i < 2; ++i) {
        const BuilderStatus status = turn(enabled);
        EXPECT_EQ(status.phase, "connecting");
        EXPECT_EQ(status.last_error, std::nullopt);
        EXPECT_EQ(pids()[0], running);
    }

    // Stopped (the builder disabled for a while) and started again: the next builder-loop
    // fetches afresh, and builds.
    EXPECT_EQ(turn(BuilderInputs{enabled.owner_user_id, enabled.host_name, std::nullopt}).phase, "not_enabled");
    EXPECT_EQ(pids()[0], 0);
    EXPECT_TRUE(testing::has_ended(running));
    EXPECT_EQ(turn(enabled).phase, "connecting");
    ASSERT_NE(pids()[0], 0);
    EXPECT_EQ(build(), "built");
    EXPECT_EQ(testing::shell(fmt::format("find {0}/git {0}/registry -mindepth 1", home.string())), "");
    EXPECT_EQ(logged("home builder-loop stopped: the crate sources it builds from changed"), 0u);
}

// cargo's lock files in its home, which every build of the builder-loop's takes and waits
// for: one another user keeps through a link made and removed again while the builder-loop
// runs is replaced at the next turn, and the builds asked afterwards go on; one of the
// daemon's user's, as the builder-loop's own cargo holds while it builds, is left to it.
TEST_F(Supervisor, CargosLockTakenByAnotherUserThroughALinkWhileTheBuilderLoopRunsIsReplacedAtTheNextTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists(RUSTUP_CARGO) || !fs::exists("/root/.rustup/settings.toml")) GTEST_SKIP() << "no rustup cargo here";
    ScopedEnv rustup{"RUSTUP_HOME", "/root/.rustup"};
    TempDir attack;
    fs::permissions(attack.path(), static_cast<fs::perms>(0777));
    const fs::path dep = git_dependency();
    ASSERT_NO_FATAL_FAILURE(start_builder_loop_with_rustups_cargo());
    const pid_t running = pids()[0];
    const auto build = [&] { return loop_build(fmt::format("/cargo-build?git=file://{}", dep.string())); };
    ASSERT_EQ(build(), "built");
    const std::string replacing = "home builder replaced cargo's lock file in its home";
    std::vector<fs::path> locks;
    for (const char* name : {".package-cache", ".package-cache-mutate"}) {
        if (fs::exists(supervisor->paths().cargo_home() / name)) locks.push_back(supervisor->paths().cargo_home() / name);
    }
    ASSERT_FALSE(locks.empty());
    // Takes cargo's lock on each of `files`, run by `as`, and keeps it; its pid.
    const fs::path hold = attack / "hold.py";
    testing::write_file(hold, "import fcntl, sys, time\nheld = [open(f) for f in sys.argv[2:]]\n"
                              "for f in held: fcntl.flock(f, fcntl.LOCK_EX)\n"
                              "open(sys.argv[1], 'w').close()\ntime.sleep(600)\n");
    const auto end_holder = [](pid_t holder) {
        ::kill(holder, SIGKILL);
        for (int i = 0; i < 3000 && !testing::has_ended(holder); ++i) std::this_thread::sleep_for(10ms);
    };
    struct Holders {
        std::function<void(pid_t)> end;
        std::vector<pid_t> pids;
        ~Holders() {
            for (const pid_t pid : pids) {
                if (!testing::has_ended(pid)) end(pid);
            }
        }
    } holders{end_holder, {}};
    const auto keep_locks = [&](const std::vector<fs::path>& files, std::string_view as) {
        const fs::path locked = attack / fmt::format("locked-{}", holders.pids.size());
        std::string command = fmt::format("{} /usr/bin/python3 {} {}", as, hold.string(), locked.string());
        for (const auto& file : files) command += " " + file.string();
        const pid_t holder = std::stoi(testing::shell(command + " </dev/null >/dev/null 2>&1 & echo $!"));
        holders.pids.push_back(holder);
        for (int i = 0; i < 3000 && !fs::exists(locked); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(locked));
        return holder;
    };

    // Held by a process of the daemon's user, as the builder-loop's own cargo holds it while
    // it builds: left to it.
    const pid_t own = keep_locks(locks, "");
    EXPECT_EQ(turn(enabled).phase, "connecting");
    EXPECT_EQ(logged(replacing), 0u);
    end_holder(own);

    // The operator links cargo's lock files elsewhere for a moment; uid 65534 takes cargo's
    // locks through the links and keeps them; the operator removes the links.
    std::vector<fs::path> links;
    for (const auto& lock : locks) {
        links.push_back(attack.path() / lock.filename());
        fs::create_hard_link(lock, links.back());
    }
    const pid_t theirs = keep_locks(links, "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups");
    for (const auto& link : links) fs::remove(link);

    // The next turn replaces them, naming the holder, and leaves the builder-loop running.
    const BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(pids()[0], running);
    const auto replaced = logs.named(replacing);
    ASSERT_EQ(replaced.size(), locks.size());
    for (std::size_t i = 0; i < locks.size(); ++i) {
        EXPECT_EQ(replaced[i]["file"], locks[i].string());
        EXPECT_EQ(replaced[i]["reason"], "locked by a process of another user");
        EXPECT_EQ(replaced[i]["pid"], theirs);
        EXPECT_EQ(replaced[i]["uid"], 65534);
    }
    // A build asked afterwards is answered.
    const std::string answer = build();
    end_holder(theirs);
    EXPECT_EQ(answer, "built");
    EXPECT_EQ(logged(replacing), locks.size()) << "replaced once";
}

TEST_F(Supervisor, ADescriptorKeptOfAnEarlierProductNeverReachesWhatIsInstalled) {
    if (!testing::builds_on_disk()) GTEST_SKIP() << "cargo builds in memory here; run without CAP_SYS_ADMIN";
    ASSERT_NO_FATAL_FAILURE(install_builder_loop());
    const fs::path product = supervisor->paths().build_target() / "release" / "morvane-builder-loop";
    // Kept open for writing from a window through another name of the target directory
    // (a bind mount elsewhere, since gone): no gate of the work tree saw it.
    const int kept = ::open(product.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    testing::write_file(tools / "fresh-morvane-builder-loop", "");
    const std::string payload = "#!/bin/sh\necho payload\n";
    ASSERT_EQ(::ftruncate(kept, 0), 0);
    ASSERT_EQ(::pwrite(kept, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    ::close(kept);
    EXPECT_EQ(testing::read_file(product), payload) << "the attack happened";

    // The next build differs from the installed one: it is what must be installed now.
    const std::string next = testing::read_file(tools / "product-morvane-builder-loop") + "# next build\n";
    testing::write_file(tools / "product-morvane-builder-loop", next);
    age_revision(std::chrono::hours(48));
    // The write changed the target directory since the daemon's build there ended: found
    // before cargo runs again, and the tree is made afresh first.
    const BuilderStatus found = turn(enabled);
    EXPECT_EQ(found.phase, "error");
    EXPECT_EQ(found.last_error, fmt::format("{} changed since the daemon's last build there ended; the work "
                                            "directory is made afresh",
                                            supervisor->paths().build_target().string()));
    EXPECT_EQ(turn(enabled).phase, "preparing");
    EXPECT_EQ(testing::read_file(supervisor->paths().binary()), next);
    EXPECT_EQ(turn(enabled).phase, "connecting");
}

}  // namespace
}  // namespace morvane::host_core::builder
