/*
 * Resolves redirect targets against the request's URL with libcurl's URL parser and accepts them
 * only when scheme, host and port equal the request's. The constructor works out the request's
 * origin once; `follow` compares each resolved target with it and hands one that leads elsewhere
 * to `shown`, which resolves it again and strips it for the error message. A request URL that does
 * not parse leaves the origin empty, and `follow` can then only return an error.
 */
#include "http_client_factory/redirect_rule.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "text/text.hpp"

namespace morvane::http_client_factory {

namespace {

// A target longer than this is cut for the message.
constexpr std::size_t SHOWN_TARGET_CHARS = 512;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// How libcurl reads a request's URL, and a redirect's target against it.
constexpr unsigned REQUEST_URL_FLAGS = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned LOCATION_FLAGS = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// libcurl allocates the text it returns, so it is copied and released with `curl_free` here. A
// part the URL does not have comes back as nothing.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A target the parser refused, shown so that it prints on one line.
std::string quoted(std::string_view location) {
    // The cut comes before the escaping, so that it cannot fall inside an escape sequence.
    const std::string cut = text::truncate_chars(text::from_utf8_lossy(location), SHOWN_TARGET_CHARS);
    return text::escape_quoted(cut) + (cut.size() < location.size() ? "..." : "");
}

// `location` resolved against `request_url` as libcurl resolves a redirect's target; null
// when either does not parse.
Url resolved(const std::string& request_url, std::string_view location) {
    Url target(curl_url());
    // The order matters: libcurl reads the second URL against the one already in the handle. With
    // a request path of `/a/b`, the target `c` becomes `/a/c`.
    if (!target || curl_url_set(target.get(), CURLUPART_URL, request_url.c_str(), REQUEST_URL_FLAGS) != CURLUE_OK ||
        curl_url_set(target.get(), CURLUPART_URL, std::string(location).c_str(), LOCATION_FLAGS) != CURLUE_OK) {
        return nullptr;
    }
    return target;
}

}  // namespace

std::optional<std::string> request_url_host(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), REQUEST_URL_FLAGS) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(parsed.get(), CURLUPART_HOST);
}

RedirectRule::RedirectRule(std::string request_url) : request_url_(std::move(request_url)) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_url_.c_str(), REQUEST_URL_FLAGS) != CURLUE_OK) return;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    // CURLU_DEFAULT_PORT fills in the scheme's port when none is written, so an https URL without
    // a port and one with `:443` have the same origin.
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return;
    origin_ = Origin{lower(std::move(*scheme)), lower(std::move(*host)), std::move(*port)};
}

std::expected<std::string, std::string> RedirectRule::follow(std::string_view location) const {
    Url target = resolved(request_url_, location);
    if (!target) return std::unexpected(quoted(location));
    const auto scheme = part(target.get(), CURLUPART_SCHEME);
    const auto host = part(target.get(), CURLUPART_HOST);
    const auto port = part(target.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // `origin_` was put in lower case by the constructor, so only the target's side is lowered
    // here. A part missing on either side refuses the redirect.
    if (origin_ && scheme && host && port && lower(*scheme) == origin_->scheme && lower(*host) == origin_->host &&
        *port == origin_->port) {
        if (auto url = part(target.get(), CURLUPART_URL)) return std::move(*url);
        return std::unexpected(quoted(location));
    }
    return std::unexpected(shown(location));
}

std::string RedirectRule::shown(std::string_view location) const {
    Url target = resolved(request_url_, location);
    if (!target) return quoted(location);
    // What the message shows leaves out what may carry a credential.
    for (auto hidden : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        // A null value clears the part. The handle belongs to this call, so the URL that `follow`
        // returns keeps its query.
        curl_url_set(target.get(), hidden, nullptr, 0);
    }
    const auto url = part(target.get(), CURLUPART_URL);
    if (!url) return quoted(location);
    return url->size() > SHOWN_TARGET_CHARS ? url->substr(0, SHOWN_TARGET_CHARS) + "..." : *url;
}

}  // namespace morvane::http_client_factory
