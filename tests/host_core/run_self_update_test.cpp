#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control_plane/control_plane.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/services/self_update.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"
#include "host_core/support/in_child.hpp"
#include "host_core/support/owners.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::run {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) { return builder::testing::read_file(p); }

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line reads, stages or mounts it.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A small program of this platform that is not the daemon.
std::string native_program() {
    // The program is read once for the whole process; callers get their own copy, which the cases
    // below may alter.
    static const std::string bytes = read_file("/bin/true");
    return bytes;
}

using morvane::test::NOBODY;

struct SelfUpdate : ::testing::Test {
    // The process id and the test name keep parallel runs and different tests out of each other's
    // files. The members below are initialised in this order and build on `dir` and `paths`, so
    // they can't be reordered freely.
    fs::path dir = builder::testing::scratch_base() / ("morvane-update-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path exe = dir / "bin" / "morvane-hostd";
    builder::BuilderPaths paths{dir / "work"};
    fs::path staged = paths.staged_hostd();

    void SetUp() override {
        fs::create_directories(exe.parent_path());
        // Must come before anything is staged: some tests write straight to `staged`, and an
        // ofstream doesn't create missing directories.
        ASSERT_TRUE(builder::ensure_work_dirs(paths));
        std::ofstream(exe) << "old build";
        // `k` is also the API key the control planes below are started with; the daemons read it
        // through `token_file`.
        std::ofstream(dir / "token") << "k";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Stages these bytes as the builder's own build does.
    Status staged_as_built(const std::string& bytes) const {
        // Returns the status instead of asserting, so a caller that reports its outcome as text
        // can include the error.
        write_bytes(dir / "built", bytes);
        return builder::stage_hostd(dir / "built", paths);
    }
    // A failed ASSERT here marks the test as failed but only leaves this helper; the calling test
    // goes on to its next line.
    void stage(const std::string& bytes) const { ASSERT_TRUE(staged_as_built(bytes)); }
    // Stages a newer build of the daemon: the daemon under test with a few bytes more.
    void stage_newer_daemon() const {
        // `built` may be left from an earlier staging in the same test, and copy_file refuses an
        // existing target without this option. The bytes appended next lie behind everything the
        // ELF headers describe, so the program still runs while its contents differ from the
        // daemon under test.
        fs::copy_file(morvane::test::hostd_exe(), dir / "built", fs::copy_options::overwrite_existing);
        std::ofstream(dir / "built", std::ios::binary | std::ios::app) << "newer";
        ASSERT_TRUE(builder::stage_hostd(dir / "built", paths));
    }
    // What `stage_newer_daemon` staged.
    static std::string newer_daemon() { return read_file(morvane::test::hostd_exe()) + "newer"; }
    // A small build that answers "--version" as the daemon does, told apart by `tag`.
    static std::string small_build(std::string_view tag = "newer") {
        // The tag is appended behind the program, so it changes contents and size but not
        // behaviour. A tag of 700 KiB makes a valid build that is too large for a small disk.
        return read_file(MORVANE_VERSION_BUILD) + std::string(tag);
    }

    Status install() const {
        // An error may come from opening the staged file or from installing it; both are passed on
        // unchanged. The opened file is moved into the installer, so a further call opens and
        // checks the staged file afresh.
        auto opened = builder::open_staged_hostd(paths);
        if (!opened) return std::unexpected(opened.error());
        return runtime::block_on(services::self_update::install(exe, std::move(*opened)));
    }
};

TEST_F(SelfUpdate, StagedFileIsOfferedOncePerChangeAndOnlyWhenItDiffers) {
    // One checker serves all the steps because it remembers what it has seen; the order of the
    // writes below is part of the test.
    services::UpdateCheck check;
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "nothing staged";
    std::ofstream(staged) << "";
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "empty";
    std::ofstream(staged) << "old build";
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "same bytes";
    // Offered although the same path was passed over just before: a file that was equal to the
    // executable is looked at again once it changes. The second call below, with no write in
    // between, gets nothing.
    std::ofstream(staged) << "new build, longer";
    EXPECT_EQ(check.pending(exe, staged), staged);
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "already seen";
}

TEST_F(SelfUpdate, AnyByteOfALargeStagedFileCounts) {
    // 200 * 1024 + 7 is 204807 bytes, an odd number, so a comparison in blocks of any even size
    // ends on a partial block.
    std::string build(200 * 1024 + 7, 'x');
    write_bytes(exe, build);
    write_bytes(staged, build);
    services::UpdateCheck check;
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "identical over several pieces";
    build.back() = 'y';
    write_bytes(staged, build);
    // The size is the same as before, and two quick writes can get the same timestamp. Moving the
    // time forward by a second makes the change visible without reading the contents.
    fs::last_write_time(staged, fs::last_write_time(staged) + std::chrono::seconds(1));
    EXPECT_EQ(check.pending(exe, staged), staged) << "the last byte differs";
    build.pop_back();
    // Now 204806 times 'x', an exact prefix of the executable's 204807, so only the length tells
    // them apart.
    write_bytes(staged, std::string(build.size(), 'x'));
    EXPECT_EQ(check.pending(exe, staged), staged) << "one byte shorter";
}

TEST_F(SelfUpdate, ExecutablesInBundlesOrBuildTreesAreNotReplaced) {
    EXPECT_TRUE(services::self_update::replaceable("/usr/local/bin/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/Applications/Morvane.app/Contents/MacOS/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/src/morvane/target/release/morvane-hostd"));
}

TEST_F(SelfUpdate, InstallReplacesTheExecutableThroughAHiddenSiblingAndKeepsThePreviousOne) {
    stage_newer_daemon();
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(read_file(exe), newer_daemon());
    // SetUp created the old executable through an ofstream, which sets no execute bits, so 0755
    // can't have been carried over from the file being replaced.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update"));
    EXPECT_EQ(read_file(exe.parent_path() / "morvane-hostd.previous"), "old build");

    // A second update keeps only the executable it replaced.
    stage(small_build());
    // The previous executable is now the newer daemon, not "old build": a second installation
    // overwrites the `.previous` file instead of adding another.
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(read_file(exe), small_build());
    EXPECT_EQ(read_file(exe.parent_path() / "morvane-hostd.previous"), newer_daemon());

    // With the file gone, `install` already fails at opening, before the executable is touched.
    fs::remove(staged);
    auto missing = install();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(),
              fmt::format("open the staged morvane-hostd {} (No such file or directory)", staged.string()));
}

// Byte offsets in an ELF header: e_ident[EI_CLASS], e_ident[EI_DATA], e_type, e_machine.
constexpr std::size_t ELF_CLASS = 4, ELF_DATA = 5, ELF_TYPE = 16, ELF_MACHINE = 18;

TEST_F(SelfUpdate, OnlyAProgramOfThisPlatformIsInstalled) {
    struct Case {
        const char* what;
        // Gets the bytes of a valid native program and returns what to stage, so most cases differ
        // from an acceptable file in a single header field.
        std::function<std::string(std::string)> staged;
    };
    // The byte order and word size swap 1 and 2, so they are wrong whichever the host uses. XOR
    // with 0x7f always changes the machine byte: 62 (x86-64) becomes 65. Ten bytes end before the
    // type at 16 and the machine at 18.
    const std::vector<Case> refused{
        {"a shell script", [](std::string) { return std::string("#!/bin/sh\necho hello\n"); }},
        {"a truncated header", [](std::string elf) { return elf.substr(0, 10); }},
        {"another byte order", [](std::string elf) { elf[ELF_DATA] = elf[ELF_DATA] == 1 ? 2 : 1; return elf; }},
        {"another word size", [](std::string elf) { elf[ELF_CLASS] = elf[ELF_CLASS] == 2 ? 1 : 2; return elf; }},
        {"another machine", [](std::string elf) { elf[ELF_MACHINE] = static_cast<char>(elf[ELF_MACHINE] ^ 0x7f); return elf; }},
        {"an object file", [](std::string elf) { elf[ELF_TYPE] = 1; elf[ELF_TYPE + 1] = 0; return elf; }},
        {"a core file", [](std::string elf) { elf[ELF_TYPE] = 4; elf[ELF_TYPE + 1] = 0; return elf; }},
    };
    for (const auto& c : refused) {
        stage(c.staged(native_program()));
        auto installed = install();
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_TRUE(installed.error().display().starts_with("the new morvane-hostd is not an executable of this platform"))
            << c.what << ": " << installed.error().display();
        // Since a refusal leaves the executable and its directory as they were, one fixture can
        // serve all the cases in turn.
        EXPECT_EQ(read_file(exe), "old build") << c.what;
        EXPECT_FALSE(fs::exists(exe.parent_path() / "morvane-hostd.previous")) << c.what;
        EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update")) << c.what;
    }
    // The unaltered program passes, so the refusals above come from the alterations and not from
    // the program itself.
    EXPECT_TRUE(services::self_update::native_executable("/bin/true"));
}

TEST_F(SelfUpdate, ABuildThatDoesNotAnswerWithItsVersionIsNotInstalled) {
    // The first 4096 bytes include the whole ELF header, so this file passes the platform check
    // and fails only when it is run.
    std::string daemon(4096, '\0');
    std::ifstream(morvane::test::hostd_exe(), std::ios::binary).read(daemon.data(), 4096);
    struct Case {
        const char* what;
        std::string build;
        std::string error;  // the start of it
    };
    // The expected text shows how far a build gets: the text file stops at the platform check, the
    // others are run with --version. For the cut daemon only the start of the message is fixed, as
    // the cause in parentheses is left open.
    const std::vector<Case> cases{
        {"the daemon cut after 4096 bytes", daemon, "check the new morvane-hostd ("},
        {"a text file", "morvane-hostd 0.1.52\n", "the new morvane-hostd is not an executable of this platform"},
        {"another program", native_program(), "check the new morvane-hostd (--version printed no version line)"},
        {"a program that fails", read_file("/bin/false"),
         "check the new morvane-hostd (--version ended with exit status: 1)"},
        {"a program that never answers", read_file(MORVANE_SILENT_BUILD),
         "check the new morvane-hostd (no answer to --version within 1000ms)"},
    };
    for (const auto& c : cases) {
        stage(c.build);
        // Opened by hand because the fixture's `install` doesn't take a time limit. The limit of
        // one second is the 1000ms in the silent program's error.
        auto opened = builder::open_staged_hostd(paths);
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().display();
        const auto started = std::chrono::steady_clock::now();
        const auto installed =
            runtime::block_on(services::self_update::install(exe, std::move(*opened), std::chrono::seconds(1)));
        // Ten seconds against a limit of one leaves room for a slow machine but still catches an
        // installer that waits for the silent program without end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_TRUE(installed.error().display().starts_with(c.error)) << c.what << ": " << installed.error().display();
        EXPECT_EQ(read_file(exe), "old build") << c.what;
        EXPECT_FALSE(fs::exists(exe.parent_path() / "morvane-hostd.previous")) << c.what;
        EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update")) << c.what;
    }
}

TEST_F(SelfUpdate, AStagedBuildChangedAfterItsBuildRecordedItIsRefused) {
    stage(small_build());
    // Read before the append, so it is the digest of the bytes as they were staged.
    const std::string recorded = read_file(paths.staged_hostd_digest());
    // Same owner, same mode, same place: only the bytes are no longer the build's.
    std::ofstream(staged, std::ios::binary | std::ios::app) << "more";
    auto installed = install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().display().starts_with(
        fmt::format("untrusted staged morvane-hostd {} (not what this daemon's build staged: SHA-256 ", staged.string())))
        << installed.error().display();
    // A SHA-256 digest is 64 hexadecimal digits; the cut drops whatever follows them in the
    // record.
    EXPECT_TRUE(installed.error().display().ends_with(fmt::format(", recorded {})", recorded.substr(0, 64))))
        << installed.error().display();
    EXPECT_EQ(read_file(exe), "old build");
    EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update"));
}

