#include "host_core/backup/records.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "json_record/json_record.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

Result<RecordMap> read_records(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(schema_error::context_error(std::error_code(errno, std::generic_category()),
                                                           fmt::format("read {}", path.string())));
    }
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        return std::unexpected(schema_error::context_error(std::string("read error"), fmt::format("read {}", path.string())));
    }
    auto records = json_record::from_json<RecordMap>(text);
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
