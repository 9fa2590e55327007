#include "host_core/services/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "text/text.hpp"

namespace morvane::host_core::services {

namespace fs = std::filesystem;

namespace {

// Whether two files differ in length or in any byte; absent when either cannot be read.
// Compared a piece at a time: executables are large, and the daemon should not hold two
// of them in memory to notice a new build.
std::optional<bool> files_differ(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) return std::nullopt;
    constexpr std::size_t PIECE = 64 * 1024;
    std::string left_piece(PIECE, '\0'), right_piece(PIECE, '\0');
    for (;;) {
        left.read(left_piece.data(), PIECE);
        right.read(right_piece.data(), PIECE);
        if (left.bad() || right.bad()) return std::nullopt;
        const auto left_n = static_cast<std::size_t>(left.gcount());
        const auto right_n = static_cast<std::size_t>(right.gcount());
        if (left_n != right_n || left_piece.compare(0, left_n, right_piece, 0, right_n) != 0) return true;
        if (left_n < PIECE) return false;  // both ended here
    }
}

std::error_code errno_code() { return {errno, std::system_category()}; }

// Flushes a file's (or a directory's) content and metadata to disk.
std::error_code sync_path(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno_code();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = errno_code();
    ::close(fd);
    return ec;
}

// The ELF machine this daemon was built for.
constexpr std::uint16_t NATIVE_MACHINE =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#else
#error "unknown ELF machine for this platform"
#endif

constexpr unsigned char NATIVE_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Keeps the executable about to be replaced as `previous`: a second name for the same
// file where the file system allows it, a copy otherwise.
std::error_code keep_previous(const fs::path& running_exe, const fs::path& previous) {
    std::error_code ec;
    fs::remove(previous, ec);
    if (ec) return ec;
    fs::create_hard_link(running_exe, previous, ec);
    if (!ec) return {};
    fs::copy_file(running_exe, previous, fs::copy_options::overwrite_existing, ec);
    return ec;
}

}  // namespace

std::optional<fs::path> UpdateCheck::pending(const fs::path& running_exe, const fs::path& staged) {
    std::error_code ec;
    auto status = fs::status(staged, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto len = fs::file_size(staged, ec);
    if (ec) return std::nullopt;
    auto mtime = fs::last_write_time(staged, ec);
    if (ec) return std::nullopt;
    if (seen_mtime == mtime && seen_len == len) return std::nullopt;
    seen_mtime = mtime;
    seen_len = len;

    if (len == 0) return std::nullopt;
    const auto differ = files_differ(staged, running_exe);
    if (!differ || !*differ) return std::nullopt;
    return staged;
}

namespace self_update {

bool replaceable(const fs::path& running_exe) {
    auto text = morvane::text::from_utf8_lossy(running_exe.native());
    return text.find(".app/Contents/") == std::string::npos && text.find("/target/") == std::string::npos;
}

namespace {

std::string exe_name(const fs::path& running_exe) {
    return running_exe.has_filename() ? morvane::text::from_utf8_lossy(running_exe.filename().native())
                                      : std::string("morvane-hostd");
}

}  // namespace

fs::path previous_path(const fs::path& running_exe) {
    return running_exe.parent_path() / fmt::format("{}.previous", exe_name(running_exe));
}

bool native_executable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, EI_NIDENT + 4> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
    if (std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return false;
    if (head[EI_CLASS] != NATIVE_CLASS || head[EI_DATA] != NATIVE_DATA || head[EI_VERSION] != EV_CURRENT) return false;
    // e_type and e_machine follow the identification, in the file's (here: our) byte order.
    std::uint16_t type = 0, machine = 0;
    std::memcpy(&type, head.data() + EI_NIDENT, 2);
    std::memcpy(&machine, head.data() + EI_NIDENT + 2, 2);
    return (type == ET_EXEC || type == ET_DYN) && machine == NATIVE_MACHINE;
}

Status install(const fs::path& running_exe, const fs::path& staged) {
    const auto update = running_exe.parent_path() / fmt::format(".{}.update", exe_name(running_exe));
    std::error_code ec;
    fs::copy_file(staged, update, fs::copy_options::overwrite_existing, ec);
    if (!ec) ec = sync_path(update, O_RDONLY);
    if (ec) return std::unexpected(schema_error::context_error(ec, "copy the new morvane-hostd"));
    fs::permissions(update, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "mark the new morvane-hostd executable"));
    // The copy is what gets installed, so the copy is what is checked: the staged file
    // may be replaced by a new build at any moment.
    if (!native_executable(update)) {
        return schema_error::fail(
            fmt::format("the new morvane-hostd is not an executable of this platform: {}", staged.string()));
    }
    ec = keep_previous(running_exe, previous_path(running_exe));
    if (ec) return std::unexpected(schema_error::context_error(ec, "keep the previous morvane-hostd"));
    fs::rename(update, running_exe, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "install the new morvane-hostd"));
    // The rename itself reaches the disk with the directory.
    (void)sync_path(running_exe.parent_path(), O_RDONLY | O_DIRECTORY);
    return {};
}

}  // namespace self_update

}  // namespace morvane::host_core::services
