#include "host_core/builder/tree/child_homes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/tree/kept_settings.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/settings_above.hpp"
#include "host_core/builder/tree/ssh_settings.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/walk_path.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// What cargo reads of its home besides its caches: copied from the user's.
constexpr std::array<std::string_view, 4> CARGO_SETTINGS = {"config.toml", "config", "credentials.toml",
                                                            "credentials"};

// A new file every time, never one kept because it holds the same bytes: a descriptor
// someone kept on it for writing would reach what the children read next.
Status copy_or_remove(const std::optional<std::string>& content, const fs::path& copy) {
    if (content) return write_afresh(copy, *content);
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

namespace {

// What the homes of the builder's children are given of the user's settings: the text of the
// builder's git settings file (absent when there is none yet) and the content of each of
// the user's cargo settings files (absent when it is not there), each checked.
struct ChildSettings {
    std::optional<std::string> git;
    std::array<std::optional<std::string>, CARGO_SETTINGS.size()> cargo;
};

Result<ChildSettings> read_child_settings(const ToolHomes& homes, const BuilderPaths& paths, const fs::path& git_config) {
    ChildSettings settings;
    // The builder's own file, in the private hostd: read as it is. What git is given there
    // of ~/.gitconfig, and each cargo file, is held to what a setting may name before any
    // child is started with it.
    settings.git = read_file_bytes(git_config);
    if (settings.git) {
        const std::string named = git_config == paths.git_config()
                                      ? fmt::format("{} (as the builder's git settings {} hold it)",
                                                    path_text(homes.home / ".gitconfig"), path_text(git_config))
                                      : path_text(git_config);
        if (auto kept = check_git_settings(*settings.git, named); !kept) return std::unexpected(std::move(kept.error()));
    }
    // git's ssh reads the machine's and the user's ssh settings itself, at every fetch.
    if (auto ssh = check_ssh_settings(SshSettingsPlaces::of_this_user()); !ssh) return std::unexpected(std::move(ssh.error()));
    // cargo's libgit2 reads the system file itself, whatever the environment says, and the
    // files it includes.
    if (auto system = read_system_git_settings(fs::path(SYSTEM_GIT_CONFIG)); !system) {
        return std::unexpected(std::move(system.error()));
    }
    for (std::size_t i = 0; i < CARGO_SETTINGS.size(); ++i) {
        const fs::path original = homes.cargo_home / CARGO_SETTINGS[i];
        auto content = read_checked_file(original);
        if (!content) return std::unexpected(std::move(content.error()));
        if (*content) {
            if (auto kept = check_cargo_settings(**content, path_text(original)); !kept) {
                return std::unexpected(std::move(kept.error()));
            }
        }
        settings.cargo[i] = std::move(*content);
    }
    return settings;
}

}  // namespace

Status write_child_homes(const BuilderPaths& paths, const fs::path& git_config, TreeWatch* tree) {
    auto homes = tool_homes();
    if (!homes) return std::unexpected(std::move(homes.error()));
    for (const fs::path& dir : {paths.home(), paths.cargo_home()}) {
        if (auto own = open_private_dir(paths.work_dir, dir.lexically_relative(paths.work_dir), false); !own) {
            return std::unexpected(std::move(own.error()));
        }
    }
    auto settings = read_child_settings(*homes, paths, git_config);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const auto own = [&](const fs::path& file, const std::optional<std::string>& content) {
        const auto write = [&] { return copy_or_remove(content, file); };
        return tree ? tree->own_file(paths, file, write) : write();
    };
    if (auto written = own(paths.home() / ".gitconfig", settings->git.value_or("")); !written) return written;
    for (std::size_t i = 0; i < CARGO_SETTINGS.size(); ++i) {
        if (auto copied = own(paths.cargo_home() / CARGO_SETTINGS[i], settings->cargo[i]); !copied) return copied;
    }
    return tree ? tree->held(paths) : Status{};
}

Status check_child_settings(const BuilderPaths& paths, const fs::path& git_config) {
    if (auto above = check_settings_above(paths.work_dir); !above) return above;
    auto homes = tool_homes();
    if (!homes) return std::unexpected(std::move(homes.error()));
    if (auto settings = read_child_settings(*homes, paths, git_config); !settings) {
        return std::unexpected(std::move(settings.error()));
    }
    return {};
}

}  // namespace morvane::host_core::builder
