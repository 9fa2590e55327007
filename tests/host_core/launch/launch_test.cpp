// The daemon's one door for child processes: what a child is given of the daemon, and
// which programs and directories it may be given at all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "host_core/launch/launch.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::launch {
namespace {

namespace fs = std::filesystem;
using builder::testing::LogCapture;
using builder::testing::ScopedEnv;
using builder::testing::TempDir;

Program must_check(const fs::path& path) {
    auto program = checked_program(path);
    if (!program) ADD_FAILURE() << path << ": " << program.error().cause;
    return std::move(*program);
}

// Runs `launch` to its end and gives what it printed.
std::string printed(Launch launch) {
    auto ran = runtime::block_on(output(std::move(launch)));
    if (!ran) return "start failed: " + ran.error().display();
    return ran->out + ran->err;
}

void write_script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    test::chmod_to(path, mode);
}

// `at`/bin, whose program `tool` says "planted", changed by `plant`, and `at`/fallback,
// whose `tool` says "trusted".
std::pair<fs::path, fs::path> planted_tools(const fs::path& at, const std::function<void(const fs::path& bin)>& plant) {
    const fs::path bin = at / "bin";
    const fs::path fallback = at / "fallback";
    fs::create_directories(bin);
    fs::create_directories(fallback);
    write_script(bin / "tool", "echo planted");
    write_script(fallback / "tool", "echo trusted");
    plant(bin);
    return {bin, fallback};
}

TEST(Launch, ChildGetsItsStreamsAndItsProgramButNoOtherDescriptorOfTheDaemons) {
    // A pipe opened without close-on-exec, as a library might: the daemon's end of
    // something the child must not reach. Numbered above the program's descriptor.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int leaked = ::fcntl(ends[1], F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    ::close(ends[1]);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);

    for (const bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "started from its open program" : "started by its path");
        auto program = by_descriptor ? opened_program(runtime::Fd(::open("/bin/sh", O_RDONLY | O_CLOEXEC)), "/bin/sh")
                                     : checked_program("/bin/sh");
        ASSERT_TRUE(program) << program.error().cause;
        Launch run(std::move(*program), {"-c", fmt::format("ls /proc/$$/fd; echo leaked > /proc/$$/fd/{}", leaked)});
        // The shell's own descriptors: its three streams and the program it runs from;
        // then the failed redirection's complaint.
        const std::string listed = printed(std::move(run));
        const std::string expected = by_descriptor ? "0\n1\n2\n3\n" : "0\n1\n2\n";
        EXPECT_EQ(listed.substr(0, expected.size()), expected) << listed;
        char byte = 0;
        EXPECT_EQ(::read(ends[0], &byte, 1), -1) << "the child wrote to the daemon's pipe";
    }
    ::close(ends[0]);
    ::close(leaked);
}

// A child's environment is what its caller listed: the daemon's own values only for the
// names passed, never its API key, nothing else of the daemon's.
TEST(Launch, ChildSeesOnlyTheVariablesItIsGiven) {
    const ScopedEnv canary("MORVANE_LAUNCH_CANARY", "daemon's own");
    const ScopedEnv key(std::string(API_KEY_VARIABLE), "secret-key");
    const ScopedEnv lang("LANG", "C.UTF-8");
    const ScopedEnv unset("MORVANE_LAUNCH_UNSET", std::nullopt);
    Launch run(must_check("/usr/bin/env"));
    run.env.set("PATH", "/usr/bin:/bin").pass("LANG").pass(API_KEY_VARIABLE).pass("MORVANE_LAUNCH_UNSET");
    run.env.set("PATH", "/bin");
    EXPECT_EQ(printed(std::move(run)), "LANG=C.UTF-8\nPATH=/bin\n");
}

