// What one heartbeat answer may cost: the real executable on the Docker road (podman)
// against a control plane that sends as many assignments as fit in its answer. Past the
// bound the answer is refused whole; up to it the turn stays short, its log and status
// small, and `status` reads the file back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dpod_record/host.hpp"
#include "dpod_record/host_json.hpp"
#include "json_record/writer.hpp"
#include "e2e/support/podman_host.hpp"
#include "host_core/files/read_file.hpp"
#include "text/text.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::Answer;
using dpod_record::MAX_ASSIGNMENTS_PER_ANSWER;

// The sanitizer build's daemon peaks near 150 MiB in a turn of an empty answer. 100,000
// empty assignments once cost 650 MiB and 1,000,000 a turn of 130 s (see
// PodmanAnswers::turn_limit).
constexpr std::size_t PEAK_LIMIT_KIB = 300 * 1024;

// The daemon's environment. The address sanitizer holds freed memory back for a while
// (up to 256 MiB), which would count as resident: here it hands it back at once, so the
// peak is of what the daemon keeps.
std::vector<std::string> measured_env(std::vector<std::string> env) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0");
    return env;
}

// The d-pod whose actions the engine is asked for (short id).
constexpr const char* IMAGE_POD = "e2eimage0001";

// The refusal of an assignment id past its bound, up to what of it broke the bound.
const std::string ID_REFUSED =
    "id is not an id of at most 128 bytes of UTF-8 without control characters; its first 12 letters and digits, which "
    "name the containers, at least 8 (";

class PodmanAnswers : public PodmanHost {
protected:
    void SetUp() override {
        PodmanHost::SetUp();
        remove_pod(IMAGE_POD);
    }
    void TearDown() override {
        remove_pod(IMAGE_POD);
        PodmanHost::TearDown();
    }

    // The host record and `count` empty assignments, as compact as JSON allows.
    std::string empty_assignments(std::size_t count) const {
        std::string body = R"({"host":{"id":")" + host.id + R"(","owner_user_id":")" + host.owner_user_id +
                           R"("},"assignments":[)";
        body.reserve(body.size() + 3 * count + 2);
        for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
        return body + "]}";
    }

    static std::size_t lines_with(const std::string& log, const std::string& message) {
        std::size_t n = 0;
        for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
        return n;
    }

    // One `run --once`, measured, then `status` reading its file back. The turn lasts from
    // its `last_attempt_ms` until the status file is written.
    struct Turn {
        std::string log;
        std::chrono::milliseconds took{};
        std::size_t peak_kib = 0;
        std::uintmax_t status_bytes = 0;
        nlohmann::json status;
    };
    Turn turn() {
        Turn t;
        Hostd run(root, {"run", "--once"}, measured_env(env()));
        const auto [exit_status, peak_kib] = wait_measuring_peak(run, 120s);
        t.peak_kib = peak_kib;
        t.log = run.out();
        EXPECT_EQ(exit_status, 0) << t.log << run.err();
        t.status_bytes = fs::file_size(status_file());
        const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(status_file()));
        Hostd status(root, {"status"}, {});
        EXPECT_EQ(status.wait(), 0) << status.err();
        t.status = nlohmann::json::parse(status.out(), nullptr, false);
        if (!t.status.is_object()) {
            t.status = {{"last_attempt_ms", 0}, {"last_error", nullptr}, {"assignments", nlohmann::json::array()},
                        {"rejected", nlohmann::json::array()}, {"applying", nlohmann::json::array()}};
        }
        const std::chrono::sys_time<std::chrono::milliseconds> attempted{
            std::chrono::milliseconds(t.status.value("last_attempt_ms", std::int64_t{0}))};
        t.took = std::chrono::duration_cast<std::chrono::milliseconds>(written - attempted);
        return t;
    }

    // How long a turn of a full answer may take: twenty turns of an answer without
    // assignments, measured now on this machine under whatever load it has, and 10 s for
    // the noise of so short a measure (an empty answer's turn is a fraction of a second),
    // but never less than 30 s nor more than 90 s. A full answer's texts cost a turn up to
    // fifteen times an empty one; what this bounds cost 130 s and more.
    std::chrono::milliseconds turn_limit() {
        cp->script(Answer::json(empty_assignments(0)));
        const auto empty = turn();
        EXPECT_TRUE(empty.status["last_error"].is_null()) << empty.status["last_error"];
        RecordProperty("turn_ms empty", std::to_string(empty.took.count()));
        return std::clamp<std::chrono::milliseconds>(20 * empty.took + 10s, 30s, 90s);
    }
};

