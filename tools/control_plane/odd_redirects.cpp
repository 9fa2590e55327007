#include "control_plane/odd_redirects.hpp"

#include <fmt/format.h>

namespace morvane::control_plane {

namespace {

// An answer of `head` lines with `location` put in for "{}", ended by `eol`, and no body.
// The server closes the connection after a raw answer, and the answer says so: a client
// that took it for one it may reuse could send its next request into the closing
// connection and fail for that rather than for the redirect.
OddRedirect form(const char* name, std::vector<std::string> head, std::string eol = "\r\n") {
    return {name, [head = std::move(head), eol = std::move(eol)](const std::string& location) {
                std::string bytes;
                for (const auto& line : head) bytes += fmt::format(fmt::runtime(line), location) + eol;
                return Answer::raw(bytes + "Connection: close" + eol + "Content-Length: 0" + eol + eol);
            }};
}

}  // namespace

std::vector<OddRedirect> odd_redirects() {
    return {
        form("two blanks before the status", {"HTTP/1.1  307 Moved", "Location: {}"}),
        form("a blank before the colon of an earlier Location", {"HTTP/1.1 307 Moved", "Location : /same", "Location: {}"}),
        form("an empty Location first", {"HTTP/1.1 302 Found", "Location:   ", "Location: {}"}),
        form("lines ended by a line feed alone", {"HTTP/1.1 302 Found", "Location: {}"}, "\n"),
        form("no reason phrase", {"HTTP/1.0 308", "Location: {}"}),
        form("a 3xx code without a name", {"HTTP/1.1 399 Elsewhere", "location:\t{}"}),
        form("after an interim answer", {"HTTP/1.1 100 Continue", "", "HTTP/1.1 303 See Other", "Location: {}"}),
    };
}

}  // namespace morvane::control_plane