// A program is run only when nobody but root (the tests' user) could have written it or
// swapped it; a refused one is skipped for the next, logged and listed with the reason.
TEST(Launch, SearchSkipsAProgramAnotherUserCouldHaveWrittenAndNamesIt) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path& bin)> plant;
        std::string reason;  // what the refusal says; empty: taken
    };
    const std::vector<Case> cases = {
        {"root's own", [](const fs::path&) {}, ""},
        {"another user's program", [](const fs::path& bin) { test::give_away(bin / "tool"); }, "is owned by uid 65534"},
        {"writable by others", [](const fs::path& bin) { test::chmod_to(bin / "tool", 0777); },
         "is owned by uid 0 with mode 0777"},
        {"in another user's directory", [](const fs::path& bin) { test::give_away(bin); }, "is owned by uid 65534"},
        {"in a directory others may write", [](const fs::path& bin) { test::chmod_to(bin, 0777); },
         "can be written by group or others"},
        {"through another user's link",
         [](const fs::path& bin) {
             fs::rename(bin / "tool", bin / "real");
             fs::create_symlink(bin / "real", bin / "tool");
             test::give_away(bin / "tool");
         },
         "is a symbolic link owned by uid 65534"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [bin, fallback] = planted_tools(dir / fmt::format("{}", n++), c.plant);
        LogCapture logs;
        auto search = find_on_path("tool", "relative:" + bin.string() + "::" + fallback.string());
        ASSERT_TRUE(search.found);
        if (c.reason.empty()) {
            EXPECT_EQ(search.found->path(), bin / "tool");
            EXPECT_TRUE(search.refused.empty());
            continue;
        }
        EXPECT_EQ(search.found->path(), fallback / "tool");
        ASSERT_EQ(search.refused.size(), 1u);
        EXPECT_EQ(search.refused[0].path, bin / "tool");
        EXPECT_NE(search.refused[0].cause.find(c.reason), std::string::npos) << search.refused[0].cause;
        const auto logged = logs.named("program refused");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0]["program"], (bin / "tool").string());
        EXPECT_EQ(printed(Launch(std::move(*search.found))), "trusted\n");
    }
}

// What is not there, or is no program, is passed over without a word.
TEST(Launch, SearchPassesOverWhatIsNoProgram) {
    TempDir dir;
    fs::create_directories(dir / "a/tool");  // a directory of that name
    fs::create_directories(dir / "b");
    write_script(dir / "b/tool", "true", 0644);  // not executable
    fs::create_directories(dir / "c");
    fs::create_symlink(dir / "nowhere", dir / "c/tool");
    LogCapture logs;
    auto search = find_program({dir / "missing/tool", dir / "a/tool", dir / "b/tool", dir / "c/tool"});
    EXPECT_FALSE(search.found);
    EXPECT_TRUE(search.refused.empty());
    EXPECT_TRUE(logs.named("program refused").empty());
}

