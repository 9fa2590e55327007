#pragma once
// restic writes for a terminal now and then even when its output is a pipe ("\x1b[2K"
// before its messages, to clear a progress line). Such control sequences have no place in
// an error text, a record or a log line.

#include <string>
#include <string_view>

namespace morvane::host_core::backup {

// `text` (valid UTF-8) without terminal control: escape sequences (CSI "ESC [ ... final",
// strings such as OSC "ESC ] ... BEL or ESC \", two-character escapes), the C1 controls
// U+0080 to U+009F with the parameters or string a C1 CSI or OSC carries, DEL, and the C0
// controls other than tab.
std::string strip_terminal_controls(std::string_view text);

}  // namespace morvane::host_core::backup
