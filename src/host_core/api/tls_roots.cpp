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
    if (!file && file.error().untrusted) return untrusted("SSL_CERT_FILE", path, file.error().cause);
    return {};
}

Status check_dir(const std::string& path) {
    using Kind = files::PathFault::Kind;
    auto walked = files::walk_path(path, files::WalkEnd::directory);
    if (!walked) {
        const auto kind = walked.error().kind;
        if (kind == Kind::foreign_owner || kind == Kind::shared || kind == Kind::foreign_link) {
            return untrusted("SSL_CERT_DIR", path, files::describe_fault(walked.error(), files::errno_message));
        }
        return {};
    }
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return {};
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
