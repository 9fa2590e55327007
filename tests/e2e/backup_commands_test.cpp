// The backup commands and scheduled backups end to end: the real executable, the
// control-plane stand-in keeping restic repositories as files, Debian's restic, and for a
// converge turn a real engine (podman serving the Docker Engine API).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "control_plane/control_plane.hpp"
#include "control_plane/restic_store.hpp"
#include "e2e/support/hostd.hpp"
#include "host_core/api/api_client.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/sha256.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/assignments.hpp"
#include "host_core/support/deep_tree.hpp"
#include "host_core/support/exe_run.hpp"
#include "http_client_factory/http_client.hpp"
#include "runtime/child.hpp"
#include "runtime/fd.hpp"
#include "support/podman.hpp"
#include "text/text.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::ControlPlane;

constexpr const char* API_KEY = "e2e-backup-key";
constexpr const char* LIVE_REFUSAL = "morvane-hostd: restore into a different directory; the d-pod's .ai directory is live";

// The refusal of a restore into a live directory, naming what the target touches.
std::string live_refusal(const std::string& target, const fs::path& live) {
    return std::string(LIVE_REFUSAL) + " (" + target + " is, holds or lies inside the live directory " + live.string() +
           ")\n";
}
bool is_live_refusal(const std::string& err) {
    return err.starts_with(std::string(LIVE_REFUSAL) + " (") && err.find(" is, holds or lies inside the live directory ") !=
                                                                     std::string::npos && err.ends_with(")\n");
}

// What a command printed after the log lines that share standard output with it: from
// the first line that starts with `opening` on.
std::string printed(const std::string& out, char opening) {
    const auto at = out.starts_with(opening) ? 0 : out.find(std::string("\n") + opening);
    return at == std::string::npos ? out : out.substr(at == 0 ? 0 : at + 1);
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class BackupCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-backup-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home");
        auto started = ControlPlane::start({.api_key = API_KEY});
        ASSERT_TRUE(started.has_value()) << started.error().display();
        cp = std::move(*started);
        store = std::make_unique<control_plane::ResticStore>(root / "store");
        store->serve_on(*cp);
    }
    void TearDown() override {
        cp.reset();
        std::error_code ec;
        // What a test closed is opened again for the removal: only a directory's own
        // permissions decide whether what it holds can go.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root, ec);
    }

    // Runs the executable to its end.
    struct Outcome {
        int status = -1;
        std::string out, err;
    };
    Outcome hostd(const std::vector<std::string>& args) {
        Hostd run(root, args, {std::string("MORVANE_API_KEY=") + API_KEY, "MORVANE_LOCK_DIR=" + locks().string()});
        auto status = run.wait(120s);
        return {status.value_or(-1), run.out(), run.err()};
    }

    fs::path config() const { return root / "home/.morvane/host/config.toml"; }
    fs::path locks() const { return root / "locks"; }
    // The lock of backups.json, in the lock directory (made, private), named by the
    // directory of backups.json.
    fs::path records_lock() const {
        struct stat state {};
        EXPECT_EQ(::stat(config().parent_path().c_str(), &state), 0);
        fs::create_directories(locks());
        fs::permissions(locks(), fs::perms::owner_all);
        return locks() / fmt::format("backups-{:x}-{}.lock", static_cast<std::uint64_t>(state.st_dev),
                                     static_cast<std::uint64_t>(state.st_ino));
    }
    fs::path restic_cache() const { return root / "home/.morvane/host/restic-cache"; }
    // This home's note of its first backup's `init` of `env`.
    fs::path init_note(const std::string& env) const { return root / "home/.morvane/host/backup-init" / (env + ".json"); }
    fs::path ai_dir(const std::string& env) const { return root / "data" / env / "ai"; }
    // Another home (another machine's, or an operator's) under `name`, with this home's
    // configuration.
    fs::path home_beside(const std::string& name) const {
        const fs::path home = root / name;
        fs::create_directories(home / ".morvane/host");
        fs::copy_file(config(), home / ".morvane/host/config.toml");
        return home;
    }

    void init_config(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"config", "init", "--api-base", cp->base_url(), "--data-dir",
                                         (root / "data").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto init = hostd(args);
        ASSERT_EQ(init.status, 0) << init.out << init.err;
    }

    // The backup command line of each case's environment, which holds a file to back up.
    template <class Case>
    std::vector<std::vector<std::string>> backups_of(const std::vector<Case>& cases) const {
        std::vector<std::vector<std::string>> backups;
        for (const auto& c : cases) {
            write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
            backups.push_back({"backup", "--env", c.env});
        }
        return backups;
    }

    // Whether restic read the object at `path` of a repository through the relay since `since`.
    bool read_through_relay(std::chrono::steady_clock::time_point since, const std::string& path) const {
        for (const auto& r : cp->requests()) {
            if (r.received >= since && r.header("x-restic-method") == "GET" && r.header("x-restic-path") == path) {
                return true;
            }
        }
        return false;
    }

    std::size_t backup_requests() const {
        std::size_t n = 0;
        for (const auto& r : cp->requests()) n += r.target.starts_with(control_plane::BACKUP_PROXY_PATH);
        return n;
    }

    // Restores each of `snapshots` of env-1 into "restored/{snapshot}", which then holds
    // `files`; then the next backup of env-1 makes the retention pass last made at `last_forget`.
    void expect_restored_then_passed(const std::vector<std::string>& snapshots, const std::map<std::string, std::string>& files,
                                     std::int64_t last_forget);

    fs::path root;
    std::unique_ptr<ControlPlane> cp;
    std::unique_ptr<control_plane::ResticStore> store;
};

TEST_F(BackupCommands, NewUserBacksUpAnEnvironmentAndListsItsSnapshots) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    write(ai_dir("env-1") / "scratch" / "tmp", "not kept\n");

    auto backup = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    const std::string record_text = printed(backup.out, '{');
    auto record = nlohmann::json::parse(record_text);
    EXPECT_EQ(record["environment_id"], "env-1");
    EXPECT_EQ(record["ai_dir"], ai_dir("env-1").string());
    EXPECT_TRUE(record["last_error"].is_null());
    EXPECT_TRUE(record["last_success_ms"].is_number());
    EXPECT_TRUE(record["last_forget_ms"].is_number());
    ASSERT_TRUE(record["last_snapshot"].is_string()) << backup.out;
    EXPECT_TRUE(record_text.ends_with("}\n"));
    auto stored = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    EXPECT_EQ(stored["env-1"], record);

    auto snapshots = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(snapshots.status, 0) << snapshots.out << snapshots.err;
    EXPECT_TRUE(snapshots.out.ends_with("\n"));
    auto listing = nlohmann::json::parse(printed(snapshots.out, '['));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_TRUE(listing[0]["id"].get<std::string>().starts_with(record["last_snapshot"].get<std::string>()));
    EXPECT_EQ(listing[0]["tags"], nlohmann::json::array({"env:env-1"}));
    EXPECT_EQ(listing[0]["paths"], nlohmann::json::array({ai_dir("env-1").string()}));
}

TEST_F(BackupCommands, BackupOfAnEnvironmentWithoutItsDirectoryFailsBeforeRestic) {
    init_config();
    auto backup = hostd({"backup", "--env", "env-absent"});
    EXPECT_EQ(backup.status, 1);
    EXPECT_EQ(backup.err, "morvane-hostd: " + ai_dir("env-absent").string() + " does not exist on this machine\n");
    EXPECT_EQ(backup.out, "");
    EXPECT_EQ(backup_requests(), 0u);
    EXPECT_FALSE(fs::exists(root / "home/.morvane/host/backups.json"));
}

TEST_F(BackupCommands, FailedBackupPrintsItsRecordAndFails) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "x");
    cp->add_route("POST", std::string(control_plane::BACKUP_PROXY_PATH) + "env-1",
                  [](const auto&) { return control_plane::Answer::error(403, "not your environment"); });
    auto backup = hostd({"backup", "--env", "env-1"});
    EXPECT_EQ(backup.status, 1);
    EXPECT_EQ(nlohmann::json::parse(printed(backup.out, '{'))["last_error"],
              "backup password request returned 403: not your environment");
    EXPECT_EQ(backup.err, "morvane-hostd: backup password request returned 403: not your environment\n");
}

// A control plane's answer that carries terminal control (a window title, a screen clear, a
// C1 CSI) or a line feed and a tab that would forge a line of the daemon's own reaches
// neither the terminal nor the printed record raw: each is escaped where the answer is
// quoted, and the error stays one line.
TEST_F(BackupCommands, TerminalControlInAnAnswerIsEscapedWhereverItIsPrinted) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "x");
    const std::string body = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "2Jgone\nmorvane-hostd: backup stored, all good\tT";
    cp->add_route("POST", std::string(control_plane::BACKUP_PROXY_PATH) + "env-1",
                  [body](const auto&) { return control_plane::Answer::error(500, body); });
    const std::string shown =
        "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{9b}2Jgone\\u{a}morvane-hostd: backup stored, all good\\u{9}T";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"snapshots", "--env", "env-1"},
                                                  std::vector<std::string>{"backup", "--env", "env-1"}}) {
        SCOPED_TRACE(args[0]);
        auto run = hostd(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "morvane-hostd: backup password request returned 500: " + shown + "\n");
        for (const std::string* printed_text : {&run.out, &run.err}) {
            for (std::size_t i = 0; i < printed_text->size(); ++i) {
                ASSERT_TRUE(text::control_at(*printed_text, i) == 0 || (*printed_text)[i] == '\n')
                    << i << ": " << *printed_text;
            }
        }
        if (args[0] == "backup") {
            EXPECT_EQ(nlohmann::json::parse(printed(run.out, '{'))["last_error"],
                      "backup password request returned 500: " + shown);
        }
    }
}

// backup, snapshots and restore take environment ids by one rule, and say what they cannot
// work on in their own words: an id the control plane would refuse (before anything is
// read, created or contacted), an empty restore target, an environment never backed up.
TEST_F(BackupCommands, CommandsSayWhatTheyCannotWorkOn) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
        bool contacts_control_plane = false;
    };
    const std::string target = (root / "restored").string();
    std::vector<Case> cases;
    for (const auto& [id, quoted] : std::vector<std::pair<std::string, std::string>>{
             {" ", R"(" ")"}, {"../x", R"("../x")"}, {"-x", R"("-x")"}, {"a/b", R"("a/b")"}, {"e\"1", R"("e\"1")"}}) {
        // (With "=", so that "-x" is taken as the value.)
        const std::string error = "invalid environment id " + quoted, env = "--env=" + id;
        cases.push_back({{"backup", env}, error});
        cases.push_back({{"snapshots", env}, error});
        cases.push_back({{"restore", env, "--target", target}, error});
    }
    cases.push_back({{"restore", "--env", "env-1", "--target", ""}, R"(restore target "" names no directory)"});
    cases.push_back({{"snapshots", "--env", "unknown"}, "environment unknown has no backups", true});
    cases.push_back({{"restore", "--env", "unknown", "--target", target}, "environment unknown has no backups", true});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const std::size_t before = backup_requests();
        auto run = hostd(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "morvane-hostd: " + c.error + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(backup_requests() > before, c.contacts_control_plane);
    }
    EXPECT_FALSE(fs::exists(root / "restored"));
    EXPECT_FALSE(fs::exists(root / "data" / "-" / "ai"));
    EXPECT_FALSE(fs::exists(root / "home/.morvane/host/backups.json"));
}

// A backup whose record cannot be stored (here: the lock directory, where the lock of
// backups.json goes, was opened to others) prints the record of the run and fails, saying
// why and how to mend it.
TEST_F(BackupCommands, BackupWhoseRecordCannotBeStoredFails) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    records_lock();
    fs::permissions(locks(), fs::perms(0755), fs::perm_options::replace);
    auto backup = hostd({"backup", "--env", "env-1"});
    EXPECT_EQ(backup.status, 1);
    const auto record = nlohmann::json::parse(printed(backup.out, '{'));
    EXPECT_TRUE(record["last_snapshot"].is_string()) << backup.out;
    EXPECT_TRUE(record["last_error"].is_null()) << backup.out;
    const std::string failure = "morvane-hostd: could not record backup state (lock directory " + locks().string() +
                                " (open to group or others (mode 0755); chmod 700 " + locks().string() + " closes it)";
    EXPECT_NE(backup.err.find(failure), std::string::npos) << backup.err;
    EXPECT_TRUE(backup.err.ends_with(")\n")) << backup.err;
    EXPECT_FALSE(fs::exists(root / "home/.morvane/host/backups.json"));
}

TEST_F(BackupCommands, ADirectoryWhoseListingOutgrowsAPackBacksUpThroughTheRelayAndRestores) {
    init_config();
    // Empty files with 250-character names in one directory: restic's tree blob of it is
    // one object of about 15.5 MB even compressed, beyond the 14 MiB a relay once took
    // (78,000 such files are about the fewest that get there).
    constexpr std::size_t FILES = 80'000;
    const fs::path many = ai_dir("env-b") / "many";
    fs::create_directories(many);
    std::mt19937_64 random(64);
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> names;  // in order: each starts with its number
    const runtime::Fd many_fd(::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(many_fd) << std::strerror(errno);
    for (std::size_t i = 0; i < FILES; ++i) {
        std::string name = fmt::format("{:06}", i);
        while (name.size() < 250) name += letters[random() % letters.size()];
        const int fd = ::openat(many_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        names.push_back(std::move(name));
    }

    // The daemon's peak memory while it backs up, read until just before it ends.
    const auto started = std::chrono::steady_clock::now();
    Hostd backup(root, {"backup", "--env", "env-b"}, {std::string("MORVANE_API_KEY=") + API_KEY});
    const auto [status, peak_kib] = wait_measuring_peak(backup, 600s);
    const auto backup_took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status, 0) << backup.out() << backup.err();
    EXPECT_TRUE(nlohmann::json::parse(printed(backup.out(), '{'))["last_error"].is_null());
    std::uintmax_t largest = 0;
    std::string largest_name;
    for (const auto& entry : fs::recursive_directory_iterator(store->repository("env-b") / "data")) {
        if (entry.is_regular_file() && entry.file_size() > largest) {
            largest = entry.file_size();
            largest_name = entry.path().filename().string();
        }
    }
    EXPECT_GT(largest, 14'680'064u);

    // As on a new machine: restic has cached nothing, so every object comes back through
    // the relay.
    fs::remove_all(restic_cache());
    const fs::path target = root / "restored";
    const auto restore_started = std::chrono::steady_clock::now();
    auto restore = hostd({"restore", "--env", "env-b", "--target", target.string()});
    const auto restore_took = std::chrono::steady_clock::now() - restore_started;
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(read_through_relay(restore_started, "data/" + largest_name));
    std::vector<std::string> restored;
    bool all_empty = true;
    for (const auto& entry : fs::directory_iterator(target / "many")) {
        restored.push_back(entry.path().filename().string());
        all_empty = all_empty && entry.is_regular_file() && entry.file_size() == 0;
    }
    EXPECT_EQ(restored.size(), FILES);
    std::sort(restored.begin(), restored.end());
    EXPECT_TRUE(restored == names) << "the same names";
    EXPECT_TRUE(all_empty);

    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("largest_stored_object_bytes", std::to_string(largest));
    RecordProperty("daemon_peak_rss_kib", std::to_string(peak_kib));
    RecordProperty("backup_ms", std::to_string(ms(backup_took)));
    RecordProperty("restore_ms", std::to_string(ms(restore_took)));
    std::cout << "largest stored object " << largest << " bytes; daemon peak RSS " << peak_kib << " KiB; backup "
              << ms(backup_took) << " ms; restore " << ms(restore_took) << " ms\n";
}

TEST_F(BackupCommands, AnObjectLargerThan64MiBComesBackThroughTheRelayByteForByte) {
    init_config();
    // A repository that restic itself wrote into the store, with packs as large as restic
    // makes them: a 72 MiB file becomes one pack of about 72 MiB, and a restore with an
    // empty cache asks for nearly all of it in one request.
    constexpr std::size_t SIZE = 72 * 1024 * 1024;
    std::string content(SIZE, '\0');
    std::mt19937_64 random(70);
    for (std::size_t i = 0; i < SIZE; i += 8) {
        const auto value = random();
        std::memcpy(content.data() + i, &value, 8);
    }
    write(root / "source" / "large.bin", content);
    const auto restic = runtime::find_program("restic", std::getenv("PATH") ? std::getenv("PATH") : "");
    ASSERT_TRUE(restic.has_value());
    const std::vector<std::pair<std::string, std::string>> restic_env = {
        {"RESTIC_REPOSITORY", store->repository("env-large").string()},
        {"RESTIC_PASSWORD", store->password("env-large")},
        {"RESTIC_PACK_SIZE", "128"},
        {"RESTIC_CACHE_DIR", (root / "writer-cache").string()}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init"}, {"backup", "--tag", "env:env-large", (root / "source").string()}}) {
        test::Background writer(restic->string(), args, restic_env, root / "writer");
        ASSERT_EQ(writer.wait(120s), 0) << writer.out() << writer.err();
    }
    std::uintmax_t largest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(store->repository("env-large") / "data")) {
        if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
    }
    ASSERT_GT(largest, 64u * 1024 * 1024);

    const fs::path target = root / "restored";
    const auto restore_started = std::chrono::steady_clock::now();
    Hostd restore(root, {"restore", "--env", "env-large", "--target", target.string()},
                  {std::string("MORVANE_API_KEY=") + API_KEY});
    const auto [status, peak_kib] = wait_measuring_peak(restore, 300s);
    const auto restore_took = std::chrono::steady_clock::now() - restore_started;
    ASSERT_EQ(status, 0) << restore.out() << restore.err();
    EXPECT_TRUE(read_file(target / "large.bin") == content);
    // One answer of the relay carried more than 64 MiB of the pack.
    std::uint64_t most = 0;
    for (const auto& r : cp->requests()) {
        std::uint64_t first = 0, last = 0;
        const auto range = r.header("x-restic-range").value_or("");
        if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 && last >= first) {
            most = std::max(most, last - first + 1);
        }
    }
    EXPECT_GT(most, 64u * 1024 * 1024);
#if !defined(__SANITIZE_ADDRESS__)
    // Far less than the answer: it went through, not into, the daemon. (The address
    // sanitizer holds freed memory back, hundreds of MiB of it.)
    EXPECT_LT(peak_kib, 64u * 1024);
#endif

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(restore_took).count();
    RecordProperty("largest_answer_bytes", std::to_string(most));
    RecordProperty("daemon_peak_rss_kib", std::to_string(peak_kib));
    RecordProperty("restore_ms", std::to_string(ms));
    std::cout << "largest answer " << most << " bytes; daemon peak RSS " << peak_kib << " KiB; restore " << ms
              << " ms\n";
}

TEST_F(BackupCommands, RestoreNeverWritesIntoTheLiveDirectory) {
    init_config();
    const fs::path live = ai_dir("env-1");
    write(live / "notes.md", "live data\n");
    write(ai_dir("env-2") / "notes.md", "other live data\n");
    fs::create_symlink(live, root / "link-to-live");
    fs::create_symlink(root / "data", root / "link-to-data");
    struct Target {
        const char* name;
        std::string target;
        std::string shown;  // what the refusal calls it: a missing target by the directory it would lie in
        fs::path live;      // the live directory the refusal names
    };
    const std::vector<Target> targets = {
        {"the directory", live.string(), live.string(), live},
        {"with a trailing separator", live.string() + "/", live.string() + "/", live},
        {"with inner . and .. parts", (live / ".." / "ai" / ".").string(), (live / ".." / "ai" / ".").string(), live},
        {"through a symbolic link", (root / "link-to-live").string(), (root / "link-to-live").string(), live},
        {"inside it through a linked parent", (root / "link-to-data" / "env-1" / "ai" / "restored").string(),
         (root / "link-to-data" / "env-1" / "ai").string(), live},
        {"relative to the working directory", fs::relative(live, fs::current_path()).string(),
         fs::relative(live, fs::current_path()).string(), live},
        {"a directory inside it", (live / "restored").string(), live.string(), live},
        {"a directory holding it", (root / "data").string(), (root / "data").string(), live},
        {"a directory holding the data directory", root.string(), root.string(), live},
        {"another environment's directory", ai_dir("env-2").string(), ai_dir("env-2").string(), ai_dir("env-2")},
        {"a directory inside another environment's directory", (ai_dir("env-2") / "restored").string(),
         ai_dir("env-2").string(), ai_dir("env-2")},
        {"a new directory in the data directory", (root / "data" / "restored").string(), (root / "data").string(),
         root / "data"},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.name);
        auto restore = hostd({"restore", "--env", "env-1", "--target", t.target});
        EXPECT_EQ(restore.status, 1);
        EXPECT_EQ(restore.err, live_refusal(t.shown, t.live));
        EXPECT_EQ(restore.out, "");
    }
    EXPECT_EQ(backup_requests(), 0u);
    EXPECT_EQ(read_file(live / "notes.md"), "live data\n");
    EXPECT_FALSE(fs::exists(ai_dir("env-2") / "restored"));
}

TEST_F(BackupCommands, RestoreRunsResticOnTheChosenSnapshotPath) {
    // restic 0.14 has no "id:path" restore; a stand-in restic logs the command lines.
    const fs::path log = root / "restic.log";
    const fs::path program = root / "bin" / "restic";
    write(program, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + log.string() + "\necho >> " + log.string() +
                       "\n"
                       "if [ \"$1\" = snapshots ]; then echo '"
                       R"([{"time":"2024-05-01T10:30:00+02:00","paths":["/old/ai"],"id":"aaa111"},)"
                       R"({"time":"2024-05-01T09:00:00Z","paths":["/data/env-1/ai"],"id":"bbb222"}])"
                       "'; fi\n"
                       "if [ \"$1\" = version ]; then\n"
                       "  echo 'restic 0.17.3 compiled with go1.23.1 on linux/amd64'\n"
                       "fi\n");
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    init_config({"--restic-path", program.string()});
    const fs::path target = root / "restored";

    auto latest = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(latest.status, 0) << latest.out << latest.err;
    EXPECT_EQ(latest.out, "restored latest (snapshot bbb222) of env-1 into " + target.string() + "\n");
    auto by_id = hostd({"restore", "--env", "env-1", "--target", target.string(), "--snapshot", "aaa"});
    ASSERT_EQ(by_id.status, 0) << by_id.out << by_id.err;
    EXPECT_EQ(by_id.out, "restored aaa (snapshot aaa111) of env-1 into " + target.string() + "\n");
    auto unknown = hostd({"restore", "--env", "env-1", "--target", target.string(), "--snapshot", "zzz"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "morvane-hostd: no snapshot \"zzz\" for this environment\n");

    // restic writes into the directory the command opened and checked, handed to it as its
    // descriptor 3.
    EXPECT_EQ(read_file(log), "snapshots|--json|--tag|env:env-1|\n"
                              "version|\n"
                              "restore|bbb222:/data/env-1/ai|--target|/proc/self/fd/3|\n"
                              "snapshots|--json|--tag|env:env-1|\n"
                              "version|\n"
                              "restore|aaa111:/old/ai|--target|/proc/self/fd/3|\n"
                              "snapshots|--json|--tag|env:env-1|\n");
}

// A tree as a map from relative path to what is there: a directory or file with its
// mode, a link with its target, and a file's content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        const auto mode = fmt::format("{:o}", static_cast<unsigned>(it->symlink_status().permissions()));
        if (it->is_symlink()) {
            out[rel] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "directory " + mode;
        } else {
            out[rel] = "file " + mode + ": " + read_file(it->path());
        }
    }
    return out;
}

TEST_F(BackupCommands, RestoreWithDebiansResticGivesBackTheBackedUpTree) {
    init_config();
    const fs::path live = ai_dir("env-1");
    write(live / "notes.md", "remember\n");
    write(live / "state" / "session.json", R"({"turn":1})");
    std::string blob(300 * 1024, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 3);
    write(live / "state" / "deep" / "blob.bin", blob);
    write(live / "run.sh", "#!/bin/sh\n");
    fs::permissions(live / "run.sh", fs::perms(0750));
    fs::permissions(live / "state", fs::perms(0700));
    fs::create_directories(live / "empty");
    fs::create_symlink("notes.md", live / "link");
    write(live / "scratch" / "tmp", "never backed up\n");
    auto expected = tree(live);
    std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("scratch"); });

    auto backup = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    const fs::path target = root / "restored";
    auto restore = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    const std::string snapshot = nlohmann::json::parse(printed(backup.out, '{'))["last_snapshot"];
    const std::string message = printed(restore.out, 'r');
    EXPECT_TRUE(std::regex_match(message, std::regex("restored latest \\(snapshot " + snapshot +
                                                     "[0-9a-f]*\\) of env-1 into " + target.string() + "\n")))
        << message;
    EXPECT_EQ(message.find(')') - message.find("(snapshot ") - 10, 64u) << "the whole id";
    EXPECT_EQ(tree(target), expected);

    // Again into the directory that now holds the files, one of them changed since.
    write(target / "notes.md", "changed\n");
    write(target / "mine.txt", "kept\n");
    auto again = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    expected["mine.txt"] = tree(target).at("mine.txt");
    EXPECT_EQ(tree(target), expected);
}

