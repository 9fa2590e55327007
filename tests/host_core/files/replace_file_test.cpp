// Whole-file replacement in a directory that another local user can write: what that
// user plants beside the file is never written through, the result is a regular file,
// and a failed replacement leaves nothing behind.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <regex>
#include <set>

#include "host_core/backup/records.hpp"
#include "host_core/config/config.hpp"
#include "host_core/config_env.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/run/status.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;
// Compared whole after each attempt, so a single byte written through a planted link shows up as a
// difference.
constexpr std::string_view VICTIM_TEXT = "root's own file\n";

// Looks one level deep and does not follow the entries, so dangling links and FIFOs are listed
// like ordinary files. Comparing the whole set catches a leftover temporary file whatever its
// random name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Uses lstat so that a link reports its own mode, not that of the file it points to. The result
// still holds the file type bits, which is why callers mask it with 07777. If lstat fails, the
// expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// A root-owned private file outside the shared directory, the planted links' aim.
struct Victim {
    // Must stay declared before `path`, whose initializer reads it; members are initialized in
    // declaration order.
    ScratchDir home;
    fs::path path = home.path() / "secret";
    Victim() {
        write_file(path, std::string(VICTIM_TEXT));
        ::chmod(path.c_str(), 0600);
    }
    // Content and mode are checked separately because a chmod that followed the link would leave
    // the text intact.
    void expect_untouched() const {
        EXPECT_EQ(read_file(path), VICTIM_TEXT);
        EXPECT_EQ(mode_of(path) & 07777, 0600u);
    }
};

// What the other user leaves at a name in the shared directory.
enum class Plant { LinkToVictim, DanglingLink, Fifo };

// Nothing may stand at `at` yet, since creating a link or FIFO over an existing name fails. A
// failed ASSERT here returns from this helper only; the calling test goes on with its failure
// recorded.
void plant(const fs::path& at, Plant kind, const Victim& victim) {
    switch (kind) {
        case Plant::LinkToVictim: fs::create_symlink(victim.path, at); break;
        // The link's aim does not exist, so an open that creates files and follows links would
        // make it in the victim's directory, where expect_planted looks for it.
        case Plant::DanglingLink: fs::create_symlink(victim.home.path() / "created-through-link", at); break;
        // With no reader on the FIFO, a plain blocking open for writing would hang the test
        // instead of failing it.
        case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    }
    // lchown changes the link itself; chown would follow it and give the victim's file away.
    // Handing a file to another uid needs root.
    ASSERT_EQ(::lchown(at.c_str(), NOBODY, NOBODY), 0);
}

void expect_planted(const fs::path& at, Plant kind, const Victim& victim) {
    const auto status = fs::symlink_status(at);
    if (kind == Plant::Fifo) {
        EXPECT_EQ(status.type(), fs::file_type::fifo) << at;
    } else {
        EXPECT_EQ(status.type(), fs::file_type::symlink) << at;
        EXPECT_FALSE(fs::exists(victim.home.path() / "created-through-link"));
    }
}

