// Registry credentials for pulls: the registry an image names, the entry of the publish
// settings' Docker configuration that applies to it, the header the engine reads, and
// error texts that never show a credential.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "host_core/docker/credentials.hpp"
#include "host_core/docker/publish_logins.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {
namespace {

// The part before the first slash is a host only if it contains a dot or a colon, or is exactly
// "localhost". So "myhost/app" and "LOCALHOST/app" fall back to the public registry, and so does
// "alpine:3", whose colon starts a tag because there is no slash.
TEST(RegistryHost, IsTheFirstPartOnlyWhenItNamesAHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alpine:3", "index.docker.io"},
        {"library/alpine", "index.docker.io"},
        {"redis", "index.docker.io"},
        {"myhost/app", "index.docker.io"},
        {"/app", "index.docker.io"},
        {"reg.example/team/app:1", "reg.example"},
        {"localhost:5000/app", "localhost:5000"},
        {"localhost/app", "localhost"},
        {"127.0.0.1:5391/team/app@sha256:00", "127.0.0.1:5391"},
        {"LOCALHOST/app", "index.docker.io"},
    };
    for (const auto& [image, host] : cases) EXPECT_EQ(registry_host(image), host) << image;
}

dpod_record::HomeBuilderPublish publish(std::string config) {
    dpod_record::HomeBuilderPublish p;
    p.docker_config_json = std::move(config);
    return p;
}

// Covers settings that can be read. Finding no usable entry is a success with an empty result, so
// a pull can go on without credentials; errors are left to the next test.
TEST(RegistryCredentials, TakeTheFirstMatchingEntryInKeyOrder) {
    struct Case {
        std::string name;
        std::string config;
        std::string image;
        std::optional<DockerCredentials> expected;
    };
    // The server is the host taken from the image, not the key as written or the entry's own
    // serveraddress.
    const auto user_pass = [](std::string user, std::string pass, std::string server) {
        DockerCredentials c;
        c.username = std::move(user);
        c.password = std::move(pass);
        c.serveraddress = std::move(server);
        return c;
    };
    // Here auth stays in the result exactly as configured, next to the user and password decoded
    // from it.
    const auto from_auth = [](std::string auth, std::string user, std::string pass, std::string server) {
        DockerCredentials c;
        c.username = std::move(user);
        c.password = std::move(pass);
        c.auth = std::move(auth);
        c.serveraddress = std::move(server);
        return c;
    };
    // The password itself contains a colon, so splitting at the last one would give "bob:pa" and
    // "ss" instead of "bob" and "pa:ss".
    const auto colon_pass = text::base64("bob:pa:ss");
    const std::vector<Case> cases = {
        {"user and password for the image's registry; serveraddress replaced",
         R"({"auths":{"reg.example":{"username":"u","password":"p","serveraddress":"elsewhere"}}})", "reg.example/app:1",
         user_pass("u", "p", "reg.example")},
        {"a scheme and a path in the key",
         R"({"auths":{"https://reg.example/v2/":{"username":"u","password":"p"}}})", "reg.example/team/app",
         user_pass("u", "p", "reg.example")},
        {"a port in the key is part of the host",
         R"({"auths":{"reg.example:443":{"username":"u","password":"p"}}})", "reg.example/app", std::nullopt},
        {"http:// sorts before https:// and wins",
         R"({"auths":{"https://reg.example":{"username":"s","password":"p"},"http://reg.example":{"username":"h","password":"p"}}})",
         "reg.example/app", user_pass("h", "p", "reg.example")},
        {"only other registries", R"({"auths":{"other.example":{"username":"u","password":"p"}}})", "reg.example/app",
         std::nullopt},
        {"an image without a registry uses the public registry's entry",
         R"({"auths":{"https://index.docker.io/v1/":{"username":"u","password":"p"},"reg.example":{"username":"x","password":"y"}}})",
         "redis", user_pass("u", "p", "index.docker.io")},
        {"user and password given: auth is not decoded",
         R"({"auths":{"reg.example":{"username":"u","password":"p","auth":"%%garbage"}}})", "reg.example/app",
         [] {
             // An auth that would not decode does no harm once user and password are both present;
             // it is passed along unchanged.
             DockerCredentials c;
             c.username = "u";
             c.password = "p";
             c.auth = "%%garbage";
             c.serveraddress = "reg.example";
             return c;
         }()},
        {"only auth: split at its first ':'", R"({"auths":{"reg.example":{"auth":" )" + colon_pass + R"(\n"}}})",
         "reg.example/app", from_auth(" " + colon_pass + "\n", "bob", "pa:ss", "reg.example")},
        {"an empty password is filled from auth",
         R"({"auths":{"reg.example":{"username":"u","password":"","auth":")" + colon_pass + R"("}}})", "reg.example/app",
         from_auth(colon_pass, "bob", "pa:ss", "reg.example")},
        {"an identity token alone is usable", R"({"auths":{"reg.example":{"identitytoken":"tok","email":null,"x":1}}})",
         "reg.example/app",
         [] {
             // The null email and the unknown key "x" in this entry are both accepted and leave
             // nothing in the result.
             DockerCredentials c;
             c.identitytoken = "tok";
             c.serveraddress = "reg.example";
             return c;
         }()},
        {"only an email is not usable", R"({"auths":{"reg.example":{"email":"a@b.c"}}})", "reg.example/app", std::nullopt},
        {"no auths", R"({"credsStore":"desktop"})", "reg.example/app", std::nullopt},
        {"auths is not an object", R"({"auths":[]})", "reg.example/app", std::nullopt},
        {"the document is not an object", R"([1,2])", "reg.example/app", std::nullopt},
        {"a key given twice: the last one counts",
         R"({"auths":{"reg.example":{"username":"a","password":"1"},"reg.example":{"username":"b","password":"2"}}})",
         "reg.example/app", user_pass("b", "2", "reg.example")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = registry_credentials(publish(c.config), c.image);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.expected);
    }
    // Without any publish settings the answer is likewise a success without credentials.
    auto without = registry_credentials(std::nullopt, "reg.example/app");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(*without, std::nullopt);
}