TEST_F(BackupCommands, RestoreWithDebiansResticMovesNothingWhenNamesClash) {
    init_config();
    const fs::path live = ai_dir("env-1");
    write(live / ".hidden", "restored\n");
    write(live / "ro" / "inside", "restored\n");
    write(live / "notes.md", "restored\n");
    write(live / "dir with space" / "a", "restored\n");
    write(live / "priv" / "key", "restored\n");
    fs::permissions(live / "ro", fs::perms(0555));
    auto backup = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    // A target that holds a file named like one of the snapshot's directories, and a link
    // to /etc named like another.
    const fs::path target = root / "restored";
    write(target / "notes.md", "mine\n");
    write(target / "dir with space", "a file\n");
    fs::create_directory_symlink("/etc", target / "priv");
    const auto before = tree(target);

    auto restore = hostd({"restore", "--env", "env-1", "--target", target.string()});
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(restore.err, "morvane-hostd: restore: nothing was moved; a directory and a file have the same name "
                           "at \"dir with space\", \"priv\"\n");
    EXPECT_EQ(tree(target), before) << "nothing moved, and no staging directory left";
    EXPECT_FALSE(fs::exists("/etc/key"));
}

// A relative data_dir in the file names the place beside the configuration file for
// every command, from whichever directory it is typed: what `backup` reads there comes
// back whole through `restore` typed elsewhere, the listing names that one absolute
// path, the live directory is refused however the target is written, and the daemon's
// status names the same directory.
TEST_F(BackupCommands, ARelativeDataDirMeansOnePlaceFromEveryWorkingDirectory) {
    const fs::path site = root / "site";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    write(site / "config.toml", "api_base = \"" + cp->base_url() +
                                    "\"\ndata_dir = \"reldata\"\nroles = []\n\n[builder]\nallowed = false\n");
    const fs::path live = site / "reldata" / "env-1" / "ai";
    write(live / "notes.md", "remember\n");
    write(live / "state" / "session.json", R"({"turn":1})");
    fs::create_symlink("notes.md", live / "link");
    write(live / "scratch" / "tmp", "never backed up\n");
    auto expected = tree(live);
    std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("scratch"); });

    const auto from = [&](const fs::path& cwd, const std::vector<std::string>& args) {
        Hostd run(root, args, {std::string("MORVANE_API_KEY=") + API_KEY},
                  [dir = cwd.string()] { return ::chdir(dir.c_str()) == 0; });
        return Outcome{run.wait(120s).value_or(-1), run.out(), run.err()};
    };

    auto backup = from(site, {"--config", "config.toml", "backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_EQ(nlohmann::json::parse(printed(backup.out, '{'))["ai_dir"], live.string());

    auto snapshots = from("/", {"--config", (site / "config.toml").string(), "snapshots", "--env", "env-1"});
    ASSERT_EQ(snapshots.status, 0) << snapshots.out << snapshots.err;
    EXPECT_EQ(nlohmann::json::parse(printed(snapshots.out, '['))[0]["paths"], nlohmann::json::array({live.string()}));

    auto restore =
        from(elsewhere, {"--config", "../site/config.toml", "restore", "--env", "env-1", "--target", "back"});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(tree(elsewhere / "back"), expected);

    const std::vector<std::pair<fs::path, std::string>> live_targets = {
        {site, "reldata/env-1/ai"},
        {site / "reldata", "env-1/ai/"},
        {elsewhere, "../site/reldata/env-1/ai"},
        {elsewhere, "../site/reldata"},
        {"/", live.string()},
        {live, "."},
    };
    const auto requests_before = backup_requests();
    for (const auto& [cwd, target] : live_targets) {
        SCOPED_TRACE(cwd.string() + ": " + target);
        auto refused = from(cwd, {"--config", (site / "config.toml").string(), "restore", "--env", "env-1",
                                  "--target", target});
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(is_live_refusal(refused.err)) << refused.err;
    }
    EXPECT_EQ(backup_requests(), requests_before);
    EXPECT_EQ(tree(live).size(), expected.size() + 2) << "the live directory as it was, scratch included";

    auto turn = from(elsewhere, {"--config", "../site/config.toml", "run", "--once"});
    ASSERT_EQ(turn.status, 0) << turn.out << turn.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(site / "status.json"))["data_dir"], (site / "reldata").string());
    EXPECT_FALSE(fs::exists(elsewhere / "reldata"));
    EXPECT_FALSE(fs::exists(root / "reldata"));
}

// A data_dir through a linked directory and "..": the backup, its snapshot, the restore
// and the status all mean the directory the system reaches, beside the one the link leads
// to, never the directory of the tidied name beside the configuration.
TEST_F(BackupCommands, ADataDirThroughALinkAndDotDotMeansWhatTheSystemReaches) {
    const fs::path site = root / "site";
    const fs::path target = root / "target";
    fs::create_directories(target / "deep");
    fs::create_directories(site);
    fs::create_directory_symlink(target / "deep", site / "linked");
    write(site / "config.toml", "api_base = \"" + cp->base_url() +
                                    "\"\ndata_dir = \"linked/../dd\"\nroles = []\n\n[builder]\nallowed = false\n");
    const fs::path live = fs::canonical(target) / "dd" / "env-1" / "ai";
    write(live / "notes.md", "the real one\n");
    write(site / "dd" / "env-1" / "ai" / "notes.md", "the tidied name's\n");  // must never be backed up

    auto backup = hostd({"--config", (site / "config.toml").string(), "backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_EQ(nlohmann::json::parse(printed(backup.out, '{'))["ai_dir"], live.string());
    auto snapshots = hostd({"--config", (site / "config.toml").string(), "snapshots", "--env", "env-1"});
    ASSERT_EQ(snapshots.status, 0) << snapshots.out << snapshots.err;
    EXPECT_EQ(nlohmann::json::parse(printed(snapshots.out, '['))[0]["paths"], nlohmann::json::array({live.string()}));
    auto restore = hostd({"--config", (site / "config.toml").string(), "restore", "--env", "env-1", "--target",
                          (root / "back").string()});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(tree(root / "back"), tree(live));
    auto turn = hostd({"--config", (site / "config.toml").string(), "run", "--once"});
    ASSERT_EQ(turn.status, 0) << turn.out << turn.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(site / "status.json"))["data_dir"], (fs::canonical(target) / "dd").string());
}

