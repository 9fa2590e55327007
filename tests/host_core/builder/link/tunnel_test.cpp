/*
 * Exercises the SSH tunnel code from the values it accepts to the process it runs: validation of
 * tunnel values, the ssh command line and known hosts text built from them, the files written
 * before ssh starts, and the choice of slot after ssh ends. The tests start from sample_tunnel()
 * and alter only what they examine. File tests work in temporary directories with real
 * descriptors, inodes and modes, because reading contents back would not show whether a file was
 * replaced or merely rewritten. Slot tests pair real short-lived processes with a manual clock, so
 * a tunnel's age is set by its recorded start and not by waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>

#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/state.hpp"
#include "host_core/support/builder_support.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::sample_tunnel;
using testing::TempDir;


TEST(BuilderTunnelValues, HeartbeatValuesThatCouldSteerSshAreRefused) {
    struct Case {
        // Changes at most one field of an otherwise accepted sample, so a refusal can only come
        // from that field. The first case changes nothing and shows that the sample itself passes.
        std::function<void(HomeBuilderTunnel&)> set;
        std::optional<std::string> error;  // absent: accepted
    };
    // The accepted and refused values mark the limits. A leading "-" is refused in user, host and
    // auth target, since ssh could read it as an option. An IPv6 address is bare as ssh_host
    // ("::1") but bracketed in auth_target ("[::1]:80"). The auth target needs a port from 1 to
    // 65535, so "auth:0" and "auth:65536" both fail. The host key may have blanks and a newline
    // around it, but a line break or tab inside it is refused, because a second line would add
    // another known hosts entry.
    const Case cases[] = {
        {[](auto&) {}, std::nullopt},
        {[](auto& t) { t.user = "a.b_c-D9"; }, std::nullopt},
        {[](auto& t) { t.user = "-oProxyCommand=touch /tmp/x"; },
         R"(invalid builder tunnel user "-oProxyCommand=touch /tmp/x")"},
        {[](auto& t) { t.user = ""; }, R"(invalid builder tunnel user "")"},
        {[](auto& t) { t.user = "root@evil"; }, R"(invalid builder tunnel user "root@evil")"},
        {[](auto& t) { t.user = "bü"; }, R"(invalid builder tunnel user "bü")"},
        {[](auto& t) { t.ssh_host = "127.0.0.1"; }, std::nullopt},
        {[](auto& t) { t.ssh_host = "::1"; }, std::nullopt},
        {[](auto& t) { t.ssh_host = "edge_1.tunnel-eu.example"; }, std::nullopt},
        {[](auto& t) { t.ssh_host = "-oProxyCommand=sh"; }, R"(invalid builder tunnel host "-oProxyCommand=sh")"},
        {[](auto& t) { t.ssh_host = "a b"; }, R"(invalid builder tunnel host "a b")"},
        {[](auto& t) { t.ssh_host = "a..b"; }, R"(invalid builder tunnel host "a..b")"},
        {[](auto& t) { t.ssh_host = "[::1]"; }, R"(invalid builder tunnel host "[::1]")"},
        {[](auto& t) { t.ssh_host = "host\n@revoked"; }, R"(invalid builder tunnel host "host\n@revoked")"},
        {[](auto& t) { t.ssh_host = ""; }, R"(invalid builder tunnel host "")"},
        {[](auto& t) { t.ssh_port = 0; }, "invalid builder tunnel port 0"},
        {[](auto& t) { t.auth_target = "127.0.0.1:443"; }, std::nullopt},
        {[](auto& t) { t.auth_target = "[::1]:80"; }, std::nullopt},
        {[](auto& t) { t.auth_target = "auth.internal"; }, R"(invalid builder tunnel auth target "auth.internal")"},
        {[](auto& t) { t.auth_target = "auth:0"; }, R"(invalid builder tunnel auth target "auth:0")"},
        {[](auto& t) { t.auth_target = "auth:65536"; }, R"(invalid builder tunnel auth target "auth:65536")"},
        {[](auto& t) { t.auth_target = "a:1:b:2"; }, R"(invalid builder tunnel auth target "a:1:b:2")"},
        {[](auto& t) { t.auth_target = "auth:80 -oX=y"; }, R"(invalid builder tunnel auth target "auth:80 -oX=y")"},
        {[](auto& t) { t.auth_target = "-auth:80"; }, R"(invalid builder tunnel auth target "-auth:80")"},
        {[](auto& t) { t.host_public_key = "  ssh-ed25519 AAAA comment  \n"; }, std::nullopt},
        {[](auto& t) { t.host_public_key = "ssh-ed25519 AAAA\n[evil]:22 ssh-ed25519 BBBB"; },
         "invalid builder tunnel host key"},
        {[](auto& t) { t.host_public_key = "ssh-ed25519 AAAA\rX"; }, "invalid builder tunnel host key"},
        {[](auto& t) { t.host_public_key = "ssh-ed25519\tAAAA"; }, "invalid builder tunnel host key"},
        {[](auto& t) { t.host_public_key = " \n "; }, "invalid builder tunnel host key"},
    };
    for (const auto& c : cases) {
        HomeBuilderTunnel tunnel = sample_tunnel();
        c.set(tunnel);
        const auto checked = validate_tunnel(tunnel);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().display();
        } else {
            // Stops the test at the first wrongly accepted value, because the next line reads an
            // error that an accepted result does not have.
            ASSERT_FALSE(checked) << *c.error;
            EXPECT_EQ(checked.error().display(), *c.error);
        }
    }
}

TEST(BuilderTunnelValues, ARefusedTunnelWritesNothingAndStartsNothing) {
    TempDir work;
    const BuilderPaths paths(work.path());
    HomeBuilderTunnel tunnel = sample_tunnel();
    tunnel.user = "-oProxyCommand=touch " + (work / "pwned").string();
    auto started = spawn_tunnel_process(paths, ChildEnv{tool_path(), paths.git_config(), paths.work_dir}, tunnel, 0);
    ASSERT_FALSE(started);
    // The tunnel directory is missing too, not just the process: validation has to come before the
    // directory is made and the key is written into it.
    EXPECT_FALSE(fs::exists(paths.tunnel_dir()));
    EXPECT_FALSE(fs::exists(work / "pwned"));

    // The tunnel is valid here, so the refusal comes from the slot alone. Slots run from 0 to 3,
    // which makes 4 the first number out of range.
    auto out_of_range = spawn_tunnel_process(paths, ChildEnv{tool_path(), paths.git_config(), paths.work_dir},
                                             sample_tunnel(), 4);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().display(), "builder slot out of range");
    EXPECT_FALSE(fs::exists(paths.tunnel_dir()));
}

TEST(BuilderTunnelCommand, ArgumentsAndKnownHostsLine) {
    const HomeBuilderTunnel tunnel = sample_tunnel();
    // Both forwards end at the tunnel directory's sockets, named from ssh's working directory.
    const std::vector<std::string> expected{
        "-F", "none", "-N", "-T", "-p", "2222", "-o", "IdentityFile=\"/k/id_ed25519\"",
        "-R", "0.0.0.0:18843:./builder.sock",
        "-L", "./auth.sock:auth.internal:8443",
        "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes",
        "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
        "-o", "ConnectTimeout=10", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
        "-o", "StrictHostKeyChecking=yes", "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "UserKnownHostsFile=\"/k/known_hosts\"",
        "--", "builder@tunnel.example.net",
    };
    // Whole vectors are compared, so order counts as well as content: "--" must stand directly
    // before the destination to end option parsing. The port passed in, 18843, appears only in the
    // -R forward, while the tunnel's own ssh_port of 2222 goes to -p. Both file paths arrive bare
    // and leave in double quotes.
    EXPECT_EQ(tunnel_args(tunnel, 18843, "/k/id_ed25519", "/k/known_hosts"), expected);

    EXPECT_EQ(known_hosts_line(tunnel), "[tunnel.example.net]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeHostKey\n");
    HomeBuilderTunnel on_22 = tunnel;
    on_22.ssh_port = 22;
    // Blanks, tabs and line ends around the key are trimmed and a single newline is added, so the
    // entry stays on one line whatever surrounded the key.
    on_22.host_public_key = "\t ssh-ed25519 KEY \r\n";
    EXPECT_EQ(known_hosts_line(on_22), "[tunnel.example.net]:22 ssh-ed25519 KEY\n");
}

TEST(BuilderTunnelCommand, FileNamesReachSshAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"/w/plain", R"("/w/plain")"},
        {"/w/a space/k", R"("/w/a space/k")"},
        {"/w/%d/%%h", R"("/w/%%d/%%%%h")"},
        {R"(/w/"q"\b)", R"("/w/\"q\"\\b")"},
    };
    // ssh expands "%" tokens and parses quotes inside option values, so a name needs escaping for
    // both. The name is wrapped in double quotes, a quote or backslash gets a backslash before it,
    // and each "%" is doubled: "/w/%d/%%h" becomes "/w/%%d/%%%%h", which ssh turns back into the
    // original.
    for (const auto& [name, in_option] : cases) EXPECT_EQ(ssh_option_file(name), in_option) << name;

    // "${NAME}" has no escape in ssh: such a work directory is refused before anything is written.
    TempDir work;
    const BuilderPaths paths(work / "w${HOME}");
    const auto started = spawn_tunnel_process(paths, ChildEnv{tool_path(), paths.git_config(), paths.work_dir},
                                              sample_tunnel(), 0);
    // The sample tunnel and slot 0 are both acceptable, so only the directory name can cause this
    // refusal.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              fmt::format(R"(ssh cannot be given "{}": it would read "${{" as a variable)",
                          text::excerpt(paths.tunnel_dir().string(), 80)));
    EXPECT_FALSE(fs::exists(paths.hostd));
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600 also rules
// those out. If lstat fails, the zeroed struct gives mode 0, which does not match 0600 either.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(BuilderTunnelFiles, PrivateFreshlyCreatedAndANewFileEvenWhenUnchanged) {
    TempDir dir;
    const fs::path key = dir / "id_ed25519";
    const fs::path leftover = dir / "id_ed25519.new";
    const fs::path elsewhere = dir / "elsewhere";

    // A leftover temporary file that anyone may read is not reused.
    testing::write_file(leftover, "old half-written key");
    fs::permissions(leftover, fs::perms::all);
    ASSERT_TRUE(write_afresh(key, "secret key\n"));
    EXPECT_EQ(testing::read_file(key), "secret key\n");
    EXPECT_EQ(mode_of(key), 0600u);
    // The leftover has to be gone as well as unused: create_symlink below throws if the name is
    // still taken.
    EXPECT_FALSE(fs::exists(leftover));

    // Nor is a leftover link followed.
    testing::write_file(elsewhere, "not to be overwritten");
    fs::create_symlink(elsewhere, leftover);
    ASSERT_TRUE(write_afresh(key, "second key\n"));
    EXPECT_EQ(testing::read_file(elsewhere), "not to be overwritten");
    EXPECT_EQ(testing::read_file(key), "second key\n");
    EXPECT_EQ(mode_of(key), 0600u);

    // The same content again is a new private file, whatever mode the one there was given.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    struct stat before {};
    ASSERT_EQ(::lstat(key.c_str(), &before), 0);
    ASSERT_TRUE(write_afresh(key, "second key\n"));
    struct stat after {};
    ASSERT_EQ(::lstat(key.c_str(), &after), 0);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number. Equal numbers would mean the existing file was kept or rewritten in place, and
    // descriptors already open on it would still reach the key.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(testing::read_file(key), "second key\n");
    EXPECT_EQ(mode_of(key), 0600u);
}

// The bytes on disk already match what is to be written, so a shortcut that skips unchanged
// content would pass a plain comparison yet leave a file that someone else owns or can write. The
// cases differ only in owner, mode or file type. Root is needed because chown to another user
// fails without it.
TEST(BuilderTunnelFiles, AMatchingFileThatIsNotTheDaemonsOwnIsReplacedWithItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
    };
    const Case cases[] = {
        {"owned by another user", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
        {"writable by others", [](const fs::path& file) { fs::permissions(file, static_cast<fs::perms>(0666)); }},
        {"writable by the group", [](const fs::path& file) { fs::permissions(file, static_cast<fs::perms>(0620)); }},
        {"a link to a matching file of the daemon's",
         [](const fs::path& file) {
             fs::rename(file, file.parent_path() / "elsewhere");
             fs::create_symlink(file.parent_path() / "elsewhere", file);
         }},
    };
    const std::string line = known_hosts_line(sample_tunnel());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path known = dir / "known_hosts";
        testing::write_file(known, line);
        fs::permissions(known, static_cast<fs::perms>(0600));
        // A failed ASSERT inside the lambda returns only from the lambda. This wrapper ends the
        // test as well, so no case goes on with a file that was not arranged as described.
        ASSERT_NO_FATAL_FAILURE(c.arrange(known));
        // Whoever could write it kept a descriptor open for writing.
        const int held = ::open(known.c_str(), O_WRONLY | O_CLOEXEC);
        // For the link case, lstat records the link itself, whereas the descriptor opened above
        // followed it to "elsewhere".
        struct stat before {};
        ASSERT_EQ(::lstat(known.c_str(), &before), 0);

        ASSERT_TRUE(write_afresh(known, line));
        struct stat after {};
        ASSERT_EQ(::lstat(known.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_NE(after.st_ino, before.st_ino) << "a file of its own";
        EXPECT_EQ(after.st_uid, ::geteuid());
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        ASSERT_GE(held, 0);
        // The descriptor is still valid, so writing all 27 bytes succeeds, but they must land in
        // the old file. Without O_APPEND the write starts at offset 0, so had the file been
        // reused, the expected line would now begin with the foreign entry.
        ASSERT_EQ(::write(held, "[evil]:22 ssh-ed25519 AAAA\n", 27), 27);
        ::close(held);
        EXPECT_EQ(testing::read_file(known), line);
    }
}

TEST(BuilderTunnelFiles, FailuresNameTheirStep) {
    TempDir dir;
    fs::create_directories(dir / "target");
    // The final path is a directory: the rename fails.
    const auto install = write_afresh(dir / "target", "x");
    ASSERT_FALSE(install);
    // A message gives the step, the path and the system's reason. Here the temporary file was
    // written without trouble and only moving it into place failed, so the step is "replace" and
    // the path is the final one.
    EXPECT_EQ(install.error().display(), fmt::format("replace {} (Is a directory)", (dir / "target").string()));
    // The directory does not exist: the temporary file, "known_hosts.{six random letters
    // and digits}.new", cannot be made.
    const auto open = write_afresh(dir / "missing" / "known_hosts", "x");
    ASSERT_FALSE(open);
    const std::string written = open.error().display();
    const std::string temporary = (dir / "missing" / "known_hosts.").string();
    ASSERT_TRUE(written.starts_with("write " + temporary)) << written;
    // The random part cannot be predicted, so the check skips it by length: 6 characters for
    // "write ", then the known path up to "known_hosts.", then 6 random characters. What remains
    // must be the suffix and the reason.
    EXPECT_EQ(written.substr(6 + temporary.size() + 6), ".new (No such file or directory)") << written;
}

// Each start writes the key and known hosts as new files, even with the same bytes: a
// descriptor kept for writing on the ones there reaches only removed files.
TEST(BuilderTunnelFiles, EachStartWritesBothFilesAfresh) {
    TempDir work;
    const BuilderPaths paths(work.path());
    const ChildEnv env{"/nonexistent", paths.git_config(), paths.work_dir};  // ssh is not found: the files are written first
    // The start fails at its last step, which leaves both files in place for inspection with no
    // ssh process to clean up.
    const auto first = spawn_tunnel_process(paths, env, sample_tunnel(), 1);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "start ssh (No such file or directory)");
    const fs::path key = paths.tunnel_dir() / "id_ed25519";
    const fs::path known = paths.tunnel_dir() / "known_hosts";
    for (const auto& [file, bytes] : {std::pair{key, sample_tunnel().client_key},
                                      std::pair{known, known_hosts_line(sample_tunnel())}}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(testing::read_file(file), bytes);
        EXPECT_EQ(mode_of(file), 0600u);
        const int kept = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        (void)spawn_tunnel_process(paths, env, sample_tunnel(), 1);
        ASSERT_EQ(::write(kept, "kept", 4), 4);
        struct stat held {};
        ASSERT_EQ(::fstat(kept, &held), 0);
        // A link count of 0 means no name leads to the file any more and it lives only through
        // this descriptor. The successful write just before shows that the descriptor itself still
        // works.
        EXPECT_EQ(held.st_nlink, 0u) << "the kept descriptor reaches a removed file";
        ::close(kept);
        EXPECT_EQ(testing::read_file(file), bytes);
    }
}

// A tunnel whose ssh has already ended, started `ran` before the clock's now.
TunnelProcess ended_tunnel(std::uint16_t slot, const Clock& clock, std::chrono::seconds ran) {
    Command command;
    command.program = "/bin/true";
    auto child = spawn_child(command);
    EXPECT_TRUE(child);
    EXPECT_TRUE(testing::eventually([&] {
        auto status = child->try_wait();
        return status && *status;
    }));
    // Moves the child out, so the tunnel becomes the owner of the ended process.
    return TunnelProcess{std::move(*child), sample_tunnel(), clock.now() - ran, slot, {}};
}

TEST(BuilderTunnelSlots, EndedTunnelsPickTheNextSlot) {
    LogCapture logs;
    testing::ManualClock clock;
    Inner inner;
    // Replaces only the tunnel. next_slot and held_slot stay in `inner` from one step to the next,
    // so the steps form a single history and their order matters.
    const auto step = [&](std::uint16_t slot, std::chrono::seconds ran) {
        inner.tunnel = ended_tunnel(slot, clock, ran);
        reap_tunnel(inner, clock);
        EXPECT_FALSE(inner.tunnel.has_value());
    };
    struct Expect {
        std::uint16_t next_slot;
        bool held;
        std::string message;
    };
    // Takes the caller's line number because the check is shared: without the trace, a failure
    // would not show which step it belongs to.
    const auto check = [&](const Expect& e, int line) {
        SCOPED_TRACE(line);
        EXPECT_EQ(inner.next_slot, e.next_slot);
        EXPECT_EQ(inner.held_slot.has_value(), e.held);
        const auto events = logs.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["message"], e.message);
        EXPECT_EQ(events.back()["status"], "exit status: 0");
    };
    const std::string keep = "builder tunnel exited; reconnecting";
    const std::string move = "builder tunnel could not hold its slot; trying the next";

    step(1, 5s);  // a young tunnel, no held slot: next slot
    check({2, false, move}, __LINE__);
    EXPECT_EQ(logs.events().back()["slot"], 1);
    step(2, 25s);  // ran long enough: it held its slot
    check({2, true, keep}, __LINE__);
    // The held time is when the end was noticed, not when the tunnel started 25 s earlier. The 60
    // s window counts from here, and the quick failure at 59 s does not renew it, which is why the
    // slot is given up one second later.
    EXPECT_EQ(inner.held_slot->at, clock.now());
    clock.advance(59s);
    step(2, 3s);  // a quick failure within 60 s of that: the slot is still held
    check({2, true, keep}, __LINE__);
    clock.advance(1s);
    step(2, 3s);  // 60 s after: move on and forget the held slot
    check({3, false, move}, __LINE__);
    // 19 s is just too short to count as holding the slot, and 20 s in the next step is just
    // enough. The number after 3 is 0, so a move never yields a slot that spawn_tunnel_process
    // would refuse.
    step(3, 19s);  // slot 3 wraps to 0
    check({0, false, move}, __LINE__);
    step(0, 20s);
    check({0, true, keep}, __LINE__);
}

TEST(BuilderTunnelSlots, ARunningTunnelIsLeftAlone) {
    LogCapture logs;
    testing::ManualClock clock;
    Inner inner;
    Command command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    // An age of 100 s would count as having held the slot if the process had ended. Leaving
    // everything untouched shows that reap_tunnel acts on the exit and not on the age.
    inner.tunnel = TunnelProcess{std::move(*child), sample_tunnel(), clock.now() - 100s, 2, {}};
    reap_tunnel(inner, clock);
    EXPECT_TRUE(inner.tunnel.has_value());
    EXPECT_EQ(inner.next_slot, 0);
    EXPECT_TRUE(logs.events().empty());
    // Copied before the stop, which empties inner.tunnel and takes the child handle with it.
    const pid_t pid = *inner.tunnel->child.pid();
    testing::run_task_void(stop_tunnel(inner.tunnel));
    EXPECT_FALSE(inner.tunnel.has_value());
    // Signal 0 delivers nothing and only tests whether the pid exists. A killed child that nobody
    // has waited for still has its pid, so this passes only if stop_tunnel also collected the exit
    // status.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A file the daemon writes afresh is a new file under the name, whether or not its bytes
// change: what a descriptor kept open for writing on the one before writes is never read by
// that name.
TEST(TunnelFiles, AFileWrittenAfreshIsOutOfReachOfADescriptorKeptOnTheOneBefore) {
    TempDir dir;
    const fs::path file = dir.path() / "config";
    ASSERT_TRUE(write_afresh(file, "[core]\n"));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // With O_APPEND the extra lines would follow "[core]" if the file had been reused, giving a
    // well-formed git config whose smudge setting names a command for git to run.
    const int kept = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    // Repeats the same bytes on purpose: a version of write_afresh that left unchanged content
    // alone would keep the old file, and the final read would then show the appended filter.
    ASSERT_TRUE(write_afresh(file, "[core]\n"));
    const std::string line = "[filter \"x\"]\n\tsmudge = /elsewhere\n";
    ASSERT_EQ(::write(kept, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(kept);
    EXPECT_EQ(testing::read_file(file), "[core]\n");
}

}  // namespace
}  // namespace morvane::host_core::builder