TEST_F(PodmanAnswers, AnswersPastTheAssignmentBoundAreRefusedWholeAndUpToItStaySmall) {
    ASSERT_EQ(MAX_ASSIGNMENTS_PER_ANSWER, 1000u) << "the README and this table name the bound";
    // Empty assignments are for no host, so every one the daemon takes is rejected.
    struct Row {
        std::size_t count;
        bool refused;
    };
    const auto limit = turn_limit();
    for (const Row row : {Row{1'000'000, true}, Row{100'000, true}, Row{1'001, true}, Row{1'000, false}}) {
        SCOPED_TRACE(row.count);
        cp->script(Answer::json(empty_assignments(row.count)));
        const auto t = turn();
        RecordProperty("peak_kib_" + std::to_string(row.count), std::to_string(t.peak_kib));
        RecordProperty("turn_ms_" + std::to_string(row.count), std::to_string(t.took.count()));
        EXPECT_GE(t.took, 0ms);
        EXPECT_LT(t.took, limit);
        EXPECT_GT(t.peak_kib, 0u);
        EXPECT_LT(t.peak_kib, PEAK_LIMIT_KIB);
        EXPECT_LT(t.status_bytes, 1024u * 1024u);
        EXPECT_LT(std::count(t.log.begin(), t.log.end(), '\n'), 20);
        EXPECT_EQ(lines_with(t.log, "rejected assignment assignment_id="), row.refused ? 0u : 10u) << t.log.substr(0, 2000);
        if (row.refused) {
            EXPECT_EQ(t.status["last_error"], "decode heartbeat response (invalid length " + std::to_string(row.count) +
                                                  ", expected at most 1000 `assignments` at line 1 column 69)");
            EXPECT_EQ(t.status["assignments"].size(), 0u);
            EXPECT_EQ(t.status["rejected"].size(), 0u);
            EXPECT_EQ(lines_with(t.log, "host tick failed"), 1u);
        } else {
            EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
            // Each is listed once, under "rejected".
            EXPECT_EQ(t.status["assignments"].size(), 0u);
            ASSERT_EQ(t.status["rejected"].size(), 11u);
            EXPECT_EQ(t.status["rejected"][0], ": assignment is for a different host");
            EXPECT_EQ(t.status["rejected"][10], "and 990 more rejected assignments");
            EXPECT_EQ(lines_with(t.log, "more rejected assignments"), 1u);
        }
    }
    EXPECT_EQ(cp->requests().size(), 5u);
}

// As many assignments as an answer may carry, all of them this host's: each gets its
// status, none is rejected, and the turn stays short.
TEST_F(PodmanAnswers, AsManyValidAssignmentsAsTheBoundAllowsAreAllTaken) {
    std::vector<dpod_record::DpodHostAssignment> assignments;
    for (std::size_t i = 0; i < MAX_ASSIGNMENTS_PER_ANSWER; ++i) {
        // Stopped, with no containers yet: admitted, and nothing for podman to do.
        assignments.push_back(assignment(fmt::format("e2e{:09}", i), "stopped"));
    }
    const auto limit = turn_limit();
    cp->set_assignments(assignments);
    const auto t = turn();
    RecordProperty("peak_kib", std::to_string(t.peak_kib));
    RecordProperty("turn_ms", std::to_string(t.took.count()));
    EXPECT_LT(t.took, limit);
    EXPECT_LT(t.peak_kib, PEAK_LIMIT_KIB);
    EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
    ASSERT_EQ(t.status["assignments"].size(), MAX_ASSIGNMENTS_PER_ANSWER);
    EXPECT_EQ(t.status["assignments"][999]["id"], "e2e000000999");
    EXPECT_EQ(t.status["rejected"], nlohmann::json::array());
    EXPECT_EQ(t.status["applying"], nlohmann::json::array());
    EXPECT_EQ(lines_with(t.log, "rejected"), 0u);
}

// Answers within the bounds whose texts fill them: each text is kept once and shown
// shortened, and the status file stays within what `status` reads.
TEST_F(PodmanAnswers, LongTextsThatFillAnAnswerLeaveAShortLogAndAReadableStatus) {
    constexpr std::size_t FILL = 7'600'000;  // characters of the one long text
    const std::string pod = "e2elong00001";
    auto stopped = [&](std::string id, std::string environment) {
        auto a = assignment(id, "stopped");
        a.environment_id = std::move(environment);
        return a;
    };
    struct Row {
        std::string name;
        std::vector<dpod_record::DpodHostAssignment> assignments;
        std::string first_rejection;
    };
    std::vector<Row> rows;
    {
        // An id past its bound is refused at planning; the others, alike, collide with the
        // first of them.
        const std::string long_id = pod + std::string(FILL, '-');
        Row row{"one long id", {stopped(long_id, "env-long")},
                text::excerpt(long_id, 200) + ": " + ID_REFUSED + "it is 7600012 bytes long)"};
        row.assignments.insert(row.assignments.end(), MAX_ASSIGNMENTS_PER_ANSWER - 1, stopped(pod, "env-other"));
        rows.push_back(std::move(row));
    }
    {
        // A desired state of quotation marks: its first 300, each escaped in the reason,
        // and the reason cut again for the status.
        std::string reason = "unknown desired state \"";
        for (int i = 0; i < 300; ++i) reason += "\\\"";
        reason += "… (3800000 bytes)\"";
        rows.push_back({"a desired state of quotes", {assignment(pod, std::string(FILL / 2, '"'))},
                        pod + ": " + text::excerpt(reason, 200)});
    }
    const auto limit = turn_limit();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cp->set_assignments(row.assignments);
        const auto t = turn();
        RecordProperty("peak_kib " + row.name, std::to_string(t.peak_kib));
        RecordProperty("turn_ms " + row.name, std::to_string(t.took.count()));
        EXPECT_LT(t.took, limit);
        EXPECT_LT(t.peak_kib, PEAK_LIMIT_KIB);
        EXPECT_LE(t.status_bytes, host_core::files::STATE_FILE_LIMIT);
        EXPECT_LT(std::count(t.log.begin(), t.log.end(), '\n'), 20);
        EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
        ASSERT_FALSE(t.status["rejected"].empty());
        EXPECT_EQ(t.status["rejected"][0], row.first_rejection);
    }
}

// An admitted running assignment's id at 8 MB once went into two labels and an environment
// variable of both containers, and made every turn 16 times slower; an 8 MB text in any
// other field, refused at planning as the id is, still cost a turn two to three times a
// normal one's memory while the answer was read. Each text field in turn: refused naming
// the field, and the turn costs what one of a normal assignment does, in time and in
// memory, measured in the same run.
TEST_F(PodmanAnswers, AnyTextFieldOfEightMegabytesIsRefusedAndItsTurnCostsANormalOne) {
    using dpod_record::DpodHostAssignment;
    auto normal = assignment(IMAGE_POD, "running");
    normal.image = "localhost/e2e-no-such-image";
    const std::string eight(8'000'000, 'a');
    struct Row {
        const char* field;
        std::function<void(DpodHostAssignment&)> fill;
        const char* said = nullptr;  // what the refusal says, when it is not the field's name
    };
    const std::vector<Row> rows = {
        {"id", [&](auto& a) { a.id = IMAGE_POD + eight; }},
        {"host_id", [&](auto& a) { a.host_id = eight; }, "assignment is for a different host"},
        {"host_owner_user_id", [&](auto& a) { a.host_owner_user_id = eight; }, "assignment is for a different host"},
        {"tenant_id", [&](auto& a) { a.tenant_id = eight; }},
        {"environment_id", [&](auto& a) { a.environment_id = eight; }},
        {"env_owner_user_id", [&](auto& a) { a.env_owner_user_id = eight; },
         "environment owner is not accepted by this host"},
        {"instance_name", [&](auto& a) { a.instance_name = eight; }},
        {"image", [&](auto& a) { a.image = eight; }},
        {"sidecar_image", [&](auto& a) { a.sidecar_image = eight; }},
        {"desired", [&](auto& a) { a.desired = eight; }, "unknown desired state \"aaa"},
        {"relay_tailnet_name", [&](auto& a) { a.relay_tailnet_name = eight; }},
        {"tailnet_login_server", [&](auto& a) { a.tailnet_login_server = eight; }},
        {"sidecar_auth_key", [&](auto& a) { a.sidecar_auth_key = eight; }},
        {"bootstrap_nonce", [&](auto& a) { a.bootstrap_nonce = eight; }},
        {"home_tailnet_name", [&](auto& a) { a.home_tailnet_name = eight; }},
        {"platform", [&](auto& a) { a.platform = eight; }},
    };
    // The fastest turn of each is compared, a normal one taken again before each further
    // try, so that a pause of a busy machine is not taken for the cost; the memory of the
    // normal turns is their largest.
    std::chrono::milliseconds baseline_took = std::chrono::milliseconds::max();
    std::size_t baseline_kib = 0;
    const auto normal_turn = [&] {
        remove_pod(IMAGE_POD);
        cp->set_assignments({normal});
        const auto t = turn();
        EXPECT_EQ(t.status["rejected"], nlohmann::json::array());
        EXPECT_FALSE(t.status["assignments"].empty());
        baseline_took = std::min(baseline_took, t.took);
        baseline_kib = std::max(baseline_kib, t.peak_kib);
    };
    normal_turn();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        auto hostile = normal;
        row.fill(hostile);
        Turn t;
        std::chrono::milliseconds took = std::chrono::milliseconds::max();
        for (int round = 0;; ++round) {
            remove_pod(IMAGE_POD);
            cp->set_assignments({hostile});
            t = turn();
            took = std::min(took, t.took);
            if (took < 2 * baseline_took || round == 2) break;
            normal_turn();
        }
        RecordProperty(std::string("peak_kib 8 MB ") + row.field, std::to_string(t.peak_kib));
        RecordProperty(std::string("turn_ms 8 MB ") + row.field, std::to_string(took.count()));
        ASSERT_EQ(t.status["rejected"].size(), 1u) << t.status["rejected"];
        const std::string rejection = t.status["rejected"][0];
        EXPECT_TRUE(rejection.starts_with(text::excerpt(hostile.id, 200) + ": ")) << rejection;
        EXPECT_NE(rejection.find(row.said != nullptr ? row.said : row.field), std::string::npos) << rejection;
        EXPECT_LT(rejection.size(), 1024u) << rejection.substr(0, 1024);
        // Read cut, the text is refused naming its whole length.
        if (row.field == std::string("id")) {
            EXPECT_EQ(rejection, text::excerpt(hostile.id, 200) + ": " + ID_REFUSED + "it is 8000012 bytes long)");
        } else if (row.said == nullptr) {
            EXPECT_TRUE(rejection.ends_with("(it is 8000000 bytes long)")) << rejection;
        }
        EXPECT_EQ(t.status["applying"], nlohmann::json::array());
        EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
        EXPECT_LT(took, 2 * baseline_took);
        EXPECT_LT(t.peak_kib, 2 * baseline_kib);
        EXPECT_LT(t.status_bytes, 64u * 1024);
    }
    RecordProperty("peak_kib normal", std::to_string(baseline_kib));
    RecordProperty("turn_ms normal", std::to_string(baseline_took.count()));
}