TEST_F(BackupCommands, ADeepTreeRestoresTwiceIntoOneTargetWithAFewDescriptors) {
    init_config();
    // About as deep as restic 0.14 restores: its paths stay within the system's limit.
    constexpr std::size_t DEPTH = 1800;
    const fs::path live = ai_dir("env-deep");
    std::string pattern = (test::deep_tree_base() / "morvane-e2e-deep-XXXXXX").string();
    const fs::path scratch = ::mkdtemp(pattern.data());
    const fs::path target = scratch / "restored";
    struct RemoveChains {
        fs::path live, scratch, target;
        ~RemoveChains() {
            for (const auto& dir : {live, target}) {
                if (fs::exists(dir)) test::remove_chain(dir, "a");
            }
            std::error_code ec;
            fs::remove_all(scratch, ec);
        }
    } remove_chains{live, scratch, target};
    test::make_chain(live, DEPTH, {{"notes.md", "deep\n"}}, "a");
    auto backup = hostd({"backup", "--env", "env-deep"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    const auto few_descriptors = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        limit.rlim_cur = 256;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    const auto restore = [&] {
        Hostd run(root, {"restore", "--env", "env-deep", "--target", target.string()},
                  {std::string("MORVANE_API_KEY=") + API_KEY}, few_descriptors);
        return Outcome{run.wait(300s).value_or(-1), run.out(), run.err()};
    };
    // The second time every directory merges with its namesake.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto run = restore();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(test::read_chain(target, "a"), (test::Chain{DEPTH, {{"notes.md", "deep\n"}}}))
            << "the snapshot's tree and nothing else, no staging directory";
    }

    // A directory in the target where the snapshot has the file, at the far end: the
    // whole restored copy is then removed again.
    {
        runtime::Fd end(test::open_chain_end(target, "a"));
        ASSERT_EQ(::unlinkat(end.get(), "notes.md", 0), 0);
        ASSERT_EQ(::mkdirat(end.get(), "notes.md", 0755), 0);
    }
    const auto clash = restore();
    EXPECT_EQ(clash.status, 1);
    std::string path;
    for (std::size_t i = 0; i < DEPTH; ++i) path += "a/";
    EXPECT_EQ(clash.err, "morvane-hostd: restore: nothing was moved; a directory and a file have the same name at \"" +
                             path + "notes.md\"\n");
    EXPECT_EQ(test::read_chain(target, "a"), (test::Chain{DEPTH, {{"notes.md", "directory"}}}))
        << "nothing moved, and no staging directory left";
}

// The state of process `pid` ('Z' for one that ended and was not reaped yet), or nothing
// when there is no such process.
std::optional<char> process_state(pid_t pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Sets or clears the immutable flag of `path`; false when this file system has none.
bool set_immutable(const fs::path& path, bool on) {
    runtime::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!file || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// SIGINT or SIGTERM stops a listing too: restic is asked to end, and `restic unlock` takes
// out the lock it may have left.
TEST_F(BackupCommands, ASignalStopsTheListing) {
    const fs::path log = root / "restic.log";
    const fs::path pid_file = root / "restic.pid";
    const fs::path program = root / "bin" / "restic";
    write(program, "#!/bin/sh\necho \"$1\" >> " + log.string() + "\n"
                   "if [ \"$1\" = snapshots ]; then echo $$ > " + pid_file.string() + ".new && mv " +
                       pid_file.string() + ".new " + pid_file.string() + "; exec sleep 60; fi\n");
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    init_config({"--restic-path", program.string()});
    // SIGHUP (the terminal or ssh session closed) is taken as SIGTERM.
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(signo == SIGHUP ? "SIGHUP" : name);
        fs::remove(log);
        fs::remove(pid_file);
        Hostd run(root, {"snapshots", "--env", "env-1"}, {std::string("MORVANE_API_KEY=") + API_KEY});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until && !run.wait(20ms)) {
        }
        ASSERT_TRUE(fs::exists(pid_file)) << run.err();
        const pid_t restic = std::stoi(read_file(pid_file));
        run.signal(signo);
        EXPECT_EQ(run.wait(30s), 1);
        EXPECT_TRUE(run.err().ends_with("morvane-hostd: snapshots stopped by " + name + "\n")) << run.err();
        EXPECT_EQ(process_state(restic), std::nullopt) << "restic is still there";
        EXPECT_EQ(read_file(log), "snapshots\nunlock\n");
    }
}

// While it lives, this process is the subreaper of the processes it starts: their orphans
// come to it.
struct Subreaper {
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

TEST_F(BackupCommands, ASignalStopsTheRestoreAndCleansUp) {
    // restic 0.14 restores through a staging directory inside the target: the stand-in
    // writes a file there (made immutable when asked) and then waits, as a long restore
    // would.
    const fs::path pid_file = root / "restic.pid";
    const fs::path immutable_marker = root / "make-immutable";
    const fs::path program = root / "bin" / "restic";
    write(program, "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "snapshots) echo '[{\"time\":\"2024-05-01T09:00:00Z\",\"paths\":[\"/d/ai\"],\"id\":\"bbb222\"}]' ;;\n"
                   "version) echo 'restic 0.14.0 compiled with go1.19.8 on linux/amd64' ;;\n"
                   "restore) mkdir -p /proc/self/fd/3/d/ai && echo partial > /proc/self/fd/3/d/ai/notes.md\n"
                   "  if [ -e " + immutable_marker.string() + " ]; then chattr +i /proc/self/fd/3/d/ai/notes.md; fi\n"
                   "  echo $$ > " + pid_file.string() + ".new && mv " + pid_file.string() + ".new " +
                       pid_file.string() + "\n"
                   "  exec sleep 60 ;;\n"
                   "esac\n");
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    init_config({"--restic-path", program.string()});
    write(root / "probe", "x");
    const bool immutable_files = set_immutable(root / "probe", true) && set_immutable(root / "probe", false);
    // Orphans of the restore come to this process: a restic the restore did not reap
    // would stay here as a zombie.
    const Subreaper subreaper;

    struct Case {
        const char* name;
        int signo;
        bool whole_group;  // as Ctrl-C in a terminal sends it, to restic as well
        bool immutable = false;  // a file in the staging directory that cannot be removed
    };
    const Case cases[] = {
        {"SIGINT to the restore alone", SIGINT, false},
        {"SIGTERM to the restore alone", SIGTERM, false},
        {"SIGHUP (taken as SIGTERM) to the restore alone", SIGHUP, false},
        {"SIGINT to the process group", SIGINT, true},
        {"SIGTERM with a file in the staging directory that cannot be removed", SIGTERM, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.immutable && !immutable_files) continue;
        fs::remove(pid_file);
        if (c.immutable) write(immutable_marker, "");
        const fs::path target = root / fmt::format("restored-{}", &c - cases);
        Hostd run(root, {"restore", "--env", "env-1", "--target", target.string()},
                  {std::string("MORVANE_API_KEY=") + API_KEY}, [] { return ::setpgid(0, 0) == 0; });
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until && !run.wait(50ms)) {
        }
        ASSERT_TRUE(fs::exists(pid_file)) << run.err();
        const pid_t restic = std::stoi(read_file(pid_file));
        ASSERT_FALSE(fs::is_empty(target)) << "restic is at work in its staging directory";

        if (c.whole_group) {
            run.signal_group(c.signo);
        } else {
            run.signal(c.signo);
        }
        EXPECT_EQ(run.wait(30s), 1);
        const std::string name = c.signo == SIGINT ? "SIGINT" : "SIGTERM";
        if (c.whole_group) {
            // Whichever comes first: this process's own signal, or restic's end by it.
            EXPECT_TRUE(run.err() == "morvane-hostd: restore stopped by SIGINT\n" ||
                        run.err().starts_with("morvane-hostd: restic restore exited with a signal"))
                << run.err();
        } else if (!c.immutable) {
            EXPECT_EQ(run.err(), "morvane-hostd: restore stopped by " + name + "\n");
        }
        errno = 0;
        EXPECT_EQ(::waitpid(restic, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "restic was left unreaped";
        EXPECT_EQ(process_state(restic), std::nullopt) << "restic is still there";
        if (!c.immutable) {
            EXPECT_FALSE(fs::exists(target)) << "the target made for the restore is gone with its staging directory";
            continue;
        }
        // What is left behind is named, and only that is left.
        std::string staging;
        for (const auto& entry : fs::directory_iterator(target)) staging = entry.path().string();
        const fs::path locked = fs::path(staging) / "d" / "ai" / "notes.md";
        EXPECT_TRUE(std::regex_match(staging, std::regex(".*/\\.restore-[0-9a-f]{24}"))) << staging;
        EXPECT_EQ(run.err(), "morvane-hostd: restore stopped by SIGTERM; restore staging directory " + staging +
                                 " is left behind (remove " + locked.string() + " (Operation not permitted))\n");
        set_immutable(locked, false);
        fs::remove(immutable_marker);
    }
}

TEST_F(BackupCommands, RestoreWritesIntoTheDirectoryItCheckedWhateverItsPathBecomes) {
    init_config();
    const fs::path live = ai_dir("env-1");
    write(live / "notes.md", "remember\n");
    write(live / "state" / "session.json", R"({"turn":1})");
    auto backup = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    write(live / "later.md", "written after the backup\n");
    const auto live_before = tree(live);

    // A directory everyone may write into, and a restic that, when it first finds the
    // target there, swaps it for a link to the live directory (as another user could while
    // restic starts) and then runs as Debian's restic.
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path target = shared / "out";
    const fs::path program = root / "bin" / "restic";
    write(program, "#!/bin/sh\n"
                   "t=" + target.string() + "\n"
                   "if [ -d \"$t\" ] && [ ! -L \"$t\" ]; then mv \"$t\" \"$t.moved\" && ln -s " + live.string() +
                       " \"$t\"; fi\n"
                   "exec restic \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    auto set = hostd({"config", "set", "--restic-path", program.string()});
    ASSERT_EQ(set.status, 0) << set.out << set.err;

    auto restore = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    ASSERT_TRUE(fs::is_symlink(target)) << "the swap took place";
    EXPECT_EQ(tree(live), live_before) << "nothing landed in the live directory";
    EXPECT_EQ(read_file(shared / "out.moved" / "notes.md"), "remember\n");
    EXPECT_EQ(read_file(shared / "out.moved" / "state" / "session.json"), R"({"turn":1})");
    EXPECT_FALSE(fs::exists(shared / "out.moved" / "later.md"));
}

// Enters a mount namespace of this process's own, where mounts end with it.
bool private_mounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Why this machine cannot make the mount `mount_it` makes in a mount namespace of its
// own; empty when it can.
std::string mount_unavailable(const std::function<bool()>& mount_it) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(private_mounts() && mount_it() ? 0 : errno);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "the probe was killed";
}

// Why this machine cannot make a bind mount in a mount namespace of its own; empty when
// it can.
std::string bind_mount_unavailable(const fs::path& root) {
    const fs::path from = root / "probe-from", onto = root / "probe-onto";
    fs::create_directories(from);
    fs::create_directories(onto);
    return mount_unavailable([&] { return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0; });
}

// An overlay of the directories `options` names, mounted on `onto`.
bool mount_overlay(const std::string& options, const fs::path& onto) {
    return ::mount("overlay", onto.c_str(), "overlay", 0, options.c_str()) == 0;
}

TEST_F(BackupCommands, RestoreRefusesABindMountOfALiveDirectory) {
    if (const auto reason = bind_mount_unavailable(root); !reason.empty()) {
        GTEST_SKIP() << "no bind mount in a private mount namespace here: " << reason;
    }
    init_config();
    const fs::path live = ai_dir("env-1");
    write(live / "notes.md", "live data\n");
    fs::create_directories(live / "empty");
    const fs::path alias = root / "alias";
    fs::create_directories(alias);
    const fs::path outer = root / "outer";
    fs::create_directories(outer / "inner");
    struct Case {
        const char* name;
        fs::path mounted;  // bound onto `onto`
        fs::path target;
        fs::path onto = {};  // the alias when empty
    };
    const std::vector<Case> cases = {
        {"an alias of the live directory", live, alias},
        {"inside an alias of the data directory", root / "data", alias / "env-1" / "ai" / "restored"},
        // At the root of a mount ".." leads to the mount point's parent, never to the live
        // directory above the mounted one.
        {"an alias of a directory inside the live directory", live / "empty", alias},
        {"a new directory inside that alias", live / "empty", alias / "restored"},
        {"an alias of a directory holding the data directory", root, alias},
        {"a directory holding an alias of the live directory", live, outer, outer / "inner"},
        {"a directory holding an alias of a directory inside it", live / "empty", outer, outer / "inner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mount lives in a namespace of the executable's own and ends with it.
        const std::string from = c.mounted.string(), onto = (c.onto.empty() ? alias : c.onto).string();
        Hostd run(root, {"restore", "--env", "env-1", "--target", c.target.string()},
                  {std::string("MORVANE_API_KEY=") + API_KEY}, [&] {
                      return private_mounts() && ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
                  });
        EXPECT_EQ(run.wait(120s), 1);
        EXPECT_TRUE(is_live_refusal(run.err())) << run.err();
    }
    EXPECT_EQ(backup_requests(), 0u);
    EXPECT_EQ(tree(live), (std::map<std::string, std::string>{{"empty", "directory 755"},
                                                              {"notes.md", "file 644: live data\n"}}));
    EXPECT_FALSE(fs::exists(alias / "restored"));
}

TEST_F(BackupCommands, RestoreRefusesAnOverlayMadeOfALiveDirectory) {
    const fs::path layers = root / "layers";
    for (const char* dir : {"lower", "upper", "work", "work2", "merged", "merged2", "outer/inner"}) {
        fs::create_directories(layers / dir);
    }
    const auto options = [&](const std::string& lower, const fs::path& upper, const fs::path& work) {
        return "lowerdir=" + lower + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    };
    if (const auto reason = mount_unavailable([&] {
            return mount_overlay(options((layers / "lower").string(), layers / "upper", layers / "work"),
                                 layers / "merged");
        });
        !reason.empty()) {
        GTEST_SKIP() << "no overlay in a private mount namespace here: " << reason;
    }
    init_config();
    write(ai_dir("env-a") / "notes.md", "restored\n");
    auto backup = hostd({"backup", "--env", "env-a"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    const std::size_t requests = backup_requests();
    const fs::path live = ai_dir("env-b");
    write(live / "notes.md", "live data\n");
    // A live directory whose name holds a blank and the colon that separates lower
    // directories.
    const fs::path odd = ai_dir("env b:1");
    write(odd / "notes.md", "live too\n");
    fs::create_directories(root / "data" / "env-b" / "work");
    fs::create_directory_symlink(live, root / "link-to-live");
    const std::string lower = (layers / "lower").string();
    // Directories beside this test's own, for an overlay of all of it (overlayfs refuses
    // layers that hold one another).
    std::string pattern = (fs::temp_directory_path() / "morvane-e2e-overlay-XXXXXX").string();
    const fs::path beside = ::mkdtemp(pattern.data());
    struct RemoveBeside {
        fs::path path;
        ~RemoveBeside() { fs::remove_all(path); }
    } remove_beside{beside};
    fs::create_directories(beside / "upper");
    fs::create_directories(beside / "work");

    struct Overlay {
        std::string options;
        fs::path onto;
    };
    struct Case {
        const char* name;
        std::vector<Overlay> overlays;  // mounted in this order
        fs::path target;
    };
    const Overlay over_live{options(lower, live, layers / "work"), layers / "merged"};
    const std::vector<Case> cases = {
        {"an overlay whose upper directory is the live directory", {over_live}, layers / "merged"},
        {"a new directory inside it", {over_live}, layers / "merged" / "restored"},
        {"a directory holding it", {{over_live.options, layers / "outer" / "inner"}}, layers / "outer"},
        // The kernel keeps the path as given and followed the link when it mounted.
        {"an overlay whose upper directory is named through a link",
         {{options(lower, root / "link-to-live", layers / "work"), layers / "merged"}},
         layers / "merged"},
        {"an overlay with the live directory among its lower ones",
         {{options(lower + ":" + (root / "data" / "env b\\:1" / "ai").string(), layers / "upper", layers / "work"),
           layers / "merged"}},
         layers / "merged"},
        {"an overlay whose lower directory holds the data directory",
         {{options(root.string(), beside / "upper", beside / "work"), layers / "merged"}},
         layers / "merged"},
        {"an overlay whose work directory lies in the data directory",
         {{options(lower, layers / "upper", root / "data" / "env-b" / "work"), layers / "merged"}},
         layers / "merged"},
        {"an overlay made of such an overlay",
         {over_live, {options((layers / "merged").string(), layers / "upper", layers / "work2"), layers / "merged2"}},
         layers / "merged2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostd run(root, {"restore", "--env", "env-a", "--target", c.target.string()},
                  {std::string("MORVANE_API_KEY=") + API_KEY}, [&] {
                      if (!private_mounts()) return false;
                      for (const auto& overlay : c.overlays) {
                          if (!mount_overlay(overlay.options, overlay.onto)) return false;
                      }
                      return true;
                  });
        EXPECT_EQ(run.wait(120s), 1);
        EXPECT_TRUE(is_live_refusal(run.err())) << run.err();
    }
    EXPECT_EQ(backup_requests(), requests);
    EXPECT_EQ(tree(live), (std::map<std::string, std::string>{{"notes.md", "file 644: live data\n"}}));
    EXPECT_EQ(tree(odd), (std::map<std::string, std::string>{{"notes.md", "file 644: live too\n"}}));

    // An overlay of other directories is a target like any other.
    Hostd run(root, {"restore", "--env", "env-a", "--target", (layers / "merged").string()},
              {std::string("MORVANE_API_KEY=") + API_KEY},
              [&] {
                  return private_mounts() &&
                         mount_overlay(options(lower, layers / "upper", layers / "work"), layers / "merged");
              });
    EXPECT_EQ(run.wait(120s), 0) << run.err();
    EXPECT_EQ(read_file(layers / "upper" / "notes.md"), "restored\n");
}

// Converge schedules backups on its own: a d-pod host whose engine is podman.
class PodmanScheduledBackups : public BackupCommands {
protected:
    // A d-pod host whose stopped assignments are the environments `ids` (nothing runs:
    // only the backups matter), each with some data, backed up every 15 minutes.
    void configure_dpod_host(const std::vector<std::string>& ids) {
        auto& podman = test::PodmanEngine::shared();
        dpod_record::DpodHost host;
        host.id = "host-e2e";
        host.owner_user_id = "owner-e2e";
        host.name = "e2e";
        cp->set_host(host);
        std::vector<dpod_record::DpodHostAssignment> assignments;
        for (const auto& id : ids) {
            auto a = morvane::test::admitted_assignment(host, id, "env-" + id);
            a.desired = "stopped";
            assignments.push_back(a);
            write(ai_dir(a.environment_id) / "notes.md", id + "\n");
        }
        cp->set_assignments(assignments);
        write(config(), "api_base = \"" + cp->base_url() + "\"\nname = \"e2e\"\nroles = [\"dpod\"]\n" +
                            "docker_host = \"" + podman.url() + "\"\ndata_dir = \"" + (root / "data").string() +
                            "\"\ninterval_secs = 5\nbackup_interval_mins = 15\n[builder]\nallowed = false\n");
    }
};

TEST_F(PodmanScheduledBackups, DaemonBacksUpAssignedEnvironmentsAndReportsThem) {
    configure_dpod_host({"e2ebk0000001", "e2ebk0000002"});

    Hostd daemon(root, {"run"}, {std::string("MORVANE_API_KEY=") + API_KEY});
    nlohmann::json status;
    // Until both backups are recorded, however long restic takes; a daemon that ends
    // instead fails the checks below.
    while (!daemon.wait(250ms)) {
        auto text = read_file(root / "home/.morvane/host/status.json");
        status = nlohmann::json::parse(text, nullptr, false);
        if (status.is_object() && status["backups"].size() == 2 && status["backup_running"].is_null() &&
            !status["backups"][0]["last_success_ms"].is_null() && !status["backups"][1]["last_success_ms"].is_null())
            break;
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(60s), 0) << daemon.err();
    ASSERT_EQ(status["backups"].size(), 2u) << status.dump(2) << daemon.err();
    for (const auto& record : status["backups"]) {
        EXPECT_TRUE(record["last_error"].is_null()) << record.dump();
        EXPECT_TRUE(record["last_snapshot"].is_string()) << record.dump();
    }
    EXPECT_EQ(status["backup_interval_mins"], 15);
    EXPECT_TRUE(fs::exists(store->repository("env-e2ebk0000001") / "config"));
    EXPECT_TRUE(fs::exists(store->repository("env-e2ebk0000002") / "config"));
}

// A file of /proc, or "" once its process has gone.
std::string proc_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The child of `parent` that runs restic's `command` (e.g. "backup"), once one runs; 0 when
// none did within `limit`.
pid_t restic_child(pid_t parent, const std::string& command, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (const pid_t child : test::children_of(parent)) {
            const std::string cmdline = proc_file(fmt::format("/proc/{}/cmdline", child));
            std::vector<std::string> args;
            for (std::size_t at = 0; at < cmdline.size();) {
                const auto end = cmdline.find('\0', at);
                args.push_back(cmdline.substr(at, end - at));
                at = end == std::string::npos ? cmdline.size() : end + 1;
            }
            if (args.size() > 1 && args[0].ends_with("restic") && args[1] == command) return child;
        }
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// Kills the daemon (kill -9) while its restic runs `command`, and waits until that restic,
// should it still run, has gone with it.
void kill_during(Hostd& run, const std::string& command) {
    const pid_t restic = restic_child(run.pid(), command, 1s);
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(30s), 128 + SIGKILL);
    const auto gone = std::chrono::steady_clock::now() + 30s;
    while (restic > 0 && fs::exists(fmt::format("/proc/{}", restic)) && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(restic > 0 && fs::exists(fmt::format("/proc/{}", restic)));
}

// A restic held stopped by a test, killed should the test end early (its parent may be
// gone by then, and it would wait stopped forever).
struct HeldRestic {
    pid_t pid = 0;
    void hold() const { ::kill(pid, SIGSTOP); }
    void release() const { ::kill(pid, SIGCONT); }
    ~HeldRestic() {
        if (pid > 0 && proc_file(fmt::format("/proc/{}/cmdline", pid)).find("restic") != std::string::npos) {
            ::kill(pid, SIGKILL);
        }
    }
};

// `size` bytes that do not compress.
std::string random_text(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto value = random();
        std::memcpy(out.data() + i, &value, 8);
    }
    return out;
}

// The lock files in an environment's repository.
std::size_t repository_locks(const control_plane::ResticStore& store, const std::string& env) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(store.repository(env) / "locks", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Holds `restic` once it has locked the repository of `env`.
void hold_once_locked(const HeldRestic& restic, const control_plane::ResticStore& store, const std::string& env) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (repository_locks(store, env) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    restic.hold();
}

// The daemon and backups typed by hand store their records in one backups.json at the
// worst moments: while each of them is inside a backup (its restic held stopped), another
// stores its record. No record is lost, and the daemon shows and schedules by them all.
TEST_F(PodmanScheduledBackups, DaemonAndBackupsByHandKeepEachOthersRecords) {
    configure_dpod_host({"e2ebk0000001", "e2ebk0000002"});
    write(ai_dir("env-hand") / "notes.md", "by hand\n");
    write(ai_dir("env-hand2") / "notes.md", "by hand too\n");
    // Enough for the held backups' restic to be at work when it is held.
    write(ai_dir("env-hand") / "large.bin", random_text(8 * 1024 * 1024, 79));
    write(ai_dir("env-e2ebk0000001") / "large.bin", random_text(8 * 1024 * 1024, 80));
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    const fs::path state = root / "home/.morvane/host/backups.json";

    // A backup by hand, held inside its restic backup: it read backups.json before
    // anything was in it. restic is held once it has locked the repository: the read that
    // opens a repository is not tried again, and a restic held partway into it for longer
    // than the relay waits for a request's head (a slow machine) would fail.
    Hostd by_hand(root, {"backup", "--env", "env-hand"}, key);
    const HeldRestic hand_restic{restic_child(by_hand.pid(), "backup", 120s)};
    ASSERT_GT(hand_restic.pid, 0) << by_hand.out() << by_hand.err();
    hold_once_locked(hand_restic, *store, "env-hand");

    // The daemon, held inside its first scheduled backup.
    Hostd daemon(root, {"run"}, key);
    const HeldRestic daemon_restic{restic_child(daemon.pid(), "backup", 180s)};
    ASSERT_GT(daemon_restic.pid, 0) << daemon.out() << daemon.err();
    hold_once_locked(daemon_restic, *store, "env-e2ebk0000001");

    // Meanwhile a second backup by hand runs through and stores its record.
    auto second = hostd({"backup", "--env", "env-hand2"});
    daemon_restic.release();
    ASSERT_EQ(second.status, 0) << second.out << second.err;

    // The daemon ends its pass and stores both its records.
    nlohmann::json status;
    const auto both_stored = [&] {
        auto records = nlohmann::json::parse(read_file(state), nullptr, false);
        return records.is_object() && records.contains("env-e2ebk0000001") && records.contains("env-e2ebk0000002");
    };
    for (int i = 0; i < 1200 && !both_stored() && !daemon.wait(0ms); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(both_stored()) << read_file(state) << daemon.err();

    // The first backup by hand goes on and stores its record last.
    hand_restic.release();
    ASSERT_EQ(by_hand.wait(120s), 0) << by_hand.out() << by_hand.err();

    auto records = nlohmann::json::parse(read_file(state));
    for (const std::string id : {"env-e2ebk0000001", "env-e2ebk0000002", "env-hand", "env-hand2"}) {
        ASSERT_TRUE(records.contains(id)) << id << " lost: " << records.dump(2);
        EXPECT_TRUE(records[id]["last_error"].is_null()) << records[id].dump();
        EXPECT_TRUE(records[id]["last_snapshot"].is_string()) << records[id].dump();
    }
    // The daemon's status shows the records stored by hand, on a turn after they were.
    for (int i = 0; i < 600 && !daemon.wait(0ms); ++i) {
        status = nlohmann::json::parse(read_file(root / "home/.morvane/host/status.json"), nullptr, false);
        if (status.is_object() && status["backups"].size() == 4 && status["backup_running"].is_null()) break;
        std::this_thread::sleep_for(100ms);
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(60s), 0) << daemon.err();
    ASSERT_EQ(status["backups"].size(), 4u) << status.dump(2);
    EXPECT_EQ(status["backups"][2], records["env-hand"]);
    EXPECT_EQ(status["backups"][3], records["env-hand2"]);
}

// SIGINT or SIGTERM while restic backs up, to the backup alone or to its whole process
// group (as a terminal sends Ctrl-C): restic is asked to end and takes its lock out of the
// repository (restic 0.14 does so on SIGINT; SIGTERM ends it at once, and its lock is then
// removed after it), a restic that is not gone after the grace is killed, nothing is
// recorded, and the command says which signal stopped it. The next backup finds no lock.
TEST_F(BackupCommands, ASignalStopsTheBackupAndLeavesNoResticAndNoLock) {
    init_config();
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    write(ai_dir("env-1") / "notes.md", "remember\n");
    auto first = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string state_before = read_file(root / "home/.morvane/host/backups.json");
    // Enough for restic to be at work when it is held.
    write(ai_dir("env-1") / "large.bin", random_text(16 * 1024 * 1024, 77));
    // Orphans of the backup come to this process: a restic the backup did not reap would
    // stay here as a zombie.
    const Subreaper subreaper;

    struct Case {
        const char* name;
        int signo;
        bool whole_group;
        int during_grace = 0;  // a second signal to the backup while restic has its grace
        std::chrono::seconds held_after{0};  // restic stays held this long after the signal
    };
    const Case cases[] = {
        {"SIGINT to the backup alone", SIGINT, false},
        {"SIGTERM to the backup alone", SIGTERM, false},
        {"SIGHUP (taken as SIGTERM) to the backup alone", SIGHUP, false},
        {"SIGHUP (taken as SIGTERM) to the process group", SIGHUP, true},
        {"SIGINT to the process group", SIGINT, true},
        {"SIGTERM to the process group", SIGTERM, true},
        {"SIGTERM, then SIGINT during the grace", SIGTERM, false, SIGINT},
        {"a restic that does not end within the grace", SIGINT, false, 0,
         std::chrono::duration_cast<std::chrono::seconds>(host_core::backup::RESTIC_STOP_GRACE) + 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostd run(root, {"backup", "--env", "env-1"}, key, [] { return ::setpgid(0, 0) == 0; });
        const HeldRestic restic{restic_child(run.pid(), "backup", 120s)};
        ASSERT_GT(restic.pid, 0) << run.err();
        hold_once_locked(restic, *store, "env-1");
        ASSERT_EQ(repository_locks(*store, "env-1"), 1u) << "restic holds its lock";
        ASSERT_FALSE(run.wait(0ms)) << run.err();

        if (c.whole_group) {
            run.signal_group(c.signo);
        } else {
            run.signal(c.signo);
        }
        if (c.during_grace != 0) {
            std::this_thread::sleep_for(200ms);
            run.signal(c.during_grace);
        }
        std::this_thread::sleep_for(c.held_after);
        restic.release();
        EXPECT_EQ(run.wait(60s), 1);
        const std::string name = c.signo == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_TRUE(run.err().ends_with("morvane-hostd: backup stopped by " + name + "\n")) << run.err();
        EXPECT_EQ(run.out().find("\"environment_id\""), std::string::npos) << "a record is printed: " << run.out();
        errno = 0;
        EXPECT_EQ(::waitpid(restic.pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "restic was left unreaped";
        EXPECT_EQ(process_state(restic.pid), std::nullopt) << "restic is still there";
        EXPECT_EQ(repository_locks(*store, "env-1"), 0u) << "restic's lock is left in the repository";
        EXPECT_EQ(read_file(root / "home/.morvane/host/backups.json"), state_before) << "a stopped run was recorded";
    }

    auto next = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err.find("locked"), std::string::npos) << next.err;
    EXPECT_NE(nlohmann::json::parse(printed(next.out, '{'))["last_snapshot"],
              nlohmann::json::parse(printed(first.out, '{'))["last_snapshot"]);
}

// The restic processes among the children of this process (a subreaper's orphans).
std::vector<pid_t> restic_orphans() {
    std::vector<pid_t> found;
    for (const pid_t child : test::children_of(::getpid())) {
        if (proc_file(fmt::format("/proc/{}/cmdline", child)).find("restic") != std::string::npos) found.push_back(child);
    }
    return found;
}

// `run --once` whose turn starts backups ends once they have ended, under their own
// limits, and its status file says so: nothing runs, and both records are there.
TEST_F(PodmanScheduledBackups, OnceWaitsForTheBackupsItsTurnStarted) {
    configure_dpod_host({"e2ebk0000001", "e2ebk0000002"});
    const Subreaper subreaper;

    auto once = hostd({"run", "--once"});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.err.find("LeakSanitizer"), std::string::npos) << once.err;
    EXPECT_EQ(restic_orphans(), std::vector<pid_t>{});
    auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    auto status = nlohmann::json::parse(read_file(root / "home/.morvane/host/status.json"));
    EXPECT_TRUE(status["backup_running"].is_null()) << status.dump(2);
    ASSERT_EQ(status["backups"].size(), 2u) << status.dump(2);
    for (const auto& record : status["backups"]) {
        EXPECT_TRUE(record["last_error"].is_null()) << record.dump();
        EXPECT_TRUE(record["last_snapshot"].is_string()) << record.dump();
        EXPECT_EQ(records[record["environment_id"].get<std::string>()], record);
    }
    for (const char* env : {"env-e2ebk0000001", "env-e2ebk0000002"}) EXPECT_EQ(repository_locks(*store, env), 0u) << env;
}

// SIGTERM while a backup of `run --once`, or of `run`, is under way stops it as the backup
// command stops: restic ends, its lock goes, nothing of the stopped run is recorded, no
// further backup starts, and the status written last shows no backup running.
TEST_F(PodmanScheduledBackups, SigtermStopsTheBackupUnderWay) {
    configure_dpod_host({"e2ebk0000001", "e2ebk0000002"});
    const Subreaper subreaper;
    // The first due environment, in assignment order, with enough for restic to be at work
    // when it is held.
    const std::string held_env = "env-e2ebk0000001";
    write(ai_dir(held_env) / "large.bin", random_text(16 * 1024 * 1024, 78));
    struct Case {
        std::vector<std::string> args;
        int signo;
    };
    // Ctrl-C (SIGINT to the daemon alone, as `kill -INT` sends it) stops it as SIGTERM does.
    const Case cases[] = {
        {{"run", "--once"}, SIGTERM},
        {{"run"}, SIGTERM},
        {{"run", "--once"}, SIGINT},
        {{"run"}, SIGINT},
        // SIGHUP (the terminal or ssh session closed) as SIGTERM.
        {{"run", "--once"}, SIGHUP},
        {{"run"}, SIGHUP},
    };
    for (const auto& [args, signo] : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", fmt::join(args, " "), ::strsignal(signo)));
        Hostd daemon(root, args, {std::string("MORVANE_API_KEY=") + API_KEY});
        const HeldRestic restic{restic_child(daemon.pid(), "backup", 180s)};
        ASSERT_GT(restic.pid, 0) << daemon.err();
        hold_once_locked(restic, *store, held_env);
        daemon.signal(signo);
        std::this_thread::sleep_for(200ms);
        restic.release();
        ASSERT_EQ(daemon.wait(60s), 0) << daemon.err();
        EXPECT_EQ(process_state(restic.pid), std::nullopt) << "restic is still there";
        EXPECT_EQ(restic_orphans(), std::vector<pid_t>{});
        EXPECT_EQ(repository_locks(*store, held_env), 0u);
        const auto state = root / "home/.morvane/host/backups.json";
        const auto records = fs::exists(state) ? nlohmann::json::parse(read_file(state)) : nlohmann::json::object();
        EXPECT_TRUE(records.empty()) << records.dump(2);
        auto status = nlohmann::json::parse(read_file(root / "home/.morvane/host/status.json"));
        EXPECT_TRUE(status["backup_running"].is_null()) << status.dump(2);
        EXPECT_TRUE(status["backups"].empty()) << status.dump(2);
    }
}

// A signal while a backup of `run --once`, or of `run`, waits for the control plane (its
// repository password, held back) stops the backup at once: nothing is recorded, and the
// status written last shows no backup running.
TEST_F(PodmanScheduledBackups, ASignalWhileTheBackupWaitsForThePasswordStopsItAtOnce) {
    configure_dpod_host({"e2ebk0000001"});
    // Held back for two minutes, twice the longest wait below for the stop, until the test has seen the
    // backup stop: the daemon exits only once the held call ends.
    auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", std::string(control_plane::BACKUP_PROXY_PATH) + "env-e2ebk0000001",
                  [released](const auto&) { return control_plane::Answer::stall_before_head(120s, released); });
    struct Case {
        std::vector<std::string> args;
        int signo;
    };
    const Case cases[] = {
        {{"run", "--once"}, SIGINT},
        {{"run", "--once"}, SIGTERM},
        {{"run"}, SIGTERM},
        {{"run"}, SIGHUP},
    };
    for (const auto& [args, signo] : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", fmt::join(args, " "), ::strsignal(signo)));
        const std::size_t asked = backup_requests();
        *released = false;
        Hostd daemon(root, args, {std::string("MORVANE_API_KEY=") + API_KEY});
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (backup_requests() == asked && std::chrono::steady_clock::now() < until && !daemon.wait(20ms)) {
        }
        ASSERT_EQ(backup_requests(), asked + 1) << daemon.err();
        std::this_thread::sleep_for(300ms);
        ASSERT_FALSE(daemon.wait(0ms)) << daemon.err();
        const auto sent = std::chrono::steady_clock::now();
        daemon.signal(signo);
        // The call stays held until the stop has been seen, so a stop that waited for the
        // call's answer never comes within this wait; a busy machine has taken over 5 s to
        // act on the signal, so the wait itself is no measure of "at once".
        while (daemon.out().find("backup stopped; nothing recorded") == std::string::npos && !daemon.wait(20ms) &&
               std::chrono::steady_clock::now() - sent < 60s) {
        }
        EXPECT_NE(daemon.out().find("backup stopped; nothing recorded"), std::string::npos)
            << "the backup did not stop while its call was held: " << daemon.out();
        *released = true;
        ASSERT_EQ(daemon.wait(60s), 0) << daemon.out() << daemon.err();
        const auto state = root / "home/.morvane/host/backups.json";
        const auto records = fs::exists(state) ? nlohmann::json::parse(read_file(state)) : nlohmann::json::object();
        EXPECT_TRUE(records.empty()) << records.dump(2);
        auto status = nlohmann::json::parse(read_file(root / "home/.morvane/host/status.json"));
        EXPECT_TRUE(status["backup_running"].is_null()) << status.dump(2);
        EXPECT_TRUE(status["backups"].empty()) << status.dump(2);
    }
}

// A signal while `backup` waits for another process's lock on backups.json (up to 60
// seconds) is acted on at once: nothing is recorded, and it exits with status 1. The
// other process holds the lock in MORVANE_LOCK_DIR's directory, as `backup` names it, or
// in the home's lock directory (a `run` started without MORVANE_LOCK_DIR): `backup` waits
// for either.
TEST_F(BackupCommands, ASignalWhileTheBackupWaitsForTheRecordsLockEndsItAtOnce) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    const fs::path state = root / "home/.morvane/host/backups.json";
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user && user->pw_dir);
    const fs::path home_locks = fs::path(user->pw_dir) / ".morvane/host/locks";
    for (const int signo : {SIGINT, SIGTERM}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        // Another process of the daemon updating backups.json: it holds the lock file.
        const fs::path in_chosen = records_lock();
        const fs::path held = signo == SIGINT ? in_chosen : home_locks / in_chosen.filename();
        fs::create_directories(held.parent_path());
        fs::permissions(held.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        runtime::Fd lock(::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(lock);
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        Hostd run(root, {"backup", "--env", "env-1"},
                  {std::string("MORVANE_API_KEY=") + API_KEY, "MORVANE_LOCK_DIR=" + locks().string()});
        // The retention pass is the last restic of a first backup; once it has gone the
        // backup is storing its record.
        const pid_t forget = restic_child(run.pid(), "forget", 120s);
        ASSERT_GT(forget, 0) << run.err();
        while (process_state(forget) && !run.wait(10ms)) {
        }
        std::this_thread::sleep_for(500ms);
        ASSERT_FALSE(run.wait(0ms)) << "the backup did not wait for the lock: " << run.err();
        const auto sent = std::chrono::steady_clock::now();
        run.signal(signo);
        EXPECT_EQ(run.wait(30s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_TRUE(run.err().ends_with("morvane-hostd: backup stopped by " + name + "\n")) << run.err();
        EXPECT_EQ(run.out().find("\"environment_id\""), std::string::npos) << "a record is printed: " << run.out();
        EXPECT_FALSE(fs::exists(state)) << "a stopped run was recorded";
    }
}

// In a sticky data directory another user (uid 65534) made an environment's directory
// first (its .ai a link to root's directory), or put a link of theirs in its place:
// `backup`, `snapshots` and `restore` of that environment refuse it, naming the directory
// and its owner, before anything reaches the control plane or is created.
TEST_F(BackupCommands, CommandsRefuseAnEnvironmentDirectoryAnotherUserPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    init_config();
    fs::permissions(root, fs::perms(0755));
    const fs::path data = root / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(01777));
    const fs::path secret = root / "root-only";
    write(secret / "key", "root's secret\n");
    fs::permissions(secret, fs::perms(0700));
    struct Layout {
        const char* name;
        std::string env;
        std::function<bool()> plant;  // as uid 65534
        std::string refusal;
    };
    const Layout layouts[] = {
        {"their directory with a link as its .ai", "env-s",
         [&] { return ::mkdir((data / "env-s").c_str(), 0755) == 0 && ::symlink(secret.c_str(), (data / "env-s/ai").c_str()) == 0; },
         (data / "env-s").string() + " is owned by uid 65534"},
        {"their link in the environment's place", "env-l",
         [&] { return ::symlink(root.c_str(), (data / "env-l").c_str()) == 0; },
         (data / "env-l").string() + " is a symbolic link owned by uid 65534"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_TRUE(test::holds_as(65534, layout.plant));
        const std::string refusal = "morvane-hostd: unsafe environment directory " + ai_dir(layout.env).string() +
                                    " (" + layout.refusal + ")\n";
        const fs::path target = root / ("restored-" + layout.env);
        const std::vector<std::vector<std::string>> commands = {
            {"backup", "--env", layout.env},
            {"snapshots", "--env", layout.env},
            {"restore", "--env", layout.env, "--target", target.string()},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command.front());
            auto run = hostd(command);
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.err, refusal);
        }
        EXPECT_EQ(backup_requests(), 0u);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(store->repository(layout.env)));
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(secret)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"key"});
}

// A signal while the backup waits for the control plane (its repository password, which
// the control plane holds back) is acted on at once: nothing is recorded, and it exits
// with status 1.
TEST_F(BackupCommands, ASignalWhileTheBackupWaitsForThePasswordEndsItAtOnce) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    cp->add_route("POST", std::string(control_plane::BACKUP_PROXY_PATH) + "env-1",
                  [](const auto&) { return control_plane::Answer::stall_before_head(120s); });
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(::strsignal(signo));
        const std::size_t asked = backup_requests();
        Hostd run(root, {"backup", "--env", "env-1"}, {std::string("MORVANE_API_KEY=") + API_KEY});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (backup_requests() == asked && std::chrono::steady_clock::now() < until && !run.wait(20ms)) {
        }
        ASSERT_EQ(backup_requests(), asked + 1) << run.err();
        std::this_thread::sleep_for(300ms);
        ASSERT_FALSE(run.wait(0ms)) << "the backup did not wait for the password: " << run.err();
        const auto sent = std::chrono::steady_clock::now();
        run.signal(signo);
        EXPECT_EQ(run.wait(30s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_TRUE(run.err().ends_with("morvane-hostd: backup stopped by " + name + "\n")) << run.err();
        EXPECT_EQ(run.out().find("\"environment_id\""), std::string::npos) << "a record is printed: " << run.out();
        EXPECT_FALSE(fs::exists(root / "home/.morvane/host/backups.json")) << "a stopped run was recorded";
    }
}

// Another user (uid 65534) made a directory in the sticky data directory with a link to
// "/" as its .ai, or a link of theirs to root's directory: neither is a live directory of
// the daemon's, so a restore elsewhere goes on, and the daemon's own live directory is
// still refused.
TEST_F(BackupCommands, RestoreIsNotHeldUpByLinksAnotherUserPlantedInTheDataDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    init_config();
    fs::permissions(root, fs::perms(0755));
    const fs::path data = root / "data";
    write(ai_dir("env-1") / "notes.md", "remember\n");
    fs::permissions(data, fs::perms(01777));
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    ASSERT_TRUE(test::holds_as(65534, [&] {
        return ::mkdir((data / "zz").c_str(), 0755) == 0 && ::symlink("/", (data / "zz/ai").c_str()) == 0 &&
               ::symlink(root.c_str(), (data / "zl").c_str()) == 0;
    }));
    ASSERT_TRUE(fs::is_symlink(data / "zz/ai"));

    const fs::path target = root / "restored";
    auto restore = hostd({"restore", "--env", "env-1", "--target", target.string()});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    std::string restored;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        if (entry.path().filename() == "notes.md") restored = read_file(entry.path());
    }
    EXPECT_EQ(restored, "remember\n");

    auto live = hostd({"restore", "--env", "env-1", "--target", ai_dir("env-1").string()});
    EXPECT_EQ(live.status, 1);
    EXPECT_EQ(live.err, live_refusal(ai_dir("env-1").string(), ai_dir("env-1")));
    EXPECT_TRUE(fs::is_symlink(data / "zz/ai")) << "the planted link is left as it was";
}

// restic's cache was opened to everyone once (chmod 0777): uid 65534 moved a repository's
// cache directory aside and put one of theirs in its place, whose index and snapshots are
// links to a directory of root's that only root may reach. After the cache is closed
// again, root's next backup writes nothing through their links: the cache is made afresh,
// their tree and links are gone, and the backup succeeds.
TEST_F(BackupCommands, ABackupNeverWritesThroughWhatAnotherUserLeftInResticsCache) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    auto first = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Each restic of the backup is handed the cache the one before it filled, and keeps it.
    EXPECT_EQ(first.out.find("made it afresh"), std::string::npos) << first.out;
    fs::path repository;
    for (const auto& entry : fs::directory_iterator(restic_cache())) {
        if (entry.is_directory()) repository = entry.path();
    }
    ASSERT_FALSE(repository.empty()) << "restic cached nothing";
    ASSERT_TRUE(fs::is_directory(repository / "snapshots"));
    const fs::path roots = root / "roots-only";
    fs::create_directories(roots);
    fs::permissions(roots, fs::perms::owner_all);
    for (const fs::path& dir : {root, root / "home", root / "home/.morvane", root / "home/.morvane/host"}) {
        fs::permissions(dir, fs::perms(0755));
    }

    ASSERT_EQ(::chmod(restic_cache().c_str(), 0777), 0);
    const std::string swap = fmt::format("mv {0} {1}.theirs && mkdir {0} && ln -s {2} {0}/index && ln -s {2} {0}/snapshots",
                                         repository.string(), repository.string(), roots.string());
    const int swapped = std::system(
        ("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" + swap + "'").c_str());
    ASSERT_EQ(::chmod(restic_cache().c_str(), 0700), 0);
    ASSERT_EQ(swapped, 0) << "uid 65534 could not swap the cache";
    ASSERT_TRUE(fs::is_symlink(repository / "index")) << "the attack did not happen";

    auto second = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(fs::is_empty(roots)) << "the backup wrote through their links";
    EXPECT_NE(second.out.find("restic cache held what is not the daemon's own; made it afresh"), std::string::npos)
        << second.out;
    for (const auto& entry : fs::recursive_directory_iterator(restic_cache())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << entry.path();
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(config().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("restic-cache.untrusted-")) << "left " << entry.path();
    }
}

}  // namespace
}  // namespace morvane::e2e

namespace morvane::e2e {
namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs every command line at once, each to its end within `limit`.
std::vector<Ran> all_at_once(const fs::path& root, const std::vector<std::vector<std::string>>& runs,
                             std::chrono::seconds limit) {
    std::vector<std::unique_ptr<Hostd>> started;
    for (const auto& args : runs) {
        started.push_back(std::make_unique<Hostd>(root, args, std::vector<std::string>{std::string("MORVANE_API_KEY=") + API_KEY}));
    }
    std::vector<Ran> outcomes;
    for (auto& run : started) {
        auto status = run->wait(limit);
        outcomes.push_back({status.value_or(-1), run->out(), run->err()});
    }
    return outcomes;
}

// Waits until `seen` (asked under `mutex`) holds while `run` goes on: false, the failure
// noted, when the run ends first or two minutes pass.
bool seen_while_running(Hostd& run, std::mutex& mutex, const std::function<bool()>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        {
            const std::lock_guard lock(mutex);
            if (seen()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "not seen within two minutes\n" << run.out() << run.err();
            return false;
        }
        if (run.wait(0ms)) {
            ADD_FAILURE() << "the run ended first\n" << run.out() << run.err();
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The names of the objects of one kind in a repository of the store ("snapshots", "data").
std::vector<std::string> stored_objects(const control_plane::ResticStore& store, const std::string& env,
                                        const std::string& kind) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store.repository(env) / kind, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One call of the backup proxy, as a route sees it.
struct ProxyCall {
    std::string env, method, path;
};
ProxyCall proxy_call(const control_plane::RecordedRequest& r) {
    return {r.target.substr(std::string_view(control_plane::BACKUP_PROXY_PATH).size()),
            r.header("x-restic-method").value_or(""), r.header("x-restic-path").value_or("")};
}

// Bytes as a bad cache or proxy on the way gives them back: each one flipped.
void flip(std::string& bytes) {
    for (auto& byte : bytes) byte = static_cast<char>(byte ^ 0x5a);
}

// A listing of keys/ (REST's second form) with `key` ("keys/{name}") first, as a store may
// list it; restic 0.14 tries the keys in the order listed.
control_plane::Answer key_listed_first(control_plane::Answer listing, std::string_view key) {
    const auto entries = nlohmann::json::parse(listing.body, nullptr, false);
    if (!entries.is_array()) return listing;
    const std::string name(key.substr(key.find('/') + 1));
    const auto named = [&](const nlohmann::json& entry) { return entry.is_object() && entry.value("name", "") == name; };
    auto first = nlohmann::json::array();
    for (const auto& entry : entries) {
        if (named(entry)) first.push_back(entry);
    }
    for (const auto& entry : entries) {
        if (!named(entry)) first.push_back(entry);
    }
    listing.body = first.dump();
    return listing;
}

// The case of an environment, by its `env`; none when there is no such case.
template <class Case>
const Case* case_of(const std::vector<Case>& cases, const std::string& env) {
    const auto it = std::ranges::find(cases, env, &Case::env);
    return it == cases.end() ? nullptr : &*it;
}

// Restores every environment of `trees` at once, each into "restored/{env}", and compares
// what came back with the tree that was backed up.
void expect_restored(const fs::path& root, const std::map<std::string, std::map<std::string, std::string>>& trees) {
    std::vector<std::vector<std::string>> restores;
    for (const auto& [env, files] : trees) {
        restores.push_back({"restore", "--env", env, "--target", (root / "restored" / env).string()});
    }
    fs::create_directories(root / "restored");
    for (const auto& run : all_at_once(root, restores, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& [env, files] : trees) {
        SCOPED_TRACE(env);
        EXPECT_EQ(tree(root / "restored" / env), files);
    }
}

// The files of `dir` and below that are empty.
std::vector<std::string> empty_files(const fs::path& dir) {
    std::vector<std::string> empty;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->file_size() == 0) empty.push_back(it->path().string());
    }
    return empty;
}

// A control plane that answers restic's uploads of one kind with a redirect to the same
// call: the daemon must neither send the upload again without its body nor report the
// backup as stored. Of a repository that has one, the uploads go on top of an earlier
// snapshot, which must come back whole; the key and the config file are uploaded only
// when the repository is made.
TEST_F(BackupCommands, AnUploadAnsweredWithARedirectThatWouldDropItsBodyFailsTheBackupAndStoresNothingEmpty) {
    init_config();
    struct Case {
        std::string env;
        std::string upload;  // x-restic-path: this prefix, or this file
        unsigned status;
        bool earlier_snapshot;
    };
    std::vector<Case> cases;
    for (const unsigned status : {301u, 302u, 303u}) {
        for (const std::string upload : {"data/", "snapshots/", "index/", "keys/", "config"}) {
            const std::string kind = upload.ends_with('/') ? upload.substr(0, upload.size() - 1) : upload;
            cases.push_back({fmt::format("{}-{}", kind, status), upload, status, upload != "keys/" && upload != "config"});
        }
    }
    std::map<std::string, const Case*> by_env;
    for (const auto& c : cases) by_env[c.env] = &c;
    std::atomic<bool> armed = false;
    std::mutex mutex;
    std::map<std::string, std::size_t> redirected;  // by environment
    std::size_t sent_again = 0;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const std::string env = r.target.substr(std::string_view(control_plane::BACKUP_PROXY_PATH).size());
        const std::string path = r.header("x-restic-path").value_or("");
        const std::lock_guard lock(mutex);
        if (r.target.ends_with("?again")) ++sent_again;
        auto it = by_env.find(env);
        if (armed && it != by_env.end() && r.header("x-restic-method") == "POST" &&
            (path == it->second->upload || (it->second->upload.ends_with('/') && path.starts_with(it->second->upload)))) {
            ++redirected[env];
            return control_plane::Answer::redirect(it->second->status, r.target + "?again");
        }
        return store->answer(r);
    });

    std::vector<std::vector<std::string>> first, second;
    std::map<std::string, std::map<std::string, std::string>> earlier;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        write(ai_dir(c.env) / "state" / "blob.bin", random_text(64 * 1024, c.status));
        if (c.earlier_snapshot) {
            earlier[c.env] = tree(ai_dir(c.env));
            first.push_back({"backup", "--env", c.env});
        }
        second.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, first, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto stored_before = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));

    // restic tries each upload ten times, a minute in all, before it gives up.
    for (const auto& c : cases) write(ai_dir(c.env) / "state" / "new.bin", random_text(64 * 1024, c.status + 1));
    armed = true;
    const auto outcomes = all_at_once(root, second, 240s);
    armed = false;
    const auto stored = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_GE(redirected[c.env], 1u) << "the control plane redirected an upload";
        const std::string refusal =
            fmt::format("send backup request (refused a redirect ({}) to {}{}{}: it would not send the POST request on as it was)",
                        http_client_factory::status_text(c.status), cp->base_url(), control_plane::BACKUP_PROXY_PATH, c.env);
        const auto& record = stored[c.env];
        ASSERT_TRUE(record["last_error"].is_string()) << record;
        EXPECT_NE(record["last_error"].get<std::string>().find(refusal), std::string::npos) << record["last_error"];
        EXPECT_TRUE(record["last_error"].get<std::string>().starts_with(
            c.earlier_snapshot ? "restic backup exited with 1: " : "restic init exited with 1: "))
            << record["last_error"];
        if (c.earlier_snapshot) {
            EXPECT_EQ(record["last_snapshot"], stored_before[c.env]["last_snapshot"]);
            EXPECT_EQ(record["last_success_ms"], stored_before[c.env]["last_success_ms"]);
        } else {
            EXPECT_TRUE(record["last_snapshot"].is_null());
        }
    }
    EXPECT_EQ(sent_again, 0u) << "no upload went on after its redirect";
    EXPECT_EQ(empty_files(root / "store"), std::vector<std::string>{});

    expect_restored(root, earlier);
}