TEST(ReplaceFile, NeverWritesThroughWhatStandsBesideTheTarget) {
    // The replacement runs in this same process, so a temporary name built from the process id
    // would collide with the plant.
    const std::string pid = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::string name;  // where the plant stands, beside the target "status.json"
        Plant kind;
    };
    const Case cases[] = {
        {"link at the old fixed temporary name", "status.json.tmp", Plant::LinkToVictim},
        {"dangling link at the old fixed temporary name", "status.json.tmp", Plant::DanglingLink},
        {"FIFO at the old fixed temporary name", "status.json.tmp", Plant::Fifo},
        {"link at the name pattern itself", "status.XXXXXX.json.tmp", Plant::LinkToVictim},
        {"link at a process-id name", "status.json." + pid + ".tmp", Plant::LinkToVictim},
        {"link at a hidden sibling", ".status.json.tmp", Plant::LinkToVictim},
        {"link at the target itself", "status.json", Plant::LinkToVictim},
        {"dangling link at the target itself", "status.json", Plant::DanglingLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Victim victim;
        ScratchDir shared;
        ::chmod(shared.path().c_str(), 0777);
        const fs::path planted = shared.path() / c.name;
        plant(planted, c.kind, victim);
        const fs::path target = shared.path() / "status.json";

        // The first round meets whatever the case planted; the second meets the regular file left
        // by the first, so replacing an existing file is covered too.
        for (std::string_view bytes : {"{\"first\": 1}", "{\"second\": 2}"}) {
            const auto replaced = replace_file(target, bytes, 0644, "json.tmp");
            ASSERT_TRUE(replaced) << replaced.error().display();
            EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
            EXPECT_EQ(read_file(target), bytes);
            // Asked for 0644, but in a directory others may write the file is its owner's alone.
            EXPECT_EQ(mode_of(target) & 07777, 0600u);
            // The owner is checked because a file taken over from the plant, rather than newly
            // made, would still belong to the other user.
            struct stat info {};
            ASSERT_EQ(::lstat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, ::geteuid());
        }
        victim.expect_untouched();
        // A plant at the target itself has been replaced by now, so only one beside it can still
        // be expected.
        if (planted != target) expect_planted(planted, c.kind, victim);
        // When the plant stood at the target both names are equal and the set collapses to one
        // entry; otherwise two are expected.
        const std::set<std::string> want = {c.name, "status.json"};
        EXPECT_EQ(names_in(shared.path()), want);
    }
}