// An image as long as an answer allows is no reference a registry accepts: the assignment
// is refused at planning, naming the field, and the status file still reads back.
TEST_F(PodmanAnswers, AnImageThatFillsTheAnswerLeavesAReadableStatus) {
    auto running = assignment(IMAGE_POD, "running");
    running.image = "localhost/" + std::string(7'600'000, 'a');
    cp->set_assignments({running});
    Hostd daemon(root, {"run"}, measured_env(env()));
    // The second turn has written its status once the third heartbeat arrives.
    EXPECT_TRUE(cp->wait_for_requests(3, 120s)) << daemon.err();
    const auto peak_kib = peak_rss_kib(daemon.pid());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
    RecordProperty("peak_kib", std::to_string(peak_kib));
    EXPECT_LT(peak_kib, PEAK_LIMIT_KIB);
    EXPECT_LE(fs::file_size(status_file()), host_core::files::STATE_FILE_LIMIT);
    Hostd status(root, {"status"}, {});
    ASSERT_EQ(status.wait(), 0) << status.err();
    const auto shown = nlohmann::json::parse(status.out());
    EXPECT_TRUE(shown["last_error"].is_null()) << shown["last_error"];
    EXPECT_TRUE(shown["applying"].empty());
    // Read cut (past 4,096 characters), the image is refused naming its whole length.
    EXPECT_EQ(shown["rejected"], nlohmann::json::array({std::string(IMAGE_POD) + ": image is not a valid image reference "
                                                                                 "(it is 7600010 bytes long)"}));
}

