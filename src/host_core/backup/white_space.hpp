#pragma once
// Unicode white space, for trimming texts that come from restic and the control plane.

#include <string_view>

namespace morvane::host_core::backup {

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace morvane::host_core::backup
