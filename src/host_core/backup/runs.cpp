// One environment's backup run, and the scheduling of due environments from converge.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/api/api_client.hpp"
#include "host_core/backup/log.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/init_note.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/backup/snapshots.hpp"
#include "host_core/files/environment_dir.hpp"
#include "host_core/files/lock_dir.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/sha256.hpp"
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

// What the store holds at a path where an `init` of this machine uploaded a config file or key.
enum class Held {
    Nothing,  // the control plane's own 404
    Same,     // the bytes noted
    Other,    // other bytes, or bytes where none were noted
    Unknown,  // no answer that says
};

struct ReadBack {
    Held held = Held::Unknown;
    // Why the store's answer says nothing (Unknown).
    std::string failure;
    // What the store holds there (Other).
    std::string body = {};
};

// One read of `path`, compared with `noted` (the bytes uploaded there, when known).
Task<ReadBack> read_once(const BackupProxy& proxy, const std::string& environment_id, const std::string& path,
                         const std::optional<std::string>& noted) {
    auto answer = co_await ask(proxy, environment_id, "GET", path);
    if (answer.failure) co_return ReadBack{.held = Held::Unknown, .failure = *answer.failure};
    if (answer.status == 404) co_return ReadBack{.held = Held::Nothing, .failure = {}};
    if (answer.status != 200) {
        co_return ReadBack{.held = Held::Unknown, .failure = answer_description("GET", path, answer.status, answer.body)};
    }
    if (noted && *noted == answer.body) co_return ReadBack{.held = Held::Same, .failure = {}};
    co_return ReadBack{.held = Held::Other, .failure = {}, .body = std::move(answer.body)};
}

// What the store holds at `path`. An answer that it holds something other than `noted`, or
// nothing, counts once a second read agrees: a single answer with other bytes (from a bad
// cache or proxy on the way) must not decide what is done with the other half. A key's name
// is drawn at random by restic, so other bytes there are no other machine's key: they leave
// the key unknown, as does a second read that disagrees with the first.
Task<ReadBack> read_back(const BackupProxy& proxy, const std::string& environment_id, const std::string& path,
                         const std::optional<std::string>& noted) {
    auto first = co_await read_once(proxy, environment_id, path, noted);
    if (first.held == Held::Same || first.held == Held::Unknown) co_return first;
    auto second = co_await read_once(proxy, environment_id, path, noted);
    if (second.held == Held::Same || second.held == Held::Unknown) co_return second;
    if (second.held != first.held || second.body != first.body) {
        co_return ReadBack{.held = Held::Unknown, .failure = fmt::format("two reads of {} gave different answers", path)};
    }
    if (second.held == Held::Other && path != "config") {
        co_return ReadBack{.held = Held::Unknown, .failure = "the store holds other bytes there than this machine uploaded"};
    }
    co_return second;
}

// What settling the note of an `init` came to.
enum class Settled {
    Whole,    // the store holds the noted config file and key: the repository is made
    Cleared,  // nothing of the `init` is left in the store: the key was taken back, or never stored
    Left,     // neither could be decided or done; the note stays
};

struct Settling {
    Settled outcome = Settled::Left;
    // What was done (Whole, Cleared) or why nothing could be decided (Left).
    std::string what;
};

// Takes back the noted `key`: removed, and then confirmed gone, as an upload is confirmed
// held: the listing of keys/ no longer names it and a read of it gives the control plane's
// own 404. A removal answered 200 by something in between and never done would otherwise
// have the note dropped while the key stays. Gives why it is not gone, when it is not.
Task<std::optional<std::string>> take_back_key(const BackupProxy& proxy, const std::string& environment_id,
                                               const std::string& key) {
    const auto removed = co_await ask(proxy, environment_id, "DELETE", key);
    if (removed.failure) co_return removed.failure;
    if ((removed.status < 200 || removed.status > 299) && removed.status != 404) {
        co_return answer_description("DELETE", key, removed.status, removed.body);
    }
    const auto listed = co_await list_objects(proxy, environment_id, KEYS_LISTING);
    if (listed.failure) co_return listed.failure;
    if (std::ranges::find(listed.keys, key) != listed.keys.end()) {
        co_return fmt::format("the control plane answered DELETE {} with {}, but its listing of keys/ still names it",
                              key, http_client_factory::status_text(removed.status));
    }
    const auto read = co_await ask(proxy, environment_id, "GET", key);
    if (read.failure) co_return read.failure;
    if (read.status != 404) {
        co_return fmt::format("the control plane answered DELETE {} with {}, but a read of it then: {}", key,
                              http_client_factory::status_text(removed.status),
                              answer_description("GET", key, read.status, read.body));
    }
    co_return std::nullopt;
}

