/*
 * Checks the records the daemon makes from its state: the heartbeat it sends, the assignments
 * after the host's own settings are applied, and the status file that one process writes and
 * another may read. The first tests call the building functions directly with small hand-made
 * inputs. The rest write a HostStatus, read it back and compare, with much attention to size: long
 * texts are cut, then lists shortened, then texts cut harder, so that the file stays within what
 * the reader accepts. The file tests share a fixture whose directory does not exist until
 * something is written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_core/run/daemon.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/run/status.hpp"
#include "dpod_record/host_json.hpp"
#include "json_record/writer.hpp"
#include "text/text.hpp"

namespace morvane::host_core::run {
namespace {

namespace fs = std::filesystem;

// Sets just what the tests below look at; name and generation keep their defaults.
plan::ObservedContainer container(std::string assignment, plan::Role role, bool running) {
    plan::ObservedContainer c;
    c.assignment = std::move(assignment);
    c.role = role;
    c.running = running;
    return c;
}

// The API version is the part that decides whether dpods are offered, so it alone varies.
docker::DockerProbe probe_with(std::optional<std::string> api_version) {
    docker::DockerProbe p;
    p.server_version = "27.0.1";
    p.api_version = std::move(api_version);
    p.cpu_millis = 8000;
    p.mem_mib = 16384;
    return p;
}

// `enabled` is left at its default, which the heartbeat below shows to be true.
config::HostConfig host_config() {
    config::HostConfig c;
    c.name = "studio";
    c.max_dpods = 3;
    c.roles = {"dpod"};
    c.builder.allowed = false;
    return c;
}

TEST(HeartbeatRequest, WithoutAProbeOffersNothing) {
    auto r = heartbeat_request(host_config(), std::nullopt, {});
    // The settings allow 3 dpods, but without a probe the offer is 0, as are CPU and memory. The
    // roles are still sent. The text is compared whole, so key order and the daemon version
    // written here count too.
    EXPECT_EQ(json_record::to_json(r).value(),
              R"({"name":"studio","os":"macos","arch":"x86_64","daemon_version":"0.1.51","docker_version":null,)"
              R"("tailnet_name":null,"max_dpods":0,"cpu_millis":0,"mem_mib":0,"roles":["dpod"],"enabled":true,)"
              R"("running_assignment_ids":[]})");
}

TEST(HeartbeatRequest, OffersDpodsOnlyOnASupportedEngine) {
    struct Case {
        std::optional<std::string> api_version;
        std::uint32_t max_dpods;
    };
    // 1.44 is the lowest version that is offered dpods. An absent version and the three-part
    // "1.44.0" count as unsupported, while "2.0" passes on its major number although 0 is less
    // than 44.
    const Case cases[] = {{"1.43", 0}, {std::nullopt, 0}, {"1.44.0", 0}, {"1.44", 3}, {"2.0", 3}};
    for (const auto& c : cases) {
        auto r = heartbeat_request(host_config(), probe_with(c.api_version), {});
        EXPECT_EQ(r.max_dpods, c.max_dpods) << c.api_version.value_or("none");
        EXPECT_EQ(r.docker_version, "27.0.1");
        EXPECT_EQ(r.cpu_millis, 8000u);
        EXPECT_EQ(r.mem_mib, 16384u);
    }
}

TEST(HeartbeatRequest, ReportsEachRunningAgentOnceInByteOrder) {
    // The second "a" is dropped as a repeat, "c" is a sidecar and "d" is not running. Of the rest
    // "B" comes first, as capitals precede small letters in byte order.
    auto r = heartbeat_request(host_config(), probe_with("1.44"),
                               {container("b", plan::Role::Agent, true), container("a", plan::Role::Agent, true),
                                container("B", plan::Role::Agent, true), container("a", plan::Role::Agent, true),
                                container("c", plan::Role::Sidecar, true), container("d", plan::Role::Agent, false)});
    EXPECT_EQ(r.running_assignment_ids, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(EffectiveAssignments, DisabledHostStopsWhatShouldRun) {
    auto cfg = host_config();
    std::vector<dpod_record::DpodHostAssignment> list(4);
    // Just the exact word "running" is turned to "stopped". A different case or a trailing space
    // is another value and passes through unchanged.
    const char* desired[] = {"running", "Running", "running ", "stopped"};
    for (int i = 0; i < 4; ++i) list[i].desired = desired[i];
    cfg.enabled = true;
    EXPECT_EQ(effective_assignments(cfg, list), list);
    cfg.enabled = false;
    auto out = effective_assignments(cfg, list);
    EXPECT_EQ(out[0].desired, "stopped");
    EXPECT_EQ(out[1].desired, "Running");
    EXPECT_EQ(out[2].desired, "running ");
    EXPECT_EQ(out[3].desired, "stopped");
}

TEST(AssignmentStatus, CapsAndRunningContainersOfThatAssignmentOnly) {
    // The assignment asks for 1500 thousandths of a CPU, which is 1.5 and below the cap of 4, so
    // 1.5 is shown. It sets no memory of its own, so the cap of 8192 is shown. In the path,
    // "Env.1" becomes "env-1".
    plan::HostLimits limits{.data_dir = "/data", .cpus_per_dpod = 4, .memory_mib_per_dpod = 8192};
    dpod_record::DpodHostAssignment a;
    a.id = "a1";
    a.environment_id = "Env.1";
    a.instance_name = "i";
    a.desired = "running";
    a.generation = 7;
    a.cpu_millis = 1500;
    // Agent "a1" is listed but not running, and the running agent belongs to "a2", so neither may
    // set `agent_running`.
    auto s = assignment_status(a, limits,
                               {container("a1", plan::Role::Sidecar, true), container("a1", plan::Role::Agent, false),
                                container("a2", plan::Role::Agent, true)});
    EXPECT_EQ(s.id, "a1");
    EXPECT_EQ(s.generation, 7);
    EXPECT_FALSE(s.agent_running);
    EXPECT_TRUE(s.sidecar_running);
    EXPECT_EQ(s.ai_dir, "/data/env-1/ai");
    EXPECT_EQ(s.cpus, 1.5);
    EXPECT_EQ(s.memory_mib, 8192u);

    // A limit of 0 means no cap, and with no request either the status shows 0 rather than a
    // made-up figure.
    plan::HostLimits uncapped{.data_dir = "/data", .cpus_per_dpod = 0, .memory_mib_per_dpod = 0};
    a.cpu_millis = 0;
    auto free = assignment_status(a, uncapped, {});
    EXPECT_EQ(free.cpus, 0.0);
    EXPECT_EQ(free.memory_mib, 0u);
}

struct StatusFile : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("morvane-status-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory "nested" is not created by the fixture, so `write_status` has to create the
    // missing parents itself.
    fs::path path = dir / "nested" / "status.json";
    void TearDown() override { fs::remove_all(dir); }
    // Places a file as it might be found on disk, creating the directories first because
    // std::ofstream does not.
    void put(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

TEST_F(StatusFile, FreshRecordWritesEveryKeyWithItsEmptyValue) {
    HostStatus s;
    s.daemon_version = "0.1.51";
    s.name = "studio";
    s.enabled = true;
    s.last_attempt_ms = 1700000000123;
    s.max_dpods = 2;
    s.cpus_per_dpod = 2;
    s.memory_mib_per_dpod = 8192;
    s.data_dir = "/data";
    ASSERT_TRUE(write_status(path, s).has_value());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared byte for byte: two-space indent, no line end after the last brace, and a whole
    // number in a float field written as 2.0. `not_shown`, which a shortened record sets, has no
    // key here.
    EXPECT_EQ(text, R"({
  "daemon_version": "0.1.51",
  "name": "studio",
  "host_id": null,
  "enabled": true,
  "docker": null,
  "last_attempt_ms": 1700000000123,
  "last_success_ms": null,
  "last_error": null,
  "assignments": [],
  "rejected": [],
  "action_errors": [],
  "applying": [],
  "max_dpods": 2,
  "cpus_per_dpod": 2.0,
  "memory_mib_per_dpod": 8192,
  "data_dir": "/data",
  "backup_interval_mins": 0,
  "backup_running": null,
  "backups": [],
  "builder": null
})");
    // The finished write leaves no temporary file under this name.
    EXPECT_FALSE(fs::exists(dir / "nested" / "status.json.tmp"));
    auto back = read_status(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, s);
}

TEST_F(StatusFile, FilledRecordReadsBackEqualAndALeftoverTempFileIsLeftAlone) {
    // Puts an empty status file in place, so the write below has an existing file to replace.
    put("");
    // A leftover of this name must neither block the write nor be used by it, which the unchanged
    // content at the end proves.
    std::ofstream(dir / "nested" / "status.json.tmp") << "half a file";
    HostStatus s;
    s.host_id = "h";
    s.docker = docker::DockerProbe{.server_version = "27", .api_version = "1.47", .os = std::nullopt,
                                   .cpu_millis = 4000, .mem_mib = 2048};
    AssignmentStatus a;
    a.id = "a";
    a.cpus = 1.5;
    s.assignments = {a};
    s.rejected = {"b: assignment is for a different host"};
    // Mixes set and unset optionals, so an unset one that came back as an empty value would break
    // the comparison.
    s.backups = {services::BackupRecord{.environment_id = "e", .ai_dir = "/d", .last_attempt_ms = 5,
                                        .last_success_ms = std::nullopt, .last_forget_ms = 3,
                                        .last_snapshot = "abc", .last_added_bytes = 10,
                                        .last_error = std::nullopt}};
    builder::BuilderStatus b;
    b.phase = "running";
    b.slot = 2;
    s.builder = b;
    ASSERT_TRUE(write_status(path, s).has_value());
    auto back = read_status(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, s);
    std::ifstream leftover(dir / "nested" / "status.json.tmp");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(leftover), {}), "half a file");
}

// A record too large for the status file (an answer's long image repeated in the action
// summaries) keeps the first entries of its lists, half as many each round until it fits.
TEST(StatusText, ARecordOverTheLimitKeepsTheFirstEntriesOfItsLists) {
    constexpr std::size_t LIMIT = 4000;
    HostStatus s;
    s.assignments.resize(4);
    s.rejected = {"r1", "r2", "r3"};
    s.action_errors = {"e1"};
    // The record with `applying` whose last entry is grown until the text is `size` bytes.
    auto sized = [&](std::vector<std::string> applying, std::size_t size) {
        HostStatus r = s;
        r.applying = std::move(applying);
        // Each 'j' adds one byte to the text, so the record comes out at exactly `size`. The
        // record must not be longer than that beforehand, or the unsigned subtraction would wrap.
        r.applying.back().append(size - status_text(r, "size")->size(), 'j');
        return r;
    };
    // Builds the expected record from the full one: the lists as shortened, with their closing
    // entries given by the caller, and the note of what was left out.
    auto kept = [](HostStatus r, std::size_t assignments, std::vector<std::string> rejected,
                   std::vector<std::string> applying, std::vector<std::string> action_errors, std::string not_shown) {
        r.assignments.resize(assignments);
        r.rejected = std::move(rejected);
        r.applying = std::move(applying);
        r.action_errors = std::move(action_errors);
        r.not_shown = "left out to fit 4000 bytes: " + not_shown;
        return r;
    };
    const std::string half(LIMIT / 2, 'i');
    const auto at_limit = sized({"create a from " + half, "create b from "}, LIMIT);
    const auto byte_over = sized({"create a from " + half, "create b from "}, LIMIT + 1);
    const auto two_halves = sized({"create a from " + half, "create b from "}, LIMIT + LIMIT / 2);
    const auto one_over = sized({"create c from "}, 2 * LIMIT);
    struct Row {
        std::string name;
        HostStatus record;
        HostStatus written;
    };
    // One cap holds for the lists together and falls 2, 1, 0. At 4001 bytes a cap of 2 is enough:
    // two assignments and "r3" go. At 6000 the two long actions still do not fit, so the cap falls
    // to 1. A single entry of nearly 8000 bytes needs a cap of 0, which empties the other lists
    // too.
    const std::vector<Row> rows = {
        {"at the limit", at_limit, at_limit},
        {"a byte over", byte_over,
         kept(byte_over, 2, {"r1", "r2", "and 1 more not shown"}, byte_over.applying, {"e1"},
              "2 of 4 assignments, 1 of 3 rejected")},
        {"two entries over the limit", two_halves,
         kept(two_halves, 1, {"r1", "and 2 more not shown"}, {"create a from " + half, "and 1 more not shown"}, {"e1"},
              "3 of 4 assignments, 2 of 3 rejected, 1 of 2 applying")},
        {"one entry over the limit alone", one_over,
         kept(one_over, 0, {"and 3 more not shown"}, {"and 1 more not shown"}, {"and 1 more not shown"},
              "4 of 4 assignments, 3 of 3 rejected, 1 of 1 action_errors, 1 of 1 applying")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Texts kept whole here: this is about the lists alone.
        auto text = readable_status_text(row.record, LIMIT, 2 * LIMIT);
        ASSERT_TRUE(text.has_value());
        EXPECT_LE(text->size(), LIMIT);
        EXPECT_EQ(*text, status_text(row.written, "expected").value());
    }
}

// `status` reads the file back whatever a turn held: at the real limit, through the file.
TEST_F(StatusFile, ARecordOverTheStateFileLimitIsWrittenSoThatItReadsBack) {
    HostStatus s;
    // Each text is half the limit, so with the rest of the record they pass it. Cutting the texts
    // is enough to make it fit, so both entries remain in the list.
    s.applying = {std::string(files::STATE_FILE_LIMIT / 2, 'a'), std::string(files::STATE_FILE_LIMIT / 2, 'b')};
    ASSERT_TRUE(write_status(path, s).has_value());
    EXPECT_LE(fs::file_size(path), files::STATE_FILE_LIMIT);
    auto back = read_status(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // A plain comparison in EXPECT_TRUE, so a mismatch does not print the long texts.
    EXPECT_TRUE(back->applying == (std::vector<std::string>{text::excerpt(s.applying[0], text::SHOWN_TEXT_CHARS),
                                                            text::excerpt(s.applying[1], text::SHOWN_TEXT_CHARS)}));
}

// Every text of the record, not only the lists' entries, is cut to what the file shows of
// one text: a record whose every text holds 8,000,000 control characters still gives a
// small file that reads back, each text its first characters and its length.
TEST_F(StatusFile, EveryTextIsCutSoThatAnyRecordReadsBack) {
    const std::string del(8'000'000, '\x7f');
    const std::string shown = text::excerpt(del, text::SHOWN_TEXT_CHARS);
    HostStatus s;
    // The chain assigns from right to left, and `emplace` creates each optional's text so that it
    // can be assigned through.
    s.name = s.host_id.emplace() = s.last_error.emplace() = s.data_dir = s.backup_running.emplace() = del;
    AssignmentStatus a;
    a.id = a.environment_id = a.instance_name = a.desired = a.ai_dir = del;
    s.assignments = {a, a};
    s.rejected = s.action_errors = s.applying = {del, del, del};
    s.backups = {services::BackupRecord{.environment_id = del, .ai_dir = del, .last_attempt_ms = 5,
                                        .last_success_ms = std::nullopt, .last_forget_ms = std::nullopt,
                                        .last_snapshot = del, .last_added_bytes = 1, .last_error = del}};
    builder::BuilderStatus b;
    b.name = b.builder_id = b.platform = b.phase = b.work_dir = del;
    b.binary_revision = b.last_error = del;
    s.builder = b;
    s.docker = docker::DockerProbe{.server_version = del, .api_version = del, .os = del, .cpu_millis = 1, .mem_mib = 1};

    // Against a copy of the record, made here and now: the write may make one too, while
    // going through every character of every text would take some fifteen times as long.
    // The fastest of each is compared, copies and writes taken in turn, so that a pause of
    // a busy machine in one write is not taken for the write's own cost; a write that is
    // slow every time stays slow.
    using Clock = std::chrono::steady_clock;
    HostStatus expected;
    Clock::duration copied = Clock::duration::max(), written = Clock::duration::max();
    for (int round = 0; round < 3; ++round) {
        // Emptied outside the timed part, so the copy has to allocate anew each round. Assigning
        // over the previous round's texts could reuse their memory and make the copy look too
        // cheap.
        expected = HostStatus{};
        auto started = Clock::now();
        expected = s;
        copied = std::min(copied, Clock::now() - started);
        started = Clock::now();
        ASSERT_TRUE(write_status(path, s).has_value());
        written = std::min(written, Clock::now() - started);
        // One round within the bound settles the check below, so the costly remaining rounds are
        // skipped.
        if (written < 5 * copied) break;
    }
    EXPECT_LT(written, 5 * copied) << "the fastest write took " << written / std::chrono::milliseconds(1)
                                   << " ms, the fastest copy " << copied / std::chrono::milliseconds(1) << " ms";
    // 44 texts of 2,000 escaped characters (six bytes each) and their lengths.
    EXPECT_LT(fs::file_size(path), 44u * (6 * text::SHOWN_TEXT_CHARS + 40) + 2000);
    auto back = read_status(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // `expected` still holds the last full copy of the record. Its texts are now replaced by their
    // cut form, while the numbers and unset fields stay as copied.
    expected.name = *expected.host_id = *expected.last_error = expected.data_dir = *expected.backup_running = shown;
    for (auto& e : expected.assignments) e.id = e.environment_id = e.instance_name = e.desired = e.ai_dir = shown;
    expected.rejected = expected.action_errors = expected.applying = {shown, shown, shown};
    auto& r = expected.backups[0];
    r.environment_id = r.ai_dir = *r.last_snapshot = *r.last_error = shown;
    auto& eb = *expected.builder;
    eb.name = eb.builder_id = eb.platform = eb.phase = eb.work_dir = *eb.binary_revision = *eb.last_error = shown;
    auto& ed = *expected.docker;
    *ed.server_version = *ed.api_version = *ed.os = shown;
    EXPECT_EQ(*back, expected);
}

// A record that does not fit even with its lists emptied has every text cut harder: the
// text stays within the limit and reads back, each text a shorter start and its length.
TEST_F(StatusFile, TextsAreCutHarderWhenTheListsAloneDoNotFit) {
    const std::string del(100'000, '\x7f');
    HostStatus s;
    s.name = s.last_error.emplace() = s.data_dir = del;
    s.docker = docker::DockerProbe{.server_version = del, .api_version = del, .os = del, .cpu_millis = 1, .mem_mib = 1};
    // Emptying this list is the first remedy; the six texts outside it are what forces the harder
    // cut.
    s.applying = {del, del};
    struct Row {
        std::size_t limit;
        std::size_t most_chars;  // the most each text keeps of its start
    };
    // Six texts of 2,000 characters (DEL is one byte in JSON) pass 5,000 bytes.
    const std::vector<Row> rows = {{20'000, 2000}, {5'000, 500}, {1'000, 62}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        auto text = readable_status_text(s, row.limit);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_LE(text->size(), row.limit);
        put(*text);
        auto back = read_status(path);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        for (const std::string* t : {&back->name, &*back->docker->os, &*back->docker->server_version}) {
            // An excerpt of no characters is just the mark and the length, so taking its size away
            // leaves the characters kept. This works because each character here is one byte and
            // the length part is the same for every cut.
            const std::size_t kept = t->size() - text::excerpt(del, 0).size();
            EXPECT_LE(kept, row.most_chars);
            EXPECT_TRUE(*t == text::excerpt(del, kept)) << t->size();
        }
    }
    // Too small for the keys alone, so no cutting helps and the call has to fail instead of giving
    // a text over the limit.
    auto unfit = readable_status_text(s, 100);
    ASSERT_FALSE(unfit.has_value());
    EXPECT_EQ(unfit.error().display(), "host status does not fit in 100 bytes");
}

TEST_F(StatusFile, ReaderRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads
    };
    // Top-level keys may be missing, but a `docker` object must have its `cpu_millis`. The number
    // 4294967296 is 2^32, one more than 32 bits hold. Where the expected error ends early, the
    // rest of the message is left open.
    const Case cases[] = {
        {"missing keys take empty values", R"({"name":"x"})", nullptr},
        {"unknown keys are skipped", R"({"name":"x","extra":{"a":[1]}})", nullptr},
        {"null optional", R"({"host_id":null,"docker":null,"builder":null})", nullptr},
        {"float field takes any number", R"({"cpus_per_dpod":3})", nullptr},
        {"repeated key", R"({"name":"x","name":"y"})", "decode host status (duplicate field `name`"},
        {"null name", R"({"name":null})", "decode host status (invalid type: null, expected a string"},
        {"docker without cpu_millis", R"({"docker":{"mem_mib":1}})", "decode host status (missing field `cpu_millis`"},
        {"max_dpods out of range", R"({"max_dpods":4294967296})", "decode host status ("},
        {"trailing text", R"({} x)", "decode host status (trailing characters"},
    };
    for (const auto& c : cases) {
        put(c.text);
        auto r = read_status(path);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": " << r.error().display();
        }
    }
}

// Nothing has been written, so even the directory is absent, and the error has to name the path
// that was tried.
TEST_F(StatusFile, MissingFileNamesThePath) {
    auto r = read_status(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("read " + path.string() + " (")) << r.error().display();
}

TEST_F(StatusFile, UnwritableDirectoryFailsWithTheCreateContext) {
    // Called for its side effect of creating `dir`, without which the plain file "file" could not
    // be made. That file then stands where the status file's directory should go, so the write
    // fails at creating it.
    put("");
    auto blocked = dir / "file" / "status.json";
    std::ofstream(dir / "file") << "not a directory";
    auto r = write_status(blocked, HostStatus{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("create " + (dir / "file").string() + " (")) << r.error().display();
}

}  // namespace
}  // namespace morvane::host_core::run