// A child looks programs up by name on the PATH it is given: a directory stays on it only
// while every program in it is one the daemon would run itself. A file of another user's
// that root moved or unpacked there keeps its owner, and a link of root's may lead to
// their file; either leaves the whole directory out, logged naming the entry, and the
// child finds the next one. What runs nothing (a directory, a link to one, a link to a
// name no one else can make) is no reason.
TEST(Launch, ChildSearchPathLeavesOutADirectoryHoldingAProgramTheDaemonWouldRefuse) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path theirs = dir / "theirs";  // uid 65534's own directory
    fs::create_directories(theirs);
    test::give_away(theirs);
    write_script(theirs / "cc", "echo theirs");
    test::give_away(theirs / "cc");
    const fs::path sticky = dir / "sticky";
    fs::create_directories(sticky);
    test::chmod_to(sticky, 01777);
    struct Case {
        const char* what;
        std::function<void(const fs::path& bin)> plant;
        std::string reason;  // what the refusal says after the entry's path; empty: kept
        std::string entry = "tool";
    };
    const std::vector<Case> cases = {
        {"root's own programs", [](const fs::path&) {}, ""},
        {"a directory of another user's in it", [](const fs::path& bin) {
             fs::create_directories(bin / "sub");
             test::give_away(bin / "sub");
         }, ""},
        {"a link to a directory", [&](const fs::path& bin) { fs::create_symlink(theirs.parent_path(), bin / "up"); }, ""},
        {"a link to a name no one else can make", [](const fs::path& bin) { fs::create_symlink(bin / "nowhere", bin / "gone"); }, ""},
        {"another user's file, as `cp -a` leaves it", [](const fs::path& bin) { test::give_away(bin / "tool"); },
         " is owned by uid 65534 with mode 0755"},
        {"another program of another user's", [](const fs::path& bin) {
             write_script(bin / "cc", "echo theirs");
             test::give_away(bin / "cc");
         }, " is owned by uid 65534 with mode 0755", "cc"},
        {"a program group may write", [](const fs::path& bin) { test::chmod_to(bin / "tool", 0775); },
         " is owned by uid 0 with mode 0775"},
        {"a link of root's to another user's file", [&](const fs::path& bin) {
             fs::remove(bin / "tool");
             fs::create_symlink(theirs / "cc", bin / "tool");
         }, " is a link: " + (theirs).string() + " is owned by uid 65534"},
        {"a link of root's to a name another user may make", [&](const fs::path& bin) {
             fs::remove(bin / "tool");
             fs::create_symlink(sticky / "tool", bin / "tool");
         }, " is a link to " + (sticky / "tool").string() + ", which is not there, and " + sticky.string() +
                " can be written by group or others (mode 1777)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [bin, fallback] = planted_tools(dir / fmt::format("{}", n++), c.plant);
        LogCapture logs;
        const std::string path = checked_path_value({bin, fallback});
        Launch run(must_check("/bin/sh"), {"-c", "tool"});
        run.env.set("PATH", path);
        const auto refused = logs.named("path entry refused");
        if (c.reason.empty()) {
            EXPECT_EQ(path, bin.string() + ":" + fallback.string());
            EXPECT_TRUE(refused.empty());
            EXPECT_EQ(printed(std::move(run)), "planted\n");
            continue;
        }
        EXPECT_EQ(path, fallback.string());
        EXPECT_EQ(printed(std::move(run)), "trusted\n");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["dir"], bin.string());
        const std::string reason = refused[0]["reason"];
        EXPECT_TRUE(reason.starts_with((bin / c.entry).string() + c.reason)) << reason;
    }
}

// The child works in the directory it was given, entered by the descriptor that was
// checked: a directory renamed and replaced after the check is not where it runs.
TEST(Launch, ChildWorksInTheCheckedDirectoryByItsDescriptor) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    fs::create_directories(dir / "work");
    std::ofstream(dir / "work/marker") << "checked\n";
    auto work = checked_work_dir(dir / "work");
    ASSERT_TRUE(work);
    EXPECT_EQ(work->path(), fs::canonical(dir / "work"));
    fs::rename(dir / "work", dir / "moved");
    fs::create_directories(dir / "work");
    Launch run(must_check("/bin/cat"), {"marker"});
    run.cwd = std::move(*work);
    EXPECT_EQ(printed(std::move(run)), "checked\n");

    Launch root(must_check("/bin/pwd"));
    EXPECT_EQ(printed(std::move(root)), "/\n") << "without a directory, a child works in /";

    fs::create_directories(dir / "theirs/inner");
    test::give_away(dir / "theirs");
    auto refused = checked_work_dir(dir / "theirs/inner");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, files::PathFault::Kind::foreign_owner);
    EXPECT_EQ(refused.error().path, dir / "theirs");
}