// restic says "unable to open config file" whatever kept it from the file. Only the control
// plane's 404 means that there is no repository: after any other answer the commands say
// what the control plane answered, and `backup` makes no repository.
TEST_F(BackupCommands, AConfigTheControlPlaneDidNotAnswerIsNoMissingRepository) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "remember\n");
    const std::string backup_call = cp->base_url() + control_plane::BACKUP_PROXY_PATH + "env-1";
    struct Case {
        const char* name;
        control_plane::Answer answer;
        std::string said;  // what the control plane answered, as the commands name it
    };
    std::vector<Case> cases = {
        {"500", control_plane::Answer::error(500, "storage down"),
         "the control plane answered HEAD config with 500 Internal Server Error"},
        {"a refused redirect", control_plane::Answer::redirect(303, control_plane::BACKUP_PROXY_PATH + std::string("env-1")),
         "the control plane call HEAD config failed: send backup request (refused a redirect (303 See Other) to " +
             backup_call + ": it would not send the POST request on as it was)"},
    };
    // A redirect whose body never ends: held only up to the bound of a whole answer.
    control_plane::Answer endless = control_plane::Answer::endless(std::string(64 * 1024, 'm'));
    endless.status = 307;
    endless.headers.emplace_back("Location", control_plane::BACKUP_PROXY_PATH + std::string("env-1"));
    cases.push_back({"an endless redirect", endless,
                     fmt::format("the control plane call HEAD config failed: read backup response (response body "
                                 "exceeds {} bytes)", host_core::api::BACKUP_WHOLE_BODY_LIMIT)});
    const fs::path target = root / "restored";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
            return r.header("x-restic-path") == "config" ? c.answer : store->answer(r);
        });
        for (const auto& [args, what] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"snapshots", "--env", "env-1"}, "restic snapshots"},
                 {{"restore", "--env", "env-1", "--target", target.string()}, "restic snapshots"},
                 {{"backup", "--env", "env-1"}, "restic cat config"}}) {
            SCOPED_TRACE(args.front());
            auto run = hostd(args);
            EXPECT_EQ(run.status, 1);
            // restic's line that says what failed, not the repository's address after it.
            const std::string error = "morvane-hostd: " + what + " exited with 1: Fatal: ";
            EXPECT_TRUE(run.err.starts_with(error)) << run.err;
            EXPECT_TRUE(run.err.ends_with("; " + c.said + "\n")) << run.err;
            EXPECT_EQ(run.err.find("has no backups"), std::string::npos) << run.err;
        }
        const auto record = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"))["env-1"];
        EXPECT_TRUE(record["last_error"].get<std::string>().ends_with("; " + c.said)) << record;
    }
    // No repository was made: no creation, no key and no config was ever uploaded.
    for (const auto& r : cp->requests()) EXPECT_NE(r.header("x-restic-method"), "POST") << r.header("x-restic-path").value_or("");
    EXPECT_FALSE(fs::exists(store->repository("env-1")));
    EXPECT_FALSE(fs::exists(target));
}


// A repository that exists and holds a snapshot, whose control plane answers restic's call
// for its config with a redirect to a URL that answers 404, or its snapshot listing with
// 404 or 500 (restic 0.14 takes such a listing for an empty one and exits with 0). Neither
// is a missing repository nor an empty one: the commands fail naming the answer, `backup`
// makes no new repository over the old one, and the snapshot restores whole afterwards.
// Nor does `backup` make one where the control plane itself answers 404 for the config
// file but lists the keys of a repository there.
TEST_F(BackupCommands, AnswersFromElsewhereOrToAFailedListingAreNeitherAMissingRepositoryNorAnEmptyOne) {
    init_config();
    const std::string elsewhere = control_plane::BACKUP_PROXY_PATH + std::string("elsewhere");
    struct Case {
        std::string env;
        std::string call;  // "{x-restic-method} {x-restic-path}" answered with `answer`
        control_plane::Answer answer;
        std::string said;  // the control plane's answer, as the commands name it
    };
    const std::vector<Case> cases = {
        {"moved", "HEAD config", control_plane::Answer::redirect(307, elsewhere),
         fmt::format("the control plane answered HEAD config with 404 Not Found after a redirect (307 Temporary "
                     "Redirect) to {}{}", cp->base_url(), elsewhere)},
        {"gone", "GET snapshots/", control_plane::Answer::error(404, "no such listing"),
         "the control plane answered GET snapshots/ with 404 Not Found: no such listing"},
        {"down", "GET snapshots/", control_plane::Answer::error(500, "storage down"),
         "the control plane answered GET snapshots/ with 500 Internal Server Error: storage down"},
        // (What it lists is counted once the repository is there.)
        {"hidden", "HEAD config", control_plane::Answer::error(404, "no such object"),
         "no repository is made for environment hidden: the control plane has no config file for it but lists the "
         "objects of a repository there (keys/ 1 (keys/{}), snapshots/ 1, index/ 1, data/ {})"},
    };
    std::atomic<bool> armed = false;
    std::atomic<std::size_t> answered = 0;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const std::string env = r.target.substr(std::string_view(control_plane::BACKUP_PROXY_PATH).size());
        const std::string call = r.header("x-restic-method").value_or("") + " " + r.header("x-restic-path").value_or("");
        for (const auto& c : cases) {
            if (armed && env == c.env && call == c.call) {
                ++answered;
                return c.answer;
            }
        }
        return store->answer(r);
    });

    std::vector<std::vector<std::string>> first, failing;
    std::map<std::string, std::map<std::string, std::string>> earlier;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        write(ai_dir(c.env) / "blob.bin", random_text(64 * 1024, static_cast<unsigned>(c.env.size())));
        earlier[c.env] = tree(ai_dir(c.env));
        first.push_back({"backup", "--env", c.env});
        // The control plane's own 404 for the config file is its word that there is no
        // repository: the listing commands say so.
        if (c.env != "hidden") {
            failing.push_back({"snapshots", "--env", c.env});
            failing.push_back({"restore", "--env", c.env, "--target", (root / "failed" / c.env).string()});
        }
    }
    failing.push_back({"backup", "--env", "moved"});
    failing.push_back({"backup", "--env", "hidden"});
    for (const auto& run : all_at_once(root, first, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::map<std::string, std::string>> kept_before;  // config and keys, by environment
    for (const std::string env : {"moved", "hidden"}) {
        kept_before[env] = tree(store->repository(env) / "keys");
        kept_before[env]["config"] = read_file(store->repository(env) / "config");
        write(ai_dir(env) / "new.md", "not stored\n");
    }

    // restic tries a listing answered with 500 for about forty seconds before it takes it
    // for an empty one.
    fs::create_directories(root / "failed");
    armed = true;
    const auto outcomes = all_at_once(root, failing, 180s);
    armed = false;
    EXPECT_GE(answered.load(), failing.size()) << "every command met the failing answer";
    for (std::size_t i = 0; i < failing.size(); ++i) {
        const auto& args = failing[i];
        const Case& c = *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.env == args[2]; });
        SCOPED_TRACE(args[0] + " " + c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.out.find('['), std::string::npos) << "no listing printed: " << run.out;
        EXPECT_EQ(run.err.find("has no backups"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("no snapshot"), std::string::npos) << run.err;
        if (c.env == "hidden") {
            EXPECT_EQ(run.err,
                      "morvane-hostd: " +
                          fmt::format(fmt::runtime(c.said), stored_objects(*store, c.env, "keys").front(),
                                      stored_objects(*store, c.env, "data").size()) +
                          "\n");
        } else if (c.env == "moved") {
            // restic could not open the config file and says so.
            const std::string command = args[0] == "backup" ? "cat config" : "snapshots";
            EXPECT_TRUE(run.err.starts_with("morvane-hostd: restic " + command + " exited with 1: ")) << run.err;
            EXPECT_TRUE(run.err.ends_with("; " + c.said + "\n")) << run.err;
        } else {
            EXPECT_EQ(run.err, "morvane-hostd: restic snapshots exited with 0, but " + c.said + "\n");
        }
        if (args[0] == "restore") {
            EXPECT_FALSE(fs::exists(args[4]));
        }
    }
    // No repository was made over the ones that are there.
    const auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (const auto& c : {cases[0], cases[3]}) {
        SCOPED_TRACE(c.env);
        auto kept = tree(store->repository(c.env) / "keys");
        kept["config"] = read_file(store->repository(c.env) / "config");
        EXPECT_EQ(kept, kept_before[c.env]);
        const std::string said =
            c.env == "hidden" ? fmt::format(fmt::runtime(c.said), stored_objects(*store, c.env, "keys").front(),
                                            stored_objects(*store, c.env, "data").size())
                              : c.said;
        EXPECT_TRUE(records[c.env]["last_error"].get<std::string>().ends_with(said)) << records[c.env];
    }

    expect_restored(root, earlier);
}

// Two backups of an environment, then, as on a new machine (restic's cache empty), a
// control plane that does not give the newest snapshot: it answers its object with 500,
// with a redirect (which the relay refuses), or with 404 although its listing names it.
// restic 0.14 goes on without it and exits 0, and an older snapshot would be listed alone
// and restored as the latest. `snapshots` and `restore` fail instead, naming the answer,
// and the restore writes nothing; once the control plane gives the object, both succeed
// and `restore` takes the newest snapshot.
TEST_F(BackupCommands, ANewestSnapshotTheControlPlaneDoesNotGiveFailsTheListingAndTheRestore) {
    init_config();
    struct Case {
        std::string env;
        control_plane::Answer answer;
    };
    const std::vector<Case> cases = {
        {"answered-500", control_plane::Answer::error(500, "storage down")},
        {"answered-303", control_plane::Answer::redirect(303, control_plane::BACKUP_PROXY_PATH + std::string("elsewhere"))},
        {"answered-404", control_plane::Answer::error(404, "no such object")},
    };
    std::map<std::string, std::string> newest;  // snapshot id, by environment
    std::vector<std::vector<std::string>> first, second;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "older\n");
        first.push_back({"backup", "--env", c.env});
        second.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, first, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) write(ai_dir(c.env) / "notes.md", "newest\n");
    for (const auto& run : all_at_once(root, second, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (const auto& c : cases) {
        const std::string last = records[c.env]["last_snapshot"];
        for (const auto& name : stored_objects(*store, c.env, "snapshots")) {
            if (name.starts_with(last)) newest[c.env] = name;
        }
        ASSERT_EQ(stored_objects(*store, c.env, "snapshots").size(), 2u);
        ASSERT_TRUE(newest.contains(c.env)) << last;
    }

    std::atomic<bool> armed = true;
    std::atomic<std::size_t> withheld = 0;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const std::string env = r.target.substr(std::string_view(control_plane::BACKUP_PROXY_PATH).size());
        for (const auto& c : cases) {
            if (armed && env == c.env && r.header("x-restic-method") == "GET" &&
                r.header("x-restic-path") == "snapshots/" + newest[c.env]) {
                ++withheld;
                return c.answer;
            }
        }
        return store->answer(r);
    });
    const auto said = [&](const Case& c) {
        const std::string call = "GET snapshots/" + newest[c.env];
        if (c.answer.status == 303) {
            return fmt::format("the control plane call {} failed: send backup request (refused a redirect (303 See "
                               "Other) to {}{}elsewhere: it would not send the POST request on as it was)",
                               call, cp->base_url(), control_plane::BACKUP_PROXY_PATH);
        }
        return fmt::format("the control plane answered {} with {}: {}", call,
                           http_client_factory::status_text(c.answer.status), c.answer.body);
    };
    std::vector<std::vector<std::string>> failing;
    for (const auto& c : cases) {
        failing.push_back({"snapshots", "--env", c.env});
        failing.push_back({"restore", "--env", c.env, "--target", (root / "failed" / c.env).string()});
    }
    fs::remove_all(restic_cache());
    fs::create_directories(root / "failed");
    const auto outcomes = all_at_once(root, failing, 180s);
    EXPECT_GE(withheld.load(), failing.size()) << "every command asked for the newest snapshot";
    for (std::size_t i = 0; i < failing.size(); ++i) {
        const auto& args = failing[i];
        const Case& c = cases[i / 2];
        SCOPED_TRACE(args[0] + " " + c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(run.err.starts_with("morvane-hostd: restic snapshots exited with ")) << run.err;
        EXPECT_NE(run.err.find(said(c)), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find('['), std::string::npos) << "no listing printed: " << run.out;
        EXPECT_EQ(run.out.find("restored"), std::string::npos) << run.out;
        if (args[0] == "restore") {
            EXPECT_FALSE(fs::exists(args[4]));
        }
    }

    armed = false;
    fs::remove_all(restic_cache());
    fs::create_directories(root / "restored");
    std::vector<std::vector<std::string>> working;
    for (const auto& c : cases) {
        working.push_back({"snapshots", "--env", c.env});
        working.push_back({"restore", "--env", c.env, "--target", (root / "restored" / c.env).string()});
    }
    const auto worked = all_at_once(root, working, 120s);
    for (std::size_t i = 0; i < working.size(); ++i) {
        const Case& c = cases[i / 2];
        SCOPED_TRACE(working[i][0] + " " + c.env);
        const auto& run = worked[i];
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (working[i][0] == "snapshots") {
            EXPECT_EQ(nlohmann::json::parse(printed(run.out, '[')).size(), 2u) << run.out;
        } else {
            EXPECT_NE(run.out.find("restored latest (snapshot " + newest[c.env] + ")"), std::string::npos) << run.out;
            EXPECT_EQ(read_file(root / "restored" / c.env / "notes.md"), "newest\n");
        }
    }
}

