// One environment's backup run, and the scheduling of due environments from converge.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/backup/log.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/init_note.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/backup/snapshots.hpp"
#include "host_core/files/environment_dir.hpp"
#include "host_core/files/lock_dir.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "json_record/reader.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

// restic's exit status when it made the snapshot but could not read some files.
constexpr int INCOMPLETE_SNAPSHOT = 3;

// `now - then >= span`, without overflowing on time stamps from a damaged state file.
bool elapsed_at_least(std::int64_t now, std::int64_t then, std::int64_t span) {
    return static_cast<__int128>(now) - static_cast<__int128>(then) >= static_cast<__int128>(span);
}

// The listings of a repository's objects. A repository holds its keys and, once anything
// was backed up, snapshots, index files and data files.
constexpr std::string_view KEYS_LISTING = "keys/";
constexpr std::string_view SNAPSHOTS_DIR = "snapshots/";
constexpr std::array<std::string_view, 4> OBJECT_LISTINGS = {KEYS_LISTING, SNAPSHOTS_DIR, "index/", "data/"};

// Keys a failure names of a listing of keys/, and the characters it shows of each name
// (restic's are 64).
constexpr std::size_t KEYS_NAMED = 4;
constexpr std::size_t KEY_NAME_CHARS = 100;

// What one listing of the control plane says: how many objects it names (and, of keys/,
// the first KEYS_NAMED names, "keys/{name}"), or why it says nothing (a failure, described).
struct Listed {
    std::size_t objects = 0;
    std::optional<std::string> failure;
    std::vector<std::string> keys = {};
};

// The names a listing of keys/ gives, in REST's second form or its first; nothing of an
// entry that is no name.
std::vector<std::string> key_names(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    std::vector<std::string> names;
    if (!value.is_array()) return names;
    for (const auto& entry : value) {
        const auto& name = entry.is_object() && entry.contains("name") ? entry["name"] : entry;
        if (name.is_string()) names.push_back(fmt::format("{}{}", KEYS_LISTING, name.get<std::string>()));
    }
    return names;
}

Task<Listed> list_objects(const BackupProxy& proxy, const std::string& environment_id, std::string_view listing) {
    BackupCall call;
    call.environment_id = environment_id;
    call.method = "GET";
    call.path = std::string(listing);
    call.accept = REST_V2_MEDIA_TYPE;
    auto reply = co_await proxy(std::move(call));
    if (!reply) {
        co_return Listed{.objects = 0, .failure = fmt::format("the control plane call GET {} failed: {}", listing, reply.error().display())};
    }
    const bool own = reply->redirects.empty();
    // The control plane's own 404: there is no such listing, so nothing in it.
    if (own && reply->status == 404) co_return Listed{};
    if (own && reply->status == 200) {
        // Counted without building the entries.
        json_record::Parser parser(reply->body);
        const auto opening = parser.peek_after_whitespace();
        const auto count = parser.count_entries();
        if (opening == '[' && !count.error) {
            Listed listed{.objects = count.entries, .failure = std::nullopt};
            if (listing == KEYS_LISTING) listed.keys = key_names(reply->body);
            co_return listed;
        }
        co_return Listed{.objects = 0, .failure = fmt::format("the control plane answered GET {} with 200 OK but no listing", listing)};
    }
    co_return Listed{.objects = 0, .failure = answer_description("GET", listing, reply->status, reply->body, reply->redirects)};
}

// Adds what a listing holds to a failure's list of them: "{listing} {count}", and of keys/
// the names, as "keys/ 2 (keys/{name}, keys/{name})".
void add_listed(std::string& found, std::string_view listing, const Listed& listed) {
    fmt::format_to(std::back_inserter(found), "{}{} {}", found.empty() ? "" : ", ", listing, listed.objects);
    if (listed.keys.empty()) return;
    std::string shown;
    for (std::size_t i = 0; i < listed.keys.size() && i < KEYS_NAMED; ++i) {
        shown += (i == 0 ? "" : ", ") + text::quoted_head(listed.keys[i], KEY_NAME_CHARS);
    }
    fmt::format_to(std::back_inserter(found), " ({}{})", shown, listed.keys.size() > KEYS_NAMED ? ", ..." : "");
}

// Whether a repository may be made for an environment whose config file the control plane
// said is not there: only when it also lists no object of a repository (each listing
// answered empty, or with its own 404). restic makes a repository wherever the config file
// is missing, and its new key and config would leave every snapshot stored with the old
// ones unreadable. Failure: "no repository is made for environment {id}: {what the control
// plane lists, or the answer of the first listing that failed}".
Task<Status> no_repository_stored(const BackupProxy& proxy, const std::string& environment_id) {
    std::string found;
    std::optional<std::string> failure;
    for (const auto listing : OBJECT_LISTINGS) {
        const auto listed = co_await list_objects(proxy, environment_id, listing);
        if (listed.failure && !failure) failure = listed.failure;
        if (listed.objects > 0) add_listed(found, listing, listed);
    }
    if (found.empty() && !failure) co_return Status{};
    const std::string why =
        found.empty() ? *failure
                      : fmt::format("the control plane has no config file for it but lists the objects of a repository "
                                    "there ({})",
                                    found);
    co_return schema_error::fail(fmt::format("no repository is made for environment {}: {}", environment_id, why));
}

