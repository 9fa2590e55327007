#pragma once
// The control plane's backup proxy for the stand-in: a restic REST repository per
// environment, kept as plain files under a root directory in restic's own local layout
// (config, keys/, locks/, snapshots/, index/, data/xx/), so that a second restic can open
// a stored repository straight from disk. The pseudo-method "PASSWORD" answers the
// environment's repository password.
//
//   ResticStore store(dir);
//   store.serve_on(*cp);                       // POST /api/dpod/hosts/backup/{env}
//   ... restic talks to the daemon's relay, the relay to the stand-in ...
//   store.repository("env-1")                  // dir/env-1, readable with `restic -r`
//
// It refuses (403) an upload of a repository's config file over the one it has, as a
// storage service that keeps what it stores would. It can be told to fail uploads (the
// POST of an object) until told to stop.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane/control_plane.hpp"

namespace morvane::control_plane {

inline constexpr const char* BACKUP_PROXY_PATH = "/api/dpod/hosts/backup/";

class ResticStore {
public:
    explicit ResticStore(std::filesystem::path root);

    // Adds the backup-proxy route to `control_plane`. The store must outlive it.
    void serve_on(ControlPlane& control_plane);

    // Where an environment's repository lies.
    std::filesystem::path repository(std::string_view environment_id) const;
    // The password handed out for an environment ("password-{id}" unless set).
    std::string password(std::string_view environment_id) const;
    void set_password(std::string environment_id, std::string password);

    // After `uploads_first` more uploads succeed, every further upload is answered with
    // `failure` until `stop_failing`.
    void fail_uploads(std::size_t uploads_first, Answer failure);
    void stop_failing();

    // Uploads answered with a failure so far.
    std::size_t failed_uploads() const;

    // Answers one backup-proxy request.
    Answer answer(const RecordedRequest& request);

private:
    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> passwords_;
    std::optional<Answer> failure_;
    std::size_t uploads_before_failure_ = 0;
    std::size_t failed_uploads_ = 0;
};

}  // namespace morvane::control_plane