// The three state writers of the daemon go through the helper, with their own texts.
// The configuration may be a link to a file kept elsewhere, which saving follows; a link
// in a directory others may write is refused instead, and stays as it was.
TEST(StateFiles, WritersNeverFollowALinkPlantedBesideTheirFile) {
    struct Case {
        const char* file;
        const char* old_temporary;
        std::function<bool(const fs::path&)> write;
        bool refuses_the_link = false;
    };
    const Case cases[] = {
        {"status.json", "status.json.tmp",
         [](const fs::path& p) { return run::write_status(p, run::HostStatus{}).has_value(); }},
        {"config.toml", "config.toml.tmp",
         [](const fs::path& p) { return config::write_config(p, config::HostConfig{}).has_value(); }, true},
        {"backups.json", "backups.json.tmp",
         [](const fs::path& p) {
             return backup::write_records(p, backup::RecordMap{{"e1", backup::BackupRecord{.environment_id = "e1"}}})
                 .has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Victim victim;
        ScratchDir shared;
        ::chmod(shared.path().c_str(), 0777);
        plant(shared.path() / c.old_temporary, Plant::LinkToVictim, victim);
        plant(shared.path() / c.file, Plant::LinkToVictim, victim);

        // A writer that refuses the link must report failure, and the others must succeed: for
        // config.toml the expected value is false.
        ASSERT_EQ(c.write(shared.path() / c.file), !c.refuses_the_link);
        victim.expect_untouched();
        if (c.refuses_the_link) {
            expect_planted(shared.path() / c.file, Plant::LinkToVictim, victim);
        } else {
            EXPECT_EQ(fs::symlink_status(shared.path() / c.file).type(), fs::file_type::regular);
            EXPECT_FALSE(read_file(shared.path() / c.file).empty());
        }
        expect_planted(shared.path() / c.old_temporary, Plant::LinkToVictim, victim);
        const std::set<std::string> want = {c.old_temporary, c.file};
        EXPECT_EQ(names_in(shared.path()), want);
    }
}

// Lowers the file-size limit of the process for one scope, so that a write fails part
// way with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process. Only the soft limit is lowered, so the destructor can raise it again up to the
    // unchanged hard limit.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse: the limit goes back first, so no write can meet the low limit
    // with the old signal handling in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the process-wide settings a second time, possibly in the middle of
    // another scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(ReplaceFile, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> setup;
        std::string target;  // inside the scratch directory
        std::string error;   // regular expression over the display text, "@DIR@" for the directory
        std::size_t write_limit = 0;  // a file-size limit while replacing, 0 for none
    };
    const std::string random = "[A-Za-z0-9]{6}";
    // With ".json" the target name is 255 bytes, the usual limit for one name, so the target
    // itself is acceptable. The temporary name adds a dot, six random characters and ".json.tmp"
    // to the stem: 250 + 1 + 6 + 9 = 266 bytes, which is too long.
    const std::string long_stem(250, 'n');
    // The verb in each error tells the stage reached: "write" for making or filling the temporary
    // file, "replace" for moving it over the target. Only the directory case gets as far as the
    // move.
    const Case cases[] = {
        {"the target is a directory", [](const fs::path& d) { fs::create_directories(d / "status.json" / "inside"); },
         "status.json", "replace @DIR@/status\\.json \\(Is a directory\\)"},
        {"the temporary name is too long", nullptr, long_stem + ".json",
         "write @DIR@/" + long_stem + "\\." + random + "\\.json\\.tmp \\(File name too long\\)"},
        {"the directory is missing", nullptr, "gone/status.json",
         "write @DIR@/gone/status\\." + random + "\\.json\\.tmp \\(No such file or directory\\)"},
        {"the write stops part way", [](const fs::path& d) { write_file(d / "status.json", "old"); }, "status.json",
         "write @DIR@/status\\." + random + "\\.json\\.tmp \\(File too large\\)", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // Two cases have no setup, and calling an empty std::function would throw.
        if (c.setup) c.setup(dir.path());
        const auto before = names_in(dir.path());
        // Stays empty when the target is missing or a directory, which later skips the content
        // comparison.
        const std::string old_text = fs::is_regular_file(dir.path() / c.target) ? read_file(dir.path() / c.target) : "";

        Status replaced;
        {
            // The inner block ends the limit before any assertion runs, since it holds for the
            // whole process and would also cut off test output sent to a file.
            std::optional<FileSizeLimit> limit;
            if (c.write_limit != 0) limit.emplace(c.write_limit);
            // 4096 bytes are far more than the limit of 16, so the write fails after a part of the
            // text is already in the temporary file.
            replaced = replace_file(dir.path() / c.target, std::string(4096, 'x'), 0644, "json.tmp");
        }
        ASSERT_FALSE(replaced);
        // The directory goes into a regular expression, so its special characters are escaped to
        // match literally: "a.b" becomes "a\.b".
        const std::string escaped_dir =
            std::regex_replace(dir.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        const std::string pattern = std::regex_replace(c.error, std::regex("@DIR@"), escaped_dir);
        EXPECT_TRUE(std::regex_match(replaced.error().display(), std::regex(pattern))) << replaced.error().display();
        // The snapshot was taken after setup, so equality means that nothing was added and nothing
        // the setup made was removed.
        EXPECT_EQ(names_in(dir.path()), before);
        if (!old_text.empty()) {
            EXPECT_EQ(read_file(dir.path() / c.target), old_text);
        }
    }
}

TEST(ReplaceFile, CausesReadInTheCallersStyle) {
    ScratchDir dir;
    // The missing parent directory makes creating the temporary file fail with ENOENT, which is 2
    // on Linux. The callback turns that number into the text in parentheses, in place of the
    // system's wording.
    const auto replaced = replace_file(dir.path() / "missing" / "config.toml", "x", 0644, "toml.tmp",
                                       [](int err) { return "errno " + std::to_string(err); });
    ASSERT_FALSE(replaced);
    // Only the end is compared because the random part of the temporary name comes just before it.
    EXPECT_TRUE(replaced.error().display().ends_with(".toml.tmp (errno 2)")) << replaced.error().display();
}

}  // namespace
}  // namespace morvane::host_core::files