// A call of our own on the repository: what the control plane's own URL answered (a status
// and body), or why it said nothing (described).
struct OwnAnswer {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> failure;
};

Task<OwnAnswer> ask(const BackupProxy& proxy, const std::string& environment_id, std::string method, std::string path) {
    BackupCall call;
    call.environment_id = environment_id;
    call.method = std::move(method);
    call.path = std::move(path);
    if (call.path.ends_with('/')) call.accept = REST_V2_MEDIA_TYPE;
    const std::string name = fmt::format("{} {}", call.method, call.path);
    auto reply = co_await proxy(call);
    if (!reply) co_return OwnAnswer{.status = 0, .body = {}, .failure = fmt::format("the control plane call {} failed: {}", name, reply.error().display())};
    if (!reply->redirects.empty()) {
        co_return OwnAnswer{.status = 0, .body = {}, .failure = answer_description(call.method, call.path, reply->status, reply->body, reply->redirects)};
    }
    co_return OwnAnswer{.status = reply->status, .body = std::move(reply->body), .failure = std::nullopt};
}

// What the store holds at a path where a run uploaded a config file or key.
enum class Held {
    Nothing,  // the control plane's own 404
    Same,     // the bytes the run uploaded
    Other,    // another's config file: other bytes, or bytes the run could not keep to compare with
    Unknown,  // no answer that says
};

struct ReadBack {
    Held held = Held::Unknown;
    // Why the store's answer says nothing (Unknown).
    std::string failure;
    // What the store holds there (Other).
    std::string body = {};
};

Task<ReadBack> read_once(const BackupProxy& proxy, const std::string& environment_id, const std::string& path,
                         const ControlPlaneAnswers& answers) {
    auto answer = co_await ask(proxy, environment_id, "GET", path);
    if (answer.failure) co_return ReadBack{.held = Held::Unknown, .failure = *answer.failure};
    if (answer.status == 404) co_return ReadBack{.held = Held::Nothing, .failure = {}};
    if (answer.status != 200) {
        co_return ReadBack{.held = Held::Unknown, .failure = answer_description("GET", path, answer.status, answer.body)};
    }
    const auto uploaded = answers.uploaded_bytes.find(path);
    if (uploaded != answers.uploaded_bytes.end() && uploaded->second == answer.body) {
        co_return ReadBack{.held = Held::Same, .failure = {}};
    }
    co_return ReadBack{.held = Held::Other, .failure = {}, .body = std::move(answer.body)};
}

// What the store holds where the run uploaded `path`. An answer that it holds something
// other than the run's upload, or nothing, counts once a second read agrees: a single answer
// with other bytes (from a bad cache or proxy on the way) had the take-back remove one half of
// a repository that was whole, and no backup could make it again. A key's name is drawn at
// random by the run's restic, so other bytes there are no other machine's key: they leave
// the key unknown, as does a second read that disagrees with the first.
Task<ReadBack> read_back(const BackupProxy& proxy, const std::string& environment_id, const std::string& path,
                         const ControlPlaneAnswers& answers) {
    auto first = co_await read_once(proxy, environment_id, path, answers);
    if (first.held == Held::Same || first.held == Held::Unknown) co_return first;
    auto second = co_await read_once(proxy, environment_id, path, answers);
    if (second.held == Held::Same || second.held == Held::Unknown) co_return second;
    if (second.held != first.held || second.body != first.body) {
        co_return ReadBack{.held = Held::Unknown, .failure = fmt::format("two reads of {} gave different answers", path)};
    }
    if (second.held == Held::Other && path != "config") {
        co_return ReadBack{.held = Held::Unknown, .failure = "the store holds other bytes there than it uploaded"};
    }
    co_return second;
}

// What reading the store back after an `init` came to.
struct TakenBack {
    // The store holds the repository `init` made: its config file and its keys.
    bool made = false;
    // Why it is not made, when it is not: what the store lacks of it, or holds in its place.
    std::string why;
    // What was left in the store and why: " (the key {path} it uploaded is left: {why})"...
    std::string left;
    // Nothing the run uploaded is left in the store: it uploaded nothing, or took all it
    // found of its own back.
    bool cleared = false;
};

// How often a read-back looks whether the uploads of a stopped `init` have ended.
constexpr std::chrono::milliseconds UNDER_WAY_POLL{50};
// How long a run that is stopping gives the read-back of its `init`.
constexpr auto STOPPED_READ_BACK_LIMIT = RESTIC_STOP_GRACE;