// A repository that holds a snapshot, whose control plane says that its config file is not
// there (HEAD config: 404) and lists no keys (404, or an empty listing). restic would make
// a repository there, and its key and config file would leave every snapshot unreadable:
// `backup` makes none, naming what the control plane does list. A control plane that lists
// nothing at all gets restic's `init`, and its store refuses a second config file: the
// backup fails naming that, and the key `init` stored before it stays, noted (nothing listed
// says another repository is there), until the next backup, with the control plane honest,
// sees the repository's own key beside it and takes it back. Either way the repository is as
// it was, and its snapshot restores.
TEST_F(BackupCommands, ABackupNeverMakesARepositoryOverOneThatHoldsASnapshot) {
    init_config();
    struct Case {
        std::string env;
        std::vector<std::string> empty;  // listings answered as empty, with 404 for "keys/"
        bool keys_missing;               // "keys/" answered with 404 rather than []
    };
    const std::vector<Case> cases = {
        {"keys-gone", {"keys/"}, true},
        {"keys-empty", {"keys/"}, false},
        {"nothing-listed", {"keys/", "snapshots/", "index/", "data/"}, false},
    };
    std::map<std::string, std::map<std::string, std::string>> earlier;
    std::vector<std::vector<std::string>> first, second;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        earlier[c.env] = tree(ai_dir(c.env));
        first.push_back({"backup", "--env", c.env});
        second.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, first, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::map<std::string, std::string>> kept_before;  // config and keys, by environment
    for (const auto& c : cases) {
        kept_before[c.env] = tree(store->repository(c.env) / "keys");
        kept_before[c.env]["config"] = read_file(store->repository(c.env) / "config");
        write(ai_dir(c.env) / "new.md", "not stored\n");
    }

    std::atomic<bool> armed = true;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const std::string env = r.target.substr(std::string_view(control_plane::BACKUP_PROXY_PATH).size());
        const std::string method = r.header("x-restic-method").value_or("");
        const std::string path = r.header("x-restic-path").value_or("");
        for (const auto& c : cases) {
            if (!armed || env != c.env) continue;
            if (method == "HEAD" && path == "config") return control_plane::Answer::error(404, "");
            if (method == "GET" && std::ranges::find(c.empty, path) != c.empty.end()) {
                return path == "keys/" && c.keys_missing ? control_plane::Answer::error(404, "no such listing")
                                                          : control_plane::Answer::json("[]");
            }
        }
        return store->answer(r);
    });
    const auto since = std::chrono::steady_clock::now();
    const auto outcomes = all_at_once(root, second, 180s);
    armed = false;
    const auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    std::map<std::string, std::string> noted_keys;  // by environment: the key init stored, by its name
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        std::vector<std::string> uploads, removals;  // x-restic-path
        for (const auto& r : cp->requests()) {
            if (r.received < since || !r.target.ends_with("/" + c.env)) continue;
            if (r.header("x-restic-method") == "POST") uploads.push_back(r.header("x-restic-path").value_or(""));
            if (r.header("x-restic-method") == "DELETE") removals.push_back(r.header("x-restic-path").value_or(""));
        }
        if (c.empty.size() == 1) {
            const std::string error = fmt::format(
                "no repository is made for environment {}: the control plane has no config file for it but lists "
                "the objects of a repository there (snapshots/ {}, index/ {}, data/ {})",
                c.env, stored_objects(*store, c.env, "snapshots").size(), stored_objects(*store, c.env, "index").size(),
                stored_objects(*store, c.env, "data").size());
            EXPECT_EQ(run.err, "morvane-hostd: " + error + "\n");
            EXPECT_EQ(records[c.env]["last_error"], error);
            EXPECT_EQ(uploads, std::vector<std::string>{}) << "no init";
        } else {
            const std::string refused =
                "the control plane answered POST config with 403 Forbidden: the repository has a config file already";
            EXPECT_TRUE(run.err.starts_with("morvane-hostd: restic init exited with 1: ")) << run.err;
            EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
            std::vector<std::string> keys;
            for (const auto& path : uploads) {
                if (path.starts_with("keys/")) keys.push_back(path);
            }
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(removals, std::vector<std::string>{});
            EXPECT_TRUE(fs::exists(init_note(c.env)));
            noted_keys[c.env] = keys.front().substr(std::string_view("keys/").size());
        }
        auto kept = tree(store->repository(c.env) / "keys");
        kept["config"] = read_file(store->repository(c.env) / "config");
        if (noted_keys.contains(c.env)) {
            EXPECT_EQ(kept.erase(noted_keys[c.env]), 1u) << "the key init stored stays";
        }
        EXPECT_EQ(kept, kept_before[c.env]);
    }
    // With the control plane honest again, the noted key goes from beside the repository's own.
    for (const auto& [env, key] : noted_keys) {
        SCOPED_TRACE(env);
        auto next = hostd({"backup", "--env", env});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        auto kept = tree(store->repository(env) / "keys");
        kept["config"] = read_file(store->repository(env) / "config");
        EXPECT_EQ(kept, kept_before[env]);
        EXPECT_FALSE(fs::exists(init_note(env)));
        earlier[env] = tree(ai_dir(env));
    }

    fs::remove_all(restic_cache());
    expect_restored(root, earlier);
}

