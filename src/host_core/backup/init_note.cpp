#include "host_core/backup/init_note.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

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

}  // namespace

fs::path init_note_path(const fs::path& state_file, std::string_view environment_id) {
    return state_file.parent_path() / fmt::format("backup-init-{}.json", environment_id);
}

Status write_init_note(const fs::path& path, std::string_view key, std::string_view bytes, std::int64_t now_ms) {
    InitNote note{.key = std::string(key), .bytes = {}, .at_ms = now_ms};
    note.bytes.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) fmt::format_to(std::back_inserter(note.bytes), "{:02x}", c);
    auto text = json_record::to_json_pretty(note);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup init note"));
    if (path.has_parent_path()) {
        if (auto made = files::make_directories(path.parent_path()); !made) return made;
    }
    return files::replace_file(path, *text, NOTE_MODE, "json.tmp");
}

Result<std::optional<InitNote>> read_init_note(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<InitNote>{};
    auto text = files::read_state_file(path, NOTE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string context = "decode backup init note " + text::from_utf8_lossy(path.native());
    auto note = json_record::from_json<InitNote>(*text);
    if (!note) return std::unexpected(schema_error::context_error(note.error().display(), context));
    if (!note->key.starts_with("keys/") || !from_hex(note->bytes)) {
        return std::unexpected(schema_error::context_error("no key upload", context));
    }
    return std::optional<InitNote>(std::move(*note));
}

std::string noted_bytes(const InitNote& note) { return from_hex(note.bytes).value_or(std::string{}); }

Status remove_init_note(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(schema_error::context_error(files::errno_message(errno),
                                                       "remove " + text::from_utf8_lossy(path.native())));
}

}  // namespace morvane::host_core::backup