// Takes the noted `key` back when the store holds it (`held`), as an orphan beside another
// repository or as the half of a repository that can never be whole, for the reason `why`.
Task<Settling> take_back_noted(const BackupProxy& proxy, const std::string& environment_id, const std::string& key,
                               bool held, std::string why) {
    if (held) {
        if (auto kept = co_await take_back_key(proxy, environment_id, key)) {
            co_return Settling{.outcome = Settled::Left,
                               .what = fmt::format("its key {} could not be taken back ({}): {}", key, why, *kept)};
        }
        MORVANE_INFO("took back the key of a first backup that made no repository",
                     {{"environment", environment_id}, {"key", key}, {"why", why}});
    }
    co_return Settling{.outcome = Settled::Cleared, .what = std::move(why)};
}

// Uploads `bytes` to `path` again, as restic sent them. What the store answers says little
// (a store that holds the object already refuses it, as the control plane refuses a second
// config file): the read that follows decides.
Task<void> upload_again(const BackupProxy& proxy, const std::string& environment_id, const std::string& path,
                        std::string bytes) {
    BackupCall call;
    call.environment_id = environment_id;
    call.method = "POST";
    call.path = path;
    call.body = std::move(bytes);
    auto reply = co_await proxy(std::move(call));
    if (!reply) {
        MORVANE_WARN("uploading a half of a backup repository again failed",
                     {{"environment", environment_id}, {"path", path}, {"error", reply.error()}});
    }
}

// Settles the note of an `init` of this machine, under the lock of making the repository
// held alone: at the end of the run that made it, or at the next backup of the environment
// here when that run was stopped first. What is done follows from what the store holds, read
// as a whole object and compared with the noted bytes, never from what restic was answered.
//
// Where the note holds the config file's bytes, that upload went on and may still land
// (a slow store takes an upload after its client has gone), so the repository is completed
// rather than taken back: the config file missing is uploaded again from the note, the key
// missing too, and both are read back. A store that answers 404 for either while it takes
// them later then holds the same bytes twice over, never half a repository. Only a config
// file that is not the noted one (two reads agree) beside another key the listing names
// (another machine's `init` made the repository first) makes the noted key an orphan to take
// back; a store that only answers other bytes lists no other key, and nothing is removed.
// `config_seen_held` (the relay read the run's config file back as uploaded) keeps even that
// from removing the key: reads that contradict what was seen held decide nothing.
//
// Where the note holds no config file's bytes, none went on, and none can land later: the
// key is taken back (confirmed gone), and the backup makes the repository as for a new
// environment.
//
// A key the listing of keys/ names and a read answers 404 for is no absent key: the
// answers contradict each other, and nothing is done.
Task<Settling> settle_init(const BackupProxy& proxy, const std::string& environment_id, const InitNote& note,
                           bool config_seen_held) {
    const auto left = [](std::string why) { return Settling{.outcome = Settled::Left, .what = std::move(why)}; };
    const auto listed = co_await list_objects(proxy, environment_id, KEYS_LISTING);
    if (listed.failure) co_return left(*listed.failure);
    const bool key_listed = std::ranges::find(listed.keys, note.key) != listed.keys.end();
    const bool other_key = std::ranges::any_of(listed.keys, [&](const std::string& key) { return key != note.key; });
    const std::optional<std::string> key_bytes = noted_bytes(note);
    const std::optional<std::string> config_bytes = noted_config(note);

    const auto config = co_await read_back(proxy, environment_id, "config", config_bytes);
    if (config.held == Held::Unknown) co_return left("its config file could not be read: " + config.failure);
    auto key = co_await read_back(proxy, environment_id, note.key, key_bytes);
    if (key.held == Held::Unknown) co_return left(fmt::format("its key {} could not be read: {}", note.key, key.failure));
    if (key.held == Held::Nothing && key_listed) {
        co_return left(fmt::format("the control plane lists {0} in keys/ but answers GET {0} with 404 Not Found", note.key));
    }

    if (config.held == Held::Other) {
        if (!other_key) {
            co_return left("the store holds a config file other than the one this machine uploaded, and lists no "
                           "other key beside its key");
        }
        if (config_seen_held) {
            co_return left("the store holds a config file other than the one this machine uploaded, which was read "
                           "back as uploaded before");
        }
        co_return co_await take_back_noted(proxy, environment_id, note.key, key.held == Held::Same,
                                           "another repository's config file is there, with its own key");
    }
    if (!config_bytes) {
        co_return co_await take_back_noted(proxy, environment_id, note.key, key.held == Held::Same,
                                           "no config file of it was ever sent");
    }

    // The config file went on: complete the repository.
    if (config.held == Held::Same && key.held == Held::Same) co_return Settling{.outcome = Settled::Whole, .what = {}};
    if (config.held == Held::Nothing) co_await upload_again(proxy, environment_id, "config", *config_bytes);
    if (key.held == Held::Nothing) co_await upload_again(proxy, environment_id, note.key, *key_bytes);
    const auto config_now = co_await read_once(proxy, environment_id, "config", config_bytes);
    const auto key_now = co_await read_once(proxy, environment_id, note.key, key_bytes);
    const auto not_there = [](const ReadBack& read) {
        return read.held == Held::Unknown ? read.failure
               : read.held == Held::Nothing ? std::string("none is there")
                                            : std::string("other bytes are there");
    };
    if (config_now.held != Held::Same) {
        co_return left("its config file, uploaded again from the note, is not read back as noted: " + not_there(config_now));
    }
    if (key_now.held != Held::Same) {
        co_return left(fmt::format("its key {}, uploaded again from the note, is not read back as noted: {}", note.key,
                                   not_there(key_now)));
    }
    MORVANE_INFO("completed the backup repository that a first backup on this machine left half made",
                 {{"environment", environment_id},
                  {"uploaded", config.held == Held::Nothing && key.held == Held::Nothing ? "config file and key"
                               : config.held == Held::Nothing                             ? "config file"
                                                                                           : "key"}});
    co_return Settling{.outcome = Settled::Whole, .what = "completed from the note"};
}

