// Reading the state files back from a directory that another local user can write: what
// that user plants at the file's name is never followed nor waited on, and a file past
// the size limit is not read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "host_core/backup/records.hpp"
#include "host_core/config_env.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/run/status.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;

// A file of `size` bytes that reads as the empty JSON object.
void write_padded_object(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << "{}";
    const std::string blanks(64 * 1024, ' ');
    for (std::size_t left = size - 2; left > 0;) {
        const std::size_t n = std::min(left, blanks.size());
        out.write(blanks.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// What is put at a state file's name in a sticky directory every user may write (as /tmp
// is): only the daemon's own regular file that nobody else may open is read.
TEST(StateFiles, ReadersTakeOnlyTheirOwnPrivateRegularFileAtTheirName) {
    struct Reader {
        const char* file;
        std::function<Result<bool>(const fs::path&)> read;
    };
    const Reader readers[] = {
        {"status.json",
         [](const fs::path& p) -> Result<bool> {
             auto read = run::read_status(p);
             if (!read) return std::unexpected(read.error());
             return true;
         }},
        {"backups.json",
         [](const fs::path& p) -> Result<bool> {
             auto read = backup::read_records(p);
             if (!read) return std::unexpected(read.error());
             return true;
         }},
    };
    const auto own = [](const fs::path& at, mode_t mode) { ASSERT_EQ(::chmod(at.c_str(), mode), 0); };
    const auto theirs = [](const fs::path& at) { ASSERT_EQ(::lchown(at.c_str(), NOBODY, NOBODY), 0); };
    struct Plant {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        std::string cause;  // empty: read
    };
    const Plant plants[] = {
        {"the daemon's own file", [&](const fs::path& at, const fs::path&) { write_file(at, "{}"); own(at, 0600); }, ""},
        {"a file at the size limit",
         [&](const fs::path& at, const fs::path&) { write_padded_object(at, STATE_FILE_LIMIT); own(at, 0600); }, ""},
        {"a file one byte past it",
         [&](const fs::path& at, const fs::path&) { write_padded_object(at, STATE_FILE_LIMIT + 1); own(at, 0600); },
         "larger than 16777216 bytes"},
        {"the daemon's own file that others may read",
         [&](const fs::path& at, const fs::path&) { write_file(at, "{}"); own(at, 0644); },
         "open to group or others (mode 0644)"},
        {"a file of another user that only they may open",
         [&](const fs::path& at, const fs::path&) { write_file(at, "{}"); own(at, 0600); theirs(at); },
         "owned by uid 65534"},
        {"a file of another user that everyone may write",
         [&](const fs::path& at, const fs::path&) { write_file(at, "{}"); own(at, 0666); theirs(at); },
         "owned by uid 65534"},
        {"a link of another user to a readable state file",
         [&](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); theirs(at); },
         "a symbolic link"},
        {"a FIFO nobody writes to",
         [&](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); theirs(at); },
         "not a regular file"},
        {"a directory", [&](const fs::path& at, const fs::path&) { fs::create_directory(at); theirs(at); },
         "not a regular file"},
    };
    for (const auto& reader : readers) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(reader.file) + ", " + plant.what);
            ScratchDir home, shared;
            ::chmod(shared.path().c_str(), 01777);
            const fs::path elsewhere = home.path() / "other.json";
            write_file(elsewhere, "{}");
            const fs::path at = shared.path() / reader.file;
            plant.make(at, elsewhere);

            const auto read = reader.read(at);
            const auto refusal = state_file_refusal(at);
            if (plant.cause.empty()) {
                EXPECT_TRUE(read) << read.error().display();
                EXPECT_FALSE(refusal) << refusal->display();
            } else {
                ASSERT_FALSE(read);
                const std::string refused = "read " + at.string() + " (" + plant.cause + ")";
                EXPECT_EQ(read.error().display(), refused);
                // Only what another user may have put there is theirs rather than unreadable.
                if (plant.cause.starts_with("larger")) {
                    EXPECT_FALSE(refusal);
                } else {
                    ASSERT_TRUE(refusal);
                    EXPECT_EQ(refusal->display(), refused);
                }
            }
        }
    }
}

// In a directory only the daemon's user (or root) may write, nobody else could have put
// anything there: the daemon's own 0644 file is read, and a link or FIFO at the name is
// unreadable (the backup records move such a file aside) rather than refused.
TEST(StateFiles, InAPrivateDirectoryTheDaemonsReadableFileIsRead) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path status = dir.path() / "status.json";
    write_file(status, "{}");
    ::chmod(status.c_str(), 0644);
    EXPECT_TRUE(run::read_status(status)) << run::read_status(status).error().display();

    const fs::path link = dir.path() / "backups.json";
    fs::create_symlink(status, link);
    const auto read = backup::read_records(link);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "read " + link.string() + " (a symbolic link)");
    EXPECT_FALSE(state_file_refusal(link));
}

}  // namespace
}  // namespace morvane::host_core::files