// After every `init`, whatever it came to, what the store holds decides whether the
// repository is made, not the answers restic got: an upload whose answer was lost (a reset,
// a gateway's 504) may have been stored, one still under way when restic was stopped may be
// stored after, and one answered 200 may have met another machine's `init` of the same
// repository, or a repository the control plane hid. The store is read once the run's
// uploads have ended, and an object there is the run's own only when it holds the bytes the
// run uploaded. The repository is made when the config file is the run's own and a key of
// the run's is there beside it: another machine's key beside them is that machine's to take
// back, as its config file is not there.
//
// Otherwise the run takes back both halves of what it made or neither. A half is never
// taken back while its partner may be in the store: a key that cannot be read back may be
// the other half of the config file; a half the run saw held at any read (the relay's
// read-back of the upload included) stays so, whatever later reads say, as they
// contradict what was seen (a store or cache still answering what it held before the
// upload); and a config file the control plane took but no read found (always 404) may be
// there out of sight. Both are left then, and the next backup settles them: it finds the
// repository whole, or this machine's note of the key (init_note.hpp) has it take the key
// back. What is taken back: where no config file of the run's can be there (none, or
// another's), its keys, which beside another's config file restic would try and fail on,
// and which would keep the next backup from making the repository; where its config file is
// there and no key of the run's ever was, the config file, which opens for no one. What is
// not the run's own is left as it is.
Task<TakenBack> take_back_init(const BackupProxy& proxy, const RelayCalls& calls, const std::string& environment_id) {
    using Upload = ControlPlaneAnswers::Upload;
    while (calls.uploads_under_way(environment_id) > 0) co_await runtime::sleep_for(UNDER_WAY_POLL);
    const auto answers = calls.answers(environment_id);
    TakenBack taken;
    const auto left_all = [&](const std::string& why) {
        std::string left;
        for (const auto& key : answers.uploaded_keys) left += fmt::format(" (the key {} it uploaded is left: {})", key, why);
        return left;
    };
    if (answers.uploaded_keys.empty() && answers.config_upload == Upload::None) {
        taken.why = "it uploaded neither a key nor a config file";
        taken.cleared = true;
        co_return taken;
    }
    const auto config = co_await read_back(proxy, environment_id, "config", answers);
    if (config.held == Held::Unknown) {
        taken.why = "its config file could not be read back: " + config.failure;
        taken.left = left_all(config.failure);
        co_return taken;
    }
    std::vector<std::pair<std::string, ReadBack>> keys;
    for (const auto& key : answers.uploaded_keys) keys.emplace_back(key, co_await read_back(proxy, environment_id, key, answers));
    const auto held = [&](Held kind) {
        return std::ranges::find_if(keys, [kind](const auto& key) { return key.second.held == kind; });
    };
    const auto unknown = held(Held::Unknown);
    if (config.held == Held::Same && held(Held::Same) != keys.end() && unknown == keys.end()) {
        taken.made = true;
        co_return taken;
    }
    if (config.held == Held::Nothing) {
        taken.why = "the store holds no config file";
    } else if (config.held == Held::Other) {
        taken.why = "the store holds a config file that is not the one it uploaded";
    } else if (keys.empty()) {
        taken.why = "it uploaded no key";
    } else if (unknown != keys.end()) {
        taken.why = fmt::format("its key {} could not be read back: {}", unknown->first, unknown->second.failure);
    } else {
        taken.why = fmt::format("the store does not hold the key {} it uploaded", keys.front().first);
    }
    // Both halves left, with what was seen that a later read contradicts.
    const auto keep_both = [&](std::string_view seen) {
        std::string halves = "the config file";
        for (std::size_t i = 0; i < answers.uploaded_keys.size(); ++i) {
            halves += fmt::format("{}{}", i == 0 ? (answers.uploaded_keys.size() == 1 ? " and the key " : " and the keys ") : ", ",
                                  answers.uploaded_keys[i]);
        }
        taken.left = fmt::format(" ({} it uploaded {} left: {})", halves, answers.uploaded_keys.empty() ? "is" : "are", seen);
        return taken;
    };
    const auto key_seen = std::ranges::find_if(keys, [&](const auto& key) {
        return key.second.held == Held::Same || std::ranges::find(answers.held_keys, key.first) != answers.held_keys.end();
    });
    for (const auto& [key, found] : keys) {
        if (found.held == Held::Unknown) taken.left += fmt::format(" (the key {} it uploaded is left: {})", key, found.failure);
    }
    if (config.held == Held::Same) {
        if (unknown != keys.end()) {
            for (const auto& [key, found] : keys) {
                if (found.held == Held::Same) {
                    taken.left += fmt::format(" (the key {} it uploaded is left: another key it uploaded could not be "
                                              "read back)",
                                              key);
                }
            }
            taken.left += " (the config file it uploaded is left: a key it uploaded could not be read back)";
            co_return taken;
        }
        if (key_seen != keys.end()) {
            co_return keep_both(fmt::format("the relay read the key {} back as uploaded, and two reads after init found "
                                            "none there",
                                            key_seen->first));
        }
        const auto removed = co_await ask(proxy, environment_id, "DELETE", "config");
        if (!removed.failure && ((removed.status >= 200 && removed.status <= 299) || removed.status == 404)) {
            MORVANE_INFO("removed the config file of a backup repository that was not made", {{"environment", environment_id}});
        } else {
            taken.left += fmt::format(
                " (the config file it uploaded is left: {})",
                removed.failure.value_or(answer_description("DELETE", "config", removed.status, removed.body)));
        }
        taken.cleared = taken.left.empty();
        co_return taken;
    }
    // The relay read the config file back with the bytes uploaded.
    if (answers.config_upload == Upload::Stored && answers.uploaded_bytes.contains("config")) {
        co_return keep_both(fmt::format("the relay read the config file back as uploaded, and two reads after init found {}",
                                        config.held == Held::Nothing ? "none there" : "other bytes there"));
    }
    if (config.held == Held::Nothing && answers.config_upload == Upload::Unconfirmed) {
        const std::string_view why = "the control plane took it, and no read found it since; the next backup settles "
                                     "what the store holds";
        taken.left.clear();
        for (const auto& [key, found] : keys) {
            if (found.held != Held::Nothing) {
                taken.left += fmt::format(" (the key {} it uploaded is left, and the config file may be: {})", key, why);
            }
        }
        if (taken.left.empty()) taken.left = fmt::format(" (the config file it uploaded may be left: {})", why);
        co_return taken;
    }
    for (const auto& [key, found] : keys) {
        if (found.held != Held::Same) continue;
        const auto removed = co_await ask(proxy, environment_id, "DELETE", key);
        if (!removed.failure && ((removed.status >= 200 && removed.status <= 299) || removed.status == 404)) {
            MORVANE_INFO("removed the key of a backup repository that was not made",
                         {{"environment", environment_id}, {"key", key}});
            continue;
        }
        taken.left += fmt::format(" (the key {} it uploaded is left: {})", key,
                                  removed.failure.value_or(answer_description("DELETE", key, removed.status, removed.body)));
    }
    taken.cleared = taken.left.empty();
    co_return taken;
}

