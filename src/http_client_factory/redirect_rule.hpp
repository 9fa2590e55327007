#pragma once
// Whether a redirect keeps to the origin a request was made for: the same scheme, host and
// port, as libcurl's own URL parser reads them (a relative target resolved against the
// request's URL, a missing port as the scheme's default, scheme and host without regard
// to case). A host is compared by name: "localhost" is not "127.0.0.1", even where both
// lead to the same server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::http_client_factory {

// The host of a request's URL as libcurl reads it, with the flags a request's URL is read
// with (an IPv6 address in brackets, without its zone); nothing when libcurl refuses the URL.
std::optional<std::string> request_url_host(const std::string& url);

class RedirectRule {
public:
    explicit RedirectRule(std::string request_url);

    // Where a redirect to `location` (the target libcurl read from the answer) leads when
    // it keeps to the request's origin: the resolved URL as the parser writes it, to be
    // requested next. Otherwise the target as an error may name it: the resolved URL
    // without user information, query or fragment, or, for a target that does not parse,
    // its text quoted and cut. A request whose own URL does not parse has no origin to
    // keep to, and every redirect of it is refused.
    std::expected<std::string, std::string> follow(std::string_view location) const;
    // The target of a redirect to `location` as an error names it (see `follow`), wherever
    // it leads.
    std::string shown(std::string_view location) const;

private:
    struct Origin {
        std::string scheme;
        std::string host;
        std::string port;
    };

    std::string request_url_;
    std::optional<Origin> origin_;
};

}  // namespace morvane::http_client_factory