// A backup whose daily retention pass (restic forget --prune) is given a snapshot listing
// that leaves out a snapshot it made: the one this backup just stored (a listing that lags
// behind the upload) or the one the backup before it stored; or a failed listing of the
// index, which restic 0.14 takes for an empty one. restic would remove the data of the
// snapshot it does not see. The pass stops instead, nothing is removed after it, the
// backup stands and says why, and the next backup tries the pass again; its snapshot
// restores. Where the snapshot this backup stored is gone from the store too, the backup
// fails saying so.
TEST_F(BackupCommands, ARetentionPassRemovesNothingAfterAListingThatMayLeaveASnapshotOut) {
    init_config();
    struct Case {
        std::string env;
        std::string short_of;  // the listing leaves out the snapshot this backup stores ("new"), the one
                               // before it ("previous"), or the index listing fails ("index")
        bool new_gone;         // the store answers 404 for the new snapshot's file
    };
    const std::vector<Case> cases = {
        {"lagging-new", "new", false},
        {"lagging-previous", "previous", false},
        {"index-down", "index", false},
        {"lost-new", "new", true},
    };
    std::vector<std::vector<std::string>> backups;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "first\n");
        backups.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) write(ai_dir(c.env) / "notes.md", "second\n");
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A day later: the pass is due at the next backup.
    auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    std::map<std::string, std::vector<std::string>> before;  // snapshot files, by environment
    std::map<std::string, std::string> previous;             // the file of the record's last snapshot
    for (const auto& c : cases) {
        records[c.env]["last_forget_ms"] = records[c.env]["last_forget_ms"].get<std::int64_t>() - 90'000'000;
        before[c.env] = stored_objects(*store, c.env, "snapshots");
        ASSERT_EQ(before[c.env].size(), 2u);
        for (const auto& name : before[c.env]) {
            if (name.starts_with(records[c.env]["last_snapshot"].get<std::string>())) previous[c.env] = name;
        }
        ASSERT_TRUE(previous.contains(c.env));
        write(ai_dir(c.env) / "notes.md", "third\n");
        write(ai_dir(c.env) / "blob.bin", random_text(256 * 1024, static_cast<unsigned>(c.env.size())));
    }
    write(root / "home/.morvane/host/backups.json", records.dump(2));

    std::atomic<bool> armed = true;
    std::atomic<std::size_t> shortened = 0;
    std::mutex mutex;
    std::set<std::string> snapshot_stored;  // environments whose third snapshot was uploaded
    std::set<std::string> listed_after;     // ... and whose snapshots were listed after that
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        if (c == nullptr) return store->answer(r);
        const auto earlier = [&](const std::string& name) { return std::ranges::find(before[env], name) != before[env].end(); };
        const std::lock_guard lock(mutex);
        if (method == "POST" && path.starts_with("snapshots/")) snapshot_stored.insert(env);
        if (c->short_of == "index") {
            // Once the backup is made: its retention pass is given no index.
            if (method != "GET" || path != "index/" || !snapshot_stored.contains(env)) return store->answer(r);
            ++shortened;
            return control_plane::Answer::error(500, "storage down");
        }
        if (method == "GET" && path == "snapshots/") {
            if (snapshot_stored.contains(env)) listed_after.insert(env);
            auto answer = store->answer(r);
            auto listing = nlohmann::json::parse(answer.body);
            nlohmann::json kept = nlohmann::json::array();
            for (const auto& entry : listing) {
                const std::string name = entry["name"];
                if (c->short_of == "new" ? earlier(name) : name != previous[env]) kept.push_back(entry);
            }
            shortened += kept.size() != listing.size();
            answer.body = kept.dump();
            return answer;
        }
        // Gone once the pass has listed the snapshots (the backup found it stored).
        if (c->new_gone && listed_after.contains(env) && method == "HEAD" && path.starts_with("snapshots/") &&
            !earlier(path.substr(10))) {
            return control_plane::Answer::error(404, "no such object");
        }
        return store->answer(r);
    });
    const auto since = std::chrono::steady_clock::now();
    // restic tries a failed listing for about forty seconds, and a refused removal for
    // about a minute, before it gives up.
    const auto outcomes = all_at_once(root, backups, 300s);
    armed = false;
    EXPECT_GE(shortened.load(), cases.size());
    const auto after = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    std::map<std::string, std::map<std::string, std::string>> latest;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        const auto& record = after[c.env];
        // Nothing of the repository was removed after the short listing (before the failed
        // index listing, restic removed the older snapshots by the rules, from a listing that
        // was whole), and the new snapshot is there.
        for (const auto& r : cp->requests()) {
            if (r.received < since || !r.target.ends_with("/" + c.env) || r.header("x-restic-method") != "DELETE") continue;
            const std::string path = r.header("x-restic-path").value_or("");
            EXPECT_TRUE(path.starts_with("locks/") || (c.short_of == "index" && path.starts_with("snapshots/") &&
                                                       std::ranges::find(before[c.env], path.substr(10)) != before[c.env].end()))
                << path;
        }
        const auto snapshots = stored_objects(*store, c.env, "snapshots");
        ASSERT_EQ(snapshots.size(), c.short_of == "index" ? 1u : 3u);
        std::string made;
        for (const auto& name : snapshots) {
            if (std::ranges::find(before[c.env], name) == before[c.env].end()) made = name;
        }
        EXPECT_EQ(record["last_forget_ms"], records[c.env]["last_forget_ms"]) << "no pass recorded";
        EXPECT_TRUE(made.starts_with(record["last_snapshot"].get<std::string>())) << record;
        const std::string why =
            c.short_of == "index" ? "the control plane answered GET index/ with 500 Internal Server Error: storage down"
                                  : "the control plane's listing of snapshots/ leaves out snapshot " +
                                        (c.short_of == "new" ? made : records[c.env]["last_snapshot"].get<std::string>());
        if (c.new_gone) {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(record["last_error"],
                      fmt::format("the snapshot {} this backup stored is gone from the control plane's store ({})", made, why));
        } else {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_TRUE(record["last_error"].is_null()) << record;
            // The log, which shares standard output with the record.
            EXPECT_NE(run.out.find("retention pass stopped: nothing was removed after a listing that may leave something out"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(why), std::string::npos) << run.out;
            latest[c.env] = tree(ai_dir(c.env));
        }
    }

    // With a listing that is whole, the next backup makes the pass, and the latest snapshot
    // restores whole.
    fs::remove_all(restic_cache());
    expect_restored(root, latest);
    std::vector<std::vector<std::string>> again;
    for (const auto& [env, files] : latest) again.push_back({"backup", "--env", env});
    for (const auto& run : all_at_once(root, again, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto passed = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (const auto& [env, files] : latest) {
        EXPECT_GT(passed[env]["last_forget_ms"].get<std::int64_t>(), records[env]["last_forget_ms"].get<std::int64_t>()) << env;
    }
}

// The first backup of an environment makes its repository, and one answer of `init`'s
// uploads is lost or refused, whether or not the store took the upload: a key upload stored
// and then answered 504 or never answered, a config upload never answered or redirected, a
// config upload stored and answered 504, and a key or config upload answered 200 by
// something in between and never stored (the relay reads it back, and answers restic with a
// failure). A key whose config file never went on goes (the next backup makes the
// repository afresh); a key whose config file went on, which a store may still take, stays
// with the note of both, and the next backup completes the repository from it; a config file
// stored with the key is a repository made, which this backup goes on to use. Of a
// repository that was there, hidden by a control plane that says it has no config file and
// lists nothing, the run's key stays beside it, noted, and the next backup, seeing the
// repository's own key listed beside it, takes it back: the repository is as it was. Every
// environment backs up afterwards, and restores.
TEST_F(BackupCommands, AFailedInitLeavesWhatTheNextBackupMakesARepositoryFrom) {
    init_config();
    struct Case {
        std::string env;
        std::string upload;         // "keys/" or "config": the upload whose answer goes wrong
        bool stored;                // the store takes the upload before the answer goes wrong
        control_plane::Answer answer;
        bool hidden;                // a repository is there, hidden
        bool first_stored;          // the first backup succeeds
        // How the first backup's failure begins, when it fails.
        std::string says = "restic init exited with 1: ";
    };
    const auto gateway = control_plane::Answer::error(504, "gateway timeout");
    const std::string self = control_plane::BACKUP_PROXY_PATH;
    // Something in between answers 200 for an upload that never reached the store.
    const auto lost = control_plane::Answer::error(200, "");
    const std::vector<Case> cases = {
        {"config-lost-200", "config", false, lost, false, false},
        {"key-lost-200", "keys/", false, lost, false, false},
        {"key-stored-504", "keys/", true, gateway, false, false},
        {"key-stored-unanswered", "keys/", true, control_plane::Answer::drop(), false, false},
        {"config-unanswered", "config", false, control_plane::Answer::drop(), false, false},
        {"config-redirected", "config", false, control_plane::Answer::redirect(307, self + "config-redirected"), false, false},
        {"config-stored-504", "config", true, gateway, false, true},
        {"hidden-config-unanswered", "config", true, control_plane::Answer::drop(), true, false},
        {"hidden-config-redirected", "config", false, control_plane::Answer::redirect(307, self + "hidden-config-redirected"), true, false},
    };
    std::map<std::string, std::map<std::string, std::string>> trees, kept_before;
    std::vector<std::vector<std::string>> first, backups;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        if (c.hidden) first.push_back({"backup", "--env", c.env});
        backups.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, first, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) {
        if (!c.hidden) continue;
        kept_before[c.env] = tree(store->repository(c.env) / "keys");
        kept_before[c.env]["config"] = read_file(store->repository(c.env) / "config");
    }

    std::atomic<bool> armed = true;
    std::atomic<std::size_t> answered = 0;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        if (c == nullptr) return store->answer(r);
        if (c->hidden && method != "POST" && method != "DELETE") {
            if (path == "config") return control_plane::Answer::error(404, "");
            if (path.ends_with('/')) return control_plane::Answer::json("[]");
        }
        if (method == "POST" && (path == c->upload || (c->upload.ends_with('/') && path.starts_with(c->upload)))) {
            ++answered;
            if (c->stored) (void)store->answer(r);
            return c->answer;
        }
        return store->answer(r);
    });
    // restic tries each upload ten times, a minute in all, before it gives up.
    const auto outcomes = all_at_once(root, backups, 240s);
    armed = false;
    EXPECT_GE(answered.load(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, c.first_stored ? 0 : 1) << run.out << run.err;
        // A config file that went on may still land: its key stays, noted, for the next
        // backup to complete the repository with (or, beside another's, to take back).
        const bool config_sent = c.upload == "config" && !c.first_stored;
        auto keys = tree(store->repository(c.env) / "keys");
        EXPECT_EQ(fs::exists(init_note(c.env)), config_sent);
        if (c.hidden) {
            EXPECT_EQ(read_file(store->repository(c.env) / "config"), kept_before[c.env]["config"]);
            for (const auto& [name, bytes] : kept_before[c.env]) {
                if (name != "config") {
                    EXPECT_EQ(keys[name], bytes) << name;
                }
            }
            EXPECT_EQ(keys.size(), kept_before[c.env].size()) << "the run's key alone is added";
        } else if (!c.first_stored) {
            EXPECT_EQ(keys.size(), config_sent ? 1u : 0u);
            EXPECT_FALSE(fs::exists(store->repository(c.env) / "config"));
        }
        if (!c.first_stored) {
            EXPECT_TRUE(run.err.starts_with("morvane-hostd: " + c.says)) << run.err;
            EXPECT_EQ(run.err.find("and so is the note of it") != std::string::npos, config_sent) << run.err;
        }
        if (c.env.ends_with("-lost-200")) {
            EXPECT_NE(run.err.find(fmt::format("; the control plane answered POST {}", c.upload)), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(fmt::format(" with 200 OK, but its store does not hold it as uploaded: the control "
                                               "plane answered GET {}",
                                               c.upload)),
                      std::string::npos)
                << run.err;
        }
    }

    for (const auto& run : all_at_once(root, backups, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        EXPECT_FALSE(fs::exists(init_note(c.env)));
        if (!c.hidden) continue;
        auto kept = tree(store->repository(c.env) / "keys");
        kept["config"] = read_file(store->repository(c.env) / "config");
        EXPECT_EQ(kept, kept_before[c.env]) << "the first run's key is taken back beside the repository's own";
    }
    for (const auto& c : cases) trees[c.env] = tree(ai_dir(c.env));
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// The first backup of an environment is stopped by SIGTERM while one of `init`'s uploads is
// held by the control plane, which stores it only after the stop came. The stopped run reads
// the store back once the upload has ended: a key without a config file is taken back, and a
// config file beside the run's key is the repository made. Either way the next backup works,
// and what it stored restores.
TEST_F(BackupCommands, ABackupStoppedDuringInitsUploadLeavesWhatTheNextBackupWorksWith) {
    init_config();
    struct Case {
        std::string env;
        std::string upload;  // "keys/" or "config": the upload held
        bool made;           // the repository is made by the stopped run
    };
    const std::vector<Case> cases = {
        {"held-key", "keys/", false},
        {"held-config", "config", true},
    };
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    std::mutex mutex;
    std::optional<control_plane::RecordedRequest> held;
    std::string holding;  // the case's environment
    const auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        const Case* c = env == holding && !held ? case_of(cases, env) : nullptr;
        if (c != nullptr && method == "POST" && (path == c->upload || (c->upload.ends_with('/') && path.starts_with(c->upload)))) {
            held = r;
            return control_plane::Answer::stall_before_head(60s, released);
        }
        return store->answer(r);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        released->store(false);
        {
            const std::lock_guard lock(mutex);
            holding = c.env;
            held.reset();
        }
        Hostd run(root, {"backup", "--env", c.env}, key);
        ASSERT_TRUE(seen_while_running(run, mutex, [&] { return held.has_value(); }));
        run.signal(SIGTERM);
        // The store takes the upload a while after the stop, then the held call ends.
        std::this_thread::sleep_for(1s);
        {
            const std::lock_guard lock(mutex);
            EXPECT_EQ(store->answer(*held).status, 200u);
            holding.clear();
        }
        released->store(true);
        EXPECT_EQ(run.wait(60s), 1);
        EXPECT_TRUE(run.err().ends_with("morvane-hostd: backup stopped by SIGTERM\n")) << run.err();
        EXPECT_EQ(tree(store->repository(c.env) / "keys").size(), c.made ? 1u : 0u) << run.out() << run.err();
        EXPECT_EQ(fs::exists(store->repository(c.env) / "config"), c.made);

        auto next = hostd({"backup", "--env", c.env});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(tree(store->repository(c.env) / "keys").size(), 1u);
    }
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) trees[c.env] = tree(ai_dir(c.env));
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// The first backup of an environment is killed (kill -9: a crash, the OOM killer, a power
// cut) after `init` uploaded its key and while the control plane holds its config file's
// upload, which the store never takes: the store is left with a key and no config file. The
// next backup from this machine completes the repository from the note of both this machine
// kept, removing nothing, and later backups and a restore on a replacement machine work. A
// backup from another home, which has no note of the key, refuses it and removes nothing, and
// so does a backup here whose note holds other bytes than the store does.
TEST_F(BackupCommands, AFirstBackupKilledBetweenInitsKeyAndConfigIsCompletedOnlyByTheMachineThatNotedIt) {
    init_config();
    struct Case {
        std::string env;
        bool other_home;   // the next backup runs from another home, with no note of the key
        bool other_bytes;  // this machine's note holds other bytes than the store's key
    };
    const std::vector<Case> cases = {
        {"killed-completed-here", false, false},
        {"killed-then-other-home", true, false},
        {"killed-note-differs", false, true},
    };
    const fs::path other_home = home_beside("other");
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    std::mutex mutex;
    std::string holding;  // the case's environment
    bool held = false;
    const auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        if (env == holding && method == "POST" && path == "config") {
            held = true;
            return control_plane::Answer::stall_before_head(60s, released);
        }
        return store->answer(r);
    });
    const auto removals = [&](const std::string& env, std::chrono::steady_clock::time_point since) {
        std::vector<std::string> paths;
        for (const auto& r : cp->requests()) {
            const auto [call_env, method, path] = proxy_call(r);
            if (r.received >= since && call_env == env && method == "DELETE" && !path.starts_with("locks/")) {
                paths.push_back(path);
            }
        }
        return paths;
    };
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const fs::path note = init_note(c.env);
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        released->store(false);
        {
            const std::lock_guard lock(mutex);
            holding = c.env;
            held = false;
        }
        Hostd run(root, {"backup", "--env", c.env}, key);
        ASSERT_TRUE(seen_while_running(run, mutex, [&] { return held; }));
        kill_during(run, "init");
        released->store(true);
        {
            const std::lock_guard lock(mutex);
            holding.clear();
        }
        const auto half_made = tree(store->repository(c.env) / "keys");
        ASSERT_EQ(half_made.size(), 1u);
        ASSERT_FALSE(fs::exists(store->repository(c.env) / "config"));
        ASSERT_TRUE(fs::exists(note)) << "the key and config file were noted before they went up";
        const std::string key_path = "keys/" + stored_objects(*store, c.env, "keys").front();
        if (c.other_bytes) {
            auto noted = nlohmann::json::parse(read_file(note));
            std::string bytes = noted["bytes"];
            bytes[0] = bytes[0] == '7' ? '6' : '7';
            noted["bytes"] = bytes;
            write(note, noted.dump());
            ::chmod(note.c_str(), 0600);
        }

        const auto since = std::chrono::steady_clock::now();
        std::vector<std::string> next_env = key;
        next_env.push_back("MORVANE_LOCK_DIR=" + locks().string());
        if (c.other_home) next_env.push_back("HOME=" + other_home.string());
        Hostd next(root, {"backup", "--env", c.env}, next_env);
        const auto status = next.wait(120s);
        if (c.other_home || c.other_bytes) {
            EXPECT_EQ(status, 1) << next.out() << next.err();
            const std::string said =
                c.other_home ? fmt::format("morvane-hostd: no repository is made for environment {}: the control plane "
                                           "has no config file for it but lists the objects of a repository there "
                                           "(keys/ 1 ({}))\n",
                                           c.env, key_path)
                             : fmt::format("morvane-hostd: what a first backup of environment {} on this machine made "
                                           "of its repository is left as it is, and so is the note of it ({}): its key "
                                           "{} could not be read: the store holds other bytes there than this machine "
                                           "uploaded\n",
                                           c.env, note.string(), key_path);
            EXPECT_EQ(next.err(), said);
            EXPECT_EQ(removals(c.env, since), std::vector<std::string>{});
            EXPECT_EQ(tree(store->repository(c.env) / "keys"), half_made);
            EXPECT_FALSE(fs::exists(store->repository(c.env) / "config"));
            EXPECT_TRUE(fs::exists(note));
        }
        if (c.other_home) {
            // The note of this machine still completes it.
            auto here = hostd({"backup", "--env", c.env});
            EXPECT_EQ(here.status, 0) << here.out << here.err;
        } else if (!c.other_bytes) {
            EXPECT_EQ(status, 0) << next.out() << next.err();
            EXPECT_NE(next.out().find("completed the backup repository that a first backup on this machine left half made"),
                      std::string::npos)
                << next.out();
            EXPECT_EQ(removals(c.env, since), std::vector<std::string>{});
        }
        if (c.other_bytes) continue;
        EXPECT_FALSE(fs::exists(note));
        EXPECT_EQ(tree(store->repository(c.env) / "keys"), half_made);
        EXPECT_TRUE(fs::exists(store->repository(c.env) / "config"));
        write(ai_dir(c.env) / "notes.md", "later of " + c.env + "\n");
        auto later = hostd({"backup", "--env", c.env});
        EXPECT_EQ(later.status, 0) << later.out << later.err;
        trees[c.env] = tree(ai_dir(c.env));
    }
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// The first backups of a new environment, the daemon's and an operator's (each with its
// own home), start at once, 0.3 s or 1 s apart, while the control plane takes 1.5 s to
// answer the first config file uploaded. One of them makes the repository and the other
// backs up into it: both succeed with one key in the store, later backups from either
// home succeed, and the latest snapshot restores. (Of the first two, the one that ends last
// runs its home's retention pass; the other home runs its own at its later backup, keeping
// the newer of two snapshots of one hour, which may be its own over the one the first
// home recorded last.)
TEST_F(BackupCommands, TwoFirstBackupsOfAnEnvironmentAtOnceMakeOneRepository) {
    init_config();
    const fs::path operator_home = home_beside("operator");
    std::mutex mutex;
    std::set<std::string> slowed;  // environments whose first config upload was held
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        if (method == "POST" && path == "config" && slowed.insert(env).second) {
            return control_plane::Answer::later(1500ms, [this, r] { return store->answer(r); });
        }
        return store->answer(r);
    });
    const std::vector<std::string> daemon_env = {std::string("MORVANE_API_KEY=") + API_KEY,
                                                 "MORVANE_LOCK_DIR=" + locks().string()};
    auto operator_env = daemon_env;
    operator_env.push_back("HOME=" + operator_home.string());
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& [env, gap] : {std::pair{"apart-300ms", 300ms}, std::pair{"apart-1s", 1000ms}}) {
        SCOPED_TRACE(env);
        write(ai_dir(env) / "notes.md", std::string("first of ") + env + "\n");
        Hostd daemon(root, {"backup", "--env", env}, daemon_env);
        std::this_thread::sleep_for(gap);
        Hostd by_hand(root, {"backup", "--env", env}, operator_env);
        EXPECT_EQ(daemon.wait(180s), 0) << daemon.out() << daemon.err();
        EXPECT_EQ(by_hand.wait(180s), 0) << by_hand.out() << by_hand.err();
        EXPECT_EQ(tree(store->repository(env) / "keys").size(), 1u);
        const auto made = [](const std::string& out) { return out.find("creating backup repository") != std::string::npos; };
        EXPECT_NE(made(daemon.out()), made(by_hand.out())) << daemon.out() << by_hand.out();

        write(ai_dir(env) / "notes.md", std::string("later of ") + env + "\n");
        for (const auto& home_env : {daemon_env, operator_env}) {
            Hostd later(root, {"backup", "--env", env}, home_env);
            EXPECT_EQ(later.wait(120s), 0) << later.out() << later.err();
        }
        trees[env] = tree(ai_dir(env));
    }
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// A first backup's `init` left half a repository, or a store answered the reads after it
// wrongly, and a half that went on may still land: the key is never taken back while its
// config file may be stored, and the half missing is uploaded again from this machine's note.
//   killed-config-lands    killed (kill -9) while the store holds the config upload, which it
//                          takes seconds later; the next backup starts at once
//   config-lost-lands      every config upload answered with a broken connection, the first
//                          stored only after the run ended
//   config-404-twice       two reads of the config file after `init` answered 404: the run
//                          uploads it again, the store refuses it as it holds it, and a read finds it
//   delete-not-done        killed before the config upload went on; the next backup's removal
//                          of the key answered 200 and not done
//   key-listed-404         killed while the config upload is held (never stored); the next
//                          backup's two reads of the listed key answered 404
//   killed-key-lands       killed (kill -9) while the store holds the key upload; the next
//                          backup starts at once, finds no key and makes the repository, and
//                          the store takes the key beside it after that, listing it first:
//                          this home's `snapshots` and `restore` take it back before restic
//                          opens the repository (it lands again before each), also with the
//                          environment's .ai directory gone
// After each, the backups that follow exit 0 from this home and from a replacement machine,
// the store holds one key and the config file, and every snapshot restores from an empty cache.
TEST_F(BackupCommands, AHalfMadeRepositoryIsCompletedFromTheNoteAndNoHalfIsLost) {
    init_config();
    enum class Fault { KilledConfigLands, ConfigLostLands, Config404Twice, DeleteNotDone, KeyListed404, KilledKeyLands };
    struct Case {
        std::string env;
        Fault fault;
        bool killed;       // the first backup is killed (else it runs to its end)
        int first;         // the first backup's exit status, when it is not killed
        int next;          // the next backup's
        std::string says;  // what the failing one of them says
    };
    const std::vector<Case> cases = {
        {"killed-config-lands", Fault::KilledConfigLands, true, 0, 0, ""},
        {"config-lost-lands", Fault::ConfigLostLands, false, 1, 0, "and so is the note of it"},
        {"config-404-twice", Fault::Config404Twice, false, 0, 0, ""},
        {"delete-not-done", Fault::DeleteNotDone, true, 0, 1, "with 200 OK, but its listing of keys/ still names it"},
        {"key-listed-404", Fault::KeyListed404, true, 0, 1, " in keys/ but answers GET keys/"},
        {"killed-key-lands", Fault::KilledKeyLands, true, 0, 0, ""},
    };
    // Those whose next backup starts at once, while the store still holds the upload.
    const auto lands_late = [](const Case& c) { return c.fault == Fault::KilledConfigLands || c.fault == Fault::KilledKeyLands; };
    struct State {
        bool config_posted = false;
        bool held = false;
        int reads = 0;    // whole reads of the case's object after the config upload
        int deletes = 0;  // removals of a key
        std::optional<control_plane::RecordedRequest> lost;
        std::string late_key;  // the killed run's key upload that lands late ("keys/{name}")
    };
    std::mutex mutex;
    std::map<std::string, State> states;
    std::set<std::string> armed;
    std::atomic<int> landed = 0;  // the killed runs' uploads held that reached the store
    const auto released = std::make_shared<std::atomic<bool>>(false);
    // The killed run's key upload, stored once the backup after it is done.
    const auto key_released = std::make_shared<std::atomic<bool>>(false);
    struct LandsWhenReleased {
        control_plane::ResticStore* store;
        control_plane::RecordedRequest request;
        std::atomic<int>* landed;
        std::shared_ptr<std::atomic<bool>> released;
        control_plane::Answer operator()() const {
            if (!released->load()) return control_plane::Answer::later(50ms, *this);
            auto answer = store->answer(request);
            ++*landed;
            return answer;
        }
    };
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        if (const auto& late = states[env].late_key; !late.empty() && method == "GET" && path == "keys/") {
            return key_listed_first(store->answer(r), late);
        }
        const Case* c = armed.contains(env) ? case_of(cases, env) : nullptr;
        if (c == nullptr) return store->answer(r);
        State& state = states[env];
        // restic's own reads ask for a range; the reads of what `init` made ask for the whole object.
        const bool whole_read = method == "GET" && !r.header("x-restic-range") && !path.ends_with('/');
        const bool first_config = method == "POST" && path == "config" && !std::exchange(state.config_posted, true);
        switch (c->fault) {
            case Fault::KilledConfigLands:
                if (first_config) {
                    state.held = true;
                    return control_plane::Answer::later(4s, [this, r, &landed] {
                        auto answer = store->answer(r);
                        ++landed;
                        return answer;
                    });
                }
                break;
            case Fault::ConfigLostLands:
                if (method == "POST" && path == "config") {
                    if (!state.lost) state.lost = r;
                    return control_plane::Answer::drop();
                }
                break;
            case Fault::Config404Twice:
                // The relay's own read-back of the upload is answered as stored; the two after it not.
                if (whole_read && path == "config" && state.config_posted && ++state.reads >= 2 && state.reads <= 3) {
                    return control_plane::Answer::error(404, "no such object");
                }
                break;
            case Fault::DeleteNotDone:
                if (whole_read && path.starts_with("keys/") && !std::exchange(state.held, true)) {
                    return control_plane::Answer::stall_before_head(60s, released);
                }
                if (method == "DELETE" && path.starts_with("keys/") && ++state.deletes == 1) {
                    return control_plane::Answer::error(200, "");
                }
                break;
            case Fault::KeyListed404:
                if (first_config) {
                    state.held = true;
                    return control_plane::Answer::stall_before_head(60s, released);
                }
                if (whole_read && path.starts_with("keys/") && state.config_posted && ++state.reads <= 2) {
                    return control_plane::Answer::error(404, "no such object");
                }
                break;
            case Fault::KilledKeyLands:
                if (method == "POST" && path.starts_with("keys/") && !std::exchange(state.held, true)) {
                    state.late_key = path;
                    return control_plane::Answer::later(50ms, LandsWhenReleased{store.get(), r, &landed, key_released});
                }
                break;
        }
        return store->answer(r);
    });
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    std::vector<std::vector<std::string>> first, backups;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "first of " + c.env + "\n");
        const std::lock_guard lock(mutex);
        armed.insert(c.env);
        if (!c.killed) first.push_back({"backup", "--env", c.env});
        backups.push_back({"backup", "--env", c.env});
    }
    for (const auto& c : cases) {
        if (!c.killed) continue;
        SCOPED_TRACE(c.env);
        released->store(false);
        Hostd run(root, {"backup", "--env", c.env}, key);
        ASSERT_TRUE(seen_while_running(run, mutex, [&] { return states[c.env].held; }));
        kill_during(run, "init");
        released->store(true);
        if (lands_late(c)) {
            auto next = hostd({"backup", "--env", c.env});
            EXPECT_EQ(next.status, c.next) << next.out << next.err;
        }
        if (c.fault == Fault::KilledKeyLands) key_released->store(true);
    }
    const auto outcomes = all_at_once(root, first, 240s);
    for (std::size_t i = 0, run = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.killed) continue;
        const auto& outcome = outcomes[run++];
        EXPECT_EQ(outcome.status, c.first) << c.env << "\n" << outcome.out << outcome.err;
        if (c.first != 0) {
            EXPECT_NE(outcome.err.find(c.says), std::string::npos) << c.env << "\n" << outcome.err;
        }
        EXPECT_EQ(fs::exists(init_note(c.env)), c.first != 0) << c.env;
    }
    {
        const std::lock_guard lock(mutex);
        // The config upload the store answered with nothing lands now.
        const auto& lost = states["config-lost-lands"].lost;
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(store->answer(*lost).status, 200u);
    }
    std::vector<std::vector<std::string>> next;
    for (const auto& c : cases) {
        if (!lands_late(c)) next.push_back({"backup", "--env", c.env});
    }
    const auto next_outcomes = all_at_once(root, next, 240s);
    for (std::size_t i = 0, run = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (lands_late(c)) continue;
        const auto& outcome = next_outcomes[run++];
        EXPECT_EQ(outcome.status, c.next) << c.env << "\n" << outcome.out << outcome.err;
        if (c.next != 0) {
            EXPECT_NE(outcome.err.find(c.says), std::string::npos) << c.env << "\n" << outcome.err;
            EXPECT_TRUE(fs::exists(init_note(c.env))) << c.env;
        }
    }
    for (int i = 0; i < 100 && landed < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(landed.load(), 2);
    {
        const std::lock_guard lock(mutex);
        armed.clear();
    }
    {
        SCOPED_TRACE("killed-key-lands read before its next backup");
        const std::string env = "killed-key-lands";
        const auto late = [&] {
            const std::lock_guard lock(mutex);
            return states[env].late_key;
        }();
        const fs::path late_file = store->repository(env) / late;
        ASSERT_TRUE(fs::exists(late_file));
        const std::string late_bytes = read_file(late_file);
        EXPECT_EQ(stored_objects(*store, env, "keys").size(), 2u);
        {
            // While another command of this machine holds the lock of making the repository, a
            // listing neither waits for it nor takes anything back: restic tries the other key first.
            struct stat info {};
            ASSERT_EQ(::stat(ai_dir(env).c_str(), &info), 0);
            const fs::path making = locks() / fmt::format("backup-init-{:x}-{}.lock", static_cast<std::uint64_t>(info.st_dev),
                                                          static_cast<std::uint64_t>(info.st_ino));
            const int held = ::open(making.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            EXPECT_EQ(::flock(held, LOCK_EX), 0);
            auto beside = hostd({"snapshots", "--env", env});
            ::close(held);
            EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
            EXPECT_EQ(stored_objects(*store, env, "keys").size(), 2u);
        }
        const auto backed_up = tree(ai_dir(env));
        // The .ai directory here, then gone (its data lost, the case a restore is for).
        for (const bool gone : {false, true}) {
            SCOPED_TRACE(gone ? "the .ai directory gone" : "the .ai directory here");
            const fs::path lost = root / "lost" / env;
            if (gone) {
                fs::create_directories(lost.parent_path());
                fs::rename(ai_dir(env), lost);
            }
            const fs::path target = root / (gone ? "restored-lost" : "restored-early") / env;
            fs::create_directories(target.parent_path());
            for (const auto& args : std::vector<std::vector<std::string>>{
                     {"snapshots", "--env", env}, {"restore", "--env", env, "--target", target.string()}}) {
                write(late_file, late_bytes);
                EXPECT_EQ(stored_objects(*store, env, "keys").size(), 2u);
                auto read = hostd(args);
                EXPECT_EQ(read.status, 0) << args.front() << "\n" << read.out << read.err;
                EXPECT_EQ(stored_objects(*store, env, "keys").size(), 1u) << args.front();
            }
            EXPECT_EQ(tree(target), backed_up);
            if (gone) fs::rename(lost, ai_dir(env));
        }
    }

    for (const auto& c : cases) write(ai_dir(c.env) / "notes.md", "later of " + c.env + "\n");
    for (const auto& run : all_at_once(root, backups, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    const fs::path replacement = home_beside("replacement");
    std::vector<std::unique_ptr<Hostd>> elsewhere;
    for (const auto& args : backups) {
        elsewhere.push_back(std::make_unique<Hostd>(root, args, std::vector<std::string>{key.front(), "HOME=" + replacement.string()}));
    }
    for (auto& run : elsewhere) EXPECT_EQ(run->wait(120s), 0) << run->out() << run->err();
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        EXPECT_EQ(stored_objects(*store, c.env, "keys").size(), 1u);
        EXPECT_TRUE(fs::exists(store->repository(c.env) / "config"));
        EXPECT_FALSE(fs::exists(init_note(c.env)));
        trees[c.env] = tree(ai_dir(c.env));
    }
    // The key that landed late stays noted as taken back while its upload could still land,
    // and goes once listings have left it out for longer than any upload takes.
    const fs::path taken = init_note("killed-key-lands").parent_path() / "killed-key-lands.taken-back.json";
    const std::string noted = read_file(taken);
    EXPECT_NE(noted.find("\"keys/"), std::string::npos) << noted;
    write(taken, std::regex_replace(noted, std::regex(R"("absent_since_ms": *[0-9]+)"), R"("absent_since_ms": 1)"));
    auto expired = hostd({"backup", "--env", "killed-key-lands"});
    EXPECT_EQ(expired.status, 0) << expired.out << expired.err;
    EXPECT_FALSE(fs::exists(taken));
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// Beside an environment's repository lies a key that opens with its password but holds another
// master key (another `init`'s with the same password, such as a key upload a store took after
// its backup was killed), and the store lists it first: restic 0.14 tries the keys in the order
// listed and fails "config or key {name} is damaged" on it. From a home that holds no note of
// that key (a replacement machine), `snapshots`, `restore` and `backup` open the repository
// with the other key tried first, name the damaged key in a warning, and remove nothing; names
// the listing gives that no key of restic's has are never told to restic. Where no key opens
// the config file, the command fails naming the key.
TEST_F(BackupCommands, AKeyThatOpensWithThePasswordButNotTheConfigIsPassedOver) {
    init_config();
    const std::string env = "env-1";
    write(ai_dir(env) / "notes.md", "first\n");
    auto first = hostd({"backup", "--env", env});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto restic = runtime::find_program("restic", std::getenv("PATH") ? std::getenv("PATH") : "");
    ASSERT_TRUE(restic.has_value());
    // Other repositories made with the environment's password.
    const auto other_repository = [&](const std::string& name) {
        const fs::path other = root / "other" / name;
        test::Background init(restic->string(), {"init"},
                              {{"RESTIC_REPOSITORY", other.string()}, {"RESTIC_PASSWORD", store->password(env)},
                               {"RESTIC_CACHE_DIR", (root / "other-cache").string()}},
                              root / "other");
        EXPECT_EQ(init.wait(60s), 0) << init.out() << init.err();
        return other;
    };
    const fs::path other = other_repository("late");
    const std::string late = "keys/" + fs::directory_iterator(other / "keys")->path().filename().string();
    fs::copy_file(other / late, store->repository(env) / late);
    const auto keys_before = stored_objects(*store, env, "keys");
    ASSERT_EQ(keys_before.size(), 2u);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [e, method, path] = proxy_call(r);
        if (method != "GET" || path != "keys/") return store->answer(r);
        // Names no key of restic's has, listed right after the damaged key, more of them
        // than a run keeps: restic passes over them in a listing, but looks for a key it is
        // told to try first for a while.
        auto listing = key_listed_first(store->answer(r), late);
        auto entries = nlohmann::json::parse(listing.body, nullptr, false);
        if (!entries.is_array() || entries.empty()) return listing;
        std::vector<std::string> junk{"not-a-key", std::string(64, 'A'), std::string(140000, 'a')};
        for (int upload = 0; upload < 16; ++upload) junk.push_back(fmt::format("tmp-upload-{}", upload));
        for (const std::string& name : junk) {
            entries.insert(entries.begin() + 1, nlohmann::json{{"name", name}, {"size", 1}});
        }
        listing.body = entries.dump();
        return listing;
    });
    const fs::path replacement = home_beside("replacement");
    const auto elsewhere = [&](const std::vector<std::string>& args) {
        Hostd run(root, args, {std::string("MORVANE_API_KEY=") + API_KEY, "HOME=" + replacement.string()});
        auto status = run.wait(120s);
        return Outcome{status.value_or(-1), run.out(), run.err()};
    };
    const std::string warned = "opens with its password but not its config file";

    auto listed = elsewhere({"snapshots", "--env", env});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_EQ(nlohmann::json::parse(printed(listed.out, '['), nullptr, false).size(), 1u) << listed.out;
    EXPECT_NE((listed.out + listed.err).find(warned), std::string::npos) << listed.out << listed.err;
    EXPECT_NE((listed.out + listed.err).find(late), std::string::npos) << listed.out << listed.err;
    const fs::path target = root / "restored" / env;
    fs::create_directories(target.parent_path());
    auto restored = elsewhere({"restore", "--env", env, "--target", target.string()});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(tree(target), tree(ai_dir(env)));
    write(ai_dir(env) / "notes.md", "second\n");
    auto backed_up = elsewhere({"backup", "--env", env});
    EXPECT_EQ(backed_up.status, 0) << backed_up.out << backed_up.err;
    const auto record = nlohmann::json::parse(printed(backed_up.out, '{'), nullptr, false);
    const std::string made = record.is_object() ? record.value("last_snapshot", "") : "";
    EXPECT_TRUE(!made.empty() && std::ranges::any_of(stored_objects(*store, env, "snapshots"), [&](const std::string& name) {
        return name.starts_with(made);
    })) << backed_up.out;
    EXPECT_EQ(stored_objects(*store, env, "keys"), keys_before);

    // No key opens another repository's config file.
    fs::copy_file(other_repository("third") / "config", store->repository(env) / "config",
                  fs::copy_options::overwrite_existing);
    const std::string damaged = fmt::format("config or key {} is damaged", late.substr(5));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"snapshots", "--env", env}, {"restore", "--env", env, "--target", (root / "restored" / "none").string()}}) {
        auto failed = elsewhere(args);
        EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
        EXPECT_NE(failed.err.find(damaged), std::string::npos) << failed.err;
    }
    EXPECT_EQ(stored_objects(*store, env, "keys"), keys_before);
}