// `take_back_init`, within STOPPED_READ_BACK_LIMIT for a run that is stopping.
Task<TakenBack> read_back_init(const BackupProxy& proxy, const RelayCalls& calls, const std::string& environment_id,
                               bool stopping) {
    if (!stopping) co_return co_await take_back_init(proxy, calls, environment_id);
    auto within = co_await runtime::with_timeout(take_back_init(proxy, calls, environment_id), STOPPED_READ_BACK_LIMIT);
    if (within) co_return std::move(*within);
    const auto why = fmt::format("the store was not read back within the {} s a stopping run gives it",
                                 std::chrono::seconds(STOPPED_READ_BACK_LIMIT).count());
    co_return TakenBack{.made = false, .why = why, .left = fmt::format(" (what it uploaded may be left: {})", why)};
}

// Settles the note of this machine's `init` of the environment that was stopped after its
// key upload (init_note.hpp), under the lock of making the repository held alone, once the
// repository is found missing. The key is taken back only where the store holds what such
// an `init` leaves and nothing else: no config file (the control plane's own 404), no object
// in any listing but that key, and at the key the bytes noted, read twice; then the note
// goes, and the backup makes the repository as for a new environment. A key the store does
// not hold (two reads answered with the control plane's own 404), the rest as above, leaves
// nothing to take back, and the note goes too. Anything else is left as it is, note and all,
// and the backup fails naming what it found: "the key {key} that a first backup of
// environment {id} on this machine uploaded before it was stopped is left as it is: {what}".
Task<Status> settle_init_note(const BackupProxy& proxy, const std::string& environment_id, const fs::path& note_path,
                              const InitNote& note) {
    const auto refuse = [&](const std::string& why) {
        return schema_error::fail(fmt::format("the key {} that a first backup of environment {} on this machine "
                                              "uploaded before it was stopped is left as it is: {}",
                                              text::quoted_head(note.key, KEY_NAME_CHARS), environment_id, why));
    };
    const auto config = co_await ask(proxy, environment_id, "HEAD", "config");
    if (config.failure) co_return refuse(*config.failure);
    if (config.status != 404) co_return refuse(answer_description("HEAD", "config", config.status, ""));
    std::string found;
    for (const auto listing : OBJECT_LISTINGS) {
        const auto listed = co_await list_objects(proxy, environment_id, listing);
        if (listed.failure) co_return refuse(*listed.failure);
        const bool noted_key_alone = listing == KEYS_LISTING && listed.objects == 1 && listed.keys == std::vector{note.key};
        if (listed.objects > 0 && !noted_key_alone) add_listed(found, listing, listed);
    }
    if (!found.empty()) co_return refuse(fmt::format("the control plane lists other objects there ({})", found));
    ControlPlaneAnswers noted;
    noted.uploaded_bytes.emplace(note.key, noted_bytes(note));
    const auto first = co_await read_once(proxy, environment_id, note.key, noted);
    if (first.held == Held::Unknown) co_return refuse(first.failure);
    const auto second = co_await read_once(proxy, environment_id, note.key, noted);
    if (second.held == Held::Unknown) co_return refuse(second.failure);
    if (second.held != first.held || second.body != first.body) {
        co_return refuse(fmt::format("two reads of {} gave different answers", note.key));
    }
    if (first.held == Held::Other) co_return refuse("the store holds other bytes there than this machine uploaded");
    if (first.held == Held::Same) {
        const auto removed = co_await ask(proxy, environment_id, "DELETE", note.key);
        if (removed.failure) co_return refuse(*removed.failure);
        if ((removed.status < 200 || removed.status > 299) && removed.status != 404) {
            co_return refuse(answer_description("DELETE", note.key, removed.status, removed.body));
        }
    }
    if (auto gone = remove_init_note(note_path); !gone) co_return std::unexpected(std::move(gone.error()));
    MORVANE_INFO(first.held == Held::Same ? "took back the key of a first backup stopped before its config file"
                                          : "the key of a first backup stopped before its config file is not stored",
                 {{"environment", environment_id}, {"key", note.key}});
    co_return Status{};
}

