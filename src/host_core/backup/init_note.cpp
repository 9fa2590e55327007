/*
 * Keeps an environment's two JSON state files, the init note and the list of keys taken back, in
 * one private directory. A caller gets that directory from init_note_dir, builds a path in it, and
 * passes the path to the reading, writing and removing functions. Uploaded bytes travel as hex so
 * that they fit in JSON text; reading a note checks that the hex decodes, and noted_bytes and
 * noted_config rely on that check. A key has to be noted before its config file, since the config
 * is added to the note already on disk.
 */
#include "host_core/backup/init_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "host_core/backup/relay.hpp"
#include "host_core/files/cache_dir.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

// A key file of restic's is a few hundred bytes.
constexpr std::size_t NOTE_LIMIT = 256 * 1024;
// The key's bytes are the encrypted master key: for this user alone.
constexpr mode_t NOTE_MODE = 0600;
// The notes' directory beside backups.json.
constexpr std::string_view NOTE_DIR = "backup-init";

// Strict reverse of to_hex: an odd length, an upper-case digit or any other character gives
// nullopt, while empty text gives empty bytes. For example "7b" becomes (7 << 4) | 11 = 123, the
// character "{".
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Padding to two digits keeps the pairs aligned for from_hex: byte 10 is written "0a", not
    // "a".
    for (const unsigned char c : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
    return hex;
}

}  // namespace

bool init_notes_kept(const fs::path& state_file) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as something standing there. So does
    // a lookup that fails for another reason than absence, such as a denied permission: false
    // means the name was found to be free.
    return fs::symlink_status(state_file.parent_path() / NOTE_DIR, ec).type() != fs::file_type::not_found;
}

Result<NoteDir> init_note_dir(const fs::path& state_file) {
    const fs::path dir = state_file.parent_path();
    auto made = files::private_state_subdir(dir, NOTE_DIR);
    if (made) return NoteDir{.path = std::move(*made), .put_aside = std::nullopt};
    // Another user's file, link or directory at the name, in a shared directory where they may
    // make it again the moment it is gone: a private directory is made under a name no one
    // knows, and put at the name in one step, over what stands there where this process may
    // (root may, in a sticky directory). What that swaps out is removed as far as it can be.
    auto state = files::open_state_dir(dir);
    // From here until the new directory is placed, each failure returns the first refusal in
    // `made`, which tells why the directory could not be used, rather than the error of the
    // attempted repair.
    if (!state) return std::unexpected(std::move(made.error()));
    const int at = state->fd.get();
    const std::string name(NOTE_DIR);
    struct stat info {};
    // An entry this user owns is never swapped out: its refusal goes back to the caller and its
    // contents stay. When nothing can be examined at the name, the work goes on, as the name may
    // have become free.
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_uid == ::geteuid()) {
        return std::unexpected(std::move(made.error()));
    }
    auto suffix = random_hex(12);
    if (!suffix) return std::unexpected(std::move(made.error()));
    const std::string fresh = fmt::format("{}.new-{}", name, *suffix);
    // mkdirat fails on a name that exists, so a directory somebody else made under `fresh` is not
    // adopted.
    if (::mkdirat(at, fresh.c_str(), 0700) != 0) return std::unexpected(std::move(made.error()));
    bool placed = false;
    // A free name is taken by the plain rename, an occupied one by the exchange. If the occupant
    // vanishes between the two calls, the exchange fails with ENOENT and the next round tries the
    // free name again; any other error ends the loop at once.
    for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
        if (::renameat2(at, fresh.c_str(), at, name.c_str(), RENAME_NOREPLACE) == 0) {
            placed = true;
        } else if (errno == EEXIST && ::renameat2(at, fresh.c_str(), at, name.c_str(), RENAME_EXCHANGE) == 0) {
            // After the exchange `fresh` names what stood at the notes' name before. A failed
            // removal does not undo the placing.
            files::remove_tree(at, fresh);
            placed = true;
        } else if (errno != ENOENT) {
            break;
        }
    }
    // The new directory still stands empty under its random name, so it is removed before the
    // refusal is returned.
    if (!placed) {
        ::unlinkat(at, fresh.c_str(), AT_REMOVEDIR);
        return std::unexpected(std::move(made.error()));
    }
    // The placed directory has to pass the same check as any other, since the name may have
    // changed hands again after the rename. `made` has not been moved from on this path, so its
    // error can still serve as the reason in `put_aside`.
    auto ours = files::private_state_subdir(dir, NOTE_DIR);
    if (!ours) return std::unexpected(std::move(ours.error()));
    return NoteDir{.path = std::move(*ours), .put_aside = made.error().display()};
}

