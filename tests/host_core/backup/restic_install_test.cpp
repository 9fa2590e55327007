// The managed restic install against a loopback release site: a verified archive is
// unpacked with the real bunzip2 and installed once; every failure leaves restic-bin
// without a half-installed program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/file_server.hpp"
#include "host_core/backup/restic_install.hpp"
#include "host_core/sha256.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileServer;
using test::ScratchDir;

const std::string PROGRAM = "#!/bin/sh\necho 'restic 0.19.1 (stand-in)'\n";
// The path the loopback server should record for the pinned release, with exactly one slash at the
// front.
const std::string ARCHIVE_PATH = "/restic/restic/releases/download/v0.19.1/restic_0.19.1_darwin_amd64.bz2";

// `text` compressed by the system's bzip2.
std::string bzip2(const ScratchDir& dir, const std::string& text) {
    // The -k flag keeps the plain file and -f overwrites an earlier plain.bz2, so the helper can
    // be called again with the same scratch directory. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    const auto plain = dir / "plain";
    test::write_file(plain, text);
    EXPECT_EQ(std::system(("bzip2 -k -f " + plain.string()).c_str()), 0);
    return test::read_file(dir / "plain.bz2");
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    // With the error code, a directory that does not exist yields no names instead of throwing,
    // which the failure cases rely on. Sorting follows because directory order is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The digest is that of the compressed archive, not of the unpacked program.
ResticSource source_for(const FileServer& server, std::string digest) {
    ResticSource source;
    // The added slash checks that the site and the path are joined without doubling it, since
    // ARCHIVE_PATH is compared exactly.
    source.site = server.site() + "/";
    source.release = PinnedRelease{"darwin_amd64", std::move(digest)};
    source.timeout = 10s;
    return source;
}

Result<fs::path> ensure(const fs::path& dir, ResticSource source) {
    return runtime::block_on(ensure_restic(dir, std::move(source)));
}

TEST(PinnedRelease, OnlyTheTwoMacosArchivesArePinned) {
    EXPECT_EQ(pinned_release("macos", "x86_64"),
              (PinnedRelease{"darwin_amd64", "c38d579622cf602f665234c5a8c315030b6cf70656028fe6dc29a786b60e5f35"}));
    EXPECT_EQ(pinned_release("macos", "aarch64"),
              (PinnedRelease{"darwin_arm64", "7be0a144ccc377880f294204aa271d76e4b79554b42a751151d425ce6ebac143"}));
    // Covers an unlisted system with a listed architecture as well as the reverse: "arm" on macos
    // must not be taken for aarch64.
    for (auto [os, arch] : {std::pair{"linux", "x86_64"}, {"linux", "aarch64"}, {"macos", "arm"}, {"windows", "x86_64"}}) {
        EXPECT_EQ(pinned_release(os, arch), std::nullopt) << os << " " << arch;
    }
    EXPECT_EQ(managed_restic_path("/h/restic-bin"), fs::path("/h/restic-bin/restic-0.19.1"));
}

TEST(ManagedRestic, VerifiedArchiveIsInstalledOnceAndReused) {
    ScratchDir scratch;
    const std::string archive = bzip2(scratch, PROGRAM);
    FileServer server(archive);
    // Neither "host" nor "restic-bin" exists yet, so the install has to create both levels.
    const auto dir = scratch / "host" / "restic-bin";

    auto installed = ensure(dir, source_for(server, sha256_hex(archive)));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(*installed, dir / "restic-0.19.1");
    EXPECT_EQ(test::read_file(*installed), PROGRAM);
    EXPECT_EQ(fs::status(*installed).permissions() & fs::perms::all, fs::perms(0755));
    // The download and the partially unpacked program must both be gone, leaving the final name
    // alone.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"restic-0.19.1"});
    EXPECT_EQ(server.paths(), std::vector<std::string>{ARCHIVE_PATH});

    // Present means installed: no download, no check, even of a damaged file.
    test::write_file(*installed, "damaged");
    auto again = ensure(dir, source_for(server, sha256_hex(archive)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *installed);
    // The count is still that of the first install, so the second call sent no request.
    EXPECT_EQ(server.paths().size(), 1u);
}

// Links left at the names of the download and of the unpacked program (by an install cut
// short, or put there while the directory was open) are removed, never written through:
// the files are made afresh in the checked directory.
TEST(ManagedRestic, TheDownloadAndTheProgramAreNeverWrittenThroughALinkAtTheirNames) {
    ScratchDir scratch;
    const std::string archive = bzip2(scratch, PROGRAM);
    FileServer server(archive);
    const auto dir = scratch / "host" / "restic-bin";
    fs::create_directories(dir);
    // The mode from create_directories depends on the umask. An install directory that group or
    // others may write is refused, so it is narrowed here to let the install go ahead.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* name : {".restic-0.19.1.bz2", ".restic-0.19.1.partial"}) {
        // The link targets lie outside the install directory and hold "kept", so a write that
        // followed either link would change text that is read back at the end.
        test::write_file(scratch / (std::string(name) + "-victim"), "kept");
        fs::create_symlink(scratch / (std::string(name) + "-victim"), dir / name);
    }

    auto installed = ensure(dir, source_for(server, sha256_hex(archive)));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(test::read_file(*installed), PROGRAM);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"restic-0.19.1"});
    for (const char* name : {".restic-0.19.1.bz2", ".restic-0.19.1.partial"}) {
        EXPECT_EQ(test::read_file(scratch / (std::string(name) + "-victim")), "kept") << name;
    }
}

