// `run` and `status` as a user runs them: the real executable in a fresh HOME against the
// control-plane stand-in on the loopback interface.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control_plane/control_plane.hpp"
#include "dpod_record/host_json.hpp"
#include "e2e/support/hostd.hpp"
#include "http_client_factory/http_client.hpp"
#include "host_core/support/as_user.hpp"
#include "support/planter.hpp"
#include "support/podman.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;

struct DaemonRun : ::testing::Test {
    fs::path root;
    std::unique_ptr<ControlPlane> cp;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-run-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::permissions(root, fs::perms(0755));  // another user reaches the shared directories in it
        fs::create_directories(root / "home");
    }
    void TearDown() override {
        cp.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path host_dir() const { return root / "home" / ".morvane" / "host"; }
    fs::path status_file() const { return host_dir() / "status.json"; }
    // The holder of the lock file of what `info` is, by its kind ("config", "dir"), or 0.
    static pid_t lock_holder(std::string_view kind, const struct stat& info) {
        const char* lock_dir = std::getenv("MORVANE_LOCK_DIR");
        EXPECT_TRUE(lock_dir && *lock_dir) << "the suite names a lock directory";
        if (!lock_dir) return 0;
        const fs::path lock = fs::path(lock_dir) / fmt::format("{}-{:x}-{}.lock", kind, static_cast<std::uint64_t>(info.st_dev),
                                                               static_cast<std::uint64_t>(info.st_ino));
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return 0;
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        const bool asked = ::fcntl(fd, F_GETLK, &range) == 0;
        ::close(fd);
        return asked && range.l_type != F_UNLCK ? range.l_pid : 0;
    }
    // Sets a configuration's turn interval in place; 5 s is the shortest turn.
    static void set_interval(const fs::path& config, int secs) {
        std::string text = read_file(config);
        const auto at = text.find("interval_secs = ");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, text.find('\n', at) - at, fmt::format("interval_secs = {}", secs));
        std::ofstream(config, std::ios::trunc) << text;
    }

    void start_control_plane(bool tls = false) {
        auto started = ControlPlane::start({.api_key = "e2e-key", .tls = tls});
        ASSERT_TRUE(started.has_value()) << started.error().display();
        cp = std::move(*started);
        dpod_record::DpodHost host;
        host.id = "host-e2e";
        host.owner_user_id = "owner";
        cp->set_host(host);
    }
    // A builder-only host pointed at the stand-in, as `config init` writes it.
    void configure() {
        Hostd init(root, {"config", "init", "--api-base", cp->base_url(), "--name", "e2e", "--dpods", "false",
                          "--builder-allowed", "false"},
                   {});
        ASSERT_EQ(init.wait(), 0) << init.err();
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        more.push_back("MORVANE_API_KEY=e2e-key");
        return more;
    }
};

TEST_F(DaemonRun, OnceOnABuilderOnlyHostWritesTheStatus) {
    start_control_plane();
    configure();
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_EQ(run.err(), "");
    ASSERT_EQ(cp->requests().size(), 1u);
    EXPECT_EQ(cp->requests()[0].header("authorization"), "Bearer e2e-key");
    auto text = read_file(status_file());
    EXPECT_NE(text.find(R"("host_id": "host-e2e")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_error": null)"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("last_success_ms": null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name": "e2e")"), std::string::npos) << text;

    Hostd status(root, {"status"}, {});
    ASSERT_EQ(status.wait(), 0) << status.err();
    EXPECT_EQ(status.out(), text + "\n");
}

TEST_F(DaemonRun, ControlPlaneErrorIsRecordedAndTheRunStillSucceeds) {
    start_control_plane();
    configure();
    cp->script(Answer::error(503, std::string(2000, 'z')));
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    auto out = run.out();
    EXPECT_NE(out.find("host tick failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("e2e-key"), std::string::npos) << "the API key never reaches the log";
    auto text = read_file(status_file());
    // The message as its form fixes it (the first 500 characters), whole in the status file.
    EXPECT_NE(text.find(R"("last_error": "heartbeat returned 503 Service Unavailable: )" + std::string(500, 'z') + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("last_success_ms": null)"), std::string::npos) << text;
}

// A heartbeat is sent on after a redirect only as it was: after 307 and 308 with its body
// again, and the turn goes on; after 301, 302 and 303 (which would drop the body) it is not
// sent on, and the turn fails naming the redirect.
TEST_F(DaemonRun, AHeartbeatRedirectSendsItOnAsItWasOrFailsTheTurn) {
    start_control_plane();
    configure();
    dpod_record::HostHeartbeatResponse answer;
    answer.host.id = "host-moved";
    answer.host.owner_user_id = "owner";
    const auto answer_json = json_record::to_json(answer);
    ASSERT_TRUE(answer_json.has_value());
    cp->add_route("POST", "/moved", [&](const auto&) { return Answer::json(*answer_json); });
    for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        SCOPED_TRACE(status);
        cp->add_route("POST", control_plane::HEARTBEAT_PATH,
                      [status](const auto&) { return Answer::redirect(status, "/moved?from=heartbeat"); });
        const auto before = cp->requests().size();
        Hostd run(root, {"run", "--once"}, env());
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        const auto seen = cp->requests();
        ASSERT_GE(seen.size(), before + 1);
        const auto text = read_file(status_file());
        if (status >= 307) {
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen[before + 1].target, "/moved?from=heartbeat");
            EXPECT_EQ(seen[before + 1].body, seen[before].body);
            EXPECT_NE(text.find(R"("last_error": null)"), std::string::npos) << text;
            EXPECT_NE(text.find(R"("host_id": "host-moved")"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(seen.size(), before + 1) << "nothing went on after the redirect";
        EXPECT_NE(text.find(fmt::format(R"x("last_error": "send host heartbeat (refused a redirect ({}) to {}/moved: it )x"
                                        R"x(would not send the POST request on as it was)")x",
                                        http_client_factory::status_text(status), cp->base_url())),
                  std::string::npos)
            << text;
    }
}

TEST_F(DaemonRun, SigtermEndsTheRunAndLeavesContainersAlone) {
    start_control_plane();
    configure();
    Hostd run(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << run.out() << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(20s), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("terminated; containers keep running"), std::string::npos) << run.out();
}

// When the last line of `out` (a text log) that holds `message` was logged.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& out, std::string_view message) {
    std::istringstream lines(out);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(message) != std::string::npos) last = line;
    }
    std::tm at{};
    long micros = 0;
    // "2025-01-02T03:04:05.678901Z  INFO ..."
    if (std::sscanf(last.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &at.tm_year, &at.tm_mon, &at.tm_mday, &at.tm_hour,
                    &at.tm_min, &at.tm_sec, &micros) != 7) {
        return std::nullopt;
    }
    at.tm_year -= 1900;
    at.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&at)) + std::chrono::microseconds(micros);
}

