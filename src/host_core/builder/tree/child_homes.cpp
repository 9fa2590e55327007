#include "host_core/builder/tree/child_homes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/walk_path.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// What cargo reads of its home besides its caches: copied from the user's.
constexpr std::array<std::string_view, 4> CARGO_SETTINGS = {"config.toml", "config", "credentials.toml",
                                                            "credentials"};

Status copy_or_remove(const std::optional<std::string>& content, const fs::path& copy) {
    if (content) return write_if_changed(copy, *content);
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
        return schema_error::fail(fmt::format("remove {}: {}", path_text(copy), std::strerror(errno)));
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> read_checked_file(const fs::path& path) {
    const auto failed = [&](std::string why) {
        return schema_error::fail(fmt::format("read {}: {}", path_text(path), why));
    };
    auto walked = files::walk_path(path, files::WalkEnd::file);
    if (!walked && walked.error().kind == files::PathFault::Kind::missing) return std::nullopt;
    if (!walked) return failed(files::describe_fault(walked.error(), files::errno_message));
    const int fd = ::openat(walked->dir.get(), walked->path.filename().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) return failed(std::strerror(errno));
    const UniqueFd file(fd);
    auto text = files::read_open_regular_file(file.get(), SMALL_FILE_BYTES);
    if (!text) return failed(text.error());
    return std::move(*text);
}

Status write_child_homes(const BuilderPaths& paths, const fs::path& git_config) {
    auto homes = tool_homes();
    if (!homes) return std::unexpected(std::move(homes.error()));
    for (const fs::path& dir : {paths.home(), paths.cargo_home()}) {
        if (auto own = open_private_dir(paths.work_dir, dir.lexically_relative(paths.work_dir), false); !own) {
            return std::unexpected(std::move(own.error()));
        }
    }
    // The builder's own file, in the private hostd: read as it is.
    auto git_settings = read_file_bytes(git_config);
    if (auto written = write_if_changed(paths.home() / ".gitconfig", git_settings.value_or("")); !written) {
        return written;
    }
    for (const auto name : CARGO_SETTINGS) {
        auto content = read_checked_file(homes->cargo_home / name);
        if (!content) return std::unexpected(std::move(content.error()));
        if (auto copied = copy_or_remove(*content, paths.cargo_home() / name); !copied) return copied;
    }
    return {};
}

}  // namespace morvane::host_core::builder