TEST(ManagedRestic, PlatformWithoutPinnedArchiveUsesResticFromPath) {
    ScratchDir scratch;
    FileServer server("unused");
    auto source = source_for(server, "00");
    // Without a release the digest given above is never consulted. The result is the bare name,
    // left to a PATH lookup, with no directory made and no request sent.
    source.release = std::nullopt;
    auto program = ensure(scratch / "restic-bin", source);
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, fs::path("restic"));
    EXPECT_FALSE(fs::exists(scratch / "restic-bin"));
    EXPECT_TRUE(server.paths().empty());
}

TEST(ManagedRestic, FailuresSayWhatFailedAndLeaveNothingHalfInstalled) {
    struct Case {
        const char* name;
        FileServer::Mode mode;
        // Its own digest is pinned, so the bytes get past the checksum and the failure comes from
        // unpacking.
        bool corrupt_archive;  // served bytes bunzip2 rejects (their digest is pinned)
        bool wrong_digest;
        std::chrono::milliseconds timeout;
        const char* expected_prefix;
        // Tells how far the install got: the directory is made only after the archive has been
        // downloaded and verified, so only the unpacking failure leaves one behind.
        bool dir_created;
    };
    const std::vector<Case> cases = {
        {"digest mismatch", FileServer::Mode::Serve, false, true, 10s, "restic darwin_amd64 download checksum mismatch",
         false},
        {"not found", FileServer::Mode::Status404, false, false, 10s, "download restic (HTTP status 404 Not Found", false},
        {"download cut short", FileServer::Mode::CutShort, false, false, 10s, "read restic download (", false},
        {"site silent past the time-out", FileServer::Mode::Silent, false, false, 500ms, "download restic (", false},
        {"archive bunzip2 rejects", FileServer::Mode::Serve, true, false, 10s,
         "bunzip2 restic exited with exit status: 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string archive = c.corrupt_archive ? std::string("BZh9 this is no archive") : bzip2(scratch, PROGRAM);
        FileServer server(archive);
        server.set_mode(c.mode);
        const auto dir = scratch / "restic-bin";
        // Hashing other bytes gives a well-formed digest that does not match, so the refusal comes
        // from the comparison and not from the digest's form.
        auto source = source_for(server, c.wrong_digest ? sha256_hex("other bytes") : sha256_hex(archive));
        source.timeout = c.timeout;

        const auto started = std::chrono::steady_clock::now();
        auto program = ensure(dir, source);
        ASSERT_FALSE(program);
        EXPECT_TRUE(program.error().display().starts_with(c.expected_prefix)) << program.error().display();
        // Nine seconds is just below the usual 10 s time-out. A case that fails only by waiting
        // that out is caught here, and the silent site has to honour its own 500 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
        EXPECT_EQ(fs::exists(dir), c.dir_created);
        // Holds both for a directory that was never made and for one that was made, where the
        // download and partial file must have been removed.
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
}

// The daemon may run as root and runs the installed file: one that another user (uid
// 65534) could have put there or could change is refused, with or without a pinned
// release, rather than run or downloaded over.
TEST(ManagedRestic, AnInstalledProgramAnotherUserCouldChangeIsNeverRun) {
    constexpr uid_t NOBODY = 65534;
    // Changes the owner of a link itself, where chown would change its target. Giving a file to
    // another user needs root, and the ASSERT inside leaves only this lambda, not the test.
    const auto give_away = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), NOBODY, NOBODY), 0); };
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& program)> plant;
        std::string cause;  // "{dir}" and "{program}" stand for the paths
    };
    // Each case spoils one thing in an otherwise acceptable install and names the cause it must
    // produce. The sticky case shows that mode 1777 is refused although the sticky bit stops users
    // from removing each other's files.
    const Case cases[] = {
        {"a program another user owns", [&](const fs::path&, const fs::path& p) { give_away(p); },
         "{program} is owned by uid 65534"},
        {"a program everyone may write", [](const fs::path&, const fs::path& p) { fs::permissions(p, fs::perms(0777)); },
         "{program} can be written by group or others (mode 0777)"},
        {"a directory another user owns", [&](const fs::path& d, const fs::path&) { give_away(d); },
         "{dir} is owned by uid 65534"},
        {"a sticky directory everyone may write",
         [](const fs::path& d, const fs::path&) { fs::permissions(d, fs::perms(01777)); },
         "{dir} can be written by group or others (mode 1777)"},
        {"a link another user owns, to the daemon's own program",
         [&](const fs::path& d, const fs::path& p) {
             // The target stays in the daemon's own hands, so only the link's owner can be the
             // reason for the refusal.
             test::write_file(d / "kept", PROGRAM, true);
             fs::remove(p);
             fs::create_symlink(d / "kept", p);
             give_away(p);
         },
         "{program} is a symbolic link owned by uid 65534"},
    };
    // The refusal must come before the choice between downloading and taking restic from PATH, so
    // both settings have to give the same error.
    for (const bool pinned : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pinned ? ", pinned release" : ", no pinned release"));
            ScratchDir scratch;
            FileServer server(bzip2(scratch, PROGRAM));
            // Compressing the same text again gives the same bytes, so this digest matches the
            // served archive and a download would have succeeded.
            auto source = source_for(server, sha256_hex(bzip2(scratch, PROGRAM)));
            if (!pinned) source.release = std::nullopt;
            // The error is compared as whole text, so the directory is resolved first and the
            // expected paths contain no links.
            const fs::path dir = fs::canonical(scratch.path()) / "restic-bin";
            const fs::path program = managed_restic_path(dir);
            test::write_file(program, "#!/bin/sh\ntouch ran\n", true);
            // A mode that passes the check, so that the planted change is the only thing wrong. It
            // must come before the plant step, which sets modes of its own.
            fs::permissions(dir, fs::perms(0755));
            c.plant(dir, program);

            auto chosen = ensure(dir, source);
            ASSERT_FALSE(chosen) << *chosen;
            std::string cause = c.cause;
            // Each cause holds one placeholder; 5 and 9 are the lengths of "{dir}" and
            // "{program}".
            if (const auto at = cause.find("{dir}"); at != std::string::npos) cause.replace(at, 5, dir.string());
            if (const auto at = cause.find("{program}"); at != std::string::npos) cause.replace(at, 9, program.string());
            EXPECT_EQ(chosen.error().display(), "untrusted restic " + program.string() + " (" + cause + ")");
            // A refused program is not replaced by a fresh download either, even when a release is
            // pinned.
            EXPECT_TRUE(server.paths().empty());
        }
    }
}