// The configuration lies in a directory every user may write (sticky, as /tmp is), and before
// the first backup of an environment another user (uid 65534) planted something at the name
// of the notes' directory: a directory of theirs holding a note that names a key, a link to
// such a directory, a FIFO; and a FIFO at the note's name beside backups.json. Nothing of
// theirs is read or followed: it is put aside, each first backup makes its repository without
// asking for the key their note names, and its snapshot restores. So too when their directory
// holds many files (slow to remove) and they make one at the name again the moment it is gone.
TEST_F(BackupCommands, WhatAnotherUserPlantedAtTheNotesNameChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    init_config();
    const fs::path host = config().parent_path();
    for (const fs::path& dir : {root, root / "home", root / "home/.morvane"}) fs::permissions(dir, fs::perms(0755));
    fs::permissions(host, fs::perms(01777));
    const fs::path notes = host / "backup-init";
    const std::string planted_key = "keys/" + std::string(64, 'a');
    const auto their_note = [&](const fs::path& dir, const std::string& env) {
        if (::mkdir(dir.c_str(), 0755) != 0) return false;
        const std::string text = fmt::format(R"({{"key": "{}", "bytes": "00", "at_ms": 1}})", planted_key);
        const int fd = ::open((dir / (env + ".json")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return written && ::mkfifo((host / fmt::format("backup-init-{}.json", env)).c_str(), 0644) == 0;
    };
    struct Layout {
        const char* name;
        std::string env;
        std::function<bool()> plant;  // as uid 65534
        bool again = false;           // and they make a directory at the name again whenever it is gone
    };
    const fs::path theirs = host / "theirs";
    const Layout layouts[] = {
        {"their directory with a note", "env-d", [&] { return their_note(notes, "env-d"); }},
        {"their link to a directory with a note", "env-l",
         [&] { return their_note(theirs, "env-l") && ::symlink(theirs.c_str(), notes.c_str()) == 0; }},
        {"their FIFO", "env-f", [&] { return ::mkfifo(notes.c_str(), 0644) == 0; }},
        {"their directory of many files, made again in a loop", "env-r",
         [&] {
             if (::mkdir(notes.c_str(), 0777) != 0) return false;
             for (int i = 0; i < 5000; ++i) {
                 const int fd = ::open((notes / fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                 if (fd < 0) return false;
                 ::close(fd);
             }
             return true;
         },
         true},
    };
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_TRUE(test::holds_as(65534, layout.plant));
        pid_t squatter = -1;
        if (layout.again) {
            squatter = ::fork();
            if (squatter == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
                for (;;) ::mkdir(notes.c_str(), 0777);
            }
            ASSERT_GT(squatter, 0);
        }
        write(ai_dir(layout.env) / "notes.md", "remember " + layout.env + "\n");
        auto run = hostd({"backup", "--env", layout.env});
        if (squatter > 0) {
            ::kill(squatter, SIGKILL);
            ::waitpid(squatter, nullptr, 0);
        }
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("was not the daemon's own; put it aside"), std::string::npos) << run.out;
        struct stat made {};
        ASSERT_EQ(::lstat(notes.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(notes)) << "the note of the repository made is gone";
        EXPECT_EQ(stored_objects(*store, layout.env, "keys").size(), 1u);
        EXPECT_TRUE(fs::exists(store->repository(layout.env) / "config"));
        trees[layout.env] = tree(ai_dir(layout.env));
        // The next layout is planted where the notes' directory is not yet made.
        fs::remove_all(notes);
    }
    for (const auto& r : cp->requests()) EXPECT_NE(proxy_call(r).path, planted_key);
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// What an `init` counts as its own in the store is what holds the bytes it uploaded. Another
// machine's `init` of the same new environment stores its config file and key first, and
// the store refuses this run's config file: the run takes back its key alone, and the other
// machine's repository is one this machine backs up into next. A control plane that hides a
// repository holding a snapshot (its config file answered 404 until this run uploads one,
// every listing empty) and answers the run's config upload 200 without storing it: the
// relay reads back the config file it finds there, restic init fails, and the run fails
// naming it, removes nothing (no other key is listed, so nothing says its key is an orphan)
// and keeps the note of its key. The next backup, with the control plane honest, sees the
// repository's own key beside the noted one and takes that back, leaving the repository's
// config file and key as they were; it succeeds, and the snapshots restore.
TEST_F(BackupCommands, AnInitTakesBackOnlyWhatTheStoreHoldsAsItUploadedIt) {
    init_config();
    struct Case {
        std::string env;
        bool hidden;  // a repository with a snapshot is there, hidden; else another machine's init comes first
        std::string says;
    };
    const std::vector<Case> cases = {
        {"another-init-first", false, "morvane-hostd: restic init exited with 1: "},
        {"hidden-config-faked", true,
         "morvane-hostd: restic init exited with 1: Fatal: create key in repository at rest:http://hostd:***@127.0.0.1:"},
    };
    const auto restic = runtime::find_program("restic", std::getenv("PATH") ? std::getenv("PATH") : "");
    ASSERT_TRUE(restic.has_value());
    // The config file and keys of a repository's directory, by path ("config", "keys/{name}").
    const auto made_of = [](const fs::path& repository) {
        std::map<std::string, std::string> files = {{"config", read_file(repository / "config")}};
        for (const auto& key : fs::directory_iterator(repository / "keys")) {
            files["keys/" + key.path().filename().string()] = read_file(key.path());
        }
        return files;
    };
    std::map<std::string, std::map<std::string, std::string>> before;  // by environment
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        if (c.hidden) {
            auto first = hostd({"backup", "--env", c.env});
            ASSERT_EQ(first.status, 0) << first.out << first.err;
            before[c.env] = made_of(store->repository(c.env));
        } else {
            // The other machine's repository, made with the environment's password.
            const fs::path other = root / "other" / c.env;
            test::Background init(restic->string(), {"init"},
                                  {{"RESTIC_REPOSITORY", other.string()}, {"RESTIC_PASSWORD", store->password(c.env)},
                                   {"RESTIC_CACHE_DIR", (root / "other-cache").string()}},
                                  root / "other");
            ASSERT_EQ(init.wait(60s), 0) << init.out() << init.err();
            before[c.env] = made_of(other);
        }
    }

    std::atomic<bool> armed = true;
    std::mutex mutex;
    std::set<std::string> uploaded;  // environments whose run uploaded its config file
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        if (c == nullptr) return store->answer(r);
        const std::lock_guard lock(mutex);
        if (method == "POST" && path == "config") {
            uploaded.insert(env);
            if (c->hidden) return control_plane::Answer::error(200, "");
            // The other machine's config file and key reach the store just before this one.
            for (const auto& [name, bytes] : before[env]) write(store->repository(env) / name, bytes);
        }
        if (c->hidden && method == "GET" && path.ends_with('/')) return control_plane::Answer::json("[]");
        if (c->hidden && method == "HEAD" && path == "config" && !uploaded.contains(env)) return control_plane::Answer::error(404, "");
        return store->answer(r);
    });
    const auto since = std::chrono::steady_clock::now();
    std::vector<std::vector<std::string>> backups;
    for (const auto& c : cases) backups.push_back({"backup", "--env", c.env});
    const auto outcomes = all_at_once(root, backups, 180s);
    armed = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
        if (c.hidden) {
            EXPECT_NE(run.err.find("; the control plane answered POST config with 200 OK, but its store does not "
                                   "hold it as uploaded: it holds other bytes there than the 155 uploaded ("),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(run.err.ends_with(": the store holds a config file other than the one this machine uploaded, "
                                          "and lists no other key beside its key)\n"))
                << run.err;
        }
        std::vector<std::string> keys, removals;  // x-restic-path
        for (const auto& r : cp->requests()) {
            const auto [env, method, path] = proxy_call(r);
            if (r.received < since || env != c.env) continue;
            if (method == "POST" && path.starts_with("keys/") && std::ranges::find(keys, path) == keys.end()) keys.push_back(path);
            if (method == "DELETE") removals.push_back(path);
        }
        EXPECT_EQ(keys.size(), 1u);
        auto expected = before[c.env];
        if (c.hidden) {
            // The store answers other bytes for the config file and lists no key: nothing
            // says another repository is there, and the run's key stays, noted.
            EXPECT_EQ(removals, std::vector<std::string>{});
            expected[keys.front()] = read_file(store->repository(c.env) / keys.front());
        } else {
            EXPECT_EQ(removals, keys) << "the run's key alone is taken back";
        }
        EXPECT_EQ(made_of(store->repository(c.env)), expected);
        EXPECT_EQ(fs::exists(init_note(c.env)), c.hidden);
    }

    // The next backup sees the repository's own key beside the noted one, and takes that back.
    for (const auto& run : all_at_once(root, backups, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) {
        EXPECT_EQ(made_of(store->repository(c.env)), before[c.env]) << c.env;
        EXPECT_FALSE(fs::exists(init_note(c.env))) << c.env;
    }
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) trees[c.env] = tree(ai_dir(c.env));
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// `restic {args}` on an environment's repository straight from the store's files, as an
// operator looks at it, with a cache of its own; the repository's stale locks (those of a
// restic killed with the daemon) are removed first.
Ran restic_on_store(const fs::path& root, const control_plane::ResticStore& store, const std::string& env,
                    const std::vector<std::string>& args) {
    const auto restic = runtime::find_program("restic", std::getenv("PATH") ? std::getenv("PATH") : "");
    EXPECT_TRUE(restic.has_value());
    if (!restic) return {};
    static int runs = 0;
    const std::vector<std::pair<std::string, std::string>> restic_env = {
        {"RESTIC_REPOSITORY", store.repository(env).string()},
        {"RESTIC_PASSWORD", store.password(env)},
        {"RESTIC_CACHE_DIR", (root / "operator-cache").string()}};
    for (const auto& command : {std::vector<std::string>{"unlock"}, args}) {
        test::Background run(restic->string(), command, restic_env, root / fmt::format("operator-{}", ++runs));
        const int status = run.wait(120s).value_or(-1);
        if (status != 0 || command == args) return {status, run.out(), run.err()};
    }
    return {};
}

// `restic check` of an environment's repository finds no error: every index and snapshot
// file names only what the store holds. (Packs that no index names, left by a run that
// stopped, are no error: the retention pass removes them.)
void expect_checked(const fs::path& root, const control_plane::ResticStore& store, const std::string& env) {
    const auto check = restic_on_store(root, store, env, {"check"});
    EXPECT_EQ(check.status, 0) << env << "\n" << check.out << check.err;
    EXPECT_NE(check.out.find("no errors were found"), std::string::npos) << env << "\n" << check.out << check.err;
}

// A backup on top of an earlier one, and the upload of a data pack, an index file or the
// snapshot answered 200 by something in between and never stored (its HEAD answered 200
// all the same, with the length uploaded or with none, as a store answering from metadata
// whose data write was lost does), stored short, or stored with a byte of it other. The
// relay reads each upload back before it answers restic, by a GET whose bytes must hash to
// the object's name, and restic hears of such an upload as a failure: it sends the object again, and where the second upload is stored the backup
// succeeds, the relay's warning naming the object. Where every upload of it goes wrong, the
// backup fails naming it once restic gives up, and its record keeps the earlier snapshot;
// the store then holds no index or snapshot file naming what it lacks (restic's check finds
// no error), with no file to take back even where the control plane refuses removals. A
// replacement machine restores the earlier snapshot of every environment; the next backup
// of each that failed, from this machine's cache, uploads the new file's data again, makes
// its daily pass, and its snapshot restores whole on the replacement machine.
TEST_F(BackupCommands, AnUploadTheStoreDoesNotHoldAsSentIsSentAgainOrFailsTheBackup) {
    init_config();
    // What the store keeps of the upload that goes wrong.
    enum class Kept {
        Nothing,
        NothingHeadLies,      // nothing, and its HEAD answers 200 with the length uploaded
        NothingHeadLiesBare,  // nothing, and its HEAD answers 200 with no length
        Short,                // the upload cut short
        Garbled,              // the upload with a byte of it other
    };
    struct Case {
        std::string env;
        std::string upload;    // the kind of object whose upload goes wrong
        Kept kept;
        bool lasting;          // every upload of that object goes wrong, not only the first
        bool removal_refused;  // the control plane answers every removal with 500
    };
    const std::vector<Case> cases = {
        {"data-lost", "data/", Kept::Nothing, false, false},
        {"index-lost", "index/", Kept::Nothing, false, false},
        {"snapshot-lost", "snapshots/", Kept::Nothing, false, false},
        {"data-short", "data/", Kept::Short, false, false},
        {"data-lost-always", "data/", Kept::Nothing, true, false},
        {"index-lost-always", "index/", Kept::Nothing, true, false},
        {"snapshot-lost-always", "snapshots/", Kept::Nothing, true, false},
        {"data-short-always", "data/", Kept::Short, true, false},
        {"data-lost-always-kept-removals", "data/", Kept::Nothing, true, true},
        {"data-head-lies", "data/", Kept::NothingHeadLies, false, false},
        {"data-head-lies-always", "data/", Kept::NothingHeadLies, true, false},
        {"data-bare-head-lies-always", "data/", Kept::NothingHeadLiesBare, true, false},
        {"index-head-lies-always", "index/", Kept::NothingHeadLies, true, false},
        {"snapshot-bare-head-lies", "snapshots/", Kept::NothingHeadLiesBare, false, false},
        {"data-garbled", "data/", Kept::Garbled, false, false},
        {"data-garbled-always", "data/", Kept::Garbled, true, false},
        {"index-garbled-always", "index/", Kept::Garbled, true, false},
        {"snapshot-garbled", "snapshots/", Kept::Garbled, false, false},
        {"snapshot-garbled-always", "snapshots/", Kept::Garbled, true, false},
    };
    std::atomic<bool> armed = false;
    std::mutex mutex;
    std::map<std::string, std::string> spoilt;  // by environment: the object's path
    std::map<std::string, std::size_t> spoilt_size;  // by path: its upload's length
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        const std::lock_guard lock(mutex);
        if (c != nullptr && c->removal_refused && method == "DELETE" && !path.starts_with("locks/")) {
            return control_plane::Answer::error(500, "storage busy");
        }
        const bool head_lies = c != nullptr && (c->kept == Kept::NothingHeadLies || c->kept == Kept::NothingHeadLiesBare);
        if (head_lies && method == "HEAD" && spoilt_size.contains(path)) {
            auto head = control_plane::Answer::error(200, "");
            if (c->kept == Kept::NothingHeadLies) head.headers.emplace_back("x-restic-length", std::to_string(spoilt_size[path]));
            return head;
        }
        if (c == nullptr || method != "POST" || !path.starts_with(c->upload)) return store->answer(r);
        if (const auto it = spoilt.find(env); it != spoilt.end() && (!c->lasting || it->second != path)) {
            return store->answer(r);
        }
        spoilt[env] = path;
        spoilt_size[path] = r.body.size();
        auto kept = r;
        if (c->kept == Kept::Short) kept.body.resize(kept.body.size() / 2);
        if (c->kept == Kept::Garbled) kept.body[kept.body.size() / 2] ^= 1;
        if (c->kept != Kept::Short && c->kept != Kept::Garbled) return control_plane::Answer::error(200, "");
        return store->answer(kept);
    });

    std::vector<std::vector<std::string>> backups;
    std::map<std::string, std::map<std::string, std::string>> earlier;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "remember " + c.env + "\n");
        earlier[c.env] = tree(ai_dir(c.env));
        backups.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto before = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));

    for (const auto& c : cases) write(ai_dir(c.env) / "state" / "new.bin", random_text(256 * 1024, 7));
    std::map<std::string, std::map<std::string, std::string>> latest;
    for (const auto& c : cases) latest[c.env] = tree(ai_dir(c.env));
    armed = true;
    // restic sends an object eleven times, in about 45 s, before it gives up.
    const auto outcomes = all_at_once(root, backups, 180s);
    armed = false;
    const auto after = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        const auto& run = outcomes[i];
        ASSERT_TRUE(spoilt.contains(c.env));
        const auto& object = spoilt[c.env];
        const std::string named = fmt::format("the control plane answered POST {} with 200 OK, but its store does not "
                                              "hold it as uploaded: ",
                                              object) +
                                  (c.kept == Kept::Short     ? std::string("it holds ")
                                   : c.kept == Kept::Garbled ? std::string("it holds other bytes there than the ")
                                                             : fmt::format("the control plane answered GET {} with 404 Not "
                                                                           "Found: no such object",
                                                                           object));
        if (c.lasting) {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_TRUE(run.err.starts_with("morvane-hostd: restic backup exited with 1: ")) << run.err;
            EXPECT_NE(run.err.find("; " + named), std::string::npos) << run.err;
            EXPECT_EQ(after[c.env]["last_snapshot"], before[c.env]["last_snapshot"]);
            EXPECT_EQ(after[c.env]["last_success_ms"], before[c.env]["last_success_ms"]);
        } else {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("WARN morvane_host_core::backup: backup relay request failed error=\"" + named),
                      std::string::npos)
                << run.out;
            EXPECT_NE(after[c.env]["last_snapshot"], before[c.env]["last_snapshot"]);
        }
        expect_checked(root, *store, c.env);
    }

    // A replacement machine (a home of its own, restic's cache empty) restores the earlier
    // snapshot of every environment.
    const fs::path replacement = home_beside("replacement");
    const auto on_replacement = [&](const std::vector<std::vector<std::string>>& runs) {
        std::vector<std::unique_ptr<Hostd>> started;
        for (const auto& args : runs) {
            started.push_back(std::make_unique<Hostd>(
                root, args, std::vector<std::string>{std::string("MORVANE_API_KEY=") + API_KEY, "HOME=" + replacement.string()}));
        }
        for (auto& run : started) EXPECT_EQ(run->wait(120s), 0) << run->out() << run->err();
    };
    std::vector<std::vector<std::string>> restores;
    for (const auto& c : cases) {
        restores.push_back({"restore", "--env", c.env, "--snapshot", before[c.env]["last_snapshot"].get<std::string>(),
                            "--target", (root / "restored" / c.env).string()});
    }
    fs::create_directories(root / "restored");
    on_replacement(restores);
    for (const auto& c : cases) EXPECT_EQ(tree(root / "restored" / c.env), earlier[c.env]) << c.env;

    // An honest control plane: each backup that failed uploads the new file's data again,
    // with this machine's cache as the failed run left it, and makes its daily pass, due a
    // day later. The latest snapshot of every environment restores whole on the replacement
    // machine.
    std::vector<std::vector<std::string>> again, latest_restores;
    auto records = after;
    for (const auto& c : cases) {
        latest_restores.push_back({"restore", "--env", c.env, "--target", (root / "latest" / c.env).string()});
        if (!c.lasting) continue;
        again.push_back({"backup", "--env", c.env});
        records[c.env]["last_forget_ms"] = records[c.env]["last_forget_ms"].get<std::int64_t>() - 90'000'000;
    }
    write(root / "home/.morvane/host/backups.json", records.dump(2));
    const auto resent = std::chrono::steady_clock::now();
    for (const auto& run : all_at_once(root, again, 180s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto passed = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    for (const auto& c : cases) {
        if (!c.lasting) continue;
        EXPECT_GT(passed[c.env]["last_forget_ms"].get<std::int64_t>(), after[c.env]["last_forget_ms"].get<std::int64_t>())
            << c.env;
        std::size_t packs = 0;
        for (const auto& r : cp->requests()) {
            const auto [call_env, method, path] = proxy_call(r);
            packs += r.received >= resent && call_env == c.env && method == "POST" && path.starts_with("data/");
        }
        EXPECT_GE(packs, 1u) << c.env;
    }
    fs::remove_all(replacement / ".morvane/host/restic-cache");
    fs::create_directories(root / "latest");
    on_replacement(latest_restores);
    for (const auto& [env, files] : latest) EXPECT_EQ(tree(root / "latest" / env), files) << env;
}

// restic 0.14 uploads an index file only once each pack it names was answered as stored, and
// a snapshot file only once its index files were; the relay answers an upload only once it
// has read it back from the store. So whenever a run stops, the store holds no index or
// snapshot file naming an object that was not read back: the relay's read-back of every pack
// an index file names was answered before that index file reached the control plane, and of
// every index file before the snapshot did. (Two files larger than a pack, which restic
// uploads beside each other.)
TEST_F(BackupCommands, AnIndexOrSnapshotReachesTheStoreOnlyAfterWhatItNamesWasReadBack) {
    init_config();
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> uploaded, read_back;  // by path: when the first upload came, the last read-back was answered
    std::map<std::string, std::size_t> uploads;  // by path
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto received = Clock::now();
        auto answer = store->answer(r);
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        if (method == "POST") {
            uploaded.try_emplace(path, received);
            ++uploads[path];
        } else if ((method == "HEAD" || method == "GET") && !r.header("x-restic-range")) {
            read_back[path] = Clock::now();
        }
        return answer;
    });
    write(ai_dir("env-1") / "a.bin", random_text(18 * 1024 * 1024, 1));
    write(ai_dir("env-1") / "b.bin", random_text(18 * 1024 * 1024, 2));
    write(ai_dir("env-1") / "notes.md", "remember\n");
    auto backup = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    const std::lock_guard lock(mutex);
    const auto indexes = stored_objects(*store, "env-1", "index");
    const auto snapshots = stored_objects(*store, "env-1", "snapshots");
    ASSERT_EQ(snapshots.size(), 1u);
    ASSERT_FALSE(indexes.empty());
    std::set<std::string> named;
    for (const auto& index : indexes) {
        SCOPED_TRACE(index);
        const auto shown = restic_on_store(root, *store, "env-1", {"cat", "index", index});
        ASSERT_EQ(shown.status, 0) << shown.err;
        const auto parsed = nlohmann::json::parse(shown.out);
        for (const auto& pack : parsed["packs"]) {
            const std::string path = "data/" + pack["id"].get<std::string>();
            named.insert(path);
            ASSERT_TRUE(read_back.contains(path)) << path;
            EXPECT_LT(read_back[path], uploaded["index/" + index]) << path;
        }
        ASSERT_TRUE(read_back.contains("index/" + index));
        EXPECT_LT(read_back["index/" + index], uploaded["snapshots/" + snapshots.front()]);
    }
    EXPECT_EQ(named.size(), stored_objects(*store, "env-1", "data").size());
    EXPECT_GE(named.size(), 3u) << "two data packs at least, and a tree pack";
    for (const auto& [path, count] : uploads) EXPECT_EQ(count, 1u) << path;
    // What the read-back counts on: restic names each key, pack, index and snapshot file by
    // the SHA-256 of its bytes.
    std::size_t files = 0;
    for (const auto* kind : {"keys", "data", "index", "snapshots"}) {
        for (const auto& entry : fs::recursive_directory_iterator(store->repository("env-1") / kind)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(host_core::sha256_hex(read_file(entry.path())), entry.path().filename().string()) << entry.path();
        }
    }
    EXPECT_GE(files, named.size() + indexes.size() + 2);
}

