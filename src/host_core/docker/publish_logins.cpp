/*
 * Finds the registry login for an image in a Docker client configuration. PublishLogins::read
 * parses the text once and keeps either its "auths" object or a refusal, and for_image answers
 * each lookup from that kept state. A lookup matches the registry by host, copies the entry into a
 * credentials record, and completes name and password from the encoded "auth" text where needed.
 * Having no login is an empty result, while a refused document or a malformed entry is an error,
 * and callers have to keep the two apart.
 */
#include "host_core/docker/publish_logins.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

constexpr const char* INVALID_CONFIG = "invalid host publish Docker config";

// Base64 with the standard alphabet and the "=" padding required; trailing bits that
// the last character carries beyond the data must be zero. Nothing when malformed.
std::optional<std::string> base64_strict(std::string_view text) {
    // Maps each character to its six bits, and everything outside the alphabet to -1. "=" is
    // outside it too, so padding anywhere but at the end fails the lookup.
    static const auto VALUES = [] {
        std::array<int, 256> values{};
        values.fill(-1);
        constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = int(i);
        return values;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t padding = 0;
        // The third character is looked at only when the fourth is "=", so "QQ=A" has no padding
        // and is refused at its "=".
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int value = 0;
            if (i < 4 - padding) {
                value = VALUES[static_cast<unsigned char>(text[at + i])];
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Four characters fill 24 bits, cut into three bytes from the top. "QQ==" gives 0x410000:
        // one byte, "A", and zeros below it. "QR==" gives 0x411000, whose leftover bits are not
        // zero, so it is refused below.
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
        if ((padding == 2 && (group & 0xFFFF) != 0) || (padding == 1 && (group & 0xFF) != 0)) return std::nullopt;
    }
    return out;
}

// The record from a JSON object: text or null members, others ignored.
std::optional<DockerCredentials> read_credentials(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    DockerCredentials out;
    const std::array<std::pair<const char*, std::optional<std::string> DockerCredentials::*>, 7> members{{
        {"username", &DockerCredentials::username},
        {"password", &DockerCredentials::password},
        {"auth", &DockerCredentials::auth},
        {"email", &DockerCredentials::email},
        {"serveraddress", &DockerCredentials::serveraddress},
        {"identitytoken", &DockerCredentials::identitytoken},
        {"registrytoken", &DockerCredentials::registrytoken},
    }};
    for (const auto& [key, field] : members) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        // A member of another type fails the whole entry, which for_image reports as invalid
        // credentials.
        if (!it->is_string()) return std::nullopt;
        out.*field = it->get<std::string>();
    }
    return out;
}

// The registry an "auths" key names: one leading scheme off, the path after the host off.
std::string_view key_host(std::string_view key) {
    if (key.starts_with("https://")) {
        key.remove_prefix(8);
    } else if (key.starts_with("http://")) {
        key.remove_prefix(7);
    }
    // Without a slash, find gives npos and the whole key stays. A port is kept: "reg:5000/v1/"
    // gives "reg:5000".
    return key.substr(0, key.find('/'));
}