// A directory the child is to see covered is its own and its children's alone: empty to
// them, what they write there reached by no other name of it (an operator's bind mount
// made before) nor by another user through the child's /proc entries, nor replaced by a
// mount made at it later, and the daemon's own view unchanged. A directory replaced after it was walked is not covered: the child
// does not start.
TEST(Launch, ACoveredDirectoryIsTheChildsAloneWhateverOtherNamesItHas) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path home = dir / "home";
    fs::create_directories(home / "sources");
    std::ofstream(home / "sources" / "kept") << "the daemon's\n";
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "planted");
    std::ofstream(dir / "planted" / "made") << "planted\n";
    // The directory is a shared mount, as a system's mounts often are: what is mounted
    // in it later reaches every namespace made from this one.
    ASSERT_EQ(::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_SHARED, nullptr), 0);
    ASSERT_EQ(::mount(home.c_str(), (dir / "share").c_str(), nullptr, MS_BIND, nullptr), 0);

    auto sources = checked_work_dir(home / "sources");
    auto work = checked_work_dir(home);
    ASSERT_TRUE(sources && work);
    Launch run(must_check("/bin/sh"),
               {"-c", fmt::format("ls -A sources > {0}/seen; echo theirs > sources/made; echo $$ > {0}/ready; "
                                  "while [ ! -e {0}/go ]; do sleep 0.05; done; cat sources/made",
                                  dir.path().string())});
    run.cwd = std::move(*work);
    run.covered.push_back(std::move(*sources));
    // Looked at from outside while the child waits; then let go.
    std::string seen, outside, theirs, roots;
    std::thread look([&] {
        while (!fs::exists(dir / "ready") || builder::testing::read_file(dir / "ready").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string pid = builder::testing::read_file(dir / "ready");
        const fs::path made = fs::path("/proc/" + pid.substr(0, pid.size() - 1) + "/root") /
                              (home / "sources" / "made").relative_path();
        seen = builder::testing::read_file(dir / "seen");
        outside = builder::testing::shell(fmt::format("cat {0}/home/sources/* {0}/share/sources/*", dir.path().string()));
        roots = builder::testing::read_file(made);
        theirs = builder::testing::as_nobody(fmt::format("cat {} 2>/dev/null || echo refused", made.string()));
        // Something mounted at the directory, or above it, meanwhile never reaches the child.
        builder::testing::shell(fmt::format("mount --bind {0}/planted {0}/home/sources && mount --rbind {0}/home {0}/home",
                                            dir.path().string()));
        std::ofstream(dir / "go");
    });
    const std::string printed_out = printed(std::move(run));
    look.join();
    EXPECT_EQ(printed_out, "theirs\n");
    EXPECT_EQ(seen, "") << "the child sees the directory empty";
    EXPECT_EQ(outside, "the daemon's\nthe daemon's\n") << "no other name reaches what the child wrote";
    EXPECT_EQ(roots, "theirs\n") << "there, for the child";
    EXPECT_EQ(theirs, "refused\n");
    EXPECT_EQ(builder::testing::read_file(home / "sources" / "made"), "planted\n");
    ASSERT_EQ(::umount2(home.c_str(), MNT_DETACH), 0);
    // The mount at the directory may have gone with the one above it, which held it too.
    ::umount2((home / "sources").c_str(), MNT_DETACH);
    EXPECT_FALSE(fs::exists(home / "sources" / "made")) << "gone with the child";

    auto replaced = checked_work_dir(home / "sources");
    ASSERT_TRUE(replaced);
    fs::rename(home / "sources", home / "moved");
    fs::create_directories(home / "sources");
    Launch stale(must_check("/bin/true"));
    stale.covered.push_back(std::move(*replaced));
    auto refused = start(stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(fmt::format(": cover {} ({})", (home / "sources").string(), std::strerror(ESTALE))),
              std::string::npos)
        << refused.error().display();
}

