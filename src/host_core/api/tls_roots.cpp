#include "host_core/api/tls_roots.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "host_core/files/walk_path.hpp"

namespace morvane::host_core::api {

namespace fs = std::filesystem;

namespace {

Status untrusted(const char* variable, const std::string& path, const std::string& why) {
    return schema_error::fail(fmt::format("untrusted {} {} ({})", variable, path, why));
}

Status check_file(const std::string& path) {
    auto file = files::open_trusted_file(path, files::errno_message);
    // One that is not there, or is no regular file, is refused too: another user could put
    // their certificate at that name later, or answer through a FIFO each time it is read.
    if (!file) return untrusted("SSL_CERT_FILE", path, file.error().cause);
    return {};
}

Status check_dir(const std::string& path) {
    auto walked = files::walk_path(path, files::WalkEnd::directory);
    // A directory that is not there (or is something else) is refused: another user could
    // make it later.
    if (!walked) return untrusted("SSL_CERT_DIR", path, files::describe_fault(walked.error(), files::errno_message));
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) {
        return untrusted("SSL_CERT_DIR", path, files::errno_message(errno));
    }
    if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
        return untrusted("SSL_CERT_DIR", path,
                         fmt::format("{} is owned by uid {} with mode {:04o}; only a directory of {} that group and "
                                     "others cannot write is trusted",
                                     walked->path.string(), info.st_uid, info.st_mode & 07777,
                                     ::geteuid() == 0 ? std::string("root")
                                                      : fmt::format("root or uid {}", ::geteuid())));
    }
    return {};
}

}  // namespace

Status check_tls_roots() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        if (auto ok = check_file(file); !ok) return ok;
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        if (auto ok = check_dir(dir); !ok) return ok;
    }
    return {};
}

}  // namespace morvane::host_core::api