// The note of an `init` of the environment goes once the run leaves nothing of its own
// half made: a note that cannot be removed is only logged (the next backup finds the
// repository made, or settles it).
void drop_init_note(const fs::path& note_path, const std::string& environment_id) {
    if (auto gone = remove_init_note(note_path); !gone) {
        MORVANE_WARN("could not remove the note of a backup repository's making",
                     {{"environment", environment_id}, {"error", gone.error()}});
    }
}

// The snapshot `stored` (its file, "snapshots/{id}") is known to be gone from the store: the
// control plane's own URL answers 404 for it.
Task<bool> snapshot_gone(const BackupProxy& proxy, const std::string& environment_id, const std::string& stored) {
    const auto answer = co_await ask(proxy, environment_id, "HEAD", stored);
    co_return !answer.failure && answer.status == 404;
}

// The locks of an environment's repository on this machine, named by what is backed up,
// the environment's .ai directory, so that the backups of every home and configuration of
// this machine that back it up meet there.
//
// The writers' lock ("backup-"): each backup (its `init` and its upload) holds it shared,
// and the retention pass only exclusive. restic's own locks keep a pass from removing what
// another writer uploads only as far as the control plane's listing of locks/ is whole,
// and one that lags let a pass remove the packs of a backup under way beside it.
//
// The lock of making the repository ("backup-init-"): held alone from the check that finds
// the repository missing through `init` and the read-back of what it stored. Two backups
// of a new environment (the daemon's and an operator's) that ran `init` beside each other
// would each upload a key and a config file, and the store would keep one's config file
// beside the other's key. (It is not the writers' lock held alone: that would have the
// second backup wait for the whole first backup of the first.)
constexpr std::string_view WRITERS_LOCK = "backup";
constexpr std::string_view MAKING_LOCK = "backup-init";

struct EnvironmentLock {
    // The lock file "{kind}-{device}-{inode}.lock" of each lock directory, open and locked.
    std::vector<std::pair<runtime::Fd, fs::path>> held;
};

// Longest wait of a backup for a retention pass of the same environment on this machine,
// or for another backup's making of the repository.
constexpr std::chrono::seconds WRITER_LOCK_WAIT = LONG_RESTIC_LIMIT;

Result<EnvironmentLock> lock_environment(const fs::path& ai_dir, std::string_view kind, bool alone, std::stop_token stop) {
    struct stat info {};
    if (::stat(ai_dir.c_str(), &info) != 0) {
        return std::unexpected(schema_error::context_error(files::errno_message(errno),
                                                           "lock " + text::from_utf8_lossy(ai_dir.native())));
    }
    auto dirs = files::open_lock_dirs();
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    EnvironmentLock lock;
    for (const auto& dir : *dirs) {
        const fs::path path = dir.path / files::identity_lock_name(kind, info);
        auto held = alone ? files::lock_exclusive(path, WRITER_LOCK_WAIT, stop)
                          : files::lock_shared(path, WRITER_LOCK_WAIT, stop);
        if (!held) return std::unexpected(std::move(held.error()));
        lock.held.emplace_back(std::move(*held), path);
    }
    return lock;
}