// There are three stages, each with its own message: the document must parse, the matching entry
// must have the right shape, and its auth must decode to a user and a password. No message quotes
// the configuration, which may hold secrets.
TEST(RegistryCredentials, UnreadableSettingsAreErrors) {
    // The auth cases fail for different reasons: characters outside the alphabet, 11 characters
    // without padding, no colon, an empty user, an empty password, and bytes that are not UTF-8.
    // The last uses the URL-safe alphabet: "u?>" gives '-' there where the standard one gives '+'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid host publish Docker config"},
        {"{not json", "invalid host publish Docker config"},
        {R"({"auths":{"reg.example":"u:p"}})", "invalid assigned-image registry credentials"},
        {R"({"auths":{"reg.example":{"username":7,"password":"p"}}})", "invalid assigned-image registry credentials"},
        {R"({"auths":{"reg.example":{"auth":"not base64!"}}})", "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":"dXNlcjpwYXM"}}})", "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":")" + text::base64("userpass") + R"("}}})",
         "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":")" + text::base64(":pass") + R"("}}})",
         "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":")" + text::base64("user:") + R"("}}})",
         "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":")" + text::base64("u\xff:p") + R"("}}})",
         "invalid assigned-image registry auth encoding"},
        {R"({"auths":{"reg.example":{"auth":")" + text::base64_url("u?>:p?>") + R"("}}})",
         "invalid assigned-image registry auth encoding"},
    };
    for (const auto& [config, message] : cases) {
        auto got = registry_credentials(publish(config), "reg.example/app");
        ASSERT_FALSE(got.has_value()) << config;
        EXPECT_EQ(got.error().display(), message) << config;
        EXPECT_EQ(got.error().code, 2);
    }
}

// The peak resident memory of this process so far, in KiB.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports this in KiB. It is a high-water mark that never falls, so a difference of two
    // readings shows only growth beyond the earlier peak.
    return usage.ru_maxrss;
}

// A document past a bound is refused whole, whatever it holds, at once and without the
// memory a tree of it would take; up to the bounds it is read as before.
TEST(PublishLogins, AreReadWithinTheDocumentsSizeAndDepthBounds) {
    // The refusal texts below spell out both numbers, so changing a bound means changing those
    // texts as well.
    ASSERT_EQ(DOCKER_CONFIG_MAX_BYTES, 262'144u) << "the README names the bounds";
    ASSERT_EQ(DOCKER_CONFIG_MAX_DEPTH, 32u);
    // The login comes before the nested part of each document, so a reader that stopped at the
    // bound and kept what it had would return it instead of refusing.
    const std::string login = R"("auths":{"reg.example":{"username":"u","password":"p"}})";
    // `login` and then arrays nested `depth` deep, filled out with blanks to `size` bytes.
    const auto document = [&](std::size_t depth, std::size_t size) {
        // The enclosing object is a level of its own: 31 nested arrays make 32 levels and pass, 32
        // make 33 and are refused.
        std::string text = "{" + login + R"(,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
        // JSON allows trailing blanks, so padding changes the size but not the validity. Taking
        // the larger size keeps a small or zero request from cutting the text short.
        text.resize(std::max(size, text.size()), ' ');
        return text;
    };
    const std::string too_large = "invalid host publish Docker config (larger than 262144 bytes)";
    const std::string too_deep = "invalid host publish Docker config (nested deeper than 32 levels)";
    struct Case {
        const char* name;
        std::string config;
        std::string refusal;  // empty: the login is found
    };
    // Size is judged before depth, since the first two documents break both bounds and are refused
    // for size. The 40 pairs left out make room for the 62 bytes around the arrays: 131,032 pairs
    // plus those give 262,126 bytes, just within the limit. Brackets inside a string are not
    // nesting, so 1000 of them pass.
    const std::vector<Case> cases = {
        {"8,384,000 [", std::string(8'384'000, '['), too_large},
        {"valid nesting of the same size", document(4'192'000 - 40, 8'384'000), too_large},
        {"one byte past the size", document(1, DOCKER_CONFIG_MAX_BYTES + 1), too_large},
        {"the size exactly", document(1, DOCKER_CONFIG_MAX_BYTES), ""},
        {"within the size, [ only", std::string(DOCKER_CONFIG_MAX_BYTES, '['), too_deep},
        {"within the size, valid nesting", document(DOCKER_CONFIG_MAX_BYTES / 2 - 40, 0), too_deep},
        {"one level past the depth", document(DOCKER_CONFIG_MAX_DEPTH, 0), too_deep},
        {"the depth exactly", document(DOCKER_CONFIG_MAX_DEPTH - 1, 0), ""},
        {"the depth past it where no one looks", "{" + login + R"(,"x":")" + std::string(1000, '[') + R"("})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read after all the documents have been built, so their own memory is already in the peak
        // and only what reading adds can count.
        const auto peak_before = peak_kib();
        const auto started = std::chrono::steady_clock::now();
        // Reading returns no error itself; a refusal is kept and comes back from each for_image
        // call.
        const auto logins = PublishLogins::read(publish(c.config));
        const auto took = std::chrono::steady_clock::now() - started;
        // Every image asks the same document, and gets the same answer.
        for (const auto* image : {"reg.example/app", "redis"}) {
            auto got = logins.for_image(image);
            if (!c.refusal.empty()) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().display(), c.refusal);
                EXPECT_EQ(got.error().code, 2);
            } else {
                ASSERT_TRUE(got.has_value()) << got.error().display();
                // The outer value says the settings were readable, the inner one whether a login
                // applies. "redis" belongs to the public registry, for which this document has no
                // entry.
                EXPECT_EQ(got->has_value(), image == std::string_view("reg.example/app"));
            }
        }
        // The whole document once took 25 s and a gigabyte.
        EXPECT_LT(took, std::chrono::seconds(2));
        // The limit is 32 MiB, written in KiB to match peak_kib().
        EXPECT_LT(peak_kib() - peak_before, 32 * 1024);
    }
}