// How often a settling looks whether the environment's uploads have ended.
constexpr std::chrono::milliseconds UNDER_WAY_POLL{50};
// How long a run that is stopping gives the settling of its `init`.
constexpr auto STOPPED_SETTLE_LIMIT = RESTIC_STOP_GRACE;

// The note of an `init` of the environment goes once the store holds the repository whole,
// or nothing of it: a note that cannot be removed is only logged (the next backup settles it
// again, finding the same).
void drop_init_note(const fs::path& note_path, const std::string& environment_id) {
    if (auto gone = remove_init_note(note_path); !gone) {
        MORVANE_WARN("could not remove the note of a backup repository's making",
                     {{"environment", environment_id}, {"error", gone.error()}});
    }
}

// How long after a key was last seen gone its upload may still land: the backup calls' total
// limit, past which the relay gives up on an upload.
constexpr auto LATE_UPLOAD_LIMIT = std::chrono::duration_cast<std::chrono::milliseconds>(api::ApiClient::Timeouts{}.backup_total);

// Settles the note at `note_path`, if there is one, once no upload of the environment is
// under way (one may be being noted), and drops it when settled. A key cleared from the store
// stays taken back by name (TakenBack) before the note goes, as its upload may still land.
// `config_seen_held`: see settle_init. Nothing when there is no note, or none is left; else
// why it stays.
Task<std::optional<Settling>> settle_note(const BackupProxy& proxy, const RelayCalls& calls,
                                          const std::string& environment_id, const fs::path& note_path,
                                          bool config_seen_held, std::int64_t now_ms) {
    while (calls.uploads_under_way(environment_id) > 0) co_await runtime::sleep_for(UNDER_WAY_POLL);
    auto read = [note_path] { return read_init_note(note_path); };
    auto note = co_await runtime::spawn_blocking(std::move(read));
    if (!note) co_return Settling{.outcome = Settled::Left, .what = note.error().display()};
    if (!*note) co_return std::nullopt;
    auto settled = co_await settle_init(proxy, environment_id, **note, config_seen_held);
    if (settled.outcome == Settled::Cleared) {
        auto keep = [path = taken_back_path(note_path.parent_path(), environment_id), key = (*note)->key,
                     now_ms]() -> Status {
            auto taken = read_taken_back(path);
            if (!taken) return std::unexpected(std::move(taken.error()));
            std::erase_if(taken->keys, [&](const TakenBackKey& entry) { return entry.key == key; });
            taken->keys.push_back(TakenBackKey{.key = key, .absent_since_ms = now_ms});
            return write_taken_back(path, *taken);
        };
        if (auto kept = co_await runtime::spawn_blocking(std::move(keep)); !kept) {
            co_return Settling{.outcome = Settled::Left,
                               .what = fmt::format("its key {}, whose upload may still land, could not be noted as "
                                                   "taken back: {}",
                                                   (*note)->key, kept.error().display())};
        }
    }
    if (settled.outcome != Settled::Left) drop_init_note(note_path, environment_id);
    co_return settled;
}

