#include "host_core/backup/init_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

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
    for (const unsigned char c : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
    return hex;
}

}  // namespace

Result<NoteDir> init_note_dir(const fs::path& state_file) {
    const fs::path dir = state_file.parent_path();
    auto made = files::private_state_subdir(dir, NOTE_DIR);
    if (made) return NoteDir{.path = std::move(*made), .put_aside = std::nullopt};
    // Another user's file, link or directory at the name, in a shared directory: out of the
    // way, where this process may rename it (root may, in a sticky directory).
    auto state = files::open_state_dir(dir);
    if (!state) return std::unexpected(std::move(made.error()));
    struct stat info {};
    if (::fstatat(state->fd.get(), std::string(NOTE_DIR).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_uid == ::geteuid()) {
        return std::unexpected(std::move(made.error()));
    }
    if (!files::put_aside(state->fd.get(), std::string(NOTE_DIR))) return std::unexpected(std::move(made.error()));
    auto fresh = files::private_state_subdir(dir, NOTE_DIR);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return NoteDir{.path = std::move(*fresh), .put_aside = made.error().display()};
}

fs::path init_note_path(const fs::path& note_dir, std::string_view environment_id) {
    return note_dir / fmt::format("{}.json", environment_id);
}

Status note_init_upload(const fs::path& note_path, std::string_view path, std::string_view bytes, std::int64_t now_ms) {
    InitNote note;
    if (path == "config") {
        auto noted = read_init_note(note_path);
        if (!noted) return std::unexpected(std::move(noted.error()));
        if (!*noted) return schema_error::fail("no key of this init is noted");
        note = std::move(**noted);
        note.config = to_hex(bytes);
    } else {
        note = InitNote{.key = std::string(path), .bytes = to_hex(bytes), .config = std::nullopt, .at_ms = now_ms};
    }
    auto text = json_record::to_json_pretty(note);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup init note"));
    return files::replace_file(note_path, *text, NOTE_MODE, "json.tmp");
}

Result<std::optional<InitNote>> read_init_note(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<InitNote>{};
    auto text = files::read_state_file(path, NOTE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string context = "decode backup init note " + text::from_utf8_lossy(path.native());
    auto note = json_record::from_json<InitNote>(*text);
    if (!note) return std::unexpected(schema_error::context_error(note.error().display(), context));
    if (!note->key.starts_with("keys/") || !from_hex(note->bytes) || (note->config && !from_hex(*note->config))) {
        return std::unexpected(schema_error::context_error("no key upload", context));
    }
    return std::optional<InitNote>(std::move(*note));
}

std::string noted_bytes(const InitNote& note) { return from_hex(note.bytes).value_or(std::string{}); }

std::optional<std::string> noted_config(const InitNote& note) {
    if (!note.config) return std::nullopt;
    return from_hex(*note.config);
}

Status remove_init_note(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(schema_error::context_error(files::errno_message(errno),
                                                       "remove " + text::from_utf8_lossy(path.native())));
}

}  // namespace morvane::host_core::backup
