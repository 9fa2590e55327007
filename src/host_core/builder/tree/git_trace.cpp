#include "host_core/builder/tree/git_trace.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/prepare.hpp"
#include "host_core/os_error.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace {

// The redirect ends a run, so its answer is at the end of the trace; a longer trace is
// read from this far before its end.
constexpr std::size_t TRACE_TAIL_BYTES = 1024 * 1024;
// A redirect target longer than this is cut for the message.
constexpr std::size_t SHOWN_TARGET_BYTES = 512;

constexpr std::string_view RECEIVED_HEADER = "<= Recv header:";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A redirect target as a message may show it: no user information, no control
// characters, bounded.
std::string shown_target(std::string_view location) {
    std::string text = redact_userinfo(text::from_utf8_lossy(location.substr(0, SHOWN_TARGET_BYTES)));
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    std::replace_if(text.begin(), text.end(), control, '?');
    if (location.size() > SHOWN_TARGET_BYTES) text += "...";
    return text;
}

}  // namespace

std::optional<std::string> redirect_in_trace(std::string_view trace) {
    std::optional<std::string_view> found;
    bool redirecting = false;  // the response being read has a 3xx status
    while (!trace.empty()) {
        const auto end = trace.find('\n');
        std::string_view line = trace.substr(0, end);
        trace.remove_prefix(end == std::string_view::npos ? trace.size() : end + 1);
        const auto at = line.find(RECEIVED_HEADER);
        if (at == std::string_view::npos) continue;
        const std::string_view header = trim_whitespace(line.substr(at + RECEIVED_HEADER.size()));
        if (header.starts_with("HTTP/")) {
            const auto space = header.find(' ');
            const std::string_view code = space == std::string_view::npos ? "" : header.substr(space + 1, 3);
            redirecting = code.size() == 3 && code[0] == '3' && std::isdigit(static_cast<unsigned char>(code[1])) &&
                          std::isdigit(static_cast<unsigned char>(code[2]));
        } else if (redirecting && starts_with_nocase(header, "location:")) {
            const std::string_view target = trim_whitespace(header.substr(9));
            if (!target.empty()) found = target;
        }
    }
    if (!found) return std::nullopt;
    return shown_target(*found);
}

Result<GitTrace> GitTrace::create() {
    const int fd = ::memfd_create("git-trace", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(schema_error::context_error(last_error(), "create git trace"));
    return GitTrace{UniqueFd(fd)};
}

std::vector<std::pair<std::string, std::string>> GitTrace::env(int child_fd) const {
    return {{"GIT_TRACE_CURL", fmt::format("{}", child_fd)},
            {"GIT_TRACE_CURL_NO_DATA", "1"},
            {"GIT_TRACE_REDACT", "1"}};
}

std::optional<std::string> GitTrace::redirect() const {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || info.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t from = size > TRACE_TAIL_BYTES ? size - TRACE_TAIL_BYTES : 0;
    std::string tail(size - from, '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(file.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    // A line cut at the start of the tail is no header line.
    std::string_view lines = tail;
    if (from > 0) lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));
    return redirect_in_trace(lines);
}

}  // namespace morvane::host_core::builder