// Takes back again each key taken back before (`taken_path`) that the listing of keys/ names:
// a late upload of it landed since. A key stays noted until listings have left it out for
// LATE_UPLOAD_LIMIT. Nothing when every key listed is gone again (or none was noted); else why
// one stays.
Task<std::optional<std::string>> settle_taken_back(const BackupProxy& proxy, const std::string& environment_id,
                                                   const fs::path& taken_path, std::int64_t now_ms) {
    auto read = [taken_path] { return read_taken_back(taken_path); };
    auto taken = co_await runtime::spawn_blocking(std::move(read));
    if (!taken) co_return taken.error().display();
    if (taken->keys.empty()) co_return std::nullopt;
    const auto listed = co_await list_objects(proxy, environment_id, KEYS_LISTING);
    if (listed.failure) co_return fmt::format("the keys it took back could not be listed: {}", *listed.failure);
    std::optional<std::string> why;
    TakenBack kept;
    for (TakenBackKey entry : taken->keys) {
        if (std::ranges::find(listed.keys, entry.key) != listed.keys.end()) {
            if (auto stays = co_await take_back_key(proxy, environment_id, entry.key)) {
                if (!why) why = fmt::format("its key {}, taken back before, is stored again and could not be taken back: {}", entry.key, *stays);
                kept.keys.push_back(std::move(entry));
                continue;
            }
            MORVANE_INFO("took back again a key of a first backup that the store took late",
                         {{"environment", environment_id}, {"key", entry.key}});
            entry.absent_since_ms = now_ms;
        } else if (now_ms - entry.absent_since_ms >= LATE_UPLOAD_LIMIT.count()) {
            continue;
        }
        kept.keys.push_back(std::move(entry));
    }
    if (kept != *taken) {
        auto write = [taken_path, kept] { return write_taken_back(taken_path, kept); };
        if (auto written = co_await runtime::spawn_blocking(std::move(write)); !written && !why) {
            why = written.error().display();
        }
    }
    co_return why;
}

// `settle_note`, within STOPPED_SETTLE_LIMIT for a run that is stopping.
Task<std::optional<Settling>> settle_note_within(const BackupProxy& proxy, const RelayCalls& calls,
                                                 const std::string& environment_id, const fs::path& note_path,
                                                 bool config_seen_held, bool stopping, std::int64_t now_ms) {
    if (!stopping) co_return co_await settle_note(proxy, calls, environment_id, note_path, config_seen_held, now_ms);
    auto within = co_await runtime::with_timeout(settle_note(proxy, calls, environment_id, note_path, config_seen_held, now_ms),
                                                 STOPPED_SETTLE_LIMIT);
    if (within) co_return std::move(*within);
    co_return Settling{.outcome = Settled::Left,
                       .what = fmt::format("the store was not read back within the {} s a stopping run gives it",
                                           std::chrono::seconds(STOPPED_SETTLE_LIMIT).count())};
}

