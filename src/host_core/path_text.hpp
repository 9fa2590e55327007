#pragma once
// How a path reads in messages and logs.

#include <filesystem>
#include <string>

#include "text/text.hpp"

namespace morvane::host_core {

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(path.native()); }

}  // namespace morvane::host_core
