#pragma once
// The note a first backup keeps on this machine while its `init` makes an environment's
// repository: restic uploads the key first and the config file after it, and a run killed
// between the two (kill -9, a power cut, the OOM killer) leaves the store with a key and no
// config file. The store alone cannot tell such a key from another machine's, and with a key
// there no backup makes the repository again; the note says the key is this machine's own
// half-made `init`, with the bytes it uploaded, so that the next backup of the environment
// here may take it back.
//
// One file per environment beside backups.json, "backup-init-{environment id}.json":
//
//   {"key": "keys/3f9c...", "bytes": "7b226372...", "at_ms": 1765000000000}
//
// written whole (replace_file: flushed and its directory synced) before the key's upload
// goes on to the control plane, and removed once the run ends with the repository made or
// with nothing of its own left in the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_record/json_record.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

struct InitNote {
    std::string key;        // "keys/{name}"
    std::string bytes;      // the key's bytes as uploaded, lower-case hex
    std::int64_t at_ms = 0; // when the upload was noted

    bool operator==(const InitNote&) const = default;
};

constexpr auto json_shape(json_record::Of<InitNote>) {
    using R = InitNote;
    using json_record::field;
    return json_record::record<R>("InitNote", field("key", &R::key), field("bytes", &R::bytes), field("at_ms", &R::at_ms));
}

// The note's path for `environment_id`, beside `state_file` (backups.json).
std::filesystem::path init_note_path(const std::filesystem::path& state_file, std::string_view environment_id);

// Writes the note of the key upload `key` with `bytes` (as uploaded), replacing any other.
// Failures: "encode backup init note", replace_file's.
Status write_init_note(const std::filesystem::path& path, std::string_view key, std::string_view bytes,
                       std::int64_t now_ms);

// The note at `path`, or nothing when there is none. Failures: read_state_file's, "decode
// backup init note {path}" (also for bytes that are no hex).
Result<std::optional<InitNote>> read_init_note(const std::filesystem::path& path);

// The key's bytes a note holds.
std::string noted_bytes(const InitNote& note);

// Removes the note; one that is not there is fine. Failure: "remove {path}".
Status remove_init_note(const std::filesystem::path& path);

}  // namespace morvane::host_core::backup