// The publish settings' Docker configuration past its size or depth bound: the pulls of the
// turn fail at once naming the bound, and the run costs about what one with a small
// configuration does, measured in the same test, whose pull fails on a missing image.
TEST_F(PodmanAnswers, APublishDockerConfigPastItsBoundsIsRefusedWholeAtLittleCost) {
    constexpr std::size_t SIZE = 8'384'000;
    std::string nested = R"({"auths":{},"x":)" + std::string(SIZE / 2 - 20, '[') + std::string(SIZE / 2 - 20, ']') + "}";
    const struct {
        const char* name;
        std::string config;
        std::string bound;
    } rows[] = {
        {"8,384,000 [", std::string(SIZE, '['), "larger than 262144 bytes"},
        {"valid nesting of the same size", nested, "larger than 262144 bytes"},
        {"nesting within the size", std::string(200'000, '['), "nested deeper than 32 levels"},
    };
    auto running = assignment(IMAGE_POD, "running");
    running.image = "localhost/e2e-no-such-image";
    // One `run --once` with the publish settings' configuration `config`: how long it took.
    const auto measured_run = [&](const std::string& config) {
        remove_pod(IMAGE_POD);
        cp->set_assignments({running});
        dpod_record::HomeBuilderPublish publish;
        publish.docker_config_json = config;
        cp->set_builder_publish(publish);
        const auto started = std::chrono::steady_clock::now();
        auto t = turn();
        return std::pair{std::move(t), std::chrono::steady_clock::now() - started};
    };
    // The fastest run of each is compared, a small configuration's taken again before each
    // further try, so that a pause of a busy machine is not taken for the cost.
    auto baseline = std::chrono::steady_clock::duration::max();
    const auto small_run = [&] {
        const auto [small, took] = measured_run(R"({"auths":{}})");
        EXPECT_EQ(lines_with(small.log, "invalid host publish Docker config"), 0u) << small.log.substr(0, 4000);
        baseline = std::min(baseline, took);
    };
    small_run();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Turn t;
        auto took = std::chrono::steady_clock::duration::max();
        for (int round = 0;; ++round) {
            auto [measured, measured_took] = measured_run(row.config);
            t = std::move(measured);
            took = std::min(took, measured_took);
            if (took < 2 * baseline || round == 2) break;
            small_run();
        }
        RecordProperty("run_ms small", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count()));
        RecordProperty(std::string("peak_kib ") + row.name, std::to_string(t.peak_kib));
        RecordProperty(std::string("run_ms ") + row.name,
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, 2 * baseline);
        EXPECT_LT(t.peak_kib, PEAK_LIMIT_KIB);
        // Both containers' pulls fail with the one refusal of the document.
        const std::string refusal = "invalid host publish Docker config (" + row.bound + ")";
        EXPECT_EQ(lines_with(t.log, refusal), 2u) << t.log.substr(0, 4000);
        EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
    }
}

// One text of an answer filled with control characters, where an error quotes it (a
// `max_dpods` that is no number) and where action summaries, the engine's errors and the
// log quote it (an admitted assignment's image): the turn costs about what an empty answer
// does in memory, and in time what an answer as long does that quotes the text nowhere,
// `status` reads the file, and the log stays small.
TEST_F(PodmanAnswers, OneLongTextOfAnAnswerCostsAboutWhatAnEmptyAnswerDoes) {
    const std::string del(8'000'000, '\x7f');  // a JSON string may hold 0x7F as it is
    auto with_image = [&](std::string image) {
        auto a = assignment(IMAGE_POD, "running");
        a.image = std::move(image);
        return R"({"host":)" + *json_record::to_json(host) + R"(,"assignments":[)" + *json_record::to_json(a) + "]}";
    };
    struct Row {
        std::string name;
        std::string baseline;  // the same answer without the long text
        std::string answer;
        std::string last_error_start;  // empty: the turn succeeds
    };
    const std::vector<Row> rows = {
        {"max_dpods of 8,000,000 DEL bytes", empty_assignments(0),
         R"({"host":{"id":")" + host.id + R"(","max_dpods":")" + del + R"("},"assignments":[]})",
         "decode heartbeat response (invalid type: string " +
             text::escape_quoted(text::excerpt(del)) + ", expected u32 at line 1 column "},
        // The engine is handed the image (it has to be, to pull it), and fails on it as on
        // any image it cannot find.
        {"an admitted image of 7,600,000 DEL bytes", with_image("localhost/e2e-no-such-image"),
         with_image("localhost/" + std::string(7'600'000, '\x7f')), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        remove_pod(IMAGE_POD);
        cp->script(Answer::json(row.baseline));
        const auto empty = turn();
        RecordProperty("peak_kib baseline " + row.name, std::to_string(empty.peak_kib));
        RecordProperty("turn_ms baseline " + row.name, std::to_string(empty.took.count()));
        // The answer itself is read and parsed (8 MB), nothing of it is copied further: the
        // turn costs less than three times one of the baseline's answer made as long by the
        // same text under a key no record has, which is skipped where the text is decoded,
        // and quoted nowhere. The fastest of each is compared, taken in turn, so that a
        // pause of a busy machine is not taken for the cost.
        const std::string padded = row.baseline.substr(0, row.baseline.size() - 1) + R"(,"padding":")" +
                                   std::string(row.answer.size() - row.baseline.size() - 13, '\x7f') + "\"}";
        ASSERT_EQ(padded.size(), row.answer.size());
        std::chrono::milliseconds read_alone = std::chrono::milliseconds::max(), took = read_alone;
        Turn t;
        for (int round = 0; round < 3; ++round) {
            remove_pod(IMAGE_POD);
            cp->script(Answer::json(padded));
            const auto alone = turn();
            // Read whole, and a turn like the baseline's.
            EXPECT_TRUE(alone.status["last_error"].is_null()) << alone.status["last_error"];
            read_alone = std::min(read_alone, alone.took);
            remove_pod(IMAGE_POD);
            cp->script(Answer::json(row.answer));
            t = turn();
            took = std::min(took, t.took);
            if (took < 3 * read_alone) break;
        }
        RecordProperty("peak_kib " + row.name, std::to_string(t.peak_kib));
        RecordProperty("turn_ms " + row.name, std::to_string(took.count()));
        RecordProperty("turn_ms as long, quoted nowhere " + row.name, std::to_string(read_alone.count()));
        EXPECT_LT(took, 3 * read_alone);
        EXPECT_LT(t.peak_kib, empty.peak_kib + 96 * 1024);
        EXPECT_LT(t.status_bytes, 64u * 1024);
        EXPECT_LT(t.log.size(), 64u * 1024) << t.log.substr(0, 4000);
        EXPECT_LT(std::count(t.log.begin(), t.log.end(), '\n'), 30) << t.log.substr(0, 4000);
        const std::string status_text = t.status.dump();
        EXPECT_EQ(status_text.find(std::string(2 * text::SHOWN_TEXT_CHARS, '\x7f')), std::string::npos);
        if (!row.last_error_start.empty()) {
            ASSERT_TRUE(t.status["last_error"].is_string()) << status_text.substr(0, 2000);
            EXPECT_TRUE(t.status["last_error"].get<std::string>().starts_with(row.last_error_start))
                << t.status["last_error"];
            EXPECT_NE(t.log.find("host tick failed"), std::string::npos);
            EXPECT_NE(t.log.find("… (8000000 bytes)"), std::string::npos) << t.log.substr(0, 4000);
        } else {
            EXPECT_TRUE(t.status["last_error"].is_null()) << t.status["last_error"];
            // Quoted by the actions' summaries, or by a refusal of the image at planning.
            EXPECT_TRUE(t.log.find("… (7600010 bytes)") != std::string::npos || !t.status["rejected"].empty())
                << t.log.substr(0, 4000);
        }
    }
}

// A daemon that met a refused answer goes on: its next turn heartbeats and succeeds.
TEST_F(PodmanAnswers, TheTurnAfterARefusedAnswerHeartbeatsAgain) {
    cp->script(Answer::json(empty_assignments(1'000'000)));
    Hostd daemon(root, {"run"}, measured_env(env()));
    auto status_where = [&](auto&& holds) {
        for (auto until = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < until && !daemon.wait(100ms);) {
            std::error_code ec;
            if (!fs::exists(status_file(), ec)) continue;
            const auto text = read_file(status_file());
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (!parsed.is_discarded() && holds(parsed)) return true;
        }
        return false;
    };
    EXPECT_TRUE(status_where([](const nlohmann::json& s) { return s["last_error"].is_string(); }))
        << daemon.out() << daemon.err();
    EXPECT_TRUE(status_where([](const nlohmann::json& s) { return s["last_error"].is_null(); }))
        << daemon.out() << daemon.err();
    EXPECT_GE(cp->requests().size(), 2u);
    EXPECT_LT(peak_rss_kib(daemon.pid()), PEAK_LIMIT_KIB);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(60s), 0) << daemon.out() << daemon.err();
}

}  // namespace
}  // namespace morvane::e2e