// Whether the writer's lock became exclusive: no other writer of the environment on this
// machine holds it. Once refused, it is let go of (see files::try_exclusive).
Result<bool> exclusive_writer(EnvironmentLock& lock) {
    for (auto& [fd, path] : lock.held) {
        auto alone = files::try_exclusive(fd, path);
        if (!alone || !*alone) {
            lock.held.clear();
            return alone;
        }
    }
    return true;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A number of a status line, 0 when it is missing or no number.
double number(const nlohmann::json& status, std::string_view key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_number() ? it->get<double>() : 0;
}

std::string size_text(double bytes) {
    constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

// restic's progress as a log line now and then, as restic itself shows it on a terminal:
// without it a backup of a few hundred megabytes says nothing for half a minute.
std::function<void(std::string_view)> progress_logger(std::string environment_id,
                                                      std::chrono::steady_clock::duration every) {
    auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + every);
    return [environment_id = std::move(environment_id), every, next](std::string_view line) {
        const auto now = std::chrono::steady_clock::now();
        if (now < *next) return;
        const auto status = nlohmann::json::parse(line, nullptr, false);
        const auto type = status.is_object() ? status.find("message_type") : status.end();
        if (type == status.end() || *type != "status") return;
        *next = now + every;
        MORVANE_INFO("backup progress",
                     {{"environment", environment_id},
                      {"done", fmt::format("{:.0f}%", number(status, "percent_done") * 100)},
                      {"files", fmt::format("{:.0f} of {:.0f}", number(status, "files_done"),
                                            number(status, "total_files"))},
                      {"size", fmt::format("{} of {}", size_text(number(status, "bytes_done")),
                                           size_text(number(status, "total_bytes")))}});
    };
}

}  // namespace

