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

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;
using config::testing::write_file;

constexpr uid_t NOBODY = 65534;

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

TEST(StateFiles, ReadersTakeOnlyTheRegularFileAtTheirName) {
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
    struct Plant {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        std::string cause;  // empty: read
    };
    const Plant plants[] = {
        {"the daemon's own file", [](const fs::path& at, const fs::path&) { write_file(at, "{}"); }, ""},
        {"a file at the size limit", [](const fs::path& at, const fs::path&) { write_padded_object(at, STATE_FILE_LIMIT); },
         ""},
        {"a file one byte past it",
         [](const fs::path& at, const fs::path&) { write_padded_object(at, STATE_FILE_LIMIT + 1); },
         "larger than 16777216 bytes"},
        {"a link to a readable state file",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }, "a symbolic link"},
        {"a FIFO nobody writes to", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         "not a regular file"},
        {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, "not a regular file"},
    };
    for (const auto& reader : readers) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(reader.file) + ", " + plant.what);
            ScratchDir home, shared;
            ::chmod(shared.path().c_str(), 0777);
            const fs::path elsewhere = home.path() / "other.json";
            write_file(elsewhere, "{}");
            const fs::path at = shared.path() / reader.file;
            plant.make(at, elsewhere);
            ::lchown(at.c_str(), NOBODY, NOBODY);

            const auto read = reader.read(at);
            if (plant.cause.empty()) {
                EXPECT_TRUE(read) << read.error().display();
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().display(), "read " + at.string() + " (" + plant.cause + ")");
            }
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::files
