// What a command prints, on standard output.

#include <cerrno>
#include <cstdio>

#include "host_core/commands/commands.hpp"
#include "host_core/files/replace_file.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

Status print(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return {};
    // The reader has all it wanted (`| head`) and closed the pipe: as with other tools,
    // that is no error of the command's.
    if (errno == EPIPE) return {};
    const int err = errno;
    return schema_error::fail(err == 0 ? std::string("write to standard output")
                                       : "write to standard output (" + files::errno_message(err) + ")");
}

Status print_escaped(std::string_view text) { return print(text::escape_controls(text, true)); }

}  // namespace morvane::host_core::commands
