/*
 * Lists the encoded fields of the communication and account actions a human is asked to approve.
 * Attachment is a record of its own that the e-mail and the chat message both nest, so a change to
 * its fields alters the encoded form of both. The account registration likewise nests a
 * PaymentAction, which comes from the money actions.
 */
#include "schema_agent/communication_actions.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Every field is always written; absent optionals as null.
MORVANE_CBOR_DEFINE(Attachment, record<Attachment>("Attachment",
    field("filename", &Attachment::filename),
    field("mime_type", &Attachment::mime_type),
    field("size_bytes", &Attachment::size_bytes),
    field("content_hash", &Attachment::content_hash)));

// The three recipient lists are carried separately and not compared, so an address present in both
// `to_addresses` and `cc_addresses` stays in both. An absent `body_html` is null, which differs
// from a present empty text.
MORVANE_CBOR_DEFINE(SendEmailAction, record<SendEmailAction>("SendEmailAction",
    field("from_address", &SendEmailAction::from_address),
    field("to_addresses", &SendEmailAction::to_addresses),
    field("cc_addresses", &SendEmailAction::cc_addresses),
    field("bcc_addresses", &SendEmailAction::bcc_addresses),
    field("subject", &SendEmailAction::subject),
    field("body_plain", &SendEmailAction::body_plain),
    field("body_html", &SendEmailAction::body_html),
    field("attachments", &SendEmailAction::attachments),
    field("mail_provider", &SendEmailAction::mail_provider)));

MORVANE_CBOR_DEFINE(MessageSendAction, record<MessageSendAction>("MessageSendAction",
    field("platform", &MessageSendAction::platform),
    field("channel", &MessageSendAction::channel),
    field("recipient", &MessageSendAction::recipient),
    field("message_text", &MessageSendAction::message_text),
    field("attachments", &MessageSendAction::attachments)));

MORVANE_CBOR_DEFINE(SocialPostAction, record<SocialPostAction>("SocialPostAction",
    field("platform", &SocialPostAction::platform),
    field("account", &SocialPostAction::account),
    field("content_text", &SocialPostAction::content_text),
    field("media_urls", &SocialPostAction::media_urls),
    field("reply_to_id", &SocialPostAction::reply_to_id),
    field("is_quote", &SocialPostAction::is_quote)));

// `headers` is a std::map, so a name occurs once and entries are held in sorted key order, not in
// the order they were added. Its keys compare by exact text: "Accept" and "accept" are two
// entries.
MORVANE_CBOR_DEFINE(HttpRequestAction, record<HttpRequestAction>("HttpRequestAction",
    field("method", &HttpRequestAction::method),
    field("url", &HttpRequestAction::url),
    field("headers", &HttpRequestAction::headers),
    field("body", &HttpRequestAction::body),
    field("body_content_type", &HttpRequestAction::body_content_type),
    field("purpose", &HttpRequestAction::purpose)));

// `method` is the third field here but the first in HttpRequestAction, so the two lists are not
// interchangeable by position.
MORVANE_CBOR_DEFINE(ApiCallAction, record<ApiCallAction>("ApiCallAction",
    field("service", &ApiCallAction::service),
    field("endpoint", &ApiCallAction::endpoint),
    field("method", &ApiCallAction::method),
    field("request_body", &ApiCallAction::request_body),
    field("purpose", &ApiCallAction::purpose),
    field("is_mutating", &ApiCallAction::is_mutating)));

// `requires_payment` and `payment` are independent: a record with the flag true and no payment is
// encoded as true and null, and nothing here rejects it.
MORVANE_CBOR_DEFINE(AccountRegistrationAction, record<AccountRegistrationAction>("AccountRegistrationAction",
    field("service_name", &AccountRegistrationAction::service_name),
    field("service_url", &AccountRegistrationAction::service_url),
    field("username", &AccountRegistrationAction::username),
    field("email", &AccountRegistrationAction::email),
    field("plan", &AccountRegistrationAction::plan),
    field("additional_fields", &AccountRegistrationAction::additional_fields),
    field("requires_payment", &AccountRegistrationAction::requires_payment),
    field("payment", &AccountRegistrationAction::payment)));

}  // namespace morvane::schema_agent
