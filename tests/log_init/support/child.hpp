#pragma once
// Runs a piece of code in a forked child whose standard output and standard error are
// chosen by the test: a pipe, a regular file, or a pseudo-terminal. The child's
// standard output is collected (carriage returns that a terminal adds are removed).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::test {

enum class Stream { Pipe, File, Terminal };

struct EnvVar {
    const char* name;
    std::optional<std::string> value;  // nothing: unset
};

struct ChildResult {
    int exit_status = -1;
    std::string out;
};

ChildResult run_in_child(Stream stdout_kind, Stream stderr_kind, const std::vector<EnvVar>& env,
                         const std::function<void()>& body);

}  // namespace morvane::test
