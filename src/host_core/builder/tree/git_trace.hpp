#pragma once
// Where a git run was redirected. The builder's git follows no redirect (it would carry
// the repository's authorization header to the host redirected to, and build what that
// host sends), and git's own message names only the status. So each network git run of
// the builder writes curl's trace of the exchange, without bodies and with git's
// redaction of credentials, into an anonymous memory file that only the daemon and that
// git hold; the redirect's target is read from the response headers there.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/builder/process.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// An anonymous file for one git run's trace, and the variables that send the trace to it
// once the child has it as descriptor `child_fd`.
struct GitTrace {
    UniqueFd file;

    static Result<GitTrace> create();
    std::vector<std::pair<std::string, std::string>> env(int child_fd) const;
    // The target of the last redirect answered to the run (the Location header of a 3xx
    // response), as text fit for a message; absent when there was none.
    std::optional<std::string> redirect() const;
};

// The same from the text of a trace.
std::optional<std::string> redirect_in_trace(std::string_view trace);

}  // namespace morvane::host_core::builder