// Unset fields are sent as null rather than left out, and the key order is fixed because the
// encoded text is compared whole.
TEST(RegistryAuthHeader, IsUrlSafeBase64OfAllSevenKeys) {
    DockerCredentials c;
    c.username = "alice";
    c.password = "p>?w";  // its Base64 differs between the two alphabets
    c.serveraddress = "reg.example";
    const auto header = registry_auth_header(c);
    const std::string json =
        R"({"username":"alice","password":"p>?w","auth":null,"email":null,"serveraddress":"reg.example",)"
        R"("identitytoken":null,"registrytoken":null})";
    EXPECT_EQ(header, text::base64_url(json));
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
}

// The user name also occurs inside the password and the email, so the order of replacement decides
// what is left of each.
TEST(PullError, RedactsEverySecretAndHintsAtRefusedAccess) {
    DockerCredentials c;
    c.username = "alice";
    c.password = "alice-secret";  // holds the user name: the longer value goes first
    c.auth = "YWxpY2U6YWxpY2Utc2VjcmV0";
    c.email = "alice@example.com";
    c.registrytoken = "";
    struct Case {
        std::string message;
        std::optional<DockerCredentials> credentials;
        std::string expected;
    };
    // The email is not itself a secret: only the user name inside it is replaced, which leaves
    // "@example.com". In the last case, replacing "alice" first everywhere would leave "-secret"
    // readable. The hint follows "unauthorized" and "access denied" but not "manifest unknown",
    // and without credentials the message gets neither redaction nor hint.
    const std::vector<Case> cases = {
        {"login alice:alice-secret refused: unauthorized", c,
         "pull reg.example/app: login <redacted>:<redacted> refused: unauthorized; check the host's publish registry "
         "authorization or Docker login"},
        {"header YWxpY2U6YWxpY2Utc2VjcmV0 for alice@example.com: access denied", c,
         "pull reg.example/app: header <redacted> for <redacted>@example.com: access denied; check the host's publish "
         "registry authorization or Docker login"},
        {"manifest unknown", c, "pull reg.example/app: manifest unknown"},
        {"Unauthorized alice", std::nullopt, "pull reg.example/app: Unauthorized alice"},
        {"alicealice-secretalice", c, "pull reg.example/app: <redacted><redacted><redacted>"},
    };
    for (const auto& k : cases) {
        const auto error = pull_error("reg.example/app", k.message, k.credentials);
        EXPECT_EQ(error.display(), k.expected) << k.message;
        EXPECT_EQ(error.code, 2);
    }
}

TEST(Redact, PrefersTheLongestSecretWhereTheyOverlap) {
    DockerCredentials c;
    c.username = "ab";
    c.password = "xabx";
    c.identitytoken = "b";
    // Secrets come out longest first, whatever field they were in; redact is handed the list in
    // that order.
    EXPECT_EQ(secrets_of(c), (std::vector<std::string>{"xabx", "ab", "b"}));
    // Starting with "ab" would turn "xabx" into "x<redacted>x" and show the ends of the password.
    EXPECT_EQ(redact("xabx ab b <r>", secrets_of(c)), "<redacted> <redacted> <redacted> <r>");
}

}  // namespace
}  // namespace morvane::host_core::docker
