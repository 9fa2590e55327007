#pragma once
// How paths read in the configuration's error texts.

#include <filesystem>
#include <string>

#include "host_core/path_text.hpp"

namespace morvane::host_core::config {

using host_core::path_text;

// The path as one word a POSIX shell reads back unchanged: as it is when it holds only
// letters, digits and "_@%+=:,./-", else between single quotes.
std::string shell_word(const std::filesystem::path& path);

// Added to the refusal of a configuration file another user could have written: the
// `config` commands refuse it as `run` does, so only the owner or mode can mend it.
inline constexpr const char* CONFIG_SET_CANNOT_MEND = "; `config set` cannot mend it, as it refuses the file too";

}  // namespace morvane::host_core::config