// A held space covers a directory with a file system in memory that the children that
// enter it see, one after another, and the daemon through its descriptor; no other name of
// the directory, made before or after, reaches it.
TEST(Launch, AHeldSpaceShowsItsFileSystemToItsChildrenAndTheDaemonAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path repo = dir / "repo";
    fs::create_directories(repo);
    std::ofstream(repo / "on-disk") << "on disk\n";
    fs::create_directories(dir / "share");
    ASSERT_EQ(::mount(repo.c_str(), (dir / "share").c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        std::vector<fs::path> points;
        ~Unmount() {
            for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmount{{dir / "share"}};

    auto at = checked_work_dir(repo);
    ASSERT_TRUE(at);
    auto held = hold_space({&*at});
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_EQ(held->dirs.size(), 1u);
    const int memory = held->dirs[0].get();
    {
        const int kept = ::openat(memory, "kept", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(kept, 0);
        ASSERT_EQ(::write(kept, "the daemon's\n", 13), 13);
        ::close(kept);
    }
    struct stat shown {};
    ASSERT_EQ(::fstat(memory, &shown), 0);
    const runtime::EnteredSpace entered{held->mount_ns.get(), {repo.string(), shown.st_dev, shown.st_ino}};
    const auto in_space = [&](std::string script) {
        Launch run(must_check("/bin/sh"), {"-c", std::move(script)});
        run.entered = entered;
        return printed(std::move(run));
    };

    EXPECT_EQ(in_space("cat kept; echo built > made; ls -A"), "the daemon's\nkept\nmade\n");
    EXPECT_EQ(builder::testing::shell(fmt::format("ls -A {} {}", repo.string(), (dir / "share").string())),
              fmt::format("{}:\non-disk\n\n{}:\non-disk\n", repo.string(), (dir / "share").string()))
        << "no name on the host reaches it";
    char made[16] = {};
    const int read_back = ::openat(memory, "made", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_back, 0);
    EXPECT_EQ(::read(read_back, made, sizeof made), 6);
    ::close(read_back);
    EXPECT_EQ(std::string(made), "built\n") << "the daemon reads what the child wrote";

    // Mounted over the directory on the host meanwhile: the next child still sees the space.
    ASSERT_EQ(::mount((dir / "share").c_str(), repo.c_str(), nullptr, MS_BIND, nullptr), 0);
    unmount.points.push_back(repo);
    EXPECT_EQ(in_space("cat made"), "built\n") << "what the last child left, for the next";
    ASSERT_EQ(::umount2(repo.c_str(), MNT_DETACH), 0);
    unmount.points.pop_back();

    // Entered where the directory is no longer the one shown: the start fails.
    Launch stale(must_check("/bin/true"));
    stale.entered = runtime::EnteredSpace{held->mount_ns.get(), {repo.string(), shown.st_dev, shown.st_ino + 1}};
    auto refused = start(stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(fmt::format(": enter {} ({})", repo.string(), std::strerror(ESTALE))),
              std::string::npos)
        << refused.error().display();
}

// The daemon raises its own descriptor limit; what it starts gets the one it was given.
TEST(Launch, ChildStartsWithTheDescriptorLimitTheDaemonWasGiven) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 300u);
    const auto before = children_descriptor_limit();
    set_children_descriptor_limit(300);
    Launch run(must_check("/bin/sh"), {"-c", "ulimit -n"});
    EXPECT_EQ(printed(std::move(run)), "300\n");
    set_children_descriptor_limit(before.value_or(own.rlim_cur));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, own.rlim_cur) << "the daemon's own limit is its own";
}

// Every child ends with the daemon, also when the daemon is killed with SIGKILL and
// drops no handle.
TEST(Launch, ChildEndsWhenTheDaemonIsKilled) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        ::close(report[0]);
        runtime::block_on([](int out) -> runtime::Task<void> {
            auto sleeper = checked_program("/bin/sleep");
            if (!sleeper) ::_exit(2);
            auto child = start(Launch(std::move(*sleeper), {"60"}));
            if (!child) ::_exit(3);
            const pid_t pid = child->pid();
            (void)!::write(out, &pid, sizeof pid);
            co_await runtime::sleep_for(std::chrono::seconds(60));
        }(report[1]));
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_EQ(::kill(sleeper, 0), 0) << "the child runs";
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    // The orphan ends by the kernel's signal; its zombie may linger a moment with its
    // new parent.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string text;
        ended = !std::getline(stat, text) || text.find(") Z") != std::string::npos;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "sleep " << sleeper << " outlived the killed daemon";
    if (!ended) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace morvane::host_core::launch
