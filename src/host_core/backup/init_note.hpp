#pragma once
// The note a first backup keeps on this machine while its `init` makes an environment's
// repository. restic uploads the key first and the config file after it, and the store may
// be left with either half alone: a run killed between the two (kill -9, a power cut, the
// OOM killer) leaves the key; an upload of the config file whose answer was lost, or that a
// slow store takes after the run is gone, lands later. The store alone cannot tell such a
// key from another machine's, and a key without its config file keeps every backup from
// making the repository, while a config file without its key opens for no one. The note
// holds both halves as restic sent them, so that the next backup here completes the
// repository from it, or takes back a key whose config file was never sent.
//
// One file per environment, "{environment id}.json" in the private directory "backup-init"
// (0700, the daemon's user's) beside backups.json: no other user can add a name there, as
// they may beside backups.json in a shared directory.
//
//   {"key": "keys/3f9c...", "bytes": "7b226372...", "config": "a3b1...", "at_ms": 1765000000000}
//
// The key's bytes are written (replace_file: flushed and its directory synced) before the
// key's upload goes on to the control plane, and the config file's bytes are added the same
// way before its upload goes on; a note without "config" says no config file of this `init`
// was ever sent. The note goes once this machine saw the repository whole (the config file
// and the key read back as noted), or saw nothing of it left in the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record/json_record.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

struct InitNote {
    std::string key;                    // "keys/{name}"
    std::string bytes;                  // the key's bytes as uploaded, lower-case hex
    std::optional<std::string> config;  // the config file's bytes as uploaded, lower-case hex
    std::int64_t at_ms = 0;             // when the key's upload was noted

    bool operator==(const InitNote&) const = default;
};

constexpr auto json_shape(json_record::Of<InitNote>) {
    using R = InitNote;
    using json_record::field;
    return json_record::record<R>("InitNote", field("key", &R::key), field("bytes", &R::bytes),
                                  field("config", &R::config).skip_if_absent(), field("at_ms", &R::at_ms));
}

// The directory of the notes, "backup-init" beside `state_file` (backups.json): made when
// missing, and held to files::private_state_subdir's rule. Another user's file, link or
// directory at its name (in a shared directory, where anyone may add names) is swapped in
// one step for a private directory made under a random name, when this process may rename
// it, and removed as far as it can be. Failures: those of files::private_state_subdir.
struct NoteDir {
    std::filesystem::path path;
    std::optional<std::string> put_aside;  // why what stood at the name was put aside, when it was
};
Result<NoteDir> init_note_dir(const std::filesystem::path& state_file);

// Whether anything stands at the name of the notes' directory beside `state_file`: where
// nothing does, no note was ever kept there.
bool init_notes_kept(const std::filesystem::path& state_file);

// The note's path for `environment_id` in `note_dir`.
std::filesystem::path init_note_path(const std::filesystem::path& note_dir, std::string_view environment_id);

// Notes the upload of `path` ("keys/{name}" or "config") with `bytes` (as uploaded): a key
// starts a new note, replacing any other; the config file is added to the note of its key.
// Failures: "no key of this init is noted" (a config file before any key), "encode backup
// init note", read_init_note's, replace_file's.
Status note_init_upload(const std::filesystem::path& note_path, std::string_view path, std::string_view bytes,
                        std::int64_t now_ms);

// The note at `path`, or nothing when there is none. Failures: read_state_file's, "decode
// backup init note {path}" (also for bytes that are no hex).
Result<std::optional<InitNote>> read_init_note(const std::filesystem::path& path);

// The key's bytes a note holds.
std::string noted_bytes(const InitNote& note);
// The config file's bytes a note holds, when it holds them.
std::optional<std::string> noted_config(const InitNote& note);

// Removes the note; one that is not there is fine. Failure: "remove {path}".
Status remove_init_note(const std::filesystem::path& path);

// The keys of this machine's `init`s that a settle took back, or found gone, while their
// upload may still land: a slow store takes an upload after its client has gone (killed, or
// given up at the call's limit). A key stored so, alone, keeps every backup from making the
// repository; beside the config file of a later `init` it is a second key of the password to
// another master key, which restic may try first and fail on. Each stays here by name, and
// every settle of the environment on this machine takes it back again when a listing names
// it, until listings have left it out for as long as an upload can take. They lie beside the
// note, in "{environment id}.taken-back.json", as a new `init` replaces the note.
//
//   {"keys": [{"key": "keys/3f9c...", "absent_since_ms": 1765000000000}]}
struct TakenBackKey {
    std::string key;                  // "keys/{name}"
    std::int64_t absent_since_ms = 0;  // since when no listing has named it

    bool operator==(const TakenBackKey&) const = default;
};

constexpr auto json_shape(json_record::Of<TakenBackKey>) {
    using R = TakenBackKey;
    using json_record::field;
    return json_record::record<R>("TakenBackKey", field("key", &R::key), field("absent_since_ms", &R::absent_since_ms));
}

struct TakenBack {
    std::vector<TakenBackKey> keys{};

    bool operator==(const TakenBack&) const = default;
};

constexpr auto json_shape(json_record::Of<TakenBack>) {
    using R = TakenBack;
    using json_record::field;
    return json_record::record<R>("TakenBack", field("keys", &R::keys));
}

// The path of the keys taken back for `environment_id` in `note_dir`.
std::filesystem::path taken_back_path(const std::filesystem::path& note_dir, std::string_view environment_id);

// The keys taken back at `path`; none when there is no file. Failures: read_state_file's,
// "decode backup keys taken back {path}" (also for a name outside keys/).
Result<TakenBack> read_taken_back(const std::filesystem::path& path);

// Writes `taken` to `path` (replace_file), or removes the file when it names no key.
// Failures: "encode backup keys taken back", replace_file's, remove_init_note's.
Status write_taken_back(const std::filesystem::path& path, const TakenBack& taken);

}  // namespace morvane::host_core::backup