// The names in a directory, sorted, and how many bytes of its file system are free.
std::string listing(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, and the callers compare the joined text as a
    // whole.
    std::ranges::sort(names);
    return fmt::format("{}", fmt::join(names, ", "));
}

std::int64_t free_bytes(const fs::path& d) {
    struct statvfs info {};
    if (::statvfs(d.c_str(), &info) != 0) return -1;
    // f_bavail counts blocks of f_frsize bytes: 256 free blocks of 4096 bytes give 1048576.
    return static_cast<std::int64_t>(info.f_bavail * info.f_frsize);
}

constexpr std::size_t KIB = 1024;

TEST_F(SelfUpdate, AFailureAtAnyStepOnASmallDiskLeavesNoCopyBehind) {
    // The executable's directory is a small file system of its own. A running executable
    // of another file system, mounted onto its name, can take no second name there (so
    // the previous one is copied) and cannot be renamed over.
    const fs::path bin = exe.parent_path();
    const fs::path outside = dir / "running";
    // A case's outcome is one text of three parts joined by " | ", so a single comparison covers
    // the error, leftover names and lost space.
    struct Case {
        const char* what;
        std::size_t disk;
        std::size_t running;  // bytes
        bool mounted;         // the running executable comes from `outside`
        std::string staged;
        std::string expected;  // the error, what the directory holds, the bytes no longer free
    };
    // First case: 512 of 1024 KiB are taken, so a build of over 700 KiB can't be copied. Second:
    // the mounted executable takes no space on the 256 KiB disk, but keeping a copy of its 1024
    // KiB does not fit. Third: 4096 KiB hold both copies and only the rename fails; the new copy
    // is removed and the previous one stays, so exactly 1024 KiB are missing.
    const std::vector<Case> cases{
        {"the copy fills the disk", 1024 * KIB, 512 * KIB, false, small_build(std::string(700 * KIB, 'x')),
         "copy the new morvane-hostd (No space left on device) | morvane-hostd | 0"},
        {"the previous executable's copy fills the disk", 256 * KIB, 1024 * KIB, true, small_build(),
         "keep the previous morvane-hostd (No space left on device) | morvane-hostd | 0"},
        // The previous executable is kept whole, as it is before any rename.
        {"the rename fails", 4096 * KIB, 1024 * KIB, true, small_build(),
         fmt::format("install the new morvane-hostd (Device or resource busy) | morvane-hostd, "
                     "morvane-hostd.previous | {}",
                     1024 * KIB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `outside` and the staged build lie outside `bin`, so they take none of the small disk's
        // space.
        write_bytes(outside, std::string(c.running, 'o'));
        stage(c.staged);
        // The callback answers in text, and the assertions are made on it afterwards. A text
        // starting with "skip: " means the setup isn't possible here and skips the test.
        const std::string outcome = morvane::test::on_small_tmpfs(bin, c.disk, [&]() -> std::string {
            if (c.mounted) {
                // A bind mount of a file needs an existing file as its target; the empty one takes
                // no data blocks.
                write_bytes(exe, "");
                if (::mount(outside.c_str(), exe.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    return std::string("skip: bind mount: ") + std::strerror(errno);
                }
            } else {
                write_bytes(exe, std::string(c.running, 'o'));
            }
            // Measured once the executable is in place, so the difference counts only what the
            // installation leaves behind.
            const auto before = free_bytes(bin);
            auto installed = install();
            return fmt::format("{} | {} | {}", installed ? "installed" : installed.error().display(), listing(bin),
                               before - free_bytes(bin));
        });
        if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST_F(SelfUpdate, ACopyThatFillsTheDiskIsRemovedAttemptAfterAttemptAndABuildThatFitsInstalls) {
    const fs::path bin = exe.parent_path();
    stage(small_build(std::string(700 * KIB, 'x')));
    const std::string outcome = morvane::test::on_small_tmpfs(bin, 1024 * KIB, [&]() -> std::string {
        write_bytes(exe, std::string(512 * KIB, 'o'));
        // Taken once, before the loop: if an attempt left part of a copy behind, the loss would
        // show in its own line and in the ones after it.
        const auto before = free_bytes(bin);
        std::string report;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto installed = install();
            report += fmt::format("{} | {} | {}\n", installed ? "installed" : installed.error().display(),
                                  listing(bin), before - free_bytes(bin));
        }
        // Replaces the oversized staged build with a small one while the same disk stays mounted,
        // so the last installation runs on the disk the failed attempts used.
        if (auto staged = staged_as_built(small_build()); !staged) return report + staged.error().display();
        auto installed = install();
        return report + fmt::format("{} | {} | {}", installed ? "installed" : installed.error().display(),
                                    listing(bin), read_file(exe) == small_build() ? "the new build" : "another file");
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    // Three identical lines are expected: same error, only the executable in the directory, no
    // byte lost.
    const std::string refused = "copy the new morvane-hostd (No space left on device) | morvane-hostd | 0\n";
    EXPECT_EQ(outcome, refused + refused + refused +
                           "installed | morvane-hostd, morvane-hostd.previous | the new build");
}

TEST_F(SelfUpdate, AnInstallationDroppedWhileTheCopyIsCheckedLeavesNoCopy) {
    // This build never answers --version, which holds the installer at the point where the hidden
    // copy exists and the executable is still the old one.
    stage(read_file(MORVANE_SILENT_BUILD));
    auto opened = builder::open_staged_hostd(paths);
    ASSERT_TRUE(opened) << opened.error().display();
    const fs::path update = exe.parent_path() / ".morvane-hostd.update";
    // Without this flag the test could pass because no copy was ever made.
    bool copied = false;
    // The closure is a temporary that lives until the end of this full expression, so its captured
    // references stay valid while `block_on` runs the coroutine.
    const auto ended = runtime::block_on([&]() -> Task<bool> {
        // The limit of 30 seconds is far beyond the watcher's 300 milliseconds, so the
        // installation can't end first by timing out.
        auto installing = services::self_update::install(exe, std::move(*opened), std::chrono::seconds(30));
        // The daemon stops while the copy is asked for its version: the task is dropped.
        auto watch = [&]() -> Task<void> {
            while (!fs::exists(update)) co_await runtime::sleep_for(std::chrono::milliseconds(5));
            copied = true;
            co_await runtime::sleep_for(std::chrono::milliseconds(300));
        };
        using namespace boost::asio::experimental::awaitable_operators;
        // `||` completes with whichever side finishes first and cancels the other. Index 0 would
        // mean that the installation ended by itself; the watcher is meant to win, so `ended` must
        // be false.
        auto outcome = co_await (std::move(installing) || watch());
        co_return outcome.index() == 0;
    }());
    EXPECT_FALSE(ended);
    EXPECT_TRUE(copied);
    EXPECT_FALSE(fs::exists(update));
    EXPECT_EQ(read_file(exe), "old build");
}

// A supervisor that only answers the self-update questions, staging in `paths`.
struct IdleBuilder final : services::BuilderSupervisor {
    explicit IdleBuilder(builder::BuilderPaths paths_in) : paths(std::move(paths_in)) {}
    builder::BuilderPaths paths;
    // The answer given by `quiescent`; a test sets it to false to hold an update back.
    bool idle = true;
    // Stays 0 when an update is held back or refused, and is 1 after one that is installed.
    int shutdowns = 0;
    // Reports an empty status, so an error seen in a later tick was put there by the daemon and
    // not by this stub.
    Task<services::BuilderStatus> reconcile(const services::BuilderInputs&) override { co_return services::BuilderStatus{}; }
    fs::path staged_hostd() const override { return paths.staged_hostd(); }
    // Uses the real opening code, so its ownership and digest checks apply when the daemon asks
    // for the staged file.
    Task<Result<builder::StagedHostd>> open_staged() override { co_return builder::open_staged_hostd(paths); }
    Task<bool> quiescent() override { co_return idle; }
    Task<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
};

TEST_F(SelfUpdate, RunLoopInstallsAStagedBuildOnceTheBuilderIsQuiet) {
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    ASSERT_TRUE(cp.has_value());
    // Not owning: the supervisor belongs to the daemon once the factory has returned it, so this
    // is usable only while the daemon lives.
    IdleBuilder* builder = nullptr;
    auto s = Services::standard();
    // Points the daemon at the scratch executable, so an update replaces that file and not the
    // running test program.
    s.current_exe = [this] { return std::optional<fs::path>(exe); };
    s.make_builder = [&](config::BuilderConfig, fs::path) {
        auto b = std::make_unique<IdleBuilder>(paths);
        b->idle = false;
        builder = b.get();
        return std::unique_ptr<services::BuilderSupervisor>(std::move(b));
    };
    config::HostConfig c;
    c.api_base = (*cp)->base_url();
    c.roles = {};
    c.token_file = dir / "token";
    c.data_dir = dir / "data";
    auto d = runtime::block_on(Daemon::create(c, dir / "config.toml", s));
    ASSERT_TRUE(d.has_value()) << d.error().display();

    EXPECT_FALSE(runtime::block_on((*d)->apply_pending_update())) << "nothing staged";
    // Staged once and not touched again. The next call finds the builder busy, and the one after
    // it must still know of the build although the file hasn't changed since.
    stage(small_build());
    EXPECT_FALSE(runtime::block_on((*d)->apply_pending_update())) << "the builder is busy";
    EXPECT_EQ(read_file(exe), "old build");
    builder->idle = true;
    EXPECT_TRUE(runtime::block_on((*d)->apply_pending_update())) << "kept pending, installed once quiet";
    EXPECT_EQ(read_file(exe), small_build());
    EXPECT_EQ(builder->shutdowns, 1);
}

// A daemon on a builder-only host whose supervisor is an IdleBuilder staging at `staged`.
struct QuietHost {
    // Members are destroyed in reverse order, so the daemon goes before the control plane it talks
    // to. `builder` points into what the daemon owns.
    std::unique_ptr<control_plane::ControlPlane> cp;
    IdleBuilder* builder = nullptr;
    std::unique_ptr<Daemon> daemon;
};

QuietHost quiet_host(const SelfUpdate& t, bool auto_update) {
    QuietHost host;
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    // EXPECT instead of ASSERT, because an ASSERT needs a function that returns void.
    EXPECT_TRUE(cp.has_value());
    host.cp = std::move(*cp);
    auto s = Services::standard();
    // Copies the path, so the callback doesn't depend on the fixture reference.
    s.current_exe = [exe = t.exe] { return std::optional<fs::path>(exe); };
    s.make_builder = [&host, paths = t.paths](config::BuilderConfig, fs::path) {
        auto b = std::make_unique<IdleBuilder>(paths);
        host.builder = b.get();
        return std::unique_ptr<services::BuilderSupervisor>(std::move(b));
    };
    config::HostConfig c;
    c.api_base = host.cp->base_url();
    c.roles = {};
    c.token_file = t.dir / "token";
    c.data_dir = t.dir / "data";
    c.auto_update = auto_update;
    auto d = runtime::block_on(Daemon::create(c, t.dir / "config.toml", s));
    EXPECT_TRUE(d.has_value()) << d.error().display();
    host.daemon = std::move(*d);
    return host;
}

TEST_F(SelfUpdate, AStagedFileThatFailsToInstallIsNotTriedAgainUntilItChangesAndShowsInTheStatus) {
    // Set up before the daemon exists, so messages from its creation on are captured as well.
    builder::testing::LogCapture logs;
    auto host = quiet_host(*this, true);
    stage("#!/bin/sh\necho not a program\n");
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    // The second call finds the same unchanged file and doesn't try again, which is why both
    // messages below are counted once.
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(logs.named("a newer morvane-hostd is staged; waiting for idle").size(), 1u);
    const auto failed = logs.named("self-update failed; keeping the running daemon");
    ASSERT_EQ(failed.size(), 1u);
    const std::string error = failed[0]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("the new morvane-hostd is not an executable of this platform")) << failed[0].dump();
    EXPECT_EQ(failed[0]["target"], "morvane_host_core::run");
    EXPECT_EQ(read_file(exe), "old build");
    // The builder is not shut down for a build that turns out to be unusable.
    EXPECT_EQ(host.builder->shutdowns, 0);
    // The next turns show why, until a new build is staged.
    for (int turn = 0; turn < 2; ++turn) {
        // The error has to be repeated turn after turn, although the stub's own status carries
        // none.
        const auto status = runtime::block_on(host.daemon->tick());
        ASSERT_TRUE(status.builder);
        EXPECT_EQ(status.builder->last_error, error) << turn;
    }

    // New bytes make the file a candidate again: the waiting message is logged a second time, and
    // the successful installation clears the error.
    stage(small_build());
    EXPECT_TRUE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), small_build());
    EXPECT_EQ(logs.named("a newer morvane-hostd is staged; waiting for idle").size(), 2u);
    EXPECT_EQ(host.builder->shutdowns, 1);
    EXPECT_EQ(runtime::block_on(host.daemon->tick()).builder->last_error, std::nullopt);
}

TEST_F(SelfUpdate, AnExecutableAnotherUserPlantedInTheWorkDirectoryIsNeverInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // Another user made the work directory before the daemon did, and put a program of
    // this platform where a build is staged, with a digest record beside it.
    fs::remove_all(paths.work_dir);
    fs::create_directory(paths.work_dir);
    ASSERT_EQ(::chown(paths.work_dir.c_str(), NOBODY, NOBODY), 0);
    // The program is native and the digest beside it matches, so neither check would refuse this
    // file; only its ownership gives it away.
    builder::testing::shell(fmt::format(
        "setpriv --reuid {0} --regid {0} --clear-groups sh -c 'mkdir -p {1} && cp /usr/bin/id {2} && "
        "sha256sum {2} | cut -c1-64 > {2}-build.sha256'",
        NOBODY, staged.parent_path().string(), staged.string()));

    builder::testing::LogCapture logs;
    auto host = quiet_host(*this, true);
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    // The directory is refused before the file in it is considered, so the message names the work
    // directory.
    const std::string refusal =
        fmt::format("unsafe builder directory {} (owned by uid 65534, not 0)", paths.work_dir.string());
    const auto failed = logs.named("self-update failed; keeping the running daemon");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], refusal);
    EXPECT_EQ(runtime::block_on(host.daemon->tick()).builder->last_error, refusal);
    EXPECT_EQ(read_file(exe), "old build");
    EXPECT_FALSE(fs::exists(exe.parent_path() / "morvane-hostd.previous"));

    // Even a work directory of the daemon's user does not make another user's file its own.
    ASSERT_EQ(::chown(paths.work_dir.c_str(), 0, 0), 0);
    // Hands the directories on the way to the file to root as well, leaving the file as the only
    // thing owned by uid 65534.
    for (const fs::path& d : {paths.hostd, paths.hostd / "bin"}) ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
    // A file that failed is not tried again until it changes, so without a new time the next call
    // would not reach the ownership check of the file.
    fs::last_write_time(staged, fs::last_write_time(staged) + std::chrono::seconds(1));
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(runtime::block_on(host.daemon->tick()).builder->last_error,
              fmt::format("untrusted staged morvane-hostd {} (owned by uid 65534, not 0)", staged.string()));
    EXPECT_EQ(read_file(exe), "old build");
    EXPECT_EQ(host.builder->shutdowns, 0);
}

TEST_F(SelfUpdate, ARunningContainerActionOrAutoUpdateOffHoldsTheUpdateBack) {
    stage(small_build());
    // The stub is idle and a valid build is staged, so the setting alone holds this update back.
    auto off = quiet_host(*this, false);
    EXPECT_FALSE(runtime::block_on(off.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), "old build");

    auto host = quiet_host(*this, true);
    // Takes the state as a parameter rather than a capture, as a coroutine keeps its parameters
    // but not the closure it came from. The lock is released when the coroutine ends, before the
    // daemon needs the state itself.
    runtime::block_on([](SharedState& shared) -> Task<void> {
        auto state = co_await shared.state.lock();
        // A run with `done` false counts as still in progress, which is what blocks the update.
        state->run = ActionRun{.applying = {"start agent"}, .errors = {}, .done = false, .stop = {}, .ended = {}};
    }(*host.daemon->state()));
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), "old build");
    runtime::block_on([](SharedState& shared) -> Task<void> {
        auto state = co_await shared.state.lock();
        // Ends the run under the same lock. The staged file is unchanged, so the next call must
        // install the build it held back before.
        SharedState::finish_run(*state, {});
    }(*host.daemon->state()));
    EXPECT_TRUE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), small_build());
}

}  // namespace
}  // namespace morvane::host_core::run