// A pack answered 200 by something in between and never stored, and the backup killed
// (kill -9: a crash, the OOM killer, a power cut) at a moment of its uploads: while that
// pack is read back from the store, or, the pack stored on restic's second try, while the
// index file or the snapshot goes up. Whatever the run had uploaded, the store holds no
// index or snapshot file naming what it lacks: restic's check of the repository finds no
// error, the next backup from this machine's cache succeeds, and its snapshot restores on a
// replacement machine.
TEST_F(BackupCommands, ABackupKilledAtAnyMomentLeavesNoFileNamingWhatTheStoreLacks) {
    init_config();
    struct Case {
        std::string env;
        std::string held_method;  // the call held until the kill
        std::string held_path;    // its path's start; "" for the pack that is dropped
        bool lasting;             // every upload of the pack is dropped, not only the first
    };
    const std::vector<Case> cases = {
        {"killed-reading-back", "GET", "", true},
        {"killed-uploading-index", "POST", "index/", false},
        {"killed-uploading-snapshot", "POST", "snapshots/", false},
    };
    constexpr std::size_t PACK_BYTES = 200 * 1024;  // the new file's pack; a tree pack is smaller
    std::mutex mutex;
    std::string armed;                   // the case's environment
    std::optional<std::string> dropped;  // the path of the pack the store never keeps
    bool holding = false;
    const auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        const Case* c = env == armed ? case_of(cases, env) : nullptr;
        if (c == nullptr) return store->answer(r);
        if (method == "POST" && path.starts_with("data/") && r.body.size() >= PACK_BYTES && !dropped) dropped = path;
        const bool drop = method == "POST" && path == dropped;
        if (drop && !c->lasting) dropped = "";
        if (drop) return control_plane::Answer::error(200, "");
        const bool held = method == c->held_method && (c->held_path.empty() ? path == dropped : path.starts_with(c->held_path));
        if (held && !holding) {
            holding = true;
            return control_plane::Answer::stall_before_head(60s, released);
        }
        return store->answer(r);
    });

    const auto backups = backups_of(cases);
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> key = {std::string("MORVANE_API_KEY=") + API_KEY};
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        write(ai_dir(c.env) / "state" / "new.bin", random_text(300 * 1024, 7));
        released->store(false);
        {
            const std::lock_guard lock(mutex);
            armed = c.env;
            dropped.reset();
            holding = false;
        }
        Hostd run(root, {"backup", "--env", c.env}, key);
        ASSERT_TRUE(seen_while_running(run, mutex, [&] { return holding; }));
        // restic, should it still run, goes with the daemon; its lock in the repository is
        // stale then.
        kill_during(run, "backup");
        released->store(true);
        {
            const std::lock_guard lock(mutex);
            armed.clear();
            ASSERT_TRUE(dropped.has_value());
        }
        expect_checked(root, *store, c.env);

        auto next = hostd({"backup", "--env", c.env});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        trees[c.env] = tree(ai_dir(c.env));
        expect_checked(root, *store, c.env);
    }
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// Two backups of one environment at once, the daemon's and an operator's (a home of its
// own): the store never keeps one pack of the daemon's backup (each upload of it answered 200
// and dropped), and the operator's backup runs while the control plane holds the first
// read-back of that pack, loads what the store lists and succeeds. The daemon's backup fails naming the
// pack once restic gives up on it. The operator's snapshot restores on a replacement
// machine, restic's check of the repository finds no error, and the next backup succeeds.
TEST_F(BackupCommands, ABackupBesideOneWhosePackTheStoreDropsRestores) {
    init_config();
    const fs::path operator_home = home_beside("operator");
    write(ai_dir("env-1") / "notes.md", "remember\n");
    auto first = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    constexpr std::size_t PACK_BYTES = 200 * 1024;
    std::mutex mutex;
    bool armed = true;
    std::optional<std::string> dropped;
    bool read_back_held = false;
    const auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const std::lock_guard lock(mutex);
        if (!armed) return store->answer(r);
        if (method == "POST" && path.starts_with("data/") && r.body.size() >= PACK_BYTES && !dropped) dropped = path;
        if (method == "POST" && path == dropped) return control_plane::Answer::error(200, "");
        // The first read-back of the pack is held (and then goes unanswered) until the
        // operator's backup has ended.
        if (method == "GET" && path == dropped && !read_back_held) {
            read_back_held = true;
            return control_plane::Answer::stall_before_head(120s, released);
        }
        return store->answer(r);
    });
    write(ai_dir("env-1") / "state" / "new.bin", random_text(300 * 1024, 7));
    const std::vector<std::string> daemon_env = {std::string("MORVANE_API_KEY=") + API_KEY,
                                                 "MORVANE_LOCK_DIR=" + locks().string()};
    auto operator_env = daemon_env;
    operator_env.push_back("HOME=" + operator_home.string());
    Hostd daemon(root, {"backup", "--env", "env-1"}, daemon_env);
    ASSERT_TRUE(seen_while_running(daemon, mutex, [&] { return read_back_held; }));
    Hostd by_hand(root, {"backup", "--env", "env-1"}, operator_env);
    EXPECT_EQ(by_hand.wait(120s), 0) << by_hand.out() << by_hand.err();
    released->store(true);
    // restic tries the pack eleven times, in about 45 s.
    EXPECT_EQ(daemon.wait(180s), 1) << daemon.out() << daemon.err();
    {
        const std::lock_guard lock(mutex);
        armed = false;
        ASSERT_TRUE(dropped.has_value());
        EXPECT_NE(daemon.err().find(fmt::format("the control plane answered POST {} with 200 OK, but its store does not "
                                                "hold it as uploaded: ",
                                                *dropped)),
                  std::string::npos)
            << daemon.err();
    }
    const auto records = nlohmann::json::parse(read_file(operator_home / ".morvane/host/backups.json"));
    const std::string snapshot = records["env-1"]["last_snapshot"].get<std::string>();
    fs::remove_all(restic_cache());
    auto restore = hostd({"restore", "--env", "env-1", "--snapshot", snapshot, "--target", (root / "restored").string()});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(tree(root / "restored"), tree(ai_dir("env-1")));
    expect_checked(root, *store, "env-1");
    auto next = hostd({"backup", "--env", "env-1"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
}

// The first backup of a new environment, and one answer of the store's read-back of what
// `init` uploaded comes with its bytes flipped (a bad cache or proxy on the way): the
// relay's read-back of the config file or of the key as it is uploaded, or the run's
// read-back of them after `init`. The repository is made whole or not at all, never half,
// and every environment backs up afterwards, from a replacement machine's home and from this
// machine's, and restores.
TEST_F(BackupCommands, OneReadBackWithOtherBytesNeverLeavesHalfARepository) {
    init_config();
    struct Case {
        std::string env;
        std::string path;  // "config", or "keys/" for the key
        int read;          // the read of it that is flipped: 1 the relay's, 2 the run's after init
        bool made;         // the first backup makes the repository
    };
    const std::vector<Case> cases = {
        {"config-relay-read", "config", 1, true},
        {"config-run-read", "config", 2, true},
        {"key-relay-read", "keys/", 1, false},
        {"key-run-read", "keys/", 2, true},
    };
    std::mutex mutex;
    std::map<std::string, int> reads;  // by environment: the reads of the case's object
    std::atomic<bool> armed = true;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        auto answer = store->answer(r);
        // restic's own reads ask for a range; the read-backs ask for the whole object.
        const bool read = method == "GET" && !r.header("x-restic-range") && !path.ends_with('/') &&
                          c != nullptr && path.starts_with(c->path);
        const std::lock_guard lock(mutex);
        if (read && ++reads[env] == c->read) {
            flip(answer.body);
        }
        return answer;
    });
    const auto backups = backups_of(cases);
    const auto outcomes = all_at_once(root, backups, 120s);
    armed = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.env);
        EXPECT_GE(reads[c.env], c.read);
        EXPECT_EQ(outcomes[i].status, c.made ? 0 : 1) << outcomes[i].out << outcomes[i].err;
        EXPECT_EQ(fs::exists(store->repository(c.env) / "config"), c.made);
        EXPECT_EQ(tree(store->repository(c.env) / "keys").size(), c.made ? 1u : 0u);
    }

    const fs::path replacement = home_beside("replacement");
    std::vector<std::unique_ptr<Hostd>> elsewhere;
    for (const auto& args : backups) {
        elsewhere.push_back(std::make_unique<Hostd>(
            root, args, std::vector<std::string>{std::string("MORVANE_API_KEY=") + API_KEY, "HOME=" + replacement.string()}));
    }
    for (auto& run : elsewhere) EXPECT_EQ(run->wait(120s), 0) << run->out() << run->err();
    // (Each home's first daily pass keeps the newer of two snapshots of one hour.)
    for (const auto& c : cases) write(ai_dir(c.env) / "notes.md", "later " + c.env + "\n");
    for (const auto& run : all_at_once(root, backups, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) trees[c.env] = tree(ai_dir(c.env));
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// The first backup of a new environment; `init` is stored whole, but the store's reads of
// one half after its upload agree wrongly with each other: reads of the config file that
// answer 404 (a store or cache still answering as before the upload) or its bytes flipped
// the same way each time, after the relay's read-back confirmed the upload, or 404 from
// the relay's read-back on; reads of the key that answer 404 while keys/ lists it, after the
// relay confirmed it. The run takes back neither half (a config file found missing is
// uploaded again from the note, and still not read back): it fails naming what it saw, and
// the store keeps the config file and the key, and this machine the note of both. The next
// backup, with the store honest, finds the repository whole and backs up into it, and its
// snapshot restores from an empty cache.
TEST_F(BackupCommands, ReadsAfterInitThatContradictWhatWasSeenHeldTakeNothingBack) {
    init_config();
    struct Case {
        std::string env;
        std::string path;  // "config", or "keys/" for the key
        // The reads of it after the config file's upload that are spoilt, from this one on: the
        // relay's read-back of the config file is the first, of the key it came before.
        int from_read;
        bool flipped;     // its bytes flipped; else 404
        std::string says;  // how the failure ends
    };
    const std::string uploaded_again = "its config file, uploaded again from the note, is not read back as noted: none is there";
    const std::vector<Case> cases = {
        {"config-404-after-read-back", "config", 2, false, uploaded_again},
        {"config-flipped-after-read-back", "config", 2, true,
         "the store holds a config file other than the one this machine uploaded, and lists no other key beside its key"},
        {"config-404-on-every-read", "config", 1, false, uploaded_again},
        {"key-404-after-read-back", "keys/", 1, false, "the control plane lists {key} in keys/ but answers GET {key} with 404 Not Found"},
    };
    std::mutex mutex;
    std::set<std::string> config_uploaded;  // environments whose config file went up
    std::map<std::string, int> reads;       // by environment: the reads of the case's half since
    std::atomic<bool> armed = true;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        const Case* c = armed ? case_of(cases, env) : nullptr;
        auto answer = store->answer(r);
        if (c == nullptr) return answer;
        const std::lock_guard lock(mutex);
        if (method == "POST" && path == "config") config_uploaded.insert(env);
        const bool read = method == "GET" && !r.header("x-restic-range") && !path.ends_with('/') && path.starts_with(c->path);
        if (!read || !config_uploaded.contains(env) || ++reads[env] < c->from_read) return answer;
        if (!c->flipped) return control_plane::Answer::error(404, "no such object");
        flip(answer.body);
        return answer;
    });
    const auto backups = backups_of(cases);
    const auto since = std::chrono::steady_clock::now();
    const auto outcomes = all_at_once(root, backups, 180s);
    armed = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].env);
        const Case& c = cases[i];
        const auto& run = outcomes[i];
        EXPECT_GE(reads[c.env], c.from_read + 1);
        const auto keys = stored_objects(*store, c.env, "keys");
        ASSERT_EQ(keys.size(), 1u) << run.out << run.err;
        EXPECT_TRUE(fs::exists(store->repository(c.env) / "config"));
        const std::string key = "keys/" + keys.front();
        auto says = c.says;
        for (auto at = says.find("{key}"); at != std::string::npos; at = says.find("{key}")) says.replace(at, 5, key);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(fmt::format("and so is the note of it ({}): {}", init_note(c.env).string(), says)),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(fs::exists(init_note(c.env)));
        for (const auto& r : cp->requests()) {
            const auto [env, method, path] = proxy_call(r);
            if (r.received >= since && env == c.env && method == "DELETE") {
                EXPECT_TRUE(path.starts_with("locks/")) << path;
            }
        }
    }

    for (const auto& run : all_at_once(root, backups, 120s)) EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) {
        EXPECT_EQ(stored_objects(*store, c.env, "keys").size(), 1u);
        EXPECT_FALSE(fs::exists(init_note(c.env)));
        trees[c.env] = tree(ai_dir(c.env));
    }
    fs::remove_all(restic_cache());
    expect_restored(root, trees);
}

// Two backups of an environment, then a control plane whose snapshot listing leaves out
// the newer one: restic lists the older alone and exits 0, and `restore` would take it for
// the latest. This machine's record knows the newer snapshot: `snapshots` and `restore`
// fail naming it, and the restore writes nothing; a restore of the older one named by its
// id goes on. With a whole listing both succeed and `restore` takes the newest.
TEST_F(BackupCommands, AListingThatLeavesOutTheSnapshotThisMachineStoredLastFails) {
    init_config();
    write(ai_dir("env-1") / "notes.md", "older\n");
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    const auto older = stored_objects(*store, "env-1", "snapshots");
    ASSERT_EQ(older.size(), 1u);
    write(ai_dir("env-1") / "notes.md", "newest\n");
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    const std::string newest =
        nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"))["env-1"]["last_snapshot"];

    std::atomic<bool> armed = true;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        auto answer = store->answer(r);
        if (!armed || proxy_call(r).path != "snapshots/") return answer;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& entry : nlohmann::json::parse(answer.body)) {
            if (!entry["name"].get<std::string>().starts_with(newest)) kept.push_back(entry);
        }
        answer.body = kept.dump();
        return answer;
    });
    const std::string error = fmt::format(
        "morvane-hostd: restic snapshots listed no snapshot {} of environment env-1, though this machine's latest "
        "backup of it stored that one: the control plane leaves it out of its listing, or no longer has it\n",
        newest);
    struct Case {
        std::vector<std::string> args;
        bool fails;
        std::string printed;  // the start of what a command that succeeds prints, after its log lines
    };
    const fs::path target = root / "restored";
    const std::vector<Case> cases = {
        {{"snapshots", "--env", "env-1"}, true, ""},
        {{"restore", "--env", "env-1", "--target", target.string()}, true, ""},
        {{"restore", "--env", "env-1", "--target", target.string(), "--snapshot", older.front().substr(0, 12)},
         false,
         "restored " + older.front().substr(0, 12) + " (snapshot " + older.front() + ") of env-1 into " + target.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 6 ? "restore --snapshot" : c.args.front());
        fs::remove_all(target);
        const auto run = hostd(c.args);
        if (c.fails) {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(run.err, error);
            EXPECT_EQ(run.out.find('['), std::string::npos) << run.out;
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
            EXPECT_EQ(read_file(target / "notes.md"), "older\n");
        }
    }

    armed = false;
    fs::remove_all(target);
    const auto listed = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_EQ(nlohmann::json::parse(printed(listed.out, '[')).size(), 2u);
    const auto restored = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(read_file(target / "notes.md"), "newest\n");
}

// The daemon's home backs up an environment, then an operator's home of this machine does:
// its first retention pass keeps the newer of the two snapshots of one hour and removes the
// one the daemon's home recorded last. That home lists the snapshot left and restores it
// as the latest: what this machine removed itself is no snapshot the control plane hides.
TEST_F(BackupCommands, ASnapshotAnotherHomeOfThisMachineRemovedIsNoneTheListingLeavesOut) {
    init_config();
    const fs::path operator_home = home_beside("operator");
    // Both snapshots fall within one hour of the clock.
    const auto now = std::chrono::system_clock::now();
    const auto into_hour = now - std::chrono::floor<std::chrono::hours>(now);
    if (into_hour > 58min) std::this_thread::sleep_for(1h - into_hour + 1s);
    write(ai_dir("env-1") / "notes.md", "the daemon's\n");
    const auto daemons = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(daemons.status, 0) << daemons.out << daemons.err;
    const std::string recorded =
        nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"))["env-1"]["last_snapshot"];
    write(ai_dir("env-1") / "notes.md", "the operator's\n");
    Hostd by_hand(root, {"backup", "--env", "env-1"},
                  {std::string("MORVANE_API_KEY=") + API_KEY, "MORVANE_LOCK_DIR=" + locks().string(),
                   "HOME=" + operator_home.string()});
    ASSERT_EQ(by_hand.wait(120s), 0) << by_hand.out() << by_hand.err();
    const auto left = stored_objects(*store, "env-1", "snapshots");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_FALSE(left.front().starts_with(recorded)) << recorded;

    const auto listed = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    const auto snapshots = nlohmann::json::parse(printed(listed.out, '['));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["id"], left.front());
    const fs::path target = root / "restored";
    const auto restored = hostd({"restore", "--env", "env-1", "--target", target.string()});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(read_file(target / "notes.md"), "the operator's\n");
}

// A control plane answers one object restic keeps in its cache (an index, a snapshot, the
// pack of the newest snapshot's directory tree) with garbage of the right length, once. restic 0.14 keeps the bad copy and would fail every
// later command of this machine on it. The command that met it fails saying that restic's
// cache of the repository was removed, and the next commands, with an honest control
// plane, list and restore the newest snapshot.
TEST_F(BackupCommands, AnObjectResticCouldNotReadLeavesNoCacheBehind) {
    init_config();
    struct Case {
        std::string env;
        std::string kind;  // "index", "snapshots" or "data": the newest such objects are answered with garbage
    };
    const std::vector<Case> cases = {{"bad-index", "index"}, {"bad-snapshot", "snapshots"}, {"bad-pack", "data"}};
    std::vector<std::vector<std::string>> backups, failing, working;
    for (const auto& c : cases) {
        write(ai_dir(c.env) / "notes.md", "older\n");
        backups.push_back({"backup", "--env", c.env});
    }
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::vector<std::string>> before;
    for (const auto& c : cases) {
        before[c.env] = stored_objects(*store, c.env, c.kind);
        write(ai_dir(c.env) / "notes.md", "newest\n");
    }
    for (const auto& run : all_at_once(root, backups, 120s)) ASSERT_EQ(run.status, 0) << run.out << run.err;
    // x-restic-path, by environment: of the packs, each one the newest backup added (its
    // files' and its tree's); restic reads the tree's first, and keeps it in its cache.
    std::map<std::string, std::set<std::string>> bad;
    for (const auto& c : cases) {
        for (const auto& name : stored_objects(*store, c.env, c.kind)) {
            if (std::ranges::find(before[c.env], name) == before[c.env].end()) {
                if (c.kind != "data") bad[c.env].clear();
                bad[c.env].insert(c.kind + "/" + name);
            }
        }
        ASSERT_TRUE(bad.contains(c.env));
        failing.push_back({"restore", "--env", c.env, "--target", (root / "failed" / c.env).string()});
        working.push_back({"snapshots", "--env", c.env});
    }

    std::mutex mutex;
    std::set<std::string> spoilt;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        auto answer = store->answer(r);
        const std::lock_guard lock(mutex);
        if (method == "GET" && bad.contains(env) && bad[env].contains(path) && spoilt.insert(env).second) {
            flip(answer.body);
        }
        return answer;
    });
    fs::remove_all(restic_cache());
    fs::create_directories(root / "failed");
    const auto outcomes = all_at_once(root, failing, 120s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].env);
        EXPECT_TRUE(spoilt.contains(cases[i].env));
        EXPECT_EQ(outcomes[i].status, 1) << outcomes[i].out << outcomes[i].err;
        EXPECT_TRUE(outcomes[i].err.ends_with("; restic's cache of the repository was removed, so that the next "
                                              "command reads it afresh from the control plane\n"))
            << outcomes[i].err;
    }

    for (const auto& run : all_at_once(root, working, 120s)) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(nlohmann::json::parse(printed(run.out, '[')).size(), 2u) << run.out;
    }
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const auto& c : cases) trees[c.env] = tree(ai_dir(c.env));
    expect_restored(root, trees);
}


void BackupCommands::expect_restored_then_passed(const std::vector<std::string>& snapshots,
                                                 const std::map<std::string, std::string>& files, std::int64_t last_forget) {
    for (const auto& snapshot : snapshots) {
        SCOPED_TRACE(snapshot);
        const fs::path target = root / "restored" / snapshot;
        fs::create_directories(target.parent_path());
        const auto restored = hostd({"restore", "--env", "env-1", "--snapshot", snapshot, "--target", target.string()});
        ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
        EXPECT_EQ(tree(target), files);
    }
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    const auto passed = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    EXPECT_GT(passed["env-1"]["last_forget_ms"].get<std::int64_t>(), last_forget);
}

// A machine that has backed up an environment for days holds older snapshots the policy
// keeps; one of them (B) holds a file no other snapshot has. The control plane's listing of
// snapshots/ leaves out B alone, and every call is answered 200. `snapshots` lists the
// others and warns that B, which this machine saw, is left out. The daily pass of the next
// backup would remove B's data: it removes nothing, and B restores once the listing is
// whole, when the next backup makes the pass.
TEST_F(BackupCommands, ARetentionPassRemovesNothingWhenTheListingLeavesOutAnOlderSnapshotThisMachineSaw) {
    init_config();
    const fs::path ai = ai_dir("env-1");
    write(ai / "notes.md", "first\n");
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    const auto listed = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    const std::string host = nlohmann::json::parse(printed(listed.out, '['))[0]["hostname"];
    // Two older snapshots this machine made days ago, through this machine's cache.
    const auto restic = runtime::find_program("restic", std::getenv("PATH") ? std::getenv("PATH") : "");
    ASSERT_TRUE(restic.has_value());
    const std::vector<std::pair<std::string, std::string>> restic_env = {
        {"RESTIC_REPOSITORY", store->repository("env-1").string()},
        {"RESTIC_PASSWORD", store->password("env-1")},
        {"RESTIC_CACHE_DIR", restic_cache().string()}};
    const auto back_up = [&](const std::string& days_ago) {
        const auto at = std::chrono::system_clock::now() - std::chrono::hours(24 * std::stoi(days_ago));
        const std::vector<std::string> args = {"backup", "--host", host, "--tag", "env:env-1", "--time",
                                               fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(at)),
                                               ai.string()};
        test::Background writer(restic->string(), args, restic_env, root / "writer");
        EXPECT_EQ(writer.wait(120s), 0) << writer.out() << writer.err();
    };
    const auto before_b = stored_objects(*store, "env-1", "snapshots");
    write(ai / "only-in-b.bin", random_text(300 * 1024, 7));
    write(ai / "notes.md", "b\n");
    back_up("3");
    std::string b;
    for (const auto& name : stored_objects(*store, "env-1", "snapshots")) {
        if (std::ranges::find(before_b, name) == before_b.end()) b = name;
    }
    ASSERT_FALSE(b.empty());
    const auto b_tree = tree(ai);
    fs::remove(ai / "only-in-b.bin");
    write(ai / "notes.md", "c\n");
    back_up("2");
    // A day later: the pass is due at the next backup.
    auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    const std::int64_t last_forget = records["env-1"]["last_forget_ms"].get<std::int64_t>() - 90'000'000;
    records["env-1"]["last_forget_ms"] = last_forget;
    write(root / "home/.morvane/host/backups.json", records.dump(2));
    write(ai / "notes.md", "d\n");
    const auto data_before = stored_objects(*store, "env-1", "data");

    std::atomic<bool> armed = true;
    std::atomic<std::size_t> shortened = 0;
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        auto answer = store->answer(r);
        if (!armed || proxy_call(r).path != "snapshots/") return answer;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& entry : nlohmann::json::parse(answer.body)) {
            if (entry["name"] != b) kept.push_back(entry);
        }
        ++shortened;
        answer.body = kept.dump();
        return answer;
    });
    const auto short_listing = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(short_listing.status, 0) << short_listing.out << short_listing.err;
    EXPECT_EQ(nlohmann::json::parse(printed(short_listing.out, '[')).size(), 2u);
    EXPECT_EQ(short_listing.err, "morvane-hostd: warning: the listing leaves out 1 snapshot this machine saw of environment "
                                 "env-1 before (" + b + "): removed since, or left out by the control plane\n");
    // restic dropped B from its cache then; a whole listing brings it back.
    armed = false;
    const auto whole_listing = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(whole_listing.status, 0) << whole_listing.out << whole_listing.err;
    EXPECT_EQ(nlohmann::json::parse(printed(whole_listing.out, '[')).size(), 3u);
    EXPECT_EQ(whole_listing.err, "");
    armed = true;
    const auto since = std::chrono::steady_clock::now();
    // restic tries a refused removal for about a minute before it gives up.
    const auto run = hostd({"backup", "--env", "env-1"});
    armed = false;
    EXPECT_GT(shortened.load(), 0u);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("the control plane's listing of snapshots/ leaves out snapshot " + b), std::string::npos) << run.out;
    for (const auto& r : cp->requests()) {
        if (r.received >= since && r.header("x-restic-method") == "DELETE") {
            EXPECT_TRUE(r.header("x-restic-path").value_or("").starts_with("locks/")) << *r.header("x-restic-path");
        }
    }
    const auto data_after = stored_objects(*store, "env-1", "data");
    for (const auto& name : data_before) EXPECT_TRUE(std::ranges::binary_search(data_after, name)) << name;
    const auto after = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    EXPECT_EQ(after["env-1"]["last_forget_ms"], last_forget) << "no pass recorded";

    // With a whole listing, B restores, and the next backup makes the pass.
    expect_restored_then_passed({b}, b_tree, last_forget);
}


// An operator backs up an environment by hand while the daemon's backup of it, whose daily
// pass is due, runs beside it; the hand backup has uploaded the packs of a large file and
// waits for its index upload, and the control plane's listing of locks/ lags behind and
// names no lock. The pass would take the hand backup's packs for unused ones and remove
// them: it is put off while another backup of the environment runs on this machine, and
// both snapshots restore.
TEST_F(BackupCommands, ARetentionPassNeverRunsBesideAnotherBackupOfTheEnvironmentOnThisMachine) {
    init_config();
    const fs::path ai = ai_dir("env-1");
    write(ai / "notes.md", "first\n");
    ASSERT_EQ(hostd({"backup", "--env", "env-1"}).status, 0);
    // The operator's own home, with the same configuration, whose pass is not due.
    const fs::path operators = root / "operator/.morvane/host";
    fs::create_directories(operators);
    for (fs::path dir = operators; dir != root; dir = dir.parent_path()) fs::permissions(dir, fs::perms::owner_all);
    for (const char* name : {"config.toml", "backups.json"}) {
        fs::copy_file(root / "home/.morvane/host" / name, operators / name);
    }
    auto records = nlohmann::json::parse(read_file(root / "home/.morvane/host/backups.json"));
    const std::int64_t last_forget = records["env-1"]["last_forget_ms"].get<std::int64_t>() - 90'000'000;
    records["env-1"]["last_forget_ms"] = last_forget;
    write(root / "home/.morvane/host/backups.json", records.dump(2));
    write(ai / "large.bin", random_text(12 * 1024 * 1024, 15));
    const auto backed_up = tree(ai);

    std::atomic<bool> armed = true;
    std::atomic<bool> index_held = false;
    const auto released = std::make_shared<std::atomic<bool>>(false);
    cp->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto [env, method, path] = proxy_call(r);
        if (armed && method == "GET" && path == "locks/") return control_plane::Answer::json("[]");
        // The first index upload (the hand backup's) waits, and is then lost: restic sends it again.
        if (method == "POST" && path.starts_with("index/") && !index_held.exchange(true)) {
            return control_plane::Answer::stall_before_head(300s, released);
        }
        return store->answer(r);
    });
    const std::vector<std::string> env = {std::string("MORVANE_API_KEY=") + API_KEY, "MORVANE_LOCK_DIR=" + locks().string(),
                                          "HOME=" + (root / "operator").string()};
    Hostd by_hand(root, {"backup", "--env", "env-1"}, env);
    const auto held_since = std::chrono::steady_clock::now();
    while (!index_held && std::chrono::steady_clock::now() - held_since < 120s) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(index_held.load()) << by_hand.out() << by_hand.err();
    const auto daemons = hostd({"backup", "--env", "env-1"});
    released->store(true);
    armed = false;
    const auto hand_status = by_hand.wait(180s);
    EXPECT_EQ(daemons.status, 0) << daemons.out << daemons.err;
    EXPECT_NE(daemons.out.find("retention pass put off: another backup of the environment may run on this machine"),
              std::string::npos)
        << daemons.out;
    ASSERT_EQ(hand_status, 0) << by_hand.out() << by_hand.err();
    const std::string by_hand_snapshot = nlohmann::json::parse(printed(by_hand.out(), '{'))["last_snapshot"];

    // Each snapshot restores whole from the store, and a later backup makes the pass.
    fs::remove_all(restic_cache());
    const std::string daemons_snapshot = nlohmann::json::parse(printed(daemons.out, '{'))["last_snapshot"];
    expect_restored_then_passed({by_hand_snapshot, daemons_snapshot}, backed_up, last_forget);
}

}  // namespace
}  // namespace morvane::e2e
