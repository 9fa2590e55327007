#pragma once
// Proposed communication and account actions awaiting a human approval: an e-mail, a
// chat message, a social post, an HTTP request, a call of an outside service and an
// account registration. Nothing here sends, posts, calls or registers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/money_actions.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// A file sent along; `content_hash` holds raw bytes, written as an array of integers.
struct Attachment {
    std::string filename;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::vector<std::uint8_t> content_hash;
    bool operator==(const Attachment&) const = default;
};
MORVANE_CBOR_DECLARE(Attachment);

struct SendEmailAction {
    std::string from_address;
    std::vector<std::string> to_addresses;
    std::vector<std::string> cc_addresses;
    std::vector<std::string> bcc_addresses;
    std::string subject;
    std::string body_plain;
    std::optional<std::string> body_html;
    std::vector<Attachment> attachments;
    std::string mail_provider;
    bool operator==(const SendEmailAction&) const = default;
};
MORVANE_CBOR_DECLARE(SendEmailAction);

struct MessageSendAction {
    std::string platform;
    std::string channel;
    std::string recipient;
    std::string message_text;
    std::vector<Attachment> attachments;
    bool operator==(const MessageSendAction&) const = default;
};
MORVANE_CBOR_DECLARE(MessageSendAction);

struct SocialPostAction {
    std::string platform;
    std::string account;
    std::string content_text;
    std::vector<std::string> media_urls;
    std::optional<std::string> reply_to_id;
    bool is_quote = false;
    bool operator==(const SocialPostAction&) const = default;
};
MORVANE_CBOR_DECLARE(SocialPostAction);

struct HttpRequestAction {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    std::optional<std::string> body_content_type;
    std::string purpose;
    bool operator==(const HttpRequestAction&) const = default;
};
MORVANE_CBOR_DECLARE(HttpRequestAction);

struct ApiCallAction {
    std::string service;
    std::string endpoint;
    std::string method;
    std::optional<std::string> request_body;
    std::string purpose;
    bool is_mutating = false;
    bool operator==(const ApiCallAction&) const = default;
};
MORVANE_CBOR_DECLARE(ApiCallAction);

// A `payment` given as an empty map is a present default payment, not an absent one.
struct AccountRegistrationAction {
    std::string service_name;
    std::string service_url;
    std::string username;
    std::string email;
    std::string plan;
    std::map<std::string, std::string> additional_fields;
    bool requires_payment = false;
    std::optional<PaymentAction> payment;
    bool operator==(const AccountRegistrationAction&) const = default;
};
MORVANE_CBOR_DECLARE(AccountRegistrationAction);

}  // namespace morvane::schema_agent
