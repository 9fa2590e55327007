/*
 * Drives the host daemon, turn by turn or through whole runs, against a control plane started in
 * this process and a fake Docker side, and checks what it sends, plans, starts and writes down.
 * The fixture gives each test its own directory, control plane and fake, and its helpers build a
 * Daemon from them. Tests set the answers first, then call `tick` for one turn or `run` for a
 * loop, and read the returned status, the status file or the fake's records. An action run begins
 * in the plan's `start` and ends through `SharedState::finish_run`, which later turns see. Some
 * tests change process-wide state, such as the working directory or the file size limit, and put
 * it back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/resource.h>

#include "control_plane/control_plane.hpp"
#include "control_plane/odd_redirects.hpp"
#include "dpod_record/naming.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/support/assignments.hpp"
#include "host_core/support/builder_support.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;
using Clock = std::chrono::steady_clock;

// Stands in for the Docker road: answers probes and observations as set, records what
// it was asked to plan and hands out the plan it was given.
struct FakeRoad final : services::DockerRoad {
    // API version 1.47 lies above 1.44, from which a heartbeat offers dpods, so the default probe
    // passes for a supported engine.
    Result<docker::DockerProbe> probe_result = docker::DockerProbe{.server_version = "27.1", .api_version = "1.47",
                                                                   .os = "linux", .cpu_millis = 4000, .mem_mib = 8192};
    Result<plan::Observation> observe_result = plan::Observation{};
    // Copied at each `plan` call, so a test may change it between turns. A `start` set here has no
    // effect, as `plan` puts its own in the copy.
    services::ContainerPlan next_plan;
    std::vector<std::vector<dpod_record::DpodHostAssignment>> planned;
    std::vector<fs::path> planned_data_dirs;  // where the containers' directories were to be
    std::vector<std::optional<dpod_record::HomeBuilderPublish>> started;
    // Time from `start` to `finish_run`; at zero the run ends almost at once.
    std::chrono::milliseconds run_takes{0};
    std::vector<std::string> run_errors;
    std::chrono::milliseconds first_observe_takes{0};
    // Atomic because a test's second thread polls it while the daemon runs.
    std::atomic<int> observed{0};
    std::optional<Result<plan::Observation>> observe_later;  // the answer after the first, if set

    Task<Result<docker::DockerProbe>> probe() override { co_return probe_result; }
    Task<Result<plan::Observation>> observe() override {
        // Counted before the wait, so a thread polling `observed` sees 1 while the first answer is
        // still held back. The first call passes over `observe_later` even when that is set.
        if (observed++ == 0) {
            co_await runtime::sleep_for(first_observe_takes);
        } else if (observe_later) {
            co_return *observe_later;
        }
        co_return observe_result;
    }
    services::ContainerPlan plan(const dpod_record::DpodHost&, const std::vector<dpod_record::DpodHostAssignment>& a,
                                 const config::AcceptPolicy&, const plan::HostLimits& limits,
                                 const plan::Observation&) override {
        // Kept as handed in, so tests can see what was changed before planning, such as a
        // `desired` turned to "stopped" on a disabled host.
        planned.push_back(a);
        planned_data_dirs.push_back(limits.data_dir);
        auto p = next_plan;
        // `start` holds this fake by bare pointer, so the fake must outlive the plan. It launches
        // the run and returns without waiting. The event parameter is left unused, so a run here
        // goes on for its full time even when told to stop.
        p.start = [this](std::optional<dpod_record::HomeBuilderPublish> publish, std::shared_ptr<SharedState> state,
                         runtime::Event) {
            started.push_back(std::move(publish));
            // State, delay and errors are passed as parameters because a coroutine keeps those in
            // its frame. Captures would live in the lambda object, a temporary that is gone after
            // this statement while the coroutine still sleeps.
            runtime::spawn([](std::shared_ptr<SharedState> state, std::chrono::milliseconds takes,
                              std::vector<std::string> errors) -> Task<void> {
                // The sleep comes before the lock, so turns can use the shared state while the run
                // is pending.
                co_await runtime::sleep_for(takes);
                auto s = co_await state->state.lock();
                SharedState::finish_run(*s, std::move(errors));
            }(std::move(state), run_takes, run_errors));
        };
        return p;
    }
};

// Holds the two sides the daemon talks to. Both exist before SetUp runs, which needs `cp` to
// register the host that heartbeats are answered for.
struct DaemonTest : ::testing::Test {
    // The process id and the test's name keep tests that run side by side out of each other's
    // directories.
    fs::path dir = fs::temp_directory_path() / ("morvane-daemon-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<ControlPlane> cp = [] {
        // The check below is an EXPECT because a failing ASSERT returns without a value, which
        // this lambda may not do.
        auto started = ControlPlane::start({.api_key = "k"});
        EXPECT_TRUE(started.has_value());
        return std::move(*started);
    }();
    std::shared_ptr<FakeRoad> road = std::make_shared<FakeRoad>();

    void SetUp() override {
        fs::create_directories(dir);
        // The key the control plane was started with, here followed by a line end.
        std::ofstream(dir / "token") << "k\n";
        dpod_record::DpodHost host;
        host.id = "host-1";
        host.owner_user_id = "owner-1";
        host.name = "studio";
        cp->set_host(host);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builder and backups are off and the paths absolute, so a test changes just the settings it
    // is about.
    config::HostConfig config(std::vector<std::string> roles) {
        config::HostConfig c;
        c.api_base = cp->base_url();
        c.name = "studio";
        c.roles = std::move(roles);
        c.token_file = dir / "token";
        c.data_dir = dir / "data";
        c.builder.allowed = false;
        c.backup_interval_mins = 0;
        return c;
    }
    // The lambda keeps the fake that `road` points to at the time of this call. A test that puts a
    // new fake in `road` must do so first, or the daemon goes on using the old one.
    Services services() {
        auto s = Services::standard();
        s.connect_docker = [road = road](const std::optional<std::string>&)
            -> Task<Result<std::shared_ptr<services::DockerRoad>>> { co_return road; };
        s.once_poll = 20ms;
        return s;
    }
    // The fixture writes no config.toml; its path is handed over because relative settings are
    // resolved beside it.
    std::unique_ptr<Daemon> make(config::HostConfig c, Services s) {
        auto d = runtime::block_on(Daemon::create(std::move(c), dir / "config.toml", std::move(s)));
        EXPECT_TRUE(d.has_value()) << d.error().display();
        return std::move(*d);
    }
    // An assignment the plan admits, for the stand-in's host.
    static dpod_record::DpodHostAssignment assignment(std::string id, std::string desired) {
        // The environment follows from the id: "a1000000" gets "env-a1000000", so assignments with
        // different ids do not share one.
        auto a = test::admitted_assignment(test::HOST, id, "env-" + id);
        a.desired = std::move(desired);
        return a;
    }
};

TEST_F(DaemonTest, BuilderOnlyHostReportsInAndPlansNothing) {
    // Work is offered on purpose: without the dpod role the turn must report in, yet leave this
    // assignment unplanned and out of the status.
    cp->set_assignments({assignment("a1000000", "running")});
    dpod_record::HomeBuilderTunnel tunnel;
    tunnel.ssh_host = "tunnel.example";
    tunnel.ssh_port = 2222;
    cp->set_builder_tunnel(tunnel);
    auto d = make(config({}), services());
    auto status = runtime::block_on(d->tick());
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.host_id, "host-1");
    EXPECT_TRUE(status.last_success_ms.has_value());
    EXPECT_EQ(status.docker, std::nullopt);
    EXPECT_TRUE(status.assignments.empty());
    EXPECT_TRUE(status.applying.empty());
    EXPECT_TRUE(road->planned.empty());
    auto inputs = runtime::block_on(d->builder_inputs());
    EXPECT_EQ(inputs.owner_user_id, "owner-1");
    EXPECT_EQ(inputs.host_name, "studio");
    EXPECT_EQ(inputs.tunnel, tunnel);
    // One turn sends one heartbeat, and with no Docker in the status its version goes out as null.
    ASSERT_EQ(cp->requests().size(), 1u);
    EXPECT_NE(cp->requests()[0].body.find(R"("docker_version":null)"), std::string::npos);
}

// A turn probes Docker, then observes the containers, then sends the heartbeat. A failure in
// either of the first two ends it, so the host id, learnt from the heartbeat's answer, stays unset
// and the control plane receives nothing.
TEST_F(DaemonTest, DockerFailureEndsTheTurnBeforeTheHeartbeat) {
    road->probe_result = std::unexpected(schema_error::error_msg(2, "docker info", "socket gone"));
    auto d = make(config({"dpod"}), services());
    auto first = runtime::block_on(d->tick());
    EXPECT_EQ(first.last_error, "docker info (socket gone)");
    EXPECT_EQ(first.docker, std::nullopt);
    EXPECT_EQ(first.host_id, std::nullopt);

    // A fresh fake supplies the default probe, so the second turn gets past it and fails one step
    // later, at `observe`.
    road->probe_result = FakeRoad{}.probe_result;
    road->observe_result = std::unexpected(schema_error::error_msg(2, "list containers", "boom"));
    auto second = runtime::block_on(d->tick());
    EXPECT_EQ(second.last_error, "list containers (boom)");
    // What the probe found is kept, although the turn failed after it.
    EXPECT_TRUE(second.docker.has_value());
    EXPECT_EQ(second.last_success_ms, std::nullopt);
    EXPECT_TRUE(cp->requests().empty());
}

// Follows one action run over four turns: started, still going, finished with an error, and the
// error kept.
TEST_F(DaemonTest, ActionRunsAreStartedReportedAndFollowedByTheirErrors) {
    auto disabled = config({"dpod"});
    disabled.enabled = false;
    auto elsewhere = assignment("a2000000", "stopped");
    elsewhere.host_id = "host-2";
    cp->set_assignments({assignment("a1000000", "running"), elsewhere});
    dpod_record::HomeBuilderPublish publish{"{}", {}};
    cp->set_builder_publish(publish);
    // The fake does not judge assignments, so the refusal that fits host-2 has to be written into
    // its plan.
    road->next_plan.rejected = {{"a2000000", "assignment is for a different host"}};
    road->next_plan.applying = {"create network mv-dpod-a1000000", "start mv-dpod-a1000000-agent"};
    road->run_takes = 10s;  // still going on the next turn
    road->run_errors = {"start mv-dpod-a1000000-agent: no such image"};
    auto d = make(disabled, services());

    // A refused assignment is listed once, under `rejected`, also while a run goes on.
    const std::vector<std::string> rejected{"a2000000: assignment is for a different host"};
    auto first = runtime::block_on(d->tick());
    EXPECT_EQ(first.last_error, std::nullopt);
    // Two assignments came in, and the refused one is left out of this list.
    ASSERT_EQ(first.assignments.size(), 1u);
    EXPECT_EQ(first.assignments[0].desired, "stopped") << "a disabled host stops what should run";
    // The change to "stopped" reaches the planner too, not just the status.
    EXPECT_EQ(road->planned.at(0).at(0).desired, "stopped");
    EXPECT_EQ(first.rejected, rejected);
    EXPECT_EQ(first.applying, road->next_plan.applying);
    ASSERT_EQ(road->started.size(), 1u);
    EXPECT_EQ(road->started[0], publish);

    auto second = runtime::block_on(d->tick());
    EXPECT_EQ(second.applying, road->next_plan.applying) << "the run still going is reported";
    EXPECT_EQ(second.rejected, rejected);
    EXPECT_EQ(road->planned.size(), 1u) << "no planning while a run goes on";
    EXPECT_EQ(second.assignments.size(), 1u);

    {
        // Ends the run by hand through the shared state, as the fake's own ending is 10 s away.
        // The next turn then finds it finished.
        auto finish = [](std::shared_ptr<SharedState> s, std::vector<std::string> errors) -> Task<void> {
            auto state = co_await s->state.lock();
            SharedState::finish_run(*state, std::move(errors));
        };
        runtime::block_on(finish(d->state(), road->run_errors));
    }
    // From here the plan holds no actions, so no new run takes the place of the finished one.
    road->next_plan.rejected.clear();
    road->next_plan.applying.clear();
    auto third = runtime::block_on(d->tick());
    EXPECT_EQ(third.action_errors, road->run_errors);
    EXPECT_TRUE(third.applying.empty());
    EXPECT_EQ(road->planned.size(), 2u);
    auto fourth = runtime::block_on(d->tick());
    EXPECT_EQ(fourth.action_errors, road->run_errors) << "errors stay until a new run starts";
}

// The first ten rejections are listed in the status and warned one by one, the rest
// counted in one entry and one warning, each listed id and reason cut to 200 characters.
TEST_F(DaemonTest, RejectionsPastTheFirstTenAreCountedNotListed) {
    // Builds equal rejections, so the first entry stands for each of the listed ones.
    auto rejections = [](std::size_t count, std::string id = "a", std::string reason = "r") {
        return std::vector<services::Rejection>(count, services::Rejection{std::move(id), std::move(reason)});
    };
    const std::string chars200(200, 'x');
    struct Row {
        std::string name;
        std::vector<services::Rejection> rejected;
        std::vector<std::string> listed;  // the status's first and last entries
        std::size_t warnings;
        // The number in the closing entry, unset when ten or fewer leave nothing to count.
        std::optional<std::uint64_t> counted;
    };
    // With 1000 rejections, ten are listed and the closing entry says 1000 - 10 = 990. A text of
    // 201 characters is cut to 200 and followed by its full length in bytes, while one of exactly
    // 200 stays as it is.
    const std::vector<Row> rows = {
        {"one", rejections(1), {"a: r"}, 1, std::nullopt},
        {"ten", rejections(10), {"a: r", "a: r"}, 10, std::nullopt},
        {"eleven", rejections(11), {"a: r", "and 1 more rejected assignments"}, 10, 1},
        {"the most an answer takes", rejections(1000), {"a: r", "and 990 more rejected assignments"}, 10, 990},
        {"200 characters", rejections(1, chars200, chars200), {chars200 + ": " + chars200}, 1, std::nullopt},
        {"201 characters", rejections(1, chars200 + "y", chars200 + "z"), {chars200 + "… (201 bytes): " + chars200 + "… (201 bytes)"}, 1,
         std::nullopt},
    };
    // One daemon can serve every row because the plan lists no actions: no run is left under way,
    // so each turn plans anew with the row's rejections.
    auto d = make(config({"dpod"}), services());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        road->next_plan.rejected = row.rejected;
        // Lives for one row, so the counts below are of that turn's warnings.
        builder::testing::LogCapture log;
        const auto status = runtime::block_on(d->tick());
        ASSERT_FALSE(status.rejected.empty());
        // For 1000 rejections this is min(1000, 10) + 1 = 11 entries, for ten it is 10 + 0.
        EXPECT_EQ(status.rejected.size(), std::min<std::size_t>(row.rejected.size(), 10) + (row.counted ? 1 : 0));
        EXPECT_EQ(status.rejected.front(), row.listed.front());
        EXPECT_EQ(status.rejected.back(), row.listed.back());
        const auto warned = log.named("rejected assignment");
        ASSERT_EQ(warned.size(), row.warnings);
        EXPECT_EQ(warned[0]["assignment_id"].get<std::string>() + ": " + warned[0]["reason"].get<std::string>(),
                  row.listed.front());
        const auto counted = log.named("more rejected assignments");
        EXPECT_EQ(counted.size(), row.counted ? 1u : 0u);
        if (row.counted && !counted.empty()) {
            EXPECT_EQ(counted[0]["count"], *row.counted);
        }
    }
}

// `run(true)` ends without a signal, but it must outlast the action run, or the run's error would
// be missing from the last status.
TEST_F(DaemonTest, OnceWaitsForTheActionRunItStarted) {
    cp->set_assignments({assignment("a1000000", "running")});
    road->next_plan.applying = {"start mv-dpod-a1000000-agent"};
    road->run_takes = 300ms;
    road->run_errors = {"start mv-dpod-a1000000-agent: no such image"};
    auto d = make(config({"dpod"}), services());
    auto started = Clock::now();
    auto r = runtime::block_on(d->run(true));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(*r);
    // A lower bound that holds on a slow machine too, as the fake sleeps 300 ms before it calls
    // `finish_run`.
    EXPECT_GE(Clock::now() - started, 300ms);
    auto status = read_status(d->status_path());
    ASSERT_TRUE(status.has_value()) << status.error().display();
    // The last status shows what the run ended as, not what it was about to do.
    EXPECT_EQ(status->applying, std::vector<std::string>{});
    EXPECT_EQ(status->action_errors, road->run_errors);
    ASSERT_EQ(status->assignments.size(), 1u);
    // The fake's observation holds no containers, so the agent is shown as not running whatever
    // `desired` says.
    EXPECT_FALSE(status->assignments[0].agent_running);
}

// When Docker no longer answers at the end, the last status takes from the finished
// actions what they prove: a create (which starts) or a start that succeeded runs its
// container, a failed one proves nothing and the turn's view stays.
TEST_F(DaemonTest, WithoutDockersAnswerTheLastStatusShowsWhatTheActionsProved) {
    cp->set_assignments({assignment("a1000000", "running")});
    // The action texts below carry the assignment's real container names, by which agent and
    // sidecar are told apart.
    const auto agent = dpod_record::agent_container_name("a1000000");
    const auto sidecar = dpod_record::sidecar_container_name("a1000000");
    // The network action concerns no container. The sidecar's start has an error that begins with
    // the action's own text, so it proves nothing. The agent's create has no error, so the agent
    // counts as running.
    road->next_plan.applying = {"create network n", "start " + sidecar, "create " + agent + " from img"};
    road->run_errors = {"start " + sidecar + ": no such network"};
    // Takes effect from the second call, so the turn's own observation succeeds and the one at the
    // end fails.
    road->observe_later = schema_error::fail("engine not answering");
    auto d = make(config({"dpod"}), services());
    auto r = runtime::block_on(d->run(true));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto status = read_status(d->status_path());
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(road->observed, 2) << "the end did not ask Docker";
    ASSERT_EQ(status->assignments.size(), 1u);
    EXPECT_TRUE(status->assignments[0].agent_running);
    EXPECT_FALSE(status->assignments[0].sidecar_running);
    EXPECT_EQ(status->action_errors, road->run_errors);
}

// A signal stops the action run; one that does not end within its limit (a step that
// cannot be cancelled) is written as not known rather than as still applying, and the run
// ends anyway.
TEST_F(DaemonTest, AnActionRunThatDoesNotStopInTimeIsWrittenAsNotKnown) {
    cp->set_assignments({assignment("a1000000", "running")});
    road->next_plan.applying = {"start mv-dpod-a1000000-agent"};
    road->run_takes = 60s;  // heeds no stop
    auto s = services();
    // As long as the action itself, so no second turn comes into play before the signal.
    s.interval = 60s;
    auto d = make(config({"dpod"}), std::move(s));
    std::jthread stopper([&] {
        if (!cp->wait_for_requests(1, 10s)) return;
        // The status file appears once the turn has written it, so the signal comes after the turn
        // and finds the action run under way. The wait is bounded at 500 steps of 10 ms, about 5
        // s.
        for (int i = 0; i < 500 && !fs::exists(d->status_path()); ++i) std::this_thread::sleep_for(10ms);
        std::raise(SIGTERM);
    });
    const auto started = Clock::now();
    auto r = runtime::block_on(d->run(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Half of the 60 s that both the action and the interval take, so waiting for either one fails
    // here.
    EXPECT_LT(Clock::now() - started, 30s) << "the run waited for the action";
    auto status = read_status(d->status_path());
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->applying, std::vector<std::string>{});
    // The action leaves `applying` and comes back here, its text followed by the reason its
    // outcome is open.
    EXPECT_EQ(status->action_errors,
              std::vector<std::string>{"start mv-dpod-a1000000-agent: not known; the actions were still under way when "
                                       "morvane-hostd stopped"});
}

// A signal that comes while a turn is under way (here while Docker is slow to answer) lets
// the turn end, but no container action begins after it; the last status shows the
// containers as Docker holds them, also when the turn got no assignments to show.
TEST_F(DaemonTest, ASignalDuringATurnBeginsNoActionAndTheLastStatusShowsTheContainers) {
    struct Case {
        const char* what;
        bool once;
        bool heartbeat_fails;
    };
    // In the last case the heartbeat brings no assignments, so the one the status shows has to
    // come from the observed container's `assignment`.
    const Case cases[] = {{"run", false, false}, {"run --once", true, false}, {"failed heartbeat", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, set before `services()` takes its copy of the pointer, so
        // `observed` and `started` begin empty.
        road = std::make_shared<FakeRoad>();
        cp->set_assignments({assignment("a1000000", "running")});
        if (c.heartbeat_fails) cp->script(Answer::error(503, "busy"));
        road->next_plan.applying = {"start mv-dpod-a1000000-agent"};
        // Ample against the 10 ms steps in which the stopper looks at `observed`, so the signal
        // falls inside the turn's observation.
        road->first_observe_takes = 1s;
        road->observe_result = plan::Observation{
            .containers = {{.name = "mv-dpod-a1000000-agent", .assignment = "a1000000", .generation = 3,
                            .role = plan::Role::Agent, .running = true}},
            .networks = {}};
        // The cases share one directory, and a status left by the case before could pass for this
        // one's.
        fs::remove(dir / "status.json");
        auto s = services();
        s.interval = 60s;
        auto d = make(config({"dpod"}), std::move(s));
        std::jthread stopper([&] {
            for (int i = 0; i < 500 && road->observed == 0; ++i) std::this_thread::sleep_for(10ms);
            std::raise(SIGINT);
        });
        auto r = runtime::block_on(d->run(c.once));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // One call belongs to the turn, the other to the last status. With the signal before or
        // after the turn the count or the started runs would differ.
        EXPECT_EQ(road->observed, 2) << "the signal did not come during the turn";
        EXPECT_EQ(road->started.size(), 0u) << "an action run began after the signal";
        auto status = read_status(d->status_path());
        ASSERT_TRUE(status.has_value()) << status.error().display();
        EXPECT_EQ(status->applying, std::vector<std::string>{});
        ASSERT_EQ(status->assignments.size(), 1u);
        EXPECT_EQ(status->assignments[0].id, "a1000000");
        EXPECT_TRUE(status->assignments[0].agent_running);
        // The observation holds the agent's container and no sidecar.
        EXPECT_FALSE(status->assignments[0].sidecar_running);
    }
}

// When the last status cannot be written, the one written before (listing actions under
// way) is not left to say so.
TEST_F(DaemonTest, ALastStatusThatCannotBeWrittenLeavesNoOlderOne) {
    cp->set_assignments({assignment("a1000000", "running")});
    road->next_plan.applying = {"start mv-dpod-a1000000-agent"};
    road->run_takes = 60s;
    auto s = services();
    s.interval = 60s;
    auto d = make(config({"dpod"}), std::move(s));
    // SIGXFSZ, sent when a write passes the file size limit, would end the process; with it
    // ignored the write fails with an error instead. Despite its name, `ignored` holds the handler
    // set before, which is put back below.
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    std::jthread stopper([&] {
        // The first status has to be on disk before the limit drops, as it is the older one that
        // must not remain.
        for (int i = 0; i < 500 && !fs::exists(d->status_path()); ++i) std::this_thread::sleep_for(10ms);
        // Every file of this process is now limited to a few bytes, as on a full disk.
        rlimit small = before;
        // Lowers the soft limit alone, since an ordinary process may raise that again up to the
        // hard limit. It has to happen before the signal, so that the last write meets it.
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::raise(SIGTERM);
    });
    auto r = runtime::block_on(d->run(false));
    // Joined first, so that the stopper cannot lower the limit after it is restored. Limit and
    // handler are put back ahead of the assertions below, as a failing ASSERT leaves the function
    // at once.
    stopper.join();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, ignored);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("write the last status; the older " + d->status_path().string() +
                                                " was removed"))
        << r.error().display();
    EXPECT_FALSE(fs::exists(d->status_path()));
}

// The first heartbeat is answered with 503 and the later ones normally. The interval has to be
// kept after the failed turn as well as after good ones.
TEST_F(DaemonTest, TurnsFollowTheIntervalAndSurviveFailuresUntilSigterm) {
    cp->script(Answer::error(503, "busy"));
    auto s = services();
    s.interval = 150ms;
    auto d = make(config({}), std::move(s));
    std::jthread stopper([&] {
        // An unhandled SIGTERM ends the process, so it is held back until three heartbeats show
        // that the loop is running.
        if (cp->wait_for_requests(3, 10s)) std::raise(SIGTERM);
    });
    auto r = runtime::block_on(d->run(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(*r);
    auto seen = cp->requests();
    // More than three are accepted, as a further turn may begin before the signal takes effect.
    ASSERT_GE(seen.size(), 3u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].received - seen[i - 1].received, 150ms) << "turn " << i;
    }
    auto status = read_status(d->status_path());
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->last_error, std::nullopt) << "the failed first turn did not stop the loop";
    EXPECT_EQ(status->host_id, "host-1");
}

// No signal is sent, so the failed write has to end the loop by itself. The directory can neither
// be replaced by the file nor removed as an older status would be, and the message tells of both.
TEST_F(DaemonTest, FailedStatusWriteEndsTheRun) {
    auto d = make(config({}), services());
    fs::create_directories(d->status_path());  // a directory where the file should go
    auto r = runtime::block_on(d->run(false));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("write the last status; the older " + d->status_path().string() +
                                                " is left as it was (Is a directory) (replace "))
        << r.error().display();
}

// Stands in for the backup service: records the targets each turn hands to `schedule`.
struct RecordingBackups final : services::BackupService {
    // One entry for each call, so its size also tells how many turns scheduled backups.
    std::vector<std::vector<services::BackupTarget>> scheduled;

    std::uint64_t interval_mins() const override { return 60; }
    Task<std::optional<std::string>> running() override { co_return std::nullopt; }
    Task<std::vector<services::BackupRecord>> records() override { co_return std::vector<services::BackupRecord>{}; }
    Task<void> schedule(std::vector<services::BackupTarget> targets) override {
        scheduled.push_back(std::move(targets));
        co_return;
    }
    Task<void> finish() override { co_return; }
    Task<void> stop() override { co_return; }
};

TEST_F(DaemonTest, OnlyEnvironmentsOfAdmittedAssignmentsAreBackedUp) {
    using Change = std::function<void(dpod_record::DpodHostAssignment&)>;
    dpod_record::DpodHost host;
    host.id = "host-1";
    host.owner_user_id = "owner-1";
    // An assignment this host admits; `change` spoils it.
    auto admitted = [&](std::string id, std::string environment, Change change = {}) {
        auto a = test::admitted_assignment(host, std::move(id), std::move(environment));
        // `change` is empty for an assignment that stays as it is, and calling an empty
        // std::function throws.
        if (change) change(a);
        return a;
    };
    struct Row {
        const char* name;
        dpod_record::DpodHostAssignment refused;
    };
    // The last two rows are at fault only beside the first assignment: "AAAAAAAA-0001" differs
    // from "aaaaaaaa0001" in case and a hyphen, "ENV-A" from "env-a" in case. The later of the
    // pair is the one left out.
    const std::vector<Row> rows = {
        {"for another host", admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.host_id = "host-2"; })},
        {"for another host owner", admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.host_owner_user_id = "owner-2"; })},
        {"of an owner the host does not accept",
         admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.env_owner_user_id = "stranger"; })},
        {"with a malformed id", admitted("bb-01", "env-b")},
        {"with an unknown desired state", admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.desired = "Running"; })},
        {"running without an image", admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.image.clear(); })},
        {"running without its relay link",
         admitted("bbbbbbbb0001", "env-b", [](auto& a) { a.bootstrap_nonce.reset(); })},
        {"whose container names collide", admitted("AAAAAAAA-0001", "env-b")},
        {"whose data directory collides", admitted("bbbbbbbb0001", "ENV-A")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto recording = std::make_shared<RecordingBackups>();
        auto s = services();
        // Hands the daemon the recorder the test holds, so its entries can be read after the turn.
        s.make_backups = [recording](services::BackupSettings, std::shared_ptr<api::ApiClient>) { return recording; };
        auto c = config({"dpod"});
        c.accept_owners = {"owner-3"};
        // The spoilt assignment stands between two good ones, so stopping at the first refusal
        // would lose env-c. The fake's plan rejects nothing, so the choice of environments cannot
        // come from the plan.
        cp->set_assignments({admitted("aaaaaaaa0001", "env-a"), row.refused,
                             admitted("cccccccc0001", "env-c", [](auto& a) { a.desired = "stopped"; })});
        auto d = make(c, std::move(s));
        runtime::block_on(d->tick());

        ASSERT_EQ(recording->scheduled.size(), 1u);
        // An environment whose assignment is stopped is still backed up.
        EXPECT_EQ(recording->scheduled[0], (std::vector<services::BackupTarget>{
                                               {"env-a", dir / "data" / "env-a" / "ai"},
                                               {"env-c", dir / "data" / "env-c" / "ai"},
                                           }));
    }
}

TEST_F(DaemonTest, ARelativeBuilderWorkDirIsUsedBesideTheConfigurationFile) {
    auto c = config({});
    c.builder.allowed = true;
    c.builder.work_dir = "builds/home";
    auto s = services();
    std::optional<fs::path> handed;
    // Called within `Daemon::create`, so no turn is needed. It sees both the setting as written
    // and the directory worked out from it.
    s.make_builder = [&handed](config::BuilderConfig builder, fs::path work_dir) {
        EXPECT_EQ(builder.work_dir, fs::path("builds/home")) << "the setting itself stays as written";
        handed = std::move(work_dir);
        return std::unique_ptr<services::BuilderSupervisor>();
    };
    const auto cwd = fs::current_path();
    // From here a path taken against the working directory would come out as /builds/home rather
    // than below `dir`.
    fs::current_path("/");
    auto d = runtime::block_on(Daemon::create(std::move(c), dir / "config.toml", std::move(s)));
    // The working directory belongs to the whole process, so it is put back before an assertion
    // can leave the function.
    fs::current_path(cwd);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(handed, dir / "builds/home");
}

// The containers, the scheduled backups and the status all take the one directory
// beside the configuration file, whatever the working directory at start or later.
TEST_F(DaemonTest, ARelativeDataDirIsUsedBesideTheConfigurationFileByEveryPart) {
    dpod_record::DpodHost host;
    host.id = "host-1";
    host.owner_user_id = "owner-1";
    cp->set_assignments({test::admitted_assignment(host, "aaaaaaaa0001", "env-a")});
    auto c = config({"dpod"});
    c.data_dir = "pods";
    c.backup_interval_mins = 60;
    auto recording = std::make_shared<RecordingBackups>();
    auto s = services();
    s.make_backups = [recording](services::BackupSettings, std::shared_ptr<api::ApiClient>) { return recording; };
    const auto cwd = fs::current_path();
    fs::current_path("/");
    auto d = runtime::block_on(Daemon::create(std::move(c), dir / "config.toml", std::move(s)));
    // Moved again between create and turn: a path worked out as late as the turn would be `pods`
    // right below the temporary directory, not below `dir`.
    fs::current_path(fs::temp_directory_path());
    ASSERT_TRUE(d.has_value()) << d.error().display();
    const auto status = runtime::block_on((*d)->tick());
    fs::current_path(cwd);

    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.data_dir, (dir / "pods").string());
    ASSERT_EQ(status.assignments.size(), 1u);
    EXPECT_EQ(status.assignments[0].ai_dir, (dir / "pods" / "env-a" / "ai").string());
    EXPECT_EQ(road->planned_data_dirs, std::vector<fs::path>{dir / "pods"});
    ASSERT_EQ(recording->scheduled.size(), 1u);
    EXPECT_EQ(recording->scheduled[0], (std::vector<services::BackupTarget>{{"env-a", dir / "pods" / "env-a" / "ai"}}));
}

// Uses the standard services without the fake connection. For a host with the dpod role the
// connection is made in `Daemon::create`, so the failure shows there and not in a first turn.
TEST_F(DaemonTest, DpodHostWithoutContainerManagementStopsAtTheDockerConnection) {
    auto r = runtime::block_on(Daemon::create(config({"dpod"}), dir / "config.toml", Services::standard()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("connect to Docker")) << r.error().display();
}

TEST_F(DaemonTest, AHeartbeatRedirectedToAnotherServerDrivesNothingAndTheNextTurnReportsIn) {
    // Answers heartbeats with the same key, for a host of its own with work to do.
    auto forged = ControlPlane::start({.api_key = "k"});
    ASSERT_TRUE(forged.has_value());
    dpod_record::DpodHost forged_host;
    forged_host.id = "forged-host";
    (*forged)->set_host(forged_host);
    (*forged)->set_assignments({assignment("f1000000", "running")});
    cp->set_assignments({assignment("a1000000", "running")});
    const std::string forged_url = (*forged)->base_url() + control_plane::HEARTBEAT_PATH;
    std::vector<std::string> redirects;
    // Each scripted answer serves one heartbeat, so the names in `redirects` line up with the
    // turns below. The turn after the last of them gets the control plane's normal answer.
    for (const unsigned status : {301u, 302u, 307u, 308u}) {
        cp->script(Answer::redirect(status, forged_url));
        redirects.push_back(std::to_string(status));
    }
    // Written as libcurl reads a redirect, however else the head may be read.
    for (const auto& form : control_plane::odd_redirects()) {
        cp->script(form.to(forged_url));
        redirects.push_back(form.name);
    }
    // The same daemon takes the refusals and then the good turn, so a refusal must leave nothing
    // behind that hinders the next heartbeat.
    auto d = make(config({"dpod"}), services());

    for (const auto& redirect : redirects) {
        auto turn = runtime::block_on(d->tick());
        EXPECT_EQ(turn.last_error, fmt::format("send host heartbeat (refused a redirect to another scheme, host or "
                                               "port: {}{})",
                                               (*forged)->base_url(), control_plane::HEARTBEAT_PATH))
            << redirect;
        EXPECT_EQ(turn.host_id, std::nullopt) << redirect;
        EXPECT_TRUE(turn.assignments.empty()) << redirect;
    }
    EXPECT_TRUE(road->planned.empty());
    // Asked of the other server itself: the redirect was not followed at all, rather than followed
    // and its answer dropped.
    EXPECT_TRUE((*forged)->requests().empty());

    auto next = runtime::block_on(d->tick());
    EXPECT_EQ(next.last_error, std::nullopt);
    EXPECT_EQ(next.host_id, "host-1");
    // One plan in the whole test, made in the last turn from the right control plane's assignment.
    ASSERT_EQ(road->planned.size(), 1u);
    ASSERT_EQ(road->planned[0].size(), 1u);
    EXPECT_EQ(road->planned[0][0].id, "a1000000");
}

}  // namespace
}  // namespace morvane::host_core::run
