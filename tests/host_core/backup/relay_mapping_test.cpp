// How the relay maps restic's requests to backup-proxy calls and the proxy's replies
// back to responses, and the credential it draws.

#include <gtest/gtest.h>

#include <set>

#include "host_core/backup/relay.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;

// Fills RelayRequest in field order and leaves the third field unset, so no case here depends on
// it. The body is always "body", which every expected call repeats as its last field.
RelayRequest request(std::string method, std::string target, std::optional<std::string> range = {},
                     std::optional<std::string> accept = {}) {
    return RelayRequest{std::move(method), std::move(target), std::nullopt, std::move(range), std::move(accept), "body"};
}

TEST(RelayCall, PathQueryRangeAndAcceptBecomeTheCall) {
    struct Case {
        const char* name;
        RelayRequest in;
        BackupCall expected;
    };
    const std::string v2(REST_V2_MEDIA_TYPE);
    // Expected fields run environment, method, path, query, range, accept, body. For
    // "/env-1/?create=true" the first segment gives env-1, nothing follows its slash, so the path
    // is empty, and the query loses its question mark. Accept is reduced rather than copied: a
    // list that holds the v2 type becomes that type alone, without ";q=1", and any other list
    // becomes empty.
    const std::vector<Case> cases = {
        {"repository creation", request("POST", "/env-1/?create=true"), {"env-1", "POST", "", "create=true", "", "", "body"}},
        {"object", request("GET", "/e_2/data/0a1b"), {"e_2", "GET", "data/0a1b", "", "", "", "body"}},
        {"id alone", request("HEAD", "/e1"), {"e1", "HEAD", "", "", "", "", "body"}},
        {"listing keeps its slash", request("GET", "/e1/keys/"), {"e1", "GET", "keys/", "", "", "", "body"}},
        {"range forwarded unchanged", request("GET", "/e1/data/ab", "bytes=10-19"),
         {"e1", "GET", "data/ab", "", "bytes=10-19", "", "body"}},
        {"v2 among several media types", request("GET", "/e1/index/", {}, "text/plain, " + v2 + ";q=1, */*"),
         {"e1", "GET", "index/", "", "", v2, "body"}},
        {"accept without v2", request("GET", "/e1/index/", {}, "application/json"),
         {"e1", "GET", "index/", "", "", "", "body"}},
        {"non-ASCII range dropped", request("GET", "/e1/config", "bytes=\x80"), {"e1", "GET", "config", "", "", "", "body"}},
        {"extension method as received", request("PURGE", "/e1/locks/aa"), {"e1", "PURGE", "locks/aa", "", "", "", "body"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = relay_call(c.in);
        // Stops before the dereference below, which needs a value.
        ASSERT_TRUE(call);
        EXPECT_EQ(*call, c.expected);
    }
}

TEST(RelayCall, PathsWithoutAValidEnvironmentNameNoRepository) {
    // Each target breaks one rule for the first segment: it is empty, lacks the leading slash,
    // starts with a hyphen, holds a percent sign or a dot, or is 129 characters long.
    // "/e%31/config" shows that escapes are not decoded first, since %31 would give the valid id
    // e1. The last entry is a full URL, which is refused although its path alone would do.
    const std::vector<std::string> targets = {
        "/", "", "e1/config", "//config", "/-e1/config", "/e%31/config", "/e.1/config", "/" + std::string(129, 'a'),
        "http://127.0.0.1/e1/config",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(relay_call(request("GET", target)));
    }
    // The other side of the length limit: 128 characters still name an environment, while 129
    // above do not.
    EXPECT_TRUE(relay_call(request("GET", "/" + std::string(128, 'a'))));
}

TEST(RelayResponse, ReplyBecomesRestsResponse) {
    struct Case {
        const char* name;
        const char* method;
        BackupReply reply;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool explicit_length;
    };
    // Reply fields run status, content type, content range, object size, body. HEAD drops the body
    // and reports the size the proxy gave, so "1234" becomes content-length although "ignored" has
    // 7 bytes; without a size there is no such header and explicit_length stays false. Statuses
    // 1000 and 42 cannot be sent as HTTP and turn into 502 with the body kept, whereas 404 is
    // passed on as it came.
    const std::vector<Case> cases = {
        {"HEAD takes the object size", "HEAD", {200, "application/octet-stream", {}, "1234", "ignored"}, 200,
         {{"content-type", "application/octet-stream"}, {"content-length", "1234"}}, "", true},
        {"HEAD without a size", "HEAD", {200, {}, {}, {}, "ignored"}, 200, {}, "", false},
        {"partial content", "GET", {206, "application/octet-stream", "bytes 0-3/10", {}, "abcd"}, 206,
         {{"content-type", "application/octet-stream"}, {"content-range", "bytes 0-3/10"}}, "abcd", false},
        {"not found passes through", "GET", {404, "text/plain", {}, {}, "no such object"}, 404,
         {{"content-type", "text/plain"}}, "no such object", false},
        {"status out of range", "GET", {1000, {}, {}, {}, "x"}, 502, {}, "x", false},
        {"status below range", "GET", {42, {}, {}, {}, "x"}, 502, {}, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = relay_response(c.method, c.reply);
        EXPECT_EQ(response.status, c.status);
        // The whole list is compared, so an extra header or a changed order fails too.
        EXPECT_EQ(response.headers, c.headers);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.explicit_length, c.explicit_length);
    }
}

TEST(RelayCredential, FreshLowerHexPasswordAndBasicHeader) {
    std::set<std::string> seen;
    // Sixteen random bytes give 32 hex digits. With 128 random bits a repeat within eight draws is
    // practically impossible, so a smaller set means the draws are not random.
    for (int i = 0; i < 8; ++i) {
        auto hex = random_hex(16);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->size(), 32u);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
        seen.insert(*hex);
    }
    EXPECT_EQ(seen.size(), 8u);
    // The encoded text is user, colon, password: 5 + 1 + 32 = 38 bytes. That leaves two bytes in
    // the last group of three, hence the single "=" at the end.
    EXPECT_EQ(basic_authorization("hostd", "0123456789abcdef0123456789abcdef"),
              "Basic aG9zdGQ6MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
}

}  // namespace
}  // namespace morvane::host_core::backup