TEST(ManagedRestic, InstallDirectoryThatCannotBeCreatedIsNamed) {
    ScratchDir scratch;
    const std::string archive = bzip2(scratch, PROGRAM);
    FileServer server(archive);
    // A regular file stands where a parent directory is needed, so creating anything below it
    // fails even for root.
    test::write_file(scratch / "not-a-dir", "x");
    const auto dir = scratch / "not-a-dir" / "restic-bin";
    auto program = ensure(dir, source_for(server, sha256_hex(archive)));
    ASSERT_FALSE(program);
    // Compares only the outermost message, which names the step and the path; the system's own
    // wording is left out.
    EXPECT_EQ(program.error().message->text, "create " + dir.string());
}

TEST(ManagedRestic, DirectoryInPlaceOfTheProgramIsNotAnInstall) {
    ScratchDir scratch;
    const std::string archive = bzip2(scratch, PROGRAM);
    FileServer server(archive);
    const auto dir = scratch / "restic-bin";
    // A directory holds the program's final name. It does not count as installed, so the archive
    // is fetched once, and the failure comes only when the unpacked program is to take that name.
    fs::create_directories(dir / "restic-0.19.1");
    auto program = ensure(dir, source_for(server, sha256_hex(archive)));
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().message->text, "install restic");
    EXPECT_EQ(server.paths().size(), 1u);
    // The directory in the way is left in place, while the download and the unpacked program are
    // cleaned up.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"restic-0.19.1"});
}

}  // namespace
}  // namespace morvane::host_core::backup