// The document tree as the JSON library builds it, given up at the first array or object
// that would open past the nesting bound: time and memory stay within what the size
// bound allows, whatever the document holds.
class BoundedTree : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    // The `false` makes the base record errors for is_errored instead of throwing.
    explicit BoundedTree(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

    // These hide the base's handlers rather than override them; sax_parse reaches them because it
    // is a template on the handler's type. The depth is checked before the base builds the node,
    // and returning false ends the parse.
    bool start_object(std::size_t elements) { return open() && json_sax_dom_parser::start_object(elements); }
    bool start_array(std::size_t elements) { return open() && json_sax_dom_parser::start_array(elements); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

    bool too_deep() const { return too_deep_; }

private:
    bool open() {
        // Counts the containers open at once, not their total: the 32nd level still opens, and the
        // 33rd stops the parse.
        if (++depth_ <= DOCKER_CONFIG_MAX_DEPTH) return true;
        too_deep_ = true;
        return false;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

PublishLogins PublishLogins::read(const std::optional<dpod_record::HomeBuilderPublish>& publish) {
    PublishLogins logins;
    if (!publish) return logins;
    const std::string& text = publish->docker_config_json;
    // Tested before parsing, so an oversized text costs no tree.
    if (text.size() > DOCKER_CONFIG_MAX_BYTES) {
        logins.refused_ =
            schema_error::error_msg(2, INVALID_CONFIG, fmt::format("larger than {} bytes", DOCKER_CONFIG_MAX_BYTES));
        return logins;
    }
    // When a key is given twice in one object, the last one counts.
    nlohmann::json config;
    BoundedTree tree(config);
    if (!nlohmann::json::sax_parse(text, &tree) || tree.is_errored()) {
        // Both kinds of failure end the parse with false; only the flag tells excess depth from
        // text that is not JSON.
        logins.refused_ = tree.too_deep() ? schema_error::error_msg(2, INVALID_CONFIG,
                                                                    fmt::format("nested deeper than {} levels",
                                                                                DOCKER_CONFIG_MAX_DEPTH))
                                          : schema_error::error_message(2, INVALID_CONFIG);
        return logins;
    }
    // Valid JSON without an "auths" object is not refused: lookups then simply find no login.
    if (!config.is_object()) return logins;
    auto auths = config.find("auths");
    if (auths == config.end() || !auths->is_object()) return logins;
    // Copies of a PublishLogins share this one tree, which is const and so can't change under
    // them.
    logins.auths_ = std::make_shared<const nlohmann::json>(std::move(*auths));
    return logins;
}

Result<std::optional<DockerCredentials>> PublishLogins::for_image(std::string_view image) const {
    std::optional<DockerCredentials> none;
    // Has to come before the test of auths_, which is null for a refused document too; the other
    // way round, a refusal would pass for having no logins.
    if (refused_) return std::unexpected(*refused_);
    if (!auths_) return none;

    const auto registry = registry_host(image);
    // The members in ascending byte order of their keys (the order the JSON object keeps).
    const nlohmann::json* entry = nullptr;
    for (const auto& [key, value] : auths_->items()) {
        if (key_host(key) == registry) {
            entry = &value;
            break;
        }
    }
    if (!entry) return none;

    auto credentials = read_credentials(*entry);
    if (!credentials) return std::unexpected(schema_error::error_message(2, "invalid assigned-image registry credentials"));

    // "auth" is read only when the name or the password is not filled, and it then replaces both,
    // even if one of them was given.
    if ((!filled(credentials->username) || !filled(credentials->password)) && filled(credentials->auth)) {
        auto bad_auth = [] { return std::unexpected(schema_error::error_message(2, "invalid assigned-image registry auth encoding")); };
        // Trimmed first, because the strict decoder refuses white space.
        auto decoded = base64_strict(text::trim_ascii(*credentials->auth));
        if (!decoded || !text::is_valid_utf8(*decoded)) return bad_auth();
        // The first colon splits the text, so a password may hold more of them: "bob:a:b" gives
        // "bob" and "a:b". An empty name or password is refused.
        const auto colon = decoded->find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return bad_auth();
        credentials->username = decoded->substr(0, colon);
        credentials->password = decoded->substr(colon + 1);
    }

    // Either token is enough without a name and password. An entry with none of these, such as
    // `{}`, means no login rather than an error.
    const bool usable = filled(credentials->identitytoken) || filled(credentials->registrytoken) ||
                        (filled(credentials->username) && filled(credentials->password));
    if (!usable) return none;
    // Replaces any address the entry gave with the registry the image names.
    credentials->serveraddress = registry;
    return credentials;
}

Result<std::optional<DockerCredentials>> registry_credentials(
    const std::optional<dpod_record::HomeBuilderPublish>& publish, std::string_view image) {
    // Parses the document again on each call; for several images, keep one PublishLogins and ask
    // it.
    return PublishLogins::read(publish).for_image(image);
}

}  // namespace morvane::host_core::docker
