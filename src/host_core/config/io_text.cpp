#include "host_core/config/io_text.hpp"

#include "text/text.hpp"

#include <system_error>

namespace morvane::host_core::config {

std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(path.native()); }

std::string os_error_text(int err) {
    return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

}  // namespace morvane::host_core::config