// "what a first backup of environment {id} on this machine made of its repository is left as
// it is, and so is the note of it ({path}): {why}".
// Without a note's path (the notes' directory could not be had) nothing was made: "no
// repository is made for environment {id}, as its making cannot be noted on this machine: {why}".
std::string unsettled_failure(const std::string& environment_id, const fs::path& note_path, const std::string& why) {
    if (note_path.empty()) {
        return fmt::format("no repository is made for environment {}, as its making cannot be noted on this machine: {}",
                           environment_id, why);
    }
    return fmt::format("what a first backup of environment {} on this machine made of its repository is left as it "
                       "is, and so is the note of it ({}): {}",
                       environment_id, text::from_utf8_lossy(note_path.native()), why);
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
// the repository missing through `init` and the settling of what it stored, and while a
// note of an earlier `init` is settled. Two backups
// of a new environment (the daemon's and an operator's) that ran `init` beside each other
// would each upload a key and a config file, and the store would keep one's config file
// beside the other's key. (It is not the writers' lock held alone: that would have the
// second backup wait for the whole first backup of the first.) It is taken by two names, in
// this order: by the .ai directory, which the backups of every home and configuration meet,
// and by the directory of the notes it settles and the environment ("backup-note-{SHA-256 of
// the id}-"), which does not need the .ai directory: a `snapshots` or `restore` after the
// environment's data was lost settles this configuration's notes all the same, under that
// name alone, and still keeps out of a backup that makes the repository.
constexpr std::string_view WRITERS_LOCK = "backup";
constexpr std::string_view MAKING_LOCK = "backup-init";
constexpr std::string_view NOTES_LOCK = "backup-note";

}  // namespace

struct EnvironmentLock {
    // The lock file "{kind}-{device}-{inode}.lock" of each lock directory, open and locked.
    std::vector<std::pair<runtime::Fd, fs::path>> held;
};

namespace {

// Longest wait of a backup for a retention pass of the same environment on this machine,
// or for another backup's making of the repository.
constexpr std::chrono::seconds WRITER_LOCK_WAIT = LONG_RESTIC_LIMIT;

// What `path` is, to name its lock by; nothing when it is missing and may be. Failure:
// "lock {path}" around the system's text.
Result<std::optional<struct stat>> lock_identity(const fs::path& path, bool may_be_missing = false) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info;
    const int error = errno;
    if (may_be_missing && (error == ENOENT || error == ENOTDIR)) return std::nullopt;
    return std::unexpected(
        schema_error::context_error(files::errno_message(error), "lock " + text::from_utf8_lossy(path.native())));
}

// Adds to `lock` the lock `kind` of what `info` describes, in each lock directory.
Status take_lock(EnvironmentLock& lock, const struct stat& info, std::string_view kind, bool alone,
                 std::chrono::seconds wait, std::stop_token stop) {
    auto dirs = files::open_lock_dirs();
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    for (const auto& dir : *dirs) {
        const fs::path path = dir.path / files::identity_lock_name(kind, info);
        auto held = alone ? files::lock_exclusive(path, wait, stop) : files::lock_shared(path, wait, stop);
        if (!held) return std::unexpected(std::move(held.error()));
        lock.held.emplace_back(std::move(*held), path);
    }
    return {};
}

Result<EnvironmentLock> lock_environment(const fs::path& ai_dir, std::string_view kind, bool alone, std::stop_token stop) {
    auto info = lock_identity(ai_dir);
    if (!info) return std::unexpected(std::move(info.error()));
    EnvironmentLock lock;
    if (auto held = take_lock(lock, **info, kind, alone, WRITER_LOCK_WAIT, stop); !held) {
        return std::unexpected(std::move(held.error()));
    }
    return lock;
}

