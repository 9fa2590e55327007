#include "host_core/launch/variables.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/socket_peer.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/path_text.hpp"
#include "log_init/log.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::launch {

namespace fs = std::filesystem;

namespace {

using Kind = files::PathFault::Kind;

std::string described(const files::PathFault& fault) { return files::describe_fault(fault, files::errno_message); }

// The call just made on `path` failed.
std::string failed_at(const fs::path& path) { return fmt::format("{}: {}", path_text(path), files::errno_message(errno)); }

std::optional<std::string> not_absolute(const fs::path& path) {
    if (path.is_absolute()) return std::nullopt;
    return fmt::format("{} is not an absolute path", path_text(path));
}

// The directory at `path`, reached by the walk, and itself held to `sticky`.
std::optional<std::string> dir_refusal(const fs::path& path, files::Sticky sticky) {
    if (auto relative = not_absolute(path)) return relative;
    auto walked = files::walk_path(path, files::WalkEnd::directory);
    if (!walked) return described(walked.error());
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return failed_at(walked->path);
    if (auto fault = files::open_to_others(info, sticky)) {
        fault->path = walked->path;
        return described(*fault);
    }
    return std::nullopt;
}

// The socket at `path`: reached by the walk, in a directory no one else can add a name
// to (so the name the child connects by stays this socket), owned by root or this user,
// and listened to by them. Its own mode is the listener's to choose: a bus is open to all.
std::optional<std::string> socket_refusal(const fs::path& path) {
    if (auto relative = not_absolute(path)) return relative;
    auto walked = files::walk_path(path, files::WalkEnd::entry);
    if (!walked && walked.error().kind == Kind::not_regular_file) {
        return fmt::format("{} is not a socket", path_text(walked.error().path));
    }
    if (!walked) return described(walked.error());
    const fs::path dir_path = walked->path.parent_path();
    struct stat dir {};
    if (::fstat(walked->dir.get(), &dir) != 0) return failed_at(dir_path);
    if (auto fault = files::open_to_others(dir, files::Sticky::refused)) {
        fault->path = dir_path;
        return described(*fault);
    }
    runtime::Fd held(::openat(walked->dir.get(), walked->path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!held || ::fstat(held.get(), &info) != 0) return failed_at(walked->path);
    if (!S_ISSOCK(info.st_mode)) return fmt::format("{} is not a socket", path_text(walked->path));
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return described(files::PathFault{Kind::foreign_owner, walked->path, info.st_uid, 0, {}});
    }
    // Connected through the descriptor, which names this socket file whatever the length
    // of its path; without waiting, should its listener not take connections off.
    runtime::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return failed_at(walked->path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string self = fmt::format("/proc/self/fd/{}", held.get());
    std::memcpy(address.sun_path, self.c_str(), self.size() + 1);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fmt::format("connect to {}: {}", path_text(walked->path), files::errno_message(errno));
    }
    if (auto stranger = files::foreign_listener(probe.get())) {
        return fmt::format("connect to {}: {}", path_text(walked->path), *stranger);
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A D-Bus address value with its "%XX" escapes undone; absent when one is broken.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = hex_digit(value[i + 1]);
        const int low = hex_digit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Each address of the list ("unix:path=/run/user/0/bus,guid=...;..."): a socket file of
// "unix:path=" alone, with nothing beside it but its guid.
std::optional<std::string> bus_refusal(std::string_view list) {
    while (!list.empty()) {
        const auto semicolon = list.find(';');
        const std::string_view address = list.substr(0, semicolon);
        list = semicolon == std::string_view::npos ? std::string_view{} : list.substr(semicolon + 1);
        if (address.empty()) continue;
        const auto no_socket_file = [&] { return fmt::format("{} names no socket file (unix:path=)", address); };
        if (!address.starts_with("unix:")) return no_socket_file();
        std::optional<std::string> path;
        std::string_view params = address.substr(5);
        while (!params.empty()) {
            const auto comma = params.find(',');
            const std::string_view param = params.substr(0, comma);
            params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
            const auto equals = param.find('=');
            const std::string_view key = param.substr(0, equals);
            if (key == "guid") continue;
            if (key != "path" || equals == std::string_view::npos || path) return no_socket_file();
            path = unescaped(param.substr(equals + 1));
            if (!path) return fmt::format("{} holds a broken escape", address);
        }
        if (!path) return no_socket_file();
        if (auto wrong = socket_refusal(*path)) return wrong;
    }
    return std::nullopt;
}

// Whether this refusal is told for the first time in this process.
bool first_told(std::string_view variable, std::string_view value, std::string_view reason) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::string key = fmt::format("{}\n{}\n{}", variable, value, reason);
    const std::lock_guard lock(mutex);
    return told.insert(std::move(key)).second;
}

}  // namespace

std::optional<std::string> place_refusal(std::string_view value, Place place) {
    switch (place) {
        case Place::temp_dir: return dir_refusal(fs::path(value), files::Sticky::allowed);
        case Place::private_dir: return dir_refusal(fs::path(value), files::Sticky::refused);
        case Place::socket: return socket_refusal(fs::path(value));
        case Place::bus_address: return bus_refusal(value);
    }
    return std::nullopt;
}

std::optional<std::string> passed_value(const Passed& variable) {
    if (variable.name == API_KEY_VARIABLE) return std::nullopt;
    const std::string name(variable.name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    if (!variable.place) return std::string(value);
    // Empty, it names no place: the child does as it would without it.
    if (*value == '\0') return std::nullopt;
    if (auto wrong = place_refusal(value, *variable.place)) {
        if (first_told(name, value, *wrong)) {
            MORVANE_WARN("variable left out", {{"variable", name}, {"value", value}, {"reason", *wrong}});
        }
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace morvane::host_core::launch