// Ctrl-C and SIGTERM are heard from before the first turn, to the process alone as
// `kill` sends them: one during a turn (its heartbeat held by the control plane) lets the
// turn finish and write its status, and the run ends after it without waiting for the next
// turn; one during the wait ends it at once. Either way `run` logs its line and exits with
// status 0. That the run did not wait is shown by what it did, not by how long it took on
// this machine: turns 300 s apart, so that a run that waited would not end within the
// test, and where a later turn is needed (5 s apart, the shortest interval) the run's own
// log, whose stop line comes right after the turn's rather than an interval later.
TEST_F(DaemonRun, CtrlCAndSigtermEndTheRunAfterTheTurnTheyCameIn) {
    struct Case {
        const char* name;
        int signo;
        std::size_t held_heartbeat;  // 1-based; 0: none held, the signal comes in the wait
        bool once = false;
    };
    const Case cases[] = {
        {"Ctrl-C during the first turn", SIGINT, 1},   {"SIGTERM during the first turn", SIGTERM, 1},
        {"Ctrl-C during a later turn", SIGINT, 2},     {"SIGTERM during a later turn", SIGTERM, 2},
        {"Ctrl-C during the wait", SIGINT, 0},         {"SIGTERM during the wait", SIGTERM, 0},
        {"Ctrl-C during the turn of --once", SIGINT, 1, true},
        {"SIGTERM during the turn of --once", SIGTERM, 1, true},
    };
    // Longer than the slowest start, turn and end of a run on a busy machine, and far
    // shorter than the longest interval.
    constexpr auto GUARD = 90s;
    start_control_plane();
    configure();
    const auto config = host_dir() / "config.toml";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto interval = c.held_heartbeat == 2 ? 5s : 300s;
        ASSERT_NO_FATAL_FAILURE(set_interval(config, static_cast<int>(interval.count())));
        fs::remove(status_file());
        const std::size_t seen_before = cp->requests().size();
        if (c.held_heartbeat == 1) cp->script(Answer::stall_before_head(20s));
        std::vector<std::string> args{"run"};
        if (c.once) args.push_back("--once");
        // A held heartbeat times out soon; one that is answered has its usual time.
        std::vector<std::string> more;
        if (c.held_heartbeat != 0) more.push_back("MORVANE_HOSTD_HEARTBEAT_TIMEOUT_MS=800");
        Hostd run(root, args, env(more));
        if (c.held_heartbeat == 2) {
            ASSERT_TRUE(cp->wait_for_requests(seen_before + 1, GUARD)) << run.out() << run.err();
            cp->script(Answer::stall_before_head(20s));
        }
        const std::size_t heartbeats = c.held_heartbeat == 0 ? 1 : c.held_heartbeat;
        ASSERT_TRUE(cp->wait_for_requests(seen_before + heartbeats, GUARD)) << run.out() << run.err();
        if (c.held_heartbeat == 0) {
            // The turn has written its status: the run is in its wait.
            for (int i = 0; i < 9000 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(fs::exists(status_file()));
        } else {
            ASSERT_FALSE(run.wait(0ms)) << "the turn is under way";
        }
        run.signal(c.signo);
        ASSERT_EQ(run.wait(GUARD), 0) << "the run waited for its next turn\n" << run.out() << run.err();
        EXPECT_EQ(cp->requests().size(), seen_before + heartbeats) << "a turn began after the signal";
        const std::string line = c.signo == SIGINT ? "shutting down; containers keep running"
                                                   : "terminated; containers keep running";
        // (`--once` ends after its turn anyway, and says nothing of the signal.)
        if (!c.once) {
            EXPECT_NE(run.out().find(line), std::string::npos) << run.out();
        }
        if (c.held_heartbeat != 0 && !c.once) {
            // The turn ends with its warning and its status; the stop line follows at once.
            const auto turn_ended = logged_at(run.out(), "host tick failed");
            const auto stopped = logged_at(run.out(), line);
            ASSERT_TRUE(turn_ended && stopped) << run.out();
            EXPECT_LT(*stopped - *turn_ended, interval) << run.out();
        }
        const std::string status = read_file(status_file());
        if (c.held_heartbeat != 0) {
            EXPECT_NE(status.find(R"("last_error": "send host heartbeat ()"), std::string::npos)
                << "the turn the signal came in wrote no status: " << status;
        } else {
            EXPECT_NE(status.find(R"("last_error": null)"), std::string::npos) << status;
        }
    }
}

// Two daemons with one configuration would heartbeat and reconcile as the same host: the
// second `run` is refused while the first lives, however the configuration is named (the
// same path, a path through a linked directory and "..", a symbolic or a hard link from
// another directory, a link to the file that `config set` has replaced meanwhile), and so
// is a second configuration file in the same directory, which would share the state
// files. The second run is refused whatever its HOME: the runs keep their locks in the
// lock directory of root's home in the user database, whatever HOME says. The other
// commands go on working beside it, and a daemon killed outright leaves nothing that keeps
// the next one out.
TEST_F(DaemonRun, ASecondRunOfTheSameConfigurationIsRefusedUntilTheFirstEnds) {
    start_control_plane();
    configure();
    const fs::path config = host_dir() / "config.toml";
    const std::string default_locks = "MORVANE_LOCK_DIR=";  // blank: the home's, not the tests'
    Hostd first(root, {"run"}, env({default_locks}));
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << first.out() << first.err();

    const fs::path other = root / "other";
    fs::create_directories(other);
    fs::create_directories(host_dir() / "sub");
    const std::string holds = "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) + ") holds ";
    struct Way {
        const char* what;
        std::function<fs::path()> name;  // the --config value; empty: the default
        std::string refused;             // what the message says is held
    };
    const Way ways[] = {
        {"the default path", [] { return fs::path(); }, config.string()},
        {"the same file through \".\"", [&] { return host_dir() / "." / "config.toml"; },
         (host_dir() / "." / "config.toml").string()},
        {"a path through a linked directory and \"..\"",
         [&] {
             fs::create_directory_symlink(host_dir() / "sub", other / "sub");
             return other / "sub" / ".." / "config.toml";
         },
         (other / "sub" / ".." / "config.toml").string()},
        {"a symbolic link in another directory",
         [&] {
             fs::create_symlink(config, other / "link.toml");
             return other / "link.toml";
         },
         (other / "link.toml").string()},
        {"a hard link in another directory",
         [&] {
             fs::create_hard_link(config, other / "hard.toml");
             return other / "hard.toml";
         },
         (other / "hard.toml").string()},
        {"another configuration file in the same directory",
         [&] {
             fs::copy_file(config, host_dir() / "second.toml");
             return host_dir() / "second.toml";
         },
         "the state directory " + fs::canonical(host_dir()).string()},
        {"a link to the file `config set` replaced meanwhile",
         [&] {
             Hostd set(root, {"config", "set", "--max-dpods", "2"}, {});
             EXPECT_EQ(set.wait(), 0) << set.err();
             fs::create_directories(root / "third");
             fs::create_symlink(config, root / "third" / "config.toml");
             return root / "third" / "config.toml";
         },
         (root / "third" / "config.toml").string()},
    };
    fs::create_directories(root / "other-home");
    fs::create_directories(root / "chosen-locks");
    fs::permissions(root / "chosen-locks", fs::perms::owner_all, fs::perm_options::replace);
    // The second run with another HOME, or with a lock directory of its own chosen (as a
    // service's environment may set it and the operator's shell not).
    const std::vector<std::pair<fs::path, std::string>> seconds = {
        {root / "home", default_locks},
        {root / "other-home", default_locks},
        {root / "home", "MORVANE_LOCK_DIR=" + (root / "chosen-locks").string()},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const fs::path name = way.name();
        // Plain `run` too for the default path; the refusal comes before anything else.
        for (const bool once : {false, true}) {
            for (const auto& [home, locks] : seconds) {
                // The default path is the home's: another home names another file.
                if (name.empty() && home != root / "home") continue;
                if (!name.empty() && !once) continue;
                SCOPED_TRACE(home.string() + " " + locks);
                std::vector<std::string> args;
                if (!name.empty()) args = {"--config", name.string()};
                args.push_back("run");
                if (once) args.push_back("--once");
                Hostd second(root, args, env({locks, "HOME=" + home.string()}));
                ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
                EXPECT_EQ(second.err(), holds + way.refused + "\n");
            }
        }
    }
    EXPECT_FALSE(fs::exists(root / "other-home" / ".morvane")) << "a run made its lock directory in HOME";
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"config", "show"}}) {
        Hostd other_command(root, args, env());
        EXPECT_EQ(other_command.wait(), 0) << args.front() << ": " << other_command.err();
    }
    EXPECT_FALSE(first.wait(10ms)) << "the first daemon ended: " << first.err();

    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(20s), 128 + SIGKILL);
    Hostd next(root, {"run", "--once"}, env({default_locks}));
    EXPECT_EQ(next.wait(), 0) << next.out() << next.err();
}