fs::path init_note_path(const fs::path& note_dir, std::string_view environment_id) {
    return note_dir / fmt::format("{}.json", environment_id);
}

// Any path other than "config" is taken as a key. Adding the config reads the note, changes that
// one field and rewrites the whole file, so a key noted at 1000 and a config at 2000 leave `at_ms`
// at 1000.
Status note_init_upload(const fs::path& note_path, std::string_view path, std::string_view bytes, std::int64_t now_ms) {
    InitNote note;
    if (path == "config") {
        auto noted = read_init_note(note_path);
        if (!noted) return std::unexpected(std::move(noted.error()));
        // The outer result tells of a failed read, the inner optional of a missing note; both must
        // hold before the note is used.
        if (!*noted) return schema_error::fail("no key of this init is noted");
        note = std::move(**noted);
        note.config = to_hex(bytes);
    } else {
        // `config` starts empty, so the config file of an earlier key cannot end up beside this
        // one.
        note = InitNote{.key = std::string(path), .bytes = to_hex(bytes), .config = std::nullopt, .at_ms = now_ms};
    }
    auto text = json_record::to_json_pretty(note);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup init note"));
    return files::replace_file(note_path, *text, NOTE_MODE, "json.tmp");
}

Result<std::optional<InitNote>> read_init_note(const fs::path& path) {
    std::error_code ec;
    // Only a missing entry means "no note" here, not a link whose target is missing: the link is
    // not followed, so it goes on to read_state_file.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<InitNote>{};
    auto text = files::read_state_file(path, NOTE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string context = "decode backup init note " + text::from_utf8_lossy(path.native());
    auto note = json_record::from_json<InitNote>(*text);
    if (!note) return std::unexpected(schema_error::context_error(note.error().display(), context));
    // The decoded bytes are dropped; this only proves that both hex fields decode, so a damaged
    // note fails here instead of turning into empty bytes later.
    if (!note->key.starts_with("keys/") || !from_hex(note->bytes) || (note->config && !from_hex(*note->config))) {
        return std::unexpected(schema_error::context_error("no key upload", context));
    }
    return std::optional<InitNote>(std::move(*note));
}

// The empty fallback is not reached for a note from read_init_note, which has checked the hex; it
// applies to an InitNote built elsewhere with bad hex.
std::string noted_bytes(const InitNote& note) { return from_hex(note.bytes).value_or(std::string{}); }

std::optional<std::string> noted_config(const InitNote& note) {
    // Absent and empty differ: no `config` gives nullopt, while a `config` of "" gives a present
    // value of zero bytes.
    if (!note.config) return std::nullopt;
    return from_hex(*note.config);
}

Status remove_init_note(const fs::path& path) {
    // A missing file counts as success, so removal can be repeated after an interrupted run.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(schema_error::context_error(files::errno_message(errno),
                                                       "remove " + text::from_utf8_lossy(path.native())));
}

fs::path taken_back_path(const fs::path& note_dir, std::string_view environment_id) {
    return note_dir / fmt::format("{}.taken-back.json", environment_id);
}

Result<TakenBack> read_taken_back(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return TakenBack{};
    auto text = files::read_state_file(path, NOTE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string context = "decode backup keys taken back " + text::from_utf8_lossy(path.native());
    auto taken = json_record::from_json<TakenBack>(*text);
    if (!taken) return std::unexpected(schema_error::context_error(taken.error().display(), context));
    for (const auto& entry : taken->keys) {
        // The search starts at 5, just past "keys/", so "keys/ab" passes and "keys/a/b" does not.
        // One bad name refuses the whole list.
        if (!entry.key.starts_with("keys/") || entry.key.find('/', 5) != std::string::npos) {
            return std::unexpected(schema_error::context_error("a name outside keys/", context));
        }
    }
    return std::move(*taken);
}

Status write_taken_back(const fs::path& path, const TakenBack& taken) {
    // An empty list and a missing file are the same state: read_taken_back gives an empty
    // TakenBack for a path that is not there.
    if (taken.keys.empty()) return remove_init_note(path);
    auto text = json_record::to_json_pretty(taken);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup keys taken back"));
    return files::replace_file(path, *text, NOTE_MODE, "json.tmp");
}

}  // namespace morvane::host_core::backup
