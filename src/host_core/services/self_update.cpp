#include "host_core/os_error.hpp"
#include "host_core/services/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/launch/launch.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::services {

namespace fs = std::filesystem;

namespace {

// Reads up to `size` bytes, fewer only at the end of the file.
std::optional<std::size_t> read_piece(int fd, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Whether the open staged file and the running executable differ in length or in any
// byte; absent when either cannot be read. Compared a piece at a time: executables are
// large, and the daemon should not hold two of them in memory to notice a new build.
std::optional<bool> files_differ(int staged, const fs::path& running_exe) {
    const int exe_fd = ::open(running_exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe_fd < 0) return std::nullopt;
    const builder::UniqueFd exe(exe_fd);
    constexpr std::size_t PIECE = 64 * 1024;
    std::string left_piece(PIECE, '\0'), right_piece(PIECE, '\0');
    for (;;) {
        const auto left_n = read_piece(staged, left_piece.data(), PIECE);
        const auto right_n = read_piece(exe.get(), right_piece.data(), PIECE);
        if (!left_n || !right_n) return std::nullopt;
        if (*left_n != *right_n || left_piece.compare(0, *left_n, right_piece, 0, *right_n) != 0) return true;
        if (*left_n < PIECE) return false;  // both ended here
    }
}

// Flushes a file's (or a directory's) content and metadata to disk.
std::error_code sync_path(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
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

constexpr std::string_view VERSION_PREFIX = "morvane-hostd ";
constexpr std::string_view CHECK_CONTEXT = "check the new morvane-hostd";
constexpr std::size_t VERSION_OUTPUT_LIMIT = 4096;

constexpr unsigned char NATIVE_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

constexpr std::string_view KEEP_PREVIOUS_CONTEXT = "keep the previous morvane-hostd";

// Keeps the executable about to be replaced as `previous`: a second name for the same
// file where the file system allows it, a copy otherwise (none is left of a copy cut
// short by a full disk).
Status keep_previous(const fs::path& running_exe, const fs::path& previous) {
    std::error_code ec;
    fs::remove(previous, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, std::string(KEEP_PREVIOUS_CONTEXT)));
    fs::create_hard_link(running_exe, previous, ec);
    if (!ec) return {};
    auto copied = builder::copy_fresh(running_exe, previous, std::string(KEEP_PREVIOUS_CONTEXT));
    if (!copied) return std::unexpected(std::move(copied.error()));
    return {};
}

// The new executable's copy beside the running one, from its creation until the rename
// that installs it. Whatever ends the installation before that rename (a failed check, a
// full disk, the task dropped while the copy answers `--version`) removes it.
class UpdateCopy {
public:
    explicit UpdateCopy(fs::path path) : path_(std::move(path)) {}
    ~UpdateCopy() {
        if (held_) (void)::unlink(path_.c_str());
    }
    UpdateCopy(const UpdateCopy&) = delete;
    UpdateCopy& operator=(const UpdateCopy&) = delete;

    const fs::path& path() const { return path_; }
    // The file at `path` is this installation's own from now on.
    void created() { held_ = true; }
    // It has become the running executable: nothing is left to remove.
    void installed() { held_ = false; }

    // Removes the copy after `error`; a copy that cannot be removed is named in the error.
    schema_error::ErrorInfo discard(schema_error::ErrorInfo error) {
        if (!held_) return error;
        held_ = false;
        if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return error;
        const auto failure = last_error();
        const std::string left = fmt::format("{} is left behind ({})", builder::path_text(path_), failure.message());
        if (!error.message) return schema_error::error_info(left);
        auto& detail = error.message->detail;
        detail = detail.empty() ? left : fmt::format("{}; {}", detail, left);
        return error;
    }

private:
    fs::path path_;
    bool held_ = false;
};

}  // namespace

std::optional<fs::path> UpdateCheck::pending(const fs::path& running_exe, const fs::path& staged) {
    // Whatever lies at the staged path is only looked at here, never trusted: it is opened
    // without following a link or waiting on a FIFO. Whether it may be installed is
    // decided when it is installed.
    const int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const builder::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const Seen now{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, static_cast<std::uint64_t>(info.st_size)};
    if (seen == now) return std::nullopt;
    seen = now;
    refused.reset();

    if (now.len == 0) return std::nullopt;
    const auto differ = files_differ(file.get(), running_exe);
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

bool version_line(std::string_view output) {
    const std::string_view first = output.substr(0, output.find('\n'));
    if (!first.starts_with(VERSION_PREFIX)) return false;
    const std::string_view version = first.substr(VERSION_PREFIX.size());
    return !version.empty() && version.find_first_of(" \t\r") == std::string_view::npos;
}

namespace {

// Runs the new executable with "--version" and an empty environment, and wants its
// version line and exit status 0 within `limit`. What it prints is read up to a few
// kilobytes; past the limit it is killed when its handle goes.
Task<Status> answers_version(const fs::path& program, std::chrono::milliseconds limit) {
    auto check = [program] { return std::optional(launch::checked_program(program)); };
    auto looked = co_await runtime::spawn_blocking(std::move(check));
    auto& checked = *looked;
    if (!checked) co_return std::unexpected(schema_error::context_error(checked.error().cause, std::string(CHECK_CONTEXT)));
    launch::Launch command(std::move(*checked), {"--version"});
    command.out = runtime::Stdio::Pipe;
    auto child = launch::start(command);
    if (!child) co_return std::unexpected(schema_error::context_error(child.error(), std::string(CHECK_CONTEXT)));
    auto out = child->take_stdout();
    auto answer = [](runtime::Child& running, runtime::PipeReader& pipe) -> Task<Result<std::pair<std::string, runtime::ExitStatus>>> {
        std::string text;
        while (text.size() < VERSION_OUTPUT_LIMIT) {
            auto chunk = co_await pipe.read_chunk(VERSION_OUTPUT_LIMIT - text.size());
            if (!chunk) co_return std::unexpected(std::move(chunk.error()));
            if (chunk->empty()) break;
            text += *chunk;
        }
        auto status = co_await running.wait();
        if (!status) co_return std::unexpected(std::move(status.error()));
        co_return std::pair{std::move(text), *status};
    };
    auto ran = co_await runtime::with_timeout(answer(*child, *out), limit);
    if (!ran) {
        co_return std::unexpected(schema_error::context_error(
            fmt::format("no answer to --version within {}ms", limit.count()), std::string(CHECK_CONTEXT)));
    }
    if (!*ran) co_return std::unexpected(schema_error::context_error((*ran).error(), std::string(CHECK_CONTEXT)));
    const auto& [text, status] = **ran;
    if (!status.success()) {
        co_return std::unexpected(schema_error::context_error(fmt::format("--version ended with {}", status.display()),
                                                              std::string(CHECK_CONTEXT)));
    }
    if (!version_line(text)) {
        co_return std::unexpected(
            schema_error::context_error("--version printed no version line", std::string(CHECK_CONTEXT)));
    }
    co_return Status{};
}

// `install` up to and including the rename of `copy` over the running executable.
Task<Status> install_copy(UpdateCopy& copy, const fs::path& running_exe, builder::StagedHostd staged,
                          std::chrono::milliseconds limit) {
    const fs::path& update = copy.path();
    {
        auto created = builder::create_fresh(update, 0700);
        if (!created) {
            co_return std::unexpected(schema_error::context_error(created.error(), "copy the new morvane-hostd"));
        }
        copy.created();
        // The bytes are checked as they are copied: what was checked is what gets installed,
        // whatever happens to the staged file meanwhile.
        auto digest = builder::copy_contents(staged.file.get(), created->get());
        if (digest && ::fsync(created->get()) != 0) digest = std::unexpected(last_error());
        if (!digest) co_return std::unexpected(schema_error::context_error(digest.error(), "copy the new morvane-hostd"));
        if (*digest != staged.sha256) {
            co_return std::unexpected(schema_error::context_error(
                fmt::format("not what this daemon's build staged: SHA-256 {}, recorded {}", *digest, staged.sha256),
                fmt::format("untrusted staged morvane-hostd {}", builder::path_text(staged.path))));
        }
        if (::fchmod(created->get(), 0755) != 0) {
            co_return std::unexpected(schema_error::context_error(last_error(), "mark the new morvane-hostd executable"));
        }
    }  // closed before it runs
    if (!native_executable(update)) {
        co_return std::unexpected(schema_error::error_info(fmt::format(
            "the new morvane-hostd is not an executable of this platform: {}", builder::path_text(staged.path))));
    }
    if (auto runs = co_await answers_version(update, limit); !runs) co_return std::unexpected(std::move(runs.error()));

    if (auto kept = keep_previous(running_exe, previous_path(running_exe)); !kept) co_return kept;
    std::error_code ec;
    fs::rename(update, running_exe, ec);
    if (ec) co_return std::unexpected(schema_error::context_error(ec, "install the new morvane-hostd"));
    copy.installed();
    co_return Status{};
}

}  // namespace

Task<Status> install(const fs::path& running_exe, builder::StagedHostd staged, std::chrono::milliseconds limit) {
    UpdateCopy copy(running_exe.parent_path() / fmt::format(".{}.update", exe_name(running_exe)));
    auto installed = co_await install_copy(copy, running_exe, std::move(staged), limit);
    if (!installed) co_return std::unexpected(copy.discard(std::move(installed.error())));
    // The rename itself reaches the disk with the directory.
    (void)sync_path(running_exe.parent_path(), O_RDONLY | O_DIRECTORY);
    co_return Status{};
}

}  // namespace self_update

}  // namespace morvane::host_core::services