// `config set` replaces the configuration file (a new inode) while `run` goes on, and the
// operator links the new file into another directory and starts a second run from there.
// The first run follows its configuration at its next turn, before it acts: it holds the
// new file's lock and lets go of the old file's (whose freed inode another host's file may
// get next). A second run that came first is named by the first, which then ends: of the
// two, one runs.
TEST_F(DaemonRun, ARunFollowsItsConfigurationFileWhenConfigSetReplacesIt) {
    start_control_plane();
    configure();
    const fs::path config = host_dir() / "config.toml";
    ASSERT_NO_FATAL_FAILURE(set_interval(config, 5));
    const auto holder = [](const struct stat& info) { return lock_holder("config", info); };
    const auto replace = [&] {
        Hostd set(root, {"config", "set", "--max-dpods", "2"}, {});
        EXPECT_EQ(set.wait(), 0) << set.err();
        struct stat info {};
        EXPECT_EQ(::stat(config.c_str(), &info), 0);
        return info;
    };
    struct stat first_file {};
    ASSERT_EQ(::stat(config.c_str(), &first_file), 0);
    Hostd first(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << first.out() << first.err();
    ASSERT_EQ(holder(first_file), first.pid());

    // Replaced, then a turn: the new file is held, the old one let go. The old file is kept
    // by a link of the test's: once let go, its number could go to a file of a test beside
    // this one, whose run would then hold the lock it names.
    fs::create_hard_link(config, root / "first-kept.toml");
    const struct stat second_file = replace();
    ASSERT_NE(second_file.st_ino, first_file.st_ino);
    // The run takes the new file's lock before it lets go of the old one's: both are held
    // for a moment, which a busy machine can stretch.
    for (int i = 0; i < 500 && (holder(second_file) != first.pid() || holder(first_file) != 0); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(holder(second_file), first.pid()) << "the first run did not follow its configuration";
    EXPECT_EQ(holder(first_file), 0) << "the first run still holds the file it no longer runs";
    fs::create_directories(root / "b");
    fs::create_hard_link(config, root / "b" / "config.toml");
    Hostd linked(root, {"--config", (root / "b" / "config.toml").string(), "run", "--once"}, env());
    ASSERT_EQ(linked.wait(), 1) << linked.out() << linked.err();
    EXPECT_EQ(linked.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                ") holds " + (root / "b" / "config.toml").string() + "\n");

    // Replaced, and a second run started from a hard link at once, before the first turns.
    const struct stat third_file = replace();
    fs::create_directories(root / "c");
    fs::create_hard_link(config, root / "c" / "config.toml");
    Hostd second(root, {"--config", (root / "c" / "config.toml").string(), "run"}, env());
    std::optional<int> first_end, second_end;
    for (int i = 0; i < 300 && !first_end && !second_end; ++i) {
        first_end = first.wait(25ms);
        second_end = second.wait(25ms);
    }
    ASSERT_TRUE(first_end || second_end) << "both runs go on with one configuration";
    EXPECT_FALSE(first_end && second_end);
    if (second_end) {  // the first run turned before the second started
        EXPECT_EQ(*second_end, 1) << second.err();
        EXPECT_EQ(second.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                    ") holds " + (root / "c" / "config.toml").string() + "\n");
    } else {
        const std::string refusal =
            "another morvane-hostd run (process " + std::to_string(second.pid()) + ") holds " + config.string();
        EXPECT_EQ(*first_end, 1) << first.err();
        EXPECT_NE(first.err().find(refusal), std::string::npos) << first.err();
        EXPECT_NE(read_file(status_file()).find(refusal), std::string::npos) << read_file(status_file());
        EXPECT_EQ(holder(third_file), second.pid());
        EXPECT_FALSE(second.wait(10ms)) << "the second run ended: " << second.err();
    }
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    first.wait(20s);
    second.wait(20s);
}

// `config set` replaces the configuration under a run that turns only once a minute, and
// before that turn other hosts' configurations are written beside it, then moved to
// directories of their own: a file system gives a freed inode's number to the next file
// made in its directory. None of them takes the number that names the lock the run still
// holds, and a run from each starts and ends its turn.
TEST_F(DaemonRun, FilesMadeBeforeARunFollowsItsReplacedConfigurationAreNotTakenForIt) {
    start_control_plane();
    configure();
    const fs::path config = host_dir() / "config.toml";
    ASSERT_NO_FATAL_FAILURE(set_interval(config, 60));
    struct stat held {};
    ASSERT_EQ(::stat(config.c_str(), &held), 0);
    Hostd first(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << first.out() << first.err();

    Hostd set(root, {"config", "set", "--max-dpods", "2"}, {});
    ASSERT_EQ(set.wait(), 0) << set.err();
    const std::string other_text = read_file(config);
    std::vector<fs::path> others;
    for (int i = 0; i < 32; ++i) {
        const fs::path written = host_dir() / fmt::format("other-{}.toml", i);
        std::ofstream(written) << other_text;
        const fs::path other = root / fmt::format("other-{}", i) / "config.toml";
        fs::create_directories(other.parent_path());
        fs::rename(written, other);
        struct stat made {};
        ASSERT_EQ(::stat(other.c_str(), &made), 0);
        EXPECT_FALSE(made.st_dev == held.st_dev && made.st_ino == held.st_ino)
            << other << " took the number of the configuration the run holds";
        others.push_back(other);
    }
    for (const auto& other : {others.front(), others.back()}) {
        Hostd next(root, {"--config", other.string(), "run", "--once"}, env());
        EXPECT_EQ(next.wait(30s), 0) << other << ": " << next.err();
    }
    EXPECT_FALSE(first.wait(0ms)) << "the first run ended: " << first.err();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(20s), 0) << first.err();
}

// The state directory of a running daemon is made anew under it: removed (the run's next
// status makes it again), moved aside, or reached through a link turned to an empty
// directory or to one with a copy of the configuration. At its next turn the run holds the
// directory (and the configuration) its configuration's path now names and lets go of the
// old ones: a run from there is refused naming it, and a run from the old directory runs,
// from the old configuration itself once the run took the copy.
TEST_F(DaemonRun, ARunFollowsItsStateDirectoryMadeAnewUnderIt) {
    start_control_plane();
    struct Case {
        const char* name;
        bool through_link;
        std::function<void(const fs::path& dir)> change;  // of the run's directory
        const char* now;                                  // below root: the directory named now
        const char* old;                                  // below root: the old one, or none
        const char* old_config = "other.toml";            // in the old one: the run from there
    };
    const auto turn_link = [this](bool with_configuration) {
        fs::create_directory(root / "b");
        if (with_configuration) fs::copy_file(root / "a" / "config.toml", root / "b" / "config.toml");
        fs::create_directory_symlink("b", root / "link.new");
        fs::rename(root / "link.new", root / "link");
    };
    const Case cases[] = {
        {"removed", false, [](const fs::path& dir) { fs::remove_all(dir); }, "a", nullptr},
        {"moved aside", false, [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "a.old"); }, "a",
         "a.old"},
        {"link turned", true, [&](const fs::path&) { turn_link(false); }, "b", "a"},
        {"link turned to a copy", true, [&](const fs::path&) { turn_link(true); }, "b", "a", "config.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"a", "a.old", "b", "link"}) fs::remove_all(root / name);
        fs::create_directory(root / "a");
        if (c.through_link) fs::create_directory_symlink("a", root / "link");
        const fs::path dir = root / (c.through_link ? "link" : "a");
        const auto init = [&](const fs::path& config) {
            Hostd made(root, {"--config", config.string(), "config", "init", "--api-base", cp->base_url(), "--dpods",
                              "false", "--builder-allowed", "false"},
                       {});
            EXPECT_EQ(made.wait(), 0) << made.err();
            set_interval(config, 5);
        };
        init(dir / "config.toml");
        Hostd first(root, {"--config", (dir / "config.toml").string(), "run"}, env());
        for (int i = 0; i < 500 && !fs::exists(dir / "status.json"); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(dir / "status.json")) << first.out() << first.err();

        c.change(root / "a");
        const fs::path now = root / c.now;
        struct stat info {};
        for (int i = 0; i < 1000; ++i) {
            if (::stat(now.c_str(), &info) == 0 && lock_holder("dir", info) == first.pid()) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(lock_holder("dir", info), first.pid()) << "the run did not follow its state directory";
        init(now / "other.toml");
        Hostd refused(root, {"--config", (now / "other.toml").string(), "run", "--once"}, env());
        EXPECT_EQ(refused.wait(30s), 1) << refused.err();
        EXPECT_EQ(refused.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                     ") holds the state directory " + now.string() + "\n");
        if (c.old) {
            const fs::path old = root / c.old;
            if (!fs::exists(old / c.old_config)) init(old / c.old_config);
            Hostd runs(root, {"--config", (old / c.old_config).string(), "run", "--once"}, env());
            EXPECT_EQ(runs.wait(30s), 0) << runs.err();
        }
        EXPECT_FALSE(first.wait(0ms)) << "the first run ended: " << first.err();
        first.signal(SIGTERM);
        EXPECT_EQ(first.wait(20s), 0) << first.err();
    }
}

// The configuration lies in a sticky directory everyone may write, as /tmp is, and uid
// 65534 got there first. A lock file they made and hold there is none of the daemon's
// (its locks are in its lock directory): `run` runs; a status.json or backups.json they
// made is never read: `status` refuses it, and the daemon neither shows their records nor
// stops backing up for them, and writes its own status.json, private to it.
TEST_F(DaemonRun, FilesAnotherUserPlantedInASharedDirectoryAreRefused) {
    start_control_plane();
    const std::string future = R"({"env-1": {"environment_id": "env-1", "ai_dir": "/x", "last_attempt_ms": 4102444800000,)"
                               R"( "last_success_ms": 4102444800000, "last_snapshot": "deadbeef"}})";
    const std::string forged_status = R"({"host_id": "forged", "backups": []})";
    struct Case {
        test::Planter::File planted;
        std::string refusal;  // of `run --once`; empty: it runs
    };
    const Case cases[] = {
        // No longer the daemon's: its locks are in the lock directory.
        {{"config.toml.lock", "", true}, ""},
        {{"run.lock", "", true}, ""},
        {{"backups.json", future}, ""},
        {{"status.json", forged_status}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted.name);
        const fs::path shared = root / ("shared-" + c.planted.name);
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const fs::path config = shared / "config.toml";
        Hostd init(root, {"--config", config.string(), "config", "init", "--api-base", cp->base_url(), "--dpods",
                          "false", "--builder-allowed", "false"},
                   {});
        ASSERT_EQ(init.wait(), 0) << init.err();
        test::Planter planter(shared, {c.planted});
        ASSERT_TRUE(planter.planted());
        const fs::path planted = shared / c.planted.name;

        const auto started = std::chrono::steady_clock::now();
        const std::size_t requests_before = cp->requests().size();
        Hostd run(root, {"--config", config.string(), "run", "--once"}, env());
        const auto status = run.wait(30s);
        ASSERT_TRUE(status) << "run --once did not end";
        if (!c.refusal.empty()) {
            EXPECT_EQ(*status, 1);
            std::string refusal = c.refusal;
            refusal.replace(refusal.find("{dir}"), 5, shared.string());
            EXPECT_EQ(run.err(), "morvane-hostd: " + refusal + "\n");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            EXPECT_EQ(cp->requests().size(), requests_before) << "a refused run sent a heartbeat";
        } else {
            EXPECT_EQ(*status, 0) << run.err();
            const std::string status_text = read_file(shared / "status.json");
            EXPECT_NE(status_text.find(R"("host_id": "host-e2e")"), std::string::npos) << status_text;
            EXPECT_NE(status_text.find(R"("backups": [])"), std::string::npos) << status_text;
            EXPECT_EQ(status_text.find("deadbeef"), std::string::npos) << status_text;
            struct stat st {};
            ASSERT_EQ(::stat((shared / "status.json").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            Hostd shown(root, {"--config", config.string(), "status"}, {});
            EXPECT_EQ(shown.wait(), 0) << shown.err();
            EXPECT_EQ(shown.out(), status_text + "\n");
        }
        if (c.planted.name == "backups.json") {
            EXPECT_NE(run.out().find(fmt::format("untrusted backup state; it is neither read nor written path={} "
                                                 "error=\"read {} (owned by uid 65534)\"",
                                                 planted.string(), planted.string())),
                      std::string::npos)
                << run.out();
            EXPECT_EQ(read_file(planted), c.planted.content);
        }
        if (c.planted.name != "status.json") {
            struct stat st {};
            ASSERT_EQ(::stat(planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, test::Planter::NOBODY);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
    }

    // What `status` finds when another user's status.json stands there.
    const fs::path shared = root / "shared-status-only";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    test::Planter planter(shared, {{"status.json", forged_status}});
    ASSERT_TRUE(planter.planted());
    Hostd status(root, {"--config", (shared / "config.toml").string(), "status"}, {});
    EXPECT_EQ(status.wait(), 1);
    EXPECT_EQ(status.err(), "morvane-hostd: read " + (shared / "status.json").string() + " (owned by uid 65534)\n");
    EXPECT_EQ(status.out(), "");
}

// Over several turns of a running daemon, another user (uid 65534) tries every millisecond
// to make, replace, open and lock the file the daemon keeps in the shared directory of its
// configuration. None of it ever succeeds, and the daemon goes on turning and writing a
// status that `status` reads. (Its locks are not there at all.)
TEST_F(DaemonRun, ASquatterInTheSharedDirectoryNeverGetsTheDaemonsFiles) {
    start_control_plane();
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path config = shared / "config.toml";
    Hostd init(root, {"--config", config.string(), "config", "init", "--api-base", cp->base_url(), "--dpods", "false",
                      "--builder-allowed", "false"},
               {});
    ASSERT_EQ(init.wait(), 0) << init.err();
    std::string text = read_file(config);
    text.replace(text.find("interval_secs = 15"), 18, "interval_secs = 5");  // the shortest turn
    std::ofstream(config) << text;
    Hostd run(root, {"--config", config.string(), "run"}, env());
    for (int i = 0; i < 500 && !fs::exists(shared / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(shared / "status.json")) << run.out() << run.err();
    const std::size_t turns_before = cp->requests().size();

    const fs::path report = root / "squatter.txt";
    const pid_t test = ::getpid();
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        morvane::test::end_with_test(test);
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        // setpriv sets the flag again once it has changed user, which clears it.
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--pdeathsig=KILL", "/usr/bin/python3",
                "-c", R"(
import fcntl, os, sys, time
d, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
names = ["status.json"]
mine = os.path.join(d, ".squat")
tries, events = 0, set()
while time.monotonic() < end:
    for n in names:
        p = os.path.join(d, n)
        tries += 1
        try:
            os.close(os.open(p, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
            events.add("created " + n)
        except OSError:
            pass
        try:
            fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            events.add("opened " + n)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                events.add("locked " + n)
            except OSError:
                pass
            os.close(fd)
        except OSError:
            pass
        try:
            with open(mine, "w") as f:
                f.write("{}")
            os.rename(mine, p)
            events.add("replaced " + n)
        except OSError:
            pass
    time.sleep(0.001)
print(tries)
for e in sorted(events):
    print(e)
)",
                shared.c_str(), "12", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(squatter, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(report);

    const std::string said = read_file(report);
    const std::size_t tries = std::stoul(said);
    EXPECT_GT(tries, 1000u) << "the squatter hardly tried";
    EXPECT_EQ(said.substr(said.find('\n') + 1), "") << "what the squatter got:\n" << said;
    EXPECT_GE(cp->requests().size(), turns_before + 2) << "the daemon stopped turning";
    EXPECT_FALSE(run.wait(10ms)) << "the daemon ended: " << run.err();
    for (const char* name : {"status.json"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    Hostd shown(root, {"--config", config.string(), "status"}, {});
    EXPECT_EQ(shown.wait(), 0) << shown.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 0) << run.err();
}

constexpr uid_t NOBODY = 65534;

// The arguments of setpriv that run the Python `program` with `args` as uid 65534; started
// as a Hostd of its own, which keeps what it prints and kills it when dropped. setpriv sets
// the parent-death signal again once it has changed user, which clears it.
constexpr const char* SETPRIV = "/usr/bin/setpriv";
std::vector<std::string> python_as_nobody(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=KILL",
                                  "/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Waits until what `process` printed holds `text`.
bool printed_within(const Hostd& process, const std::string& text, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (process.out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Makes the daemon's process uid 65534's, between fork and exec.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0; }

// What uid 65534 could have written: `text` at `path`, given to them with `mode`.
void write_as(const fs::path& path, const std::string& text, uid_t uid, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// uid 65534 writes, in a sticky directory everyone may write, a configuration pointing at
// their own listener, a key file, and a restic of theirs. Root, the daemon's user, uses
// none of them: each is refused naming the file, its owner and its mode, before any
// request goes anywhere or the program runs; `config set` and `config init --force` do not
// rewrite their file (which would stay theirs).
TEST_F(DaemonRun, WhatAnotherUserWroteIsNeverReadOrRunByRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path marker = root / "their-restic-ran";
    const std::string trusted = " only a file of root that group and others cannot write is trusted; check what it "
                                "holds, then run `chown root {file}`";
    const std::string no_set = "; `config set` cannot mend it, as it refuses the file too";
    const std::string config_text = "api_base = \"" + cp->base_url() + "\"\nroles = []\n[builder]\nallowed = false\n";
    struct Case {
        const char* what;
        std::string file;                 // theirs, in the shared directory
        std::string text;                 // its content
        mode_t mode;
        std::string config;               // the root's configuration's extra lines; empty: theirs is the configuration
        std::vector<std::string> args;    // the command
        std::string refusal;              // in the standard error; "{file}" stands for their file
    };
    const Case cases[] = {
        {"their configuration", "config.toml", config_text, 0644, "", {"run", "--once"},
         "morvane-hostd: read host config {file} ({file} is owned by uid 65534 with mode 0644;" + trusted +
             no_set + ")\n"},
        {"their key file", "token", "e2e-key\n", 0600, "token_file = \"{file}\"\n", {"run", "--once"},
         "morvane-hostd: read API key from {file} ({file} is owned by uid 65534 with mode 0600;" + trusted +
             "; `config set --token-file` can name another file instead); put the owner's API key there alone or "
             "set MORVANE_API_KEY\n"},
        {"their restic", "r.sh", "#!/bin/sh\ntouch " + marker.string() + "\n", 0755,
         "restic_path = \"{file}\"\ndata_dir = \"" + (root / "data").string() + "\"\n",
         {"backup", "--env", "env-1"},
         "morvane-hostd: untrusted restic {file} ({file} is owned by uid 65534 with mode 0755;" + trusted +
             "; `config set --restic-path` can name another)\n"},
        {"their configuration, set", "config.toml", config_text, 0644, "", {"config", "set", "--max-dpods", "3"},
         "morvane-hostd: read host config {file} ({file} is owned by uid 65534 with mode 0644;" + trusted +
             no_set + ")\n"},
        {"their configuration, written anew", "config.toml", config_text, 0644, "",
         {"config", "init", "--force", "--max-dpods", "3"},
         "morvane-hostd: write {file} ({file} is owned by uid 65534 with mode 0644;" + trusted + no_set + ")\n"},
    };
    fs::create_directories(root / "data" / "env-1" / "ai");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path theirs = shared / c.file;
        write_as(theirs, c.text, NOBODY, c.mode);
        fs::path config = theirs;
        if (!c.config.empty()) {
            config = root / "own" / "config.toml";
            std::string extra = c.config;
            extra.replace(extra.find("{file}"), 6, theirs.string());
            fs::create_directories(config.parent_path());
            std::ofstream(config) << extra << config_text;
        }
        std::vector<std::string> args{"--config", config.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The key is in the environment but for the case of the key file.
        Hostd run(root, args, c.file == "token" ? std::vector<std::string>{} : env());
        ASSERT_EQ(run.wait(60s), 1) << run.out() << run.err();
        std::string refusal = c.refusal;
        for (auto at = refusal.find("{file}"); at != std::string::npos; at = refusal.find("{file}"))
            refusal.replace(at, 6, theirs.string());
        EXPECT_EQ(run.err(), refusal);
        EXPECT_TRUE(cp->requests().empty()) << "a request went to " << cp->requests().front().target;
        EXPECT_FALSE(fs::exists(marker)) << "their restic ran";
        EXPECT_EQ(read_file(theirs), c.text) << "their file was changed";
        struct stat st {};
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        fs::remove(theirs);
    }
}

// A daemon run by an ordinary user (uid 65534, whose home in the user database is
// /nonexistent, so they name a lock directory of theirs) trusts that user's own
// configuration and key file, and a configuration of root's linked into its own directory
// from one it cannot write; a root-owned configuration hard-linked into two directories of
// theirs still runs once at a time. Their run and root's do not meet: each user's locks
// are out of the other's reach.
TEST_F(DaemonRun, AnOrdinaryUserRunsFromItsOwnFilesAndRootsOnceAtATime) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path theirs = root / "theirs";
    const fs::path home = theirs / "home";
    const fs::path roots = root / "roots";  // root's, 0755: uid 65534 reads but cannot write
    fs::create_directories(home);
    fs::create_directories(roots);
    const std::string base = "api_base = \"" + cp->base_url() + "\"\nroles = []\ninterval_secs = 5\n"
                             "[builder]\nallowed = false\n";
    write_as(theirs / "own" / "token", "e2e-key\n", NOBODY, 0600);
    write_as(theirs / "own" / "config.toml", "token_file = \"" + (theirs / "own" / "token").string() + "\"\n" + base,
             NOBODY, 0644);
    write_as(roots / "config.toml", base, 0, 0644);
    for (const char* dir : {"", "home", "own", "linked", "hard-1", "hard-2"}) {
        fs::create_directories(theirs / dir);
        ASSERT_EQ(::chown((theirs / dir).c_str(), NOBODY, NOBODY), 0);
    }
    fs::create_symlink(roots / "config.toml", theirs / "linked" / "config.toml");
    fs::create_hard_link(roots / "config.toml", theirs / "hard-1" / "config.toml");
    fs::create_hard_link(roots / "config.toml", theirs / "hard-2" / "config.toml");
    const std::vector<std::string> as_them{"HOME=" + home.string(), "MORVANE_LOCK_DIR=" + (theirs / "locks").string()};
    std::vector<std::string> with_key = as_them;
    with_key.push_back("MORVANE_API_KEY=e2e-key");

    for (const auto& [dir, environment] : {std::pair{"own", as_them}, std::pair{"linked", with_key}}) {
        SCOPED_TRACE(dir);
        const std::size_t before = cp->requests().size();
        Hostd run(root, {"--config", (theirs / dir / "config.toml").string(), "run", "--once"}, environment,
                  become_nobody);
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        ASSERT_EQ(cp->requests().size(), before + 1);
        EXPECT_EQ(cp->requests().back().header("authorization"), "Bearer e2e-key");
        struct stat st {};
        ASSERT_EQ(::stat((theirs / dir / "status.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
    }
    EXPECT_FALSE(fs::exists(roots / "config.toml.lock"));

    Hostd first(root, {"--config", (theirs / "hard-1" / "config.toml").string(), "run"}, with_key, become_nobody);
    for (int i = 0; i < 500 && !fs::exists(theirs / "hard-1" / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(theirs / "hard-1" / "status.json")) << first.out() << first.err();
    for (const char* dir : {"hard-2", "linked"}) {
        SCOPED_TRACE(dir);
        Hostd second(root, {"--config", (theirs / dir / "config.toml").string(), "run", "--once"}, with_key,
                     become_nobody);
        ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
        EXPECT_EQ(second.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                    ") holds " + (theirs / dir / "config.toml").string() + "\n");
    }
    EXPECT_FALSE(fs::exists(theirs / "hard-2" / "status.json")) << "the second run turned";
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();

    // Root runs the file by its own name, with its own home directory and lock directory;
    // their run of it, which may only read the file, runs beside root's, in their own
    // directory.
    Hostd by_root(root, {"--config", (roots / "config.toml").string(), "run"}, env());
    for (int i = 0; i < 500 && !fs::exists(roots / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(roots / "status.json")) << by_root.out() << by_root.err();
    Hostd beside(root, {"--config", (theirs / "hard-2" / "config.toml").string(), "run", "--once"}, with_key,
                 become_nobody);
    ASSERT_EQ(beside.wait(), 0) << beside.out() << beside.err();
    EXPECT_TRUE(fs::exists(theirs / "hard-2" / "status.json"));
    EXPECT_FALSE(by_root.wait(10ms)) << "root's run ended: " << by_root.err();
    by_root.signal(SIGTERM);
    ASSERT_EQ(by_root.wait(20s), 0) << by_root.err();
}

// The state directory is opened to everyone for a moment while a run holds it, and uid
// 65534 plants and holds a run.lock there. A second run of another configuration in that
// directory still finds the directory held by the first run (its lock is in the lock
// directory, named by what the directory is), and once the first has gone, runs although
// theirs is still held.
TEST_F(DaemonRun, WhatAnotherUserPlantsInTheStateDirectoryNeitherFreesNorHoldsIt) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path state = root / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    for (const char* name : {"a.toml", "b.toml"}) {
        std::ofstream(state / name) << "api_base = \"" << cp->base_url()
                                    << "\"\nroles = []\ninterval_secs = 5\n[builder]\nallowed = false\n";
    }
    Hostd first(root, {"--config", (state / "a.toml").string(), "run"}, env());
    for (int i = 0; i < 500 && !fs::exists(state / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(state / "status.json")) << first.out() << first.err();
    const std::string held = "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                             ") holds the state directory " + state.string() + "\n";

    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    test::Planter planter(state, {{"run.lock", "", true}});
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    ASSERT_TRUE(planter.planted()) << "uid 65534 could not plant run.lock";

    Hostd second(root, {"--config", (state / "b.toml").string(), "run", "--once"}, env());
    ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
    EXPECT_EQ(second.err(), held);
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();

    Hostd third(root, {"--config", (state / "b.toml").string(), "run", "--once"}, env());
    EXPECT_EQ(third.wait(), 0) << third.out() << third.err();
    struct stat st {};
    ASSERT_EQ(::stat((state / "run.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::Planter::NOBODY) << "their file was left as it was";
}

// Root runs a configuration linked in from a read-only file system (a read-only bind
// mount of its directory, in a mount namespace of the run's own): it runs alone, and is
// refused while a run of the same file through its writable name goes on.
TEST_F(DaemonRun, AConfigurationOnAReadOnlyFileSystemRunsOnceAtATime) {
    const fs::path kept = root / "kept";
    const fs::path readonly = root / "readonly";
    const fs::path named = root / "named";
    fs::create_directories(kept);
    fs::create_directories(readonly);
    fs::create_directories(named);
    start_control_plane();
    std::ofstream(kept / "config.toml") << "api_base = \"" << cp->base_url()
                                        << "\"\nroles = []\ninterval_secs = 5\n[builder]\nallowed = false\n";
    fs::create_symlink(readonly / "config.toml", named / "config.toml");
    const std::string from = kept.string(), onto = readonly.string();
    const auto mount_readonly = [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, onto.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    };
    {
        Hostd alone(root, {"--config", (named / "config.toml").string(), "run", "--once"}, env(), mount_readonly);
        const auto status = alone.wait();
        if (status == 125) GTEST_SKIP() << "no read-only bind mount in a mount namespace here";
        ASSERT_EQ(status, 0) << alone.out() << alone.err();
    }
    Hostd first(root, {"--config", (kept / "config.toml").string(), "run"}, env());
    for (int i = 0; i < 500 && !fs::exists(kept / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(kept / "status.json")) << first.out() << first.err();
    Hostd second(root, {"--config", (named / "config.toml").string(), "run", "--once"}, env(), mount_readonly);
    ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
    EXPECT_EQ(second.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                ") holds " + (named / "config.toml").string() + "\n");
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
}

// The state directory is opened to everyone for two seconds while the daemon runs: uid
// 65534 moves their backups.json ("backed up in 2100, snapshot deadbeef") over the
// daemon's, and keeps writing it after the directory is closed again. The daemon never
// shows nor keeps their records, leaves their file alone, and says so in every turn's
// last_error. Lock files planted that way beside the configuration are none of the
// daemon's and change nothing; one planted in its lock directory, opened to others for a
// moment, refuses `run`.
TEST_F(DaemonRun, WhatAnotherUserPutInTheStateDirectoryWhileItWasOpenIsNeverTrusted) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const std::string future = R"({"env-1": {"environment_id": "env-1", "ai_dir": "/x", "last_attempt_ms": 4102444800000,)"
                               R"( "last_success_ms": 4102444800000, "last_snapshot": "deadbeef"}})";
    const fs::path state = root / "state";
    fs::create_directories(state);
    // A lock directory of this test's own, opened to others below for a moment.
    const fs::path locks = root / "locks";
    const std::string locks_env = "MORVANE_LOCK_DIR=" + locks.string();
    const fs::path config = state / "config.toml";
    std::ofstream(config) << "api_base = \"" << cp->base_url()
                          << "\"\nroles = []\ninterval_secs = 5\n[builder]\nallowed = false\n";
    Hostd run(root, {"--config", config.string(), "run"}, env({locks_env}));
    for (int i = 0; i < 500 && !fs::exists(state / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(state / "status.json")) << run.out() << run.err();

    // Theirs, moved in by them while the directory was open.
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    const pid_t mover = ::fork();
    if (mover == 0) {
        if (!become_nobody()) ::_exit(2);
        const std::string mine = (state / ".mine").string();
        const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool ok = fd >= 0 && ::write(fd, future.data(), future.size()) == static_cast<ssize_t>(future.size()) &&
                        ::close(fd) == 0 && ::rename(mine.c_str(), (state / "backups.json").c_str()) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int moved = 0;
    ASSERT_EQ(::waitpid(mover, &moved, 0), mover);
    ASSERT_TRUE(WIFEXITED(moved) && WEXITSTATUS(moved) == 0) << "uid 65534 could not move their file in";
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(::stat((state / "backups.json").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, NOBODY) << "the attack did not happen";

    // Two more turns, with their file rewritten in place by them meanwhile.
    const std::string refusal = "untrusted backup state; it is neither read nor written (read " +
                                (state / "backups.json").string() + " (owned by uid 65534))";
    const std::size_t turns = cp->requests().size();
    for (int i = 0; i < 1000 && cp->requests().size() < turns + 2; ++i) {
        EXPECT_TRUE(test::holds_as(NOBODY, [&] {
            std::ofstream(state / "backups.json", std::ios::trunc) << future;
            return true;
        }));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(cp->requests().size(), turns + 2) << run.out();
    std::this_thread::sleep_for(200ms);  // the turn's status is written after its heartbeat
    const std::string status_text = read_file(state / "status.json");
    EXPECT_NE(status_text.find("\"last_error\": \"" + refusal + "\""), std::string::npos) << status_text;
    EXPECT_EQ(status_text.find("deadbeef"), std::string::npos) << status_text;
    EXPECT_NE(status_text.find(R"("backups": [])"), std::string::npos) << status_text;
    Hostd shown(root, {"--config", config.string(), "status"}, {});
    EXPECT_EQ(shown.wait(), 0) << shown.err();
    EXPECT_EQ(shown.out().find("deadbeef"), std::string::npos) << shown.out();
    EXPECT_EQ(read_file(state / "backups.json"), future) << "their file was written";
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(20s), 0) << run.err();

    // Lock files planted the same way, each held by them: beside the configuration, where
    // they are none of the daemon's, and in the lock directory, closed again, where what is
    // no lock file of the daemon's user is removed and the lock file made afresh: theirs,
    // held through the descriptor they opened before, holds nothing.
    ASSERT_TRUE(fs::is_directory(locks)) << "the run made its lock directory";
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    const std::string config_lock = fmt::format("config-{:x}-{}.lock", static_cast<std::uint64_t>(st.st_dev),
                                                static_cast<std::uint64_t>(st.st_ino));
    fs::remove(state / "backups.json");
    struct Planted {
        fs::path dir;
        std::string name;
        std::string refusal;  // of `run --once`; empty: it runs and shows `last_error`
    };
    const Planted planted[] = {
        {state, "backups.json.lock", ""},
        {state, "run.lock", ""},
        {locks, config_lock, ""},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.name);
        fs::remove(p.dir / p.name);
        struct stat dir_st {};
        ASSERT_EQ(::stat(p.dir.c_str(), &dir_st), 0);
        ASSERT_EQ(::chmod(p.dir.c_str(), 0777), 0);
        test::Planter planter(p.dir, {{p.name, "", true}});
        ASSERT_EQ(::chmod(p.dir.c_str(), dir_st.st_mode & 07777), 0);
        ASSERT_TRUE(planter.planted());
        Hostd once(root, {"--config", config.string(), "run", "--once"}, env({locks_env}));
        const auto status = once.wait(30s);
        ASSERT_TRUE(status) << "run --once did not end";
        if (p.refusal.empty()) {
            EXPECT_EQ(*status, 0) << once.err();
            const std::string text = read_file(state / "status.json");
            EXPECT_NE(text.find("\"last_error\": null"), std::string::npos) << text;
        } else {
            EXPECT_EQ(*status, 1);
            EXPECT_EQ(once.err(), "morvane-hostd: " + p.refusal + "\n");
        }
        ASSERT_EQ(::stat((p.dir / p.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, p.dir == locks ? 0u : NOBODY);
        if (p.dir == locks) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        fs::remove(p.dir / p.name);
    }
}

struct PodmanDaemonRun : DaemonRun {
    test::PodmanEngine& podman = test::PodmanEngine::shared();

    // A d-pod host on the shared engine, with its configuration at `config`.
    void write_dpod_config(const fs::path& config, const fs::path& data_dir) const {
        fs::create_directories(config.parent_path());
        std::ofstream(config) << "api_base = \"" << cp->base_url() << "\"\n"
                              << "name = \"e2e\"\n"
                              << "roles = [\"dpod\"]\n"
                              << "docker_host = \"" << podman.url() << "\"\n"
                              << "data_dir = \"" << data_dir.string() << "\"\n"
                              << "interval_secs = 5\n"
                              << "backup_interval_mins = 0\n"
                              << "[builder]\nallowed = false\n";
    }
};

// Two d-pod hosts sharing a data directory would create, back up and restore the same
// environments' directories: a second `run` whose data directory is the first one's
// (named through a link) or the first one's state directory is refused while the first
// runs, whatever its HOME, and runs once it has gone.
TEST_F(PodmanDaemonRun, ADataDirectoryBelongsToOneRunAtATime) {
    start_control_plane();
    const fs::path data = root / "data";
    const fs::path first_config = root / "first" / "config.toml";
    write_dpod_config(first_config, data);
    const std::string default_locks = "MORVANE_LOCK_DIR=";  // blank: the home's, not the tests'
    fs::create_directories(root / "other-home");
    Hostd first(root, {"--config", first_config.string(), "run"}, env({default_locks}));
    const fs::path first_status = first_config.parent_path() / "status.json";
    for (int i = 0; i < 1000 && !fs::exists(first_status); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(first_status)) << first.out() << first.err();
    EXPECT_TRUE(fs::exists(data)) << "the data directory is made when the run starts";

    fs::create_directory_symlink(data, root / "data-link");
    const std::string holds =
        "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) + ") holds the data directory ";
    struct Case {
        const char* what;
        fs::path data_dir;
        fs::path refused;
    };
    const Case cases[] = {
        {"the same data directory through a link", root / "data-link", fs::canonical(data)},
        {"the first run's state directory", first_config.parent_path(), fs::canonical(first_config.parent_path())},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path config = root / fmt::format("second-{}", ++n) / "config.toml";
        write_dpod_config(config, c.data_dir);
        Hostd second(root, {"--config", config.string(), "run", "--once"},
                     env({default_locks, "HOME=" + (root / "other-home").string()}));
        ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
        EXPECT_EQ(second.err(), holds + c.refused.string() + "\n");
    }
    EXPECT_FALSE(first.wait(10ms)) << "the first daemon ended: " << first.err();

    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
    Hostd next(root, {"--config", (root / "second-1" / "config.toml").string(), "run", "--once"}, env({default_locks}));
    EXPECT_EQ(next.wait(), 0) << next.out() << next.err();

    // Missing directories on the way are made below the configuration's own directory
    // only; elsewhere a data directory is made only in a directory that is there.
    const fs::path lone = root / "lone" / "config.toml";
    const struct {
        fs::path data_dir;
        std::string refusal;  // empty: made, and the run runs
    } places[] = {
        {root / "lone" / "deep" / "data", ""},
        {root / "gone" / "data",
         "morvane-hostd: data directory " + (root / "gone" / "data").string() + ": " + (root / "gone").string() +
             " does not exist, and only the data directory itself is made; make " + (root / "gone").string() +
             " or set data_dir (morvane-hostd config set --data-dir) to a directory below one that exists\n"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.data_dir);
        write_dpod_config(lone, place.data_dir);
        Hostd run(root, {"--config", lone.string(), "run", "--once"}, env());
        EXPECT_EQ(run.wait(), place.refusal.empty() ? 0 : 1) << run.out() << run.err();
        EXPECT_EQ(fs::is_directory(place.data_dir), place.refusal.empty());
        if (!place.refusal.empty()) {
            EXPECT_EQ(run.err(), place.refusal);
            EXPECT_FALSE(fs::exists(root / "gone"));
        }
    }
}

// Another user (uid 65534) may read the configuration file, its directory and the data
// directory, and so lock them: a read lock on the file, an flock on each directory, the
// way a lock of the daemon's own once was. Holding them, and trying every millisecond to
// take again whatever it does not hold and to reach the daemon's lock directory, they never
// keep root's `run --once` from starting, neither the first time nor at two restarts.
TEST_F(PodmanDaemonRun, WhatAnotherUserLocksNeverStopsARun) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path data = root / "data";
    const fs::path config = root / "state" / "config.toml";
    write_dpod_config(config, data);
    fs::create_directories(data);
    const char* locks = std::getenv("MORVANE_LOCK_DIR");
    ASSERT_NE(locks, nullptr) << "the tests name a lock directory";
    Hostd squatter(root, python_as_nobody(R"(
import fcntl, os, sys, time
config, state, data, locks, stop = sys.argv[1:6]
end = time.monotonic() + 60
targets = [("config", config), ("state", state), ("data", data)]
held, tries, reached = {}, 0, 0
while time.monotonic() < end and not os.path.exists(stop):
    for name, path in targets:
        if name in held:
            continue
        tries += 1
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            if name == "config":
                fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            else:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            held[name] = fd
            print("took " + name, flush=True)
        except OSError:
            os.close(fd)
    try:
        os.listdir(locks)
        reached += 1
    except OSError:
        pass
    time.sleep(0.001)
print("tries %d reached %d" % (tries, reached), flush=True)
)",
                                          {config.string(), config.parent_path().string(), data.string(), locks,
                                           (root / "stop").string()}),
                   {}, {}, SETPRIV);
    for (const char* what : {"took config", "took state", "took data"}) {
        ASSERT_TRUE(printed_within(squatter, what, 5s)) << "the squatter did not get to " << what << ":\n" << squatter.out();
    }
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        const std::size_t before = cp->requests().size();
        Hostd run(root, {"--config", config.string(), "run", "--once"}, env());
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        EXPECT_EQ(cp->requests().size(), before + 1) << "the run did not turn";
    }
    EXPECT_EQ(squatter.out().find("tries"), std::string::npos) << "the squatter ended before the last run";
    std::ofstream(root / "stop") << "";
    ASSERT_EQ(squatter.wait(), 0) << squatter.out() << squatter.err();
    const std::string said = squatter.out();
    EXPECT_NE(said.find("reached 0"), std::string::npos) << said;
    EXPECT_EQ(said.find("took config\ntook state\ntook data\n"), 0u) << "the squatter lost or retook a lock:\n" << said;
}

TEST_F(DaemonRun, StalledControlPlaneFailsAfterTheClientTimeout) {
    start_control_plane();
    configure();
    cp->script(Answer::stall_before_head(20s));
    auto started = std::chrono::steady_clock::now();
    Hostd run(root, {"run", "--once"}, env({"MORVANE_HOSTD_HEARTBEAT_TIMEOUT_MS=700"}));
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    auto text = read_file(status_file());
    EXPECT_NE(text.find(R"("last_error": "send host heartbeat ()"), std::string::npos) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST_F(DaemonRun, TlsControlPlaneIsTrustedThroughSslCertFileOnly) {
    start_control_plane(true);
    configure();
    auto ca = root / "ca.pem";
    std::ofstream(ca) << cp->ca_cert_pem();

    Hostd trusted(root, {"run", "--once"}, env({"SSL_CERT_FILE=" + ca.string()}));
    ASSERT_EQ(trusted.wait(), 0) << trusted.out() << trusted.err();
    auto good = read_file(status_file());
    EXPECT_NE(good.find(R"("last_error": null)"), std::string::npos) << good;
    EXPECT_NE(good.find(R"("host_id": "host-e2e")"), std::string::npos) << good;

    Hostd untrusted(root, {"run", "--once"}, env());
    ASSERT_EQ(untrusted.wait(), 0) << untrusted.out() << untrusted.err();
    auto bad = read_file(status_file());
    EXPECT_NE(bad.find(R"("last_error": "send host heartbeat ()"), std::string::npos) << bad;
    EXPECT_NE(bad.find("certificate"), std::string::npos) << bad;
}

// Certificates another user could have written or added to never vouch for the control
// plane: `run` is refused before the key goes anywhere, naming the file or directory, its
// owner and its mode.
TEST_F(DaemonRun, TlsRootsAnotherUserCouldWriteAreRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane(true);
    configure();
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write_as(shared / "ca.pem", cp->ca_cert_pem(), NOBODY, 0644);
    fs::create_directories(root / "open-certs");
    ASSERT_EQ(::chmod((root / "open-certs").c_str(), 01777), 0);
    const std::string tail = "; only a directory of root that group and others cannot write is trusted)\n";
    // Names another user could fill in later: a file not there yet in the sticky directory,
    // their FIFO there (which would answer each time it is read), a directory not there.
    const fs::path later = shared / "later.pem";
    const fs::path fifo = shared / "fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::chown(fifo.c_str(), NOBODY, NOBODY), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"SSL_CERT_FILE=" + later.string(),
         "morvane-hostd: untrusted SSL_CERT_FILE " + later.string() + " (No such file or directory)\n"},
        {"SSL_CERT_FILE=" + fifo.string(), "morvane-hostd: untrusted SSL_CERT_FILE " + fifo.string() +
                                               " (not a regular file)\n"},
        {"SSL_CERT_DIR=" + (shared / "later").string(), "morvane-hostd: untrusted SSL_CERT_DIR " +
                                                            (shared / "later").string() + " (" +
                                                            (shared / "later").string() + " does not exist)\n"},
        {"SSL_CERT_DIR=" + (shared / "ca.pem").string(), "morvane-hostd: untrusted SSL_CERT_DIR " +
                                                             (shared / "ca.pem").string() + " (" +
                                                             (shared / "ca.pem").string() + " is not a directory)\n"},
        {"SSL_CERT_FILE=" + (shared / "ca.pem").string(),
         fmt::format("morvane-hostd: untrusted SSL_CERT_FILE {0} ({0} is owned by uid 65534 with mode 0644; only a "
                     "file of root that group and others cannot write is trusted; check what it holds, then run "
                     "`chown root {0}`)\n",
                     (shared / "ca.pem").string())},
        {"SSL_CERT_DIR=" + (root / "open-certs").string(),
         fmt::format("morvane-hostd: untrusted SSL_CERT_DIR {0} ({0} is owned by uid 0 with mode 1777",
                     (root / "open-certs").string()) + tail},
    };
    for (const auto& [variable, refusal] : cases) {
        SCOPED_TRACE(variable);
        Hostd run(root, {"run", "--once"}, env({variable}));
        ASSERT_EQ(run.wait(), 1) << run.out() << run.err();
        EXPECT_EQ(run.err(), refusal);
        EXPECT_TRUE(cp->requests().empty()) << "the key went to " << cp->requests().front().target;
    }
}

// Without a configuration the file to name is the configuration, with the command that
// writes one; with one but before any turn, that no turn has run and what writes the file.
TEST_F(DaemonRun, StatusBeforeAnyRunNamesTheMissingFile) {
    const std::string missing = " (No such file or directory)";
    const fs::path other = root / "other dir" / "host.toml";
    Hostd status(root, {"status"}, {});
    ASSERT_EQ(status.wait(), 1);
    EXPECT_EQ(status.err(), "morvane-hostd: read host config " + (host_dir() / "config.toml").string() + missing +
                                "; write one with `morvane-hostd config init`\n");
    EXPECT_EQ(status.out(), "");
    Hostd named(root, {"status", "--config", other.string()}, {});
    ASSERT_EQ(named.wait(), 1);
    EXPECT_EQ(named.err(), "morvane-hostd: read host config " + other.string() + missing +
                               "; write one with `morvane-hostd --config '" + other.string() + "' config init`\n");

    start_control_plane();
    configure();
    Hostd before_run(root, {"status"}, {});
    ASSERT_EQ(before_run.wait(), 1);
    EXPECT_EQ(before_run.err(), "morvane-hostd: no turn has run yet, so there is no " + status_file().string() +
                                    ": `morvane-hostd run` writes it after each turn\n");
    EXPECT_EQ(before_run.out(), "");
}

TEST_F(DaemonRun, DpodHostWithoutADockerSocketStopsAtTheConnection) {
    start_control_plane();
    configure();
    Hostd set(root, {"config", "set", "--dpods", "true"}, {});
    ASSERT_EQ(set.wait(), 0) << set.err();
    // A failed start makes no data directory, in the home or (a home that is not there)
    // anywhere on the way to it.
    for (const fs::path& home : {root / "home", root / "nonexistent"}) {
        SCOPED_TRACE(home);
        Hostd run(root, {"--config", (host_dir() / "config.toml").string(), "run", "--once"},
                  env({"DOCKER_HOST=unix://" + (root / "no-docker.sock").string(), "HOME=" + home.string()}));
        ASSERT_EQ(run.wait(), 1) << run.out() << run.err();
        EXPECT_EQ(run.err(), "morvane-hostd: connect to Docker (socket " + (root / "no-docker.sock").string() +
                                 " does not exist: it is named by DOCKER_HOST)\n");
        EXPECT_FALSE(fs::exists(host_dir() / "data"));
        EXPECT_FALSE(fs::exists(root / "nonexistent"));
    }
    EXPECT_TRUE(cp->requests().empty());
}

// A start refused for its key, or for want of a lock directory, makes nothing: no lock
// directory, no data directory, nothing under HOME. The lock directory's refusal names it,
// says why runs need it and how to choose another. uid 65534's home in the user database
// is /nonexistent, whatever HOME says.
TEST_F(DaemonRun, AStartRefusedForItsKeyOrItsLockDirectoryMakesNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs / "home");
    fs::create_directories(root / "open-locks");
    ASSERT_EQ(::chmod((root / "open-locks").c_str(), 0755), 0);
    for (const fs::path& dir : {theirs, theirs / "home"}) ASSERT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
    const std::string why =
        ": run and backup keep their locks {}, so that two of them never use one configuration file, state directory "
        "or data directory at once; set MORVANE_LOCK_DIR to the absolute path of another directory for them, this "
        "user's own and closed to other users\n";
    const std::string in_home = "in the home directory of uid 65534 in the user database, whatever HOME says";
    const std::string where_said = "where MORVANE_LOCK_DIR says";
    struct Case {
        const char* what;
        bool as_them;
        std::vector<std::string> env;
        std::string refusal;  // the standard error; the lock directory's starts with "lock directory"
    };
    const Case cases[] = {
        {"no API key", false, {"MORVANE_LOCK_DIR=" + (root / "locks").string(), "HOME=" + (root / "own-home").string()},
         "morvane-hostd: read API key from "},
        // Nor is the key read from another user's home, as `sudo -E` leaves HOME.
        {"another user's home", false, {"MORVANE_LOCK_DIR=" + (root / "locks").string()},
         "morvane-hostd: HOME " + (theirs / "home").string() + " is refused: " + theirs.string() +
             " is owned by uid 65534; "},
        {"their home is not there", true, {"MORVANE_API_KEY=e2e-key", "MORVANE_LOCK_DIR="},
         "morvane-hostd: lock directory /nonexistent/.morvane/host/locks (/nonexistent does not exist)" +
             fmt::format(fmt::runtime(why), in_home)},
        {"a relative lock directory", true, {"MORVANE_API_KEY=e2e-key", "MORVANE_LOCK_DIR=locks"},
         "morvane-hostd: lock directory locks (not an absolute path)" + fmt::format(fmt::runtime(why), where_said)},
        {"a lock directory others may reach", false,
         {"MORVANE_API_KEY=e2e-key", "MORVANE_LOCK_DIR=" + (root / "open-locks").string()},
         "morvane-hostd: lock directory " + (root / "open-locks").string() +
             " (open to group or others (mode 0755); chmod 700 " + (root / "open-locks").string() + " closes it)" +
             fmt::format(fmt::runtime(why), where_said)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.as_them ? theirs / "config" : root / "own";
        fs::create_directories(dir);
        if (c.as_them) {
            ASSERT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
        }
        const fs::path config = dir / "config.toml";
        write_as(config,
                 "api_base = \"" + cp->base_url() + "\"\nroles = [\"dpod\"]\ndata_dir = \"" + (theirs / "data").string() +
                     "\"\ndocker_host = \"unix://" + (root / "no-docker.sock").string() + "\"\n[builder]\nallowed = false\n",
                 c.as_them ? NOBODY : 0, 0644);
        std::vector<std::string> environment = c.env;
        if (std::ranges::none_of(environment, [](const std::string& e) { return e.starts_with("HOME="); })) {
            environment.push_back("HOME=" + (theirs / "home").string());
        }
        Hostd run(root, {"--config", config.string(), "run", "--once"}, environment,
                  c.as_them ? std::function<bool()>(become_nobody) : std::function<bool()>());
        ASSERT_EQ(run.wait(), 1) << run.out() << run.err();
        if (c.refusal.starts_with("morvane-hostd: lock directory")) {
            EXPECT_EQ(run.err(), c.refusal);
        } else {
            EXPECT_TRUE(run.err().starts_with(c.refusal)) << run.err();
        }
        EXPECT_FALSE(fs::exists(root / "locks"));
        EXPECT_FALSE(fs::exists(theirs / "data"));
        EXPECT_FALSE(fs::exists(theirs / "home" / ".morvane"));
        EXPECT_FALSE(fs::exists(dir / "locks"));
        EXPECT_TRUE(fs::is_empty(root / "open-locks"));
        EXPECT_TRUE(cp->requests().empty());
        fs::remove_all(dir);
    }
}

// The lock directory of root's home opened to others, or a directory on the way to it: the
// refusal names only the fix that works there. A MORVANE_LOCK_DIR (the suite sets one) would
// not, as the home's is used whenever it is there. Root's home is a directory of the test's,
// mounted over /root in a mount namespace of the run's own.
TEST_F(DaemonRun, TheHomesLockDirectoryOpenToOthersIsRefusedNamingOnlyItsFix) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    ASSERT_NE(std::getenv("MORVANE_LOCK_DIR"), nullptr) << "the suite names a lock directory";
    start_control_plane();
    configure();
    const fs::path home = root / "root-home";
    fs::create_directories(home / ".morvane" / "host" / "locks");
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const std::string from = home.string();
    const auto root_home_is_ours = [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(from.c_str(), "/root", nullptr, MS_BIND, nullptr) == 0;
    };
    const std::string why =
        ": run and backup keep their locks in the home directory of uid 0 in the user database, whatever HOME says, so "
        "that two of them never use one configuration file, state directory or data directory at once\n";
    const fs::path seen = "/root/.morvane/host/locks";  // as the run sees it
    const struct {
        const char* what;
        fs::path opened;  // below `home`
        mode_t mode;
        std::string cause;
    } cases[] = {
        {"the lock directory", ".morvane/host/locks", 0755,
         "open to group or others (mode 0755); chmod 700 /root/.morvane/host/locks closes it"},
        {"a directory on the way", ".morvane", 0775,
         "/root/.morvane can be written by group or others (mode 0775); chmod go-w /root/.morvane closes it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path opened = home / c.opened;
        ASSERT_EQ(::chmod(opened.c_str(), c.mode), 0);
        Hostd refused(root, {"run", "--once"}, env(), root_home_is_ours);
        const auto status = refused.wait();
        if (status == 125) GTEST_SKIP() << "no bind mount in a mount namespace here";
        ASSERT_EQ(status, 1) << refused.out() << refused.err();
        EXPECT_EQ(refused.err(), "morvane-hostd: lock directory " + seen.string() + " (" + c.cause + ")" + why);
        // The fix it names is the way.
        ASSERT_EQ(::chmod(opened.c_str(), c.mode & ~mode_t{077}), 0);
        Hostd mended(root, {"run", "--once"}, env(), root_home_is_ours);
        ASSERT_EQ(mended.wait(), 0) << mended.out() << mended.err();
    }
}

// uid 65534 listens at the socket `docker_host` names, in a directory everyone may write,
// while the engine is down: as theirs, as root's (a socket they bound and root's by a
// chown, as if theirs had been renamed over one of root's), and behind a link of theirs.
// Root's `run --once` sends them nothing (not the tailnet key nor the nonce a create would
// carry): it stops naming the socket and what is wrong with it.
TEST_F(DaemonRun, ADockerSocketAnotherUserListensOnIsNeverSentARequest) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    start_control_plane();
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path socket = shared / "docker.sock";
    const fs::path link = shared / "link.sock";
    const std::string origin = ": it is named by docker_host in the configuration)\n";
    struct Case {
        const char* what;
        fs::path named;        // what docker_host names
        bool chown_to_root;    // their socket made root's
        std::string refusal;   // "{mode}" stands for the socket's mode
    };
    const Case cases[] = {
        {"their socket", socket, false,
         "morvane-hostd: connect to Docker (socket " + socket.string() +
             " is owned by uid 65534 with mode {mode}; only a socket of root or this user is used" + origin},
        {"root's socket with their listener", socket, true,
         "morvane-hostd: negotiate Docker API version (connect to " + socket.string() +
             ": listened to by uid 65534, neither root nor this user)\n"},
        {"their link", link, false,
         "morvane-hostd: connect to Docker (" + link.string() + " is a symbolic link owned by uid 65534" + origin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hostd listener(root, python_as_nobody(R"(
import os, socket, sys
path, link = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(16)
os.symlink(path, link)
print("listening", flush=True)
s.settimeout(0.2)
while True:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.settimeout(1)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    print("connection %d bytes" % len(data), flush=True)
    c.close()
)",
                                              {socket.string(), link.string()}),
                       {}, {}, SETPRIV);
        ASSERT_TRUE(printed_within(listener, "listening", 5s)) << listener.out() << listener.err();
        if (c.chown_to_root) {
            ASSERT_EQ(::lchown(socket.c_str(), 0, 0), 0);
        }
        struct stat st {};
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        ASSERT_TRUE(S_ISSOCK(st.st_mode));
        const fs::path config = root / "own" / "config.toml";
        fs::create_directories(config.parent_path());
        std::ofstream(config) << "api_base = \"" << cp->base_url() << "\"\nroles = [\"dpod\"]\ndata_dir = \""
                              << (root / "data").string() << "\"\ndocker_host = \"unix://" << c.named.string()
                              << "\"\n[builder]\nallowed = false\n";
        Hostd run(root, {"--config", config.string(), "run", "--once"}, env());
        ASSERT_EQ(run.wait(), 1) << run.out() << run.err();
        std::string refusal = c.refusal;
        if (auto at = refusal.find("{mode}"); at != std::string::npos) {
            refusal.replace(at, 6, fmt::format("{:04o}", st.st_mode & 07777));
        }
        EXPECT_EQ(run.err(), refusal);
        std::this_thread::sleep_for(300ms);  // what a connection sent is written down
        // A connection is made only to a socket of root's, and sends nothing once its peer is seen.
        std::istringstream said(listener.out());
        std::size_t connections = 0;
        for (std::string line; std::getline(said, line);) {
            if (!line.starts_with("connection")) continue;
            ++connections;
            EXPECT_EQ(line, "connection 0 bytes") << "they were sent something";
        }
        EXPECT_EQ(connections > 0, c.chown_to_root) << listener.out();
        EXPECT_TRUE(cp->requests().empty());
        fs::remove(socket);
        fs::remove(link);
    }
}

}  // namespace
}  // namespace morvane::e2e
