#pragma once
// What the backup tests share: a scratch directory, small file helpers and the real
// peers of a backup: the control-plane stand-in with its restic store, an HTTP client
// and a relay in front of them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "control_plane/restic_store.hpp"
#include "host_core/api/api_client.hpp"
#include "host_core/backup/proxy.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/support/exe_run.hpp"
#include "http_client_factory/http_client.hpp"

namespace morvane::host_core::backup::test {

namespace fs = std::filesystem;

class ScratchDir {
public:
    // In the temporary directory, or in `base`.
    explicit ScratchDir(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "morvane-backup.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // restic makes its pack files read-only; removal needs the directories writable.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view data, bool executable = false) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // In one piece: a character at a time takes seconds for a large file in this build.
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// A stand-in control plane serving a restic store under `root`.
struct ControlPlanePeer {
    explicit ControlPlanePeer(const fs::path& root, bool record_bodies = true) : store(root / "store") {
        control_plane::ControlPlane::Options options;
        options.record_bodies = record_bodies;
        auto started = control_plane::ControlPlane::start(options);
        if (!started) throw std::runtime_error(started.error().display());
        control_plane = std::move(*started);
        store.serve_on(*control_plane);
    }

    BackupProxy proxy(api::ApiClient::Timeouts timeouts = {}) const {
        auto api = api::ApiClient::create(control_plane->base_url(), control_plane->api_key(), timeouts);
        if (!api) throw std::runtime_error(api.error().display());
        return api_backup_proxy(std::make_shared<const api::ApiClient>(std::move(*api)));
    }

    std::unique_ptr<control_plane::ControlPlane> control_plane;
    control_plane::ResticStore store;
};

// The restic variables for a repository.
inline std::vector<std::pair<std::string, std::string>> restic_env(std::string repository, std::string password,
                                                                   const fs::path& cache) {
    return {{"RESTIC_REPOSITORY", std::move(repository)},
            {"RESTIC_PASSWORD", std::move(password)},
            {"RESTIC_PACK_SIZE", "4"},
            {"RESTIC_CACHE_DIR", cache.string()}};
}

// Another process holding the exclusive lock of `lock_file` (util-linux flock, made with
// mode 0600 when missing), as a second process of the daemon holds the lock of backups.json
// while it updates the file; it lets go when dropped. Returns once the lock is held.
inline std::unique_ptr<morvane::test::Background> hold_lock(const fs::path& lock_file, const fs::path& output_dir) {
    ::close(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    auto holder = std::make_unique<morvane::test::Background>(
        "/usr/bin/flock", std::vector<std::string>{"--exclusive", "--no-fork", lock_file.string(), "sleep", "600"},
        std::vector<std::pair<std::string, std::string>>{}, output_dir);
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held) return holder;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("flock did not take " + lock_file.string());
}

}  // namespace morvane::host_core::backup::test