std::vector<BackupTarget> due_targets(const std::vector<BackupTarget>& targets, const RecordMap& records,
                                      std::uint64_t interval_mins, std::int64_t now_ms) {
    if (interval_mins == 0) return {};
    // Saturates instead of wrapping for absurd intervals.
    const std::int64_t interval_ms = interval_mins > static_cast<std::uint64_t>(INT64_MAX / MS_PER_MINUTE)
                                         ? INT64_MAX
                                         : static_cast<std::int64_t>(interval_mins) * MS_PER_MINUTE;
    std::vector<std::pair<std::int64_t, const BackupTarget*>> due;
    for (const auto& target : targets) {
        auto it = records.find(target.environment_id);
        if (it == records.end()) {
            due.emplace_back(0, &target);
            continue;
        }
        const BackupRecord& record = it->second;
        const std::int64_t wait = record.last_error ? std::min(interval_ms, RETRY_AFTER_FAILURE_MS) : interval_ms;
        // A time stamp in the future was taken before the clock was set back (or jumped
        // ahead and back): waiting for it could stop the environment's backups for years.
        // It counts as a run long ago.
        if (record.last_attempt_ms > now_ms) {
            due.emplace_back(0, &target);
        } else if (elapsed_at_least(now_ms, record.last_attempt_ms, wait)) {
            due.emplace_back(record.last_attempt_ms, &target);
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BackupTarget> out;
    out.reserve(due.size());
    for (const auto& [key, target] : due) out.push_back(*target);
    return out;
}

Task<void> Backups::schedule(std::vector<BackupTarget> targets) {
    std::vector<BackupTarget> present;
    for (auto& t : targets) {
        if (is_dir(t.ai_dir)) present.push_back(std::move(t));
    }
    // Without waiting: another process holding the file's lock must not hold up the turn.
    constexpr std::chrono::seconds no_wait{0};
    (void)co_await write_unwritten(no_wait);
    if (present.empty()) co_return;
    RecordMap by_id;
    for (auto& r : co_await records()) {
        const std::string id = r.environment_id;
        by_id.emplace(id, std::move(r));
    }
    auto due = due_targets(present, by_id, interval_mins(), now());
    if (due.empty()) co_return;
    // The scheduled task keeps the service alive while it runs its steps.
    co_await start_scheduled(std::move(due), [this](BackupTarget target) { return backup(std::move(target)); });
}

Task<BackupOutcome> Backups::backup(BackupTarget target) {
    const BackupRecord base = co_await this->record(target.environment_id);
    BackupOutcome outcome{.record = base, .stopped = false, .unstored = std::nullopt};
    BackupRecord& record = outcome.record;
    record.environment_id = target.environment_id;
    record.ai_dir = text::from_utf8_lossy(target.ai_dir.string());
    record.last_attempt_ms = now();
    bool interrupted = false;
    auto ran = co_await backup_inner(target, record, interrupted);
    if (ran) {
        record.last_error.reset();
        record.last_success_ms = now();
    } else {
        record.last_error = text::excerpt(ran.error().display(), text::SHOWN_TEXT_CHARS);
    }
    // A run that was stopped midway says nothing for sure about the backup: whether the
    // snapshot was made or the retention pass done. (One that ended before the stop came
    // is recorded as it ended.)
    if (interrupted || (!ran && stop_.is_set())) {
        outcome.stopped = true;
        co_return outcome;
    }
    // A failed write is logged by `store`; the record stays in memory. A store that the
    // stop ended while it waited for another process's lock stores nothing either.
    if (auto stored = co_await store(record, base); !stored) {
        if (stop_.is_set()) {
            outcome.stopped = true;
        } else {
            outcome.unstored = std::move(stored.error());
        }
    }
    co_return outcome;
}

Task<Status> Backups::backup_inner(const BackupTarget& target, BackupRecord& record, bool& interrupted) {
    const std::string& id = target.environment_id;
    // Only a directory of the daemon's own, all the way down from the data directory.
    if (auto own = files::environment_dir(target.ai_dir, files::EnvDir::existing); !own) {
        co_return std::unexpected(files::environment_dir_error(own.error(), target.ai_dir, files::EnvDir::existing));
    }
    MORVANE_INFO("backing up", {{"environment", id}, {"directory", target.ai_dir}});
    auto restic = co_await this->restic(id);
    if (!restic) co_return std::unexpected(std::move(restic.error()));
    const fs::path note_path = init_note_path(settings_.state_file, id);
    auto take_lock = [dir = target.ai_dir, stop = stop_waits_.get_token()] {
        return lock_environment(dir, WRITERS_LOCK, false, stop);
    };
    auto writer = co_await runtime::spawn_blocking(std::move(take_lock));
    // A lock that cannot be taken (its directory refused, or held by a pass for hours) holds
    // up no backup: only this run's pass is put off, as no other writer could be seen.
    if (!writer && stop_.is_set()) co_return std::unexpected(std::move(writer.error()));
    // Before restic runs: it drops from its cache what the listings it gets leave out.
    auto seen = co_await seen_snapshots(record);

    // (Argument lists and run options are bound before they are awaited: g++ 12 cannot
    // take a braced list in a co_await expression, and ends such a temporary too early.)
    std::vector<std::string> cat_config{"cat", "config"};
    auto config = co_await restic->run_unlocking(std::move(cat_config), id);
    if (!config) co_return std::unexpected(std::move(config.error()));
    interrupted = config->interrupted();
    if (config->repository_missing()) {
        // Made only by one backup of this machine at a time, and only when the repository is
        // still missing once this one may. (A backup that cannot take the lock goes on
        // without it, as with the writers' lock; the read-back of `init` still tells another
        // machine's config file from this run's own.)
        auto take_making = [dir = target.ai_dir, stop = stop_waits_.get_token()] {
            return lock_environment(dir, MAKING_LOCK, true, stop);
        };
        const auto making = co_await runtime::spawn_blocking(std::move(take_making));
        if (!making && stop_.is_set()) co_return std::unexpected(std::move(making.error()));
        if (making) {
            std::vector<std::string> cat_again{"cat", "config"};
            config = co_await restic->run_unlocking(std::move(cat_again), id);
            if (!config) co_return std::unexpected(std::move(config.error()));
            interrupted = config->interrupted();
        }
        if (config->repository_missing()) {
            // A note of an `init` of this machine's that was stopped midway is settled first,
            // only while no other backup here may make the repository.
            if (making) {
                auto read_note = [note_path] { return read_init_note(note_path); };
                auto note = co_await runtime::spawn_blocking(std::move(read_note));
                if (!note) co_return std::unexpected(std::move(note.error()));
                if (*note) {
                    if (auto settled = co_await settle_init_note(proxy_, id, note_path, **note); !settled) {
                        co_return settled;
                    }
                }
            }
            if (auto none = co_await no_repository_stored(proxy_, id); !none) co_return none;
            MORVANE_INFO("creating backup repository", {{"environment", id}});
            std::vector<std::string> init_args{"init"};
            // The key `init` makes is noted before the store may hold it (init_note.hpp).
            struct Noted {
                RelayCalls& calls;
                const std::string& id;
                ~Noted() { calls.unnote_keys(id); }
            } noted{*relay_calls_, id};
            relay_calls_->note_keys(id, [note_path, clock = options_.clock](std::string_view key, std::string_view bytes) {
                return write_init_note(note_path, key, bytes, clock());
            });
            auto init = co_await restic->run(std::move(init_args));
            interrupted = init && init->interrupted();
            Status made = init ? init->ok("restic init") : Status(std::unexpected(std::move(init.error())));
            const auto taken = co_await read_back_init(proxy_, *relay_calls_, id, interrupted || stop_.is_set());
            if (taken.made || taken.cleared) drop_init_note(note_path, id);
            if (!made) {
                if (!taken.made || interrupted || !init) {
                    if (taken.left.empty()) co_return made;
                    co_return schema_error::fail(made.error().display() + taken.left);
                }
                MORVANE_WARN("restic init failed, but the store holds the repository it made; backing up",
                             {{"environment", id}, {"error", made.error()}});
            } else if (!taken.made) {
                co_return schema_error::fail(fmt::format(
                    "restic init exited with 0, but the control plane's store does not hold the repository it made: {}{}",
                    taken.why, taken.left));
            }
        } else if (auto ok = config->ok("restic cat config"); !ok) {
            co_return ok;
        }
    } else if (auto ok = config->ok("restic cat config"); !ok) {
        co_return ok;
    }
    // The repository is there: a note of its making (an `init` stopped after its config
    // file went up) has nothing left to settle.
    drop_init_note(note_path, id);

    const std::string dir = text::from_utf8_lossy(target.ai_dir.string());
    const std::string scratch = text::from_utf8_lossy((target.ai_dir / SCRATCH_DIR).string());
    const std::string tag = environment_tag(id);
    std::vector<std::string> backup_args{"backup", "--json", "--host", settings_.host_name, "--tag", tag,
                                         "--exclude", literal_pattern(scratch), dir};
    RunOptions backup_options{.limit = LONG_RESTIC_LIMIT,
                              .keep = Keep::Summary,
                              .on_status = progress_logger(id, options_.progress_every)};
    auto backup = co_await restic->run_unlocking(std::move(backup_args), id, std::move(backup_options));
    if (!backup) co_return std::unexpected(std::move(backup.error()));
    interrupted = backup->interrupted();
    // A snapshot that lacks what restic could not read of the environment's files is a
    // success, with a warning so the gap is seen; one that went without what the control
    // plane did not give is not.
    const int success = backup->code == INCOMPLETE_SNAPSHOT ? INCOMPLETE_SNAPSHOT : 0;
    if (Status backed_up = backup->ok("restic backup", success); !backed_up) {
        co_return co_await uncached(std::move(backed_up), *backup);
    }
    if (backup->code == INCOMPLETE_SNAPSHOT) {
        MORVANE_WARN("backup incomplete: some files could not be read",
                     {{"environment", id}, {"error", backup->last_error_line}});
    }
    // The snapshots the retention pass must see: the one this run made, the one the record
    // knew of, and every one this machine saw of the repository before this run (a listing
    // that leaves out an older snapshot the policy keeps would have its data removed).
    std::vector<std::string> needed = std::move(seen);
    if (record.last_snapshot && !record.last_snapshot->empty()) needed.push_back(*record.last_snapshot);
    std::optional<std::string> stored;
    if (backup->control_plane && !backup->control_plane->stored_snapshots.empty()) {
        stored = backup->control_plane->stored_snapshots.back();
        needed.push_back(stored->substr(SNAPSHOTS_DIR.size()));
    }
    if (auto summary = backup_summary(backup->stdout_text)) {
        record.last_snapshot = summary->snapshot_id;
        record.last_added_bytes = summary->data_added;
        if (!stored && summary->snapshot_id && !summary->snapshot_id->empty()) needed.push_back(*summary->snapshot_id);
    }

    // A pass in the future was recorded before the clock was set back: it is due, as a run
    // long ago would be.
    const auto last_forget = record.last_forget_ms;
    if (!last_forget || *last_forget > now() || elapsed_at_least(now(), *last_forget, FORGET_EVERY_MS)) {
        auto take_alone = [&writer]() -> Result<bool> {
            if (!writer) return std::unexpected(writer.error());
            return exclusive_writer(*writer);
        };
        auto alone = co_await runtime::spawn_blocking(std::move(take_alone));
        if (!alone || !*alone) {
            // The backup stands; the next run tries the pass again.
            MORVANE_WARN("retention pass put off: another backup of the environment may run on this machine",
                         {{"environment", id}, {"reason", alone ? std::string("its lock is held") : alone.error().display()}});
            co_return Status{};
        }
        std::vector<std::string> forget_args{
            "forget", "--host", settings_.host_name, "--tag", tag,
            "--keep-hourly", "24", "--keep-daily", "14", "--keep-weekly", "8", "--keep-monthly", "6", "--prune",
        };
        RunOptions forget_options{.limit = LONG_RESTIC_LIMIT, .keep = Keep::Text};
        // restic removes what no snapshot in the listing it gets needs: one that leaves out a
        // snapshot (a listing that lags behind the upload this run just made) would have it
        // remove that snapshot's data. The relay lets no removal through once a listing may
        // be short (RelayCalls::guard_removals), and the pass then stops there.
        struct Guarded {
            RelayCalls& calls;
            const std::string& id;
            ~Guarded() { calls.unguard(id); }
        } guarded{*relay_calls_, id};
        relay_calls_->guard_removals(id, std::move(needed));
        auto forget = co_await restic->run_unlocking(std::move(forget_args), id, std::move(forget_options));
        if (!forget) co_return std::unexpected(std::move(forget.error()));
        interrupted = forget->interrupted();
        const auto refused = forget->control_plane ? forget->control_plane->removals_refused : std::nullopt;
        if (refused && !interrupted) {
            // The backup stands, unless its snapshot is gone: the next run tries the pass again.
            if (stored && co_await snapshot_gone(proxy_, id, *stored)) {
                co_return schema_error::fail(fmt::format("the snapshot {} this backup stored is gone from the "
                                                         "control plane's store ({})",
                                                         stored->substr(SNAPSHOTS_DIR.size()), *refused));
            }
            MORVANE_WARN("retention pass stopped: nothing was removed after a listing that may leave something out",
                         {{"environment", id}, {"reason", *refused}});
            co_return Status{};
        }
        if (Status forgot = forget->ok("restic forget"); !forgot) co_return co_await uncached(std::move(forgot), *forget);
        record.last_forget_ms = now();
    }
    co_return Status{};
}

}  // namespace morvane::host_core::backup
