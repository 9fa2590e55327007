#include "host_core/backup/records.hpp"

#include <system_error>

#include <fmt/format.h>

#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "json_record/json_record.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

Result<RecordMap> read_records(const fs::path& path) {
    auto text = files::read_replaced_file(path, files::STATE_FILE_LIMIT);
    if (!text) return std::unexpected(std::move(text.error()));
    auto records = json_record::from_json<RecordMap>(*text);
    if (!records) return std::unexpected(schema_error::context_error(records.error().display(), "decode backup state"));
    return std::move(*records);
}

Status write_records(const fs::path& path, const RecordMap& records) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("create {}", path.parent_path().string())));
    }
    auto text = json_record::to_json_pretty(records);
    if (!text) return std::unexpected(schema_error::context_error(text.error().display(), "encode backup state"));
    return files::replace_file(path, *text, files::READABLE_FILE_MODE, "json.tmp");
}

fs::path set_aside_path(const fs::path& path, std::int64_t now_ms) {
    return fs::path(fmt::format("{}.unreadable-{}", path.string(), now_ms));
}

}  // namespace morvane::host_core::backup