// The lock of making the repository of environment `id`: by its .ai directory `ai_dir`,
// then by `note_dir`, the directory of this configuration's notes, when given. A backup
// (`backing_up`) needs the .ai directory and waits for the lock; a read takes it only when
// it is free, and without the .ai directory when that is missing.
Result<EnvironmentLock> lock_making(const fs::path& ai_dir, const std::optional<fs::path>& note_dir, std::string_view id,
                                    bool backing_up, std::stop_token stop) {
    const std::chrono::seconds wait = backing_up ? WRITER_LOCK_WAIT : std::chrono::seconds(0);
    EnvironmentLock lock;
    auto ai = lock_identity(ai_dir, !backing_up);
    if (!ai) return std::unexpected(std::move(ai.error()));
    if (*ai) {
        if (auto held = take_lock(lock, **ai, MAKING_LOCK, true, wait, stop); !held) {
            return std::unexpected(std::move(held.error()));
        }
    }
    if (note_dir) {
        auto notes = lock_identity(*note_dir);
        if (!notes) return std::unexpected(std::move(notes.error()));
        const std::string kind = fmt::format("{}-{}", NOTES_LOCK, sha256_hex(id));
        if (auto held = take_lock(lock, **notes, kind, true, wait, stop); !held) {
            return std::unexpected(std::move(held.error()));
        }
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

Task<std::optional<std::string>> Backups::settle_notes(const std::string& id, const fs::path& note_path) {
    auto settled = co_await settle_note(proxy_, *relay_calls_, id, note_path, false, now());
    if (settled && settled->outcome == Settled::Left) co_return settled->what;
    co_return co_await settle_taken_back(proxy_, id, taken_back_path(note_path.parent_path(), id), now());
}

Task<Result<EnvironmentLock>> Backups::making_lock(const BackupTarget& target, std::optional<fs::path> note_dir,
                                                   bool backing_up) {
    auto take = [dir = target.ai_dir, notes = std::move(note_dir), id = target.environment_id, backing_up,
                 stop = stop_waits_.get_token()] { return lock_making(dir, notes, id, backing_up, stop); };
    co_return co_await runtime::spawn_blocking(std::move(take));
}

Task<Result<std::optional<std::string>>> Backups::settle_before_opening(const BackupTarget& target, bool backing_up,
                                                                        Result<fs::path>& note_path,
                                                                        std::optional<Result<EnvironmentLock>>& making) {
    const std::string& id = target.environment_id;
    using Why = std::optional<std::string>;
    auto find_notes = [state_file = settings_.state_file, backing_up]() -> std::optional<Result<NoteDir>> {
        if (!backing_up && !init_notes_kept(state_file)) return std::nullopt;
        return init_note_dir(state_file);
    };
    const auto notes = co_await runtime::spawn_blocking(std::move(find_notes));
    if (!notes) co_return Why{};
    if (*notes && (*notes)->put_aside) {
        MORVANE_WARN("what stood at the name of the backup repository notes was not the daemon's own; put it aside",
                     {{"path", (*notes)->path}, {"reason", *(*notes)->put_aside}});
    }
    if (!*notes) {
        note_path = std::unexpected((*notes).error());
        co_return Why(note_path.error().display());
    }
    note_path = init_note_path((*notes)->path, id);
    auto look = [path = *note_path] { return read_init_note(path); };
    auto noted = co_await runtime::spawn_blocking(std::move(look));
    std::error_code ec;
    const bool taken_back = fs::exists(fs::symlink_status(taken_back_path((*notes)->path, id), ec));
    if (noted && !*noted && !taken_back) co_return Why{};
    // Settled before restic opens the repository: a key of this machine's beside another's
    // config file is one restic may try first, and fail on.
    making.emplace(co_await making_lock(target, (*notes)->path, backing_up));
    if (!*making && stop_.is_set()) co_return std::unexpected(std::move(making->error()));
    if (!*making) co_return Why("the lock of making the repository could not be taken: " + making->error().display());
    co_return co_await settle_notes(id, *note_path);
}

Task<Status> Backups::settle_before_reading(const BackupTarget& target) {
    // Also when the environment's .ai directory is gone (its data lost): a note or a key taken
    // back stays here with this configuration, and is settled under the lock of its notes.
    Result<fs::path> note_path = fs::path();
    std::optional<Result<EnvironmentLock>> making;
    auto settled = co_await settle_before_opening(target, false, note_path, making);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled) {
        MORVANE_WARN("a note of this machine's making of the backup repository is left as it is",
                     {{"environment", target.environment_id}, {"why", **settled}});
    }
    co_return Status{};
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
    auto take_lock = [dir = target.ai_dir, stop = stop_waits_.get_token()] {
        return lock_environment(dir, WRITERS_LOCK, false, stop);
    };
    auto writer = co_await runtime::spawn_blocking(std::move(take_lock));
    // A lock that cannot be taken (its directory refused, or held by a pass for hours) holds
    // up no backup: only this run's pass is put off, as no other writer could be seen.
    if (!writer && stop_.is_set()) co_return std::unexpected(std::move(writer.error()));
    // Before restic runs: it drops from its cache what the listings it gets leave out.
    auto seen = co_await seen_snapshots(record);

    // The lock of making the repository, taken once, when first needed. (A backup that cannot
    // take it goes on without it, as with the writers' lock, but neither settles a note nor
    // makes a repository.)
    Result<fs::path> note_path = fs::path();
    std::optional<Result<EnvironmentLock>> making;
    // Why a note of this machine's `init` of the environment stays, when one does.
    auto settled = co_await settle_before_opening(target, true, note_path, making);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    std::optional<std::string> unsettled = std::move(*settled);

    // (Argument lists and run options are bound before they are awaited: g++ 12 cannot
    // take a braced list in a co_await expression, and ends such a temporary too early.)
    std::vector<std::string> cat_config{"cat", "config"};
    auto config = co_await restic->run_unlocking(std::move(cat_config), id);
    if (!config) co_return std::unexpected(std::move(config.error()));
    interrupted = config->interrupted();
    if (config->repository_missing()) {
        // Made only by one backup of this machine at a time, and only when the repository is
        // still missing once this one may.
        if (!making) {
            std::optional<fs::path> note_dir;
            if (note_path) note_dir = note_path->parent_path();
            making.emplace(co_await making_lock(target, std::move(note_dir), true));
            if (!*making && stop_.is_set()) co_return std::unexpected(std::move(making->error()));
            if (*making) {
                std::vector<std::string> cat_again{"cat", "config"};
                config = co_await restic->run_unlocking(std::move(cat_again), id);
                if (!config) co_return std::unexpected(std::move(config.error()));
                interrupted = config->interrupted();
                // Another backup here may have left a note meanwhile.
                if (config->repository_missing() && note_path) unsettled = co_await settle_notes(id, *note_path);
            }
        }
        if (config->repository_missing()) {
            if (unsettled) co_return schema_error::fail(unsettled_failure(id, note_path.value_or(fs::path()), *unsettled));
            if (auto none = co_await no_repository_stored(proxy_, id); !none) co_return none;
            MORVANE_INFO("creating backup repository", {{"environment", id}});
            std::vector<std::string> init_args{"init"};
            // The key and config file `init` makes are noted before the store may hold them
            // (init_note.hpp).
            struct Noted {
                RelayCalls& calls;
                const std::string& id;
                ~Noted() { calls.unnote_uploads(id); }
            } noted{*relay_calls_, id};
            relay_calls_->note_uploads(id, [path = *note_path, clock = options_.clock](std::string_view upload,
                                                                                      std::string_view bytes) {
                return note_init_upload(path, upload, bytes, clock());
            });
            auto init = co_await restic->run(std::move(init_args));
            interrupted = init && init->interrupted();
            Status made = init ? init->ok("restic init") : Status(std::unexpected(std::move(init.error())));
            const bool config_seen_held =
                relay_calls_->answers(id).config_upload == ControlPlaneAnswers::Upload::Stored;
            const auto settled = co_await settle_note_within(proxy_, *relay_calls_, id, *note_path, config_seen_held,
                                                             interrupted || stop_.is_set(), now());
            // No note: `init` sent nothing on.
            const Settled outcome = settled ? settled->outcome : Settled::Cleared;
            if (outcome == Settled::Left) {
                if (!made) {
                    co_return schema_error::fail(fmt::format("{} ({})", made.error().display(),
                                                             unsettled_failure(id, *note_path, settled->what)));
                }
                co_return schema_error::fail(fmt::format("restic init exited with 0, but the control plane's store does "
                                                         "not hold the repository it made: {}",
                                                         unsettled_failure(id, *note_path, settled->what)));
            }
            if (outcome == Settled::Cleared) {
                if (!made) co_return made;
                co_return schema_error::fail(fmt::format(
                    "restic init exited with 0, but the control plane's store does not hold the repository it made{}",
                    settled ? ": " + settled->what : std::string()));
            }
            if (!made) {
                if (interrupted || !init) co_return made;
                MORVANE_WARN("restic init failed, but the store holds the repository it made; backing up",
                             {{"environment", id}, {"error", made.error()}});
            }
        } else if (auto ok = config->ok("restic cat config"); !ok) {
            if (unsettled) co_return schema_error::fail(unsettled_failure(id, note_path.value_or(fs::path()), *unsettled));
            co_return ok;
        }
    } else if (auto ok = config->ok("restic cat config"); !ok) {
        if (unsettled) {
            co_return schema_error::fail(fmt::format("{}; {}", ok.error().display(),
                                                     unsettled_failure(id, note_path.value_or(fs::path()), *unsettled)));
        }
        co_return ok;
    }
    if (unsettled) {
        // The repository opens: the backup goes on, and the next one settles the note.
        MORVANE_WARN("a note of this machine's making of the backup repository is left as it is",
                     {{"environment", id}, {"why", *unsettled}});
    }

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
