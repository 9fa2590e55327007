// Proposed communication and account actions: every field always written, absent
// optionals as null; attachment lists hold nested records, and an account registration
// may carry a payment, present even when empty.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "schema_agent/communication_actions.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Writes proposed communication and account actions to CBOR, compares them with fixed hex and
// reads altered hex back into records or error texts. The constants here are shared, read-only
// sample parts: a two-entry map for headers, extra fields and payment metadata, an attachment that
// is nested in the e-mail and message samples, and the bytes of an empty payment. The recurring
// theme is the difference between absent, empty and null, which the writer must keep apart and the
// reader must restore.
const std::map<std::string, std::string> TWO_FIELDS = {{"a", "1"}, {"b", "2"}};
// The two hash bytes cover both integer widths: 0x00 is written in one byte and 0xff in two, as 18
// ff.
const Attachment NOTE{"a.txt", "text/plain", 5, {0x00, 0xff}};

// An empty payment still writes its six keys, with five empty texts and an empty map. This is what
// tells it apart from the single f6 of an absent payment.
constexpr const char* DEFAULT_PAYMENT =
    "a6 68 70726f7669646572 60 6b 6465736372697074696f6e 60 68 63757272656e6379 60 66 616d6f756e74 60"
    " 69 726563697069656e74 60 68 6d65746164617461 a0";

// The struct name in a case is the one that refusals print, as in "expected struct
// AccountRegistrationAction", and the number is the record's field count. Both must follow a
// change to the record.
TEST(CommunicationActions, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Attachment>{"struct Attachment", NOTE, 4});
    check_conformance(ConformanceCase<SendEmailAction>{
        "struct SendEmailAction", {"a@x", {"b@x"}, {"c@x"}, {"d@x"}, "hi", "body", "<p>body</p>", {NOTE}, "smtp"}, 9});
    check_conformance(
        ConformanceCase<MessageSendAction>{"struct MessageSendAction", {"chat", "#ops", "bob", "hi", {NOTE}}, 5});
    check_conformance(ConformanceCase<SocialPostAction>{
        "struct SocialPostAction", {"net", "me", "hello", {"https://m/1"}, "p0", true}, 6});
    check_conformance(ConformanceCase<HttpRequestAction>{
        "struct HttpRequestAction", {"POST", "https://a", TWO_FIELDS, "{}", "application/json", "why"}, 6});
    check_conformance(
        ConformanceCase<ApiCallAction>{"struct ApiCallAction", {"svc", "/v1/x", "GET", "{}", "why", true}, 6});
    // The optional payment is filled in here, so the shared rules also run over the nested record
    // and its metadata map.
    check_conformance(ConformanceCase<AccountRegistrationAction>{
        "struct AccountRegistrationAction",
        {"svc", "https://s", "bob", "b@x", "pro", TWO_FIELDS, true,
         PaymentAction{"card", "plan", "USD", "12.50", "svc", TWO_FIELDS}},
        8});
}

TEST(CommunicationActions, WriteTheirDefaults) {
    // Lists start as 80, maps as a0, flags as f4 and optionals as f6, while plain texts are 60.
    // The number after the hex is the length in bytes, so a key mistyped in the hex with a wrong
    // length is caught too.
    check_defaults({
        default_case<Attachment>("attachment",
            "a4 68 66696c656e616d65 60 69 6d696d655f74797065 60 6a 73697a655f6279746573 00"
            " 6c 636f6e74656e745f68617368 80", 48),
        default_case<SendEmailAction>("e-mail",
            "a9 6c 66726f6d5f61646472657373 60 6c 746f5f616464726573736573 80 6c 63635f616464726573736573 80"
            " 6d 6263635f616464726573736573 80 67 7375626a656374 60 6a 626f64795f706c61696e 60"
            " 69 626f64795f68746d6c f6 6b 6174746163686d656e7473 80 6d 6d61696c5f70726f7669646572 60", 118),
        default_case<MessageSendAction>("message",
            "a5 68 70 6c 61 74 66 6f 72 6d 60 67 63 68 61 6e 6e 65 6c 60 69 72 65 63 69 70 69 65 6e 74 60 6c 6d 65"
            " 73 73 61 67 65 5f 74 65 78 74 60 6b 61 74 74 61 63 68 6d 65 6e 74 73 80", 58),
        default_case<SocialPostAction>("social post",
            "a6 68 70 6c 61 74 66 6f 72 6d 60 67 61 63 63 6f 75 6e 74 60 6c 63 6f 6e 74 65 6e 74 5f 74 65 78 74 60"
            " 6a 6d 65 64 69 61 5f 75 72 6c 73 80 6b 72 65 70 6c 79 5f 74 6f 5f 69 64 f6 68 69 73 5f 71 75 6f 74 65"
            " f4", 69),
        default_case<HttpRequestAction>("HTTP request",
            "a6 66 6d 65 74 68 6f 64 60 63 75 72 6c 60 67 68 65 61 64 65 72 73 a0 64 62 6f 64 79 f6 71 62 6f 64 79"
            " 5f 63 6f 6e 74 65 6e 74 5f 74 79 70 65 f6 67 70 75 72 70 6f 73 65 60", 57),
        default_case<ApiCallAction>("API call",
            "a6 67 73 65 72 76 69 63 65 60 68 65 6e 64 70 6f 69 6e 74 60 66 6d 65 74 68 6f 64 60 6c 72 65 71 75 65"
            " 73 74 5f 62 6f 64 79 f6 67 70 75 72 70 6f 73 65 60 6b 69 73 5f 6d 75 74 61 74 69 6e 67 f4", 64),
        default_case<AccountRegistrationAction>("account registration",
            "a8 6c 736572766963655f6e616d65 60 6b 736572766963655f75726c 60 68 757365726e616d65 60"
            " 65 656d61696c 60 64 706c616e 60 71 6164646974696f6e616c5f6669656c6473 a0"
            " 70 72657175697265735f7061796d656e74 f4 67 7061796d656e74 f6", 97),
    });

    SendEmailAction email;
    SocialPostAction post;
    HttpRequestAction request;
    // The three records can be joined and searched as one text because the looked-up keys are
    // distinct. The length in the key's head also keeps "body" (64) from matching the start of
    // "body_html" (69).
    const std::string without = written(email) + written(post) + written(request);
    // Assigning an empty text makes the optional present, so it must be written as 60 instead of
    // f6.
    email.body_html = "";
    post.reply_to_id = "";
    request.body = "";
    const std::string with_empty = written(email) + written(post) + written(request);
    check_entries({
        {"no HTML body", without, entry("body_html", "f6")},
        {"an empty HTML body", with_empty, entry("body_html", "60")},
        {"no reply", without, entry("reply_to_id", "f6")},
        {"an empty reply", with_empty, entry("reply_to_id", "60")},
        {"no body", without, entry("body", "f6")},
        {"an empty body", with_empty, entry("body", "60")},
    });
}

TEST(CommunicationActions, ReadTheirFields) {
    // The full unsigned 64-bit range is accepted; a signed size would fail on eight ff bytes.
    EXPECT_EQ(read<Attachment>("a1" + key("size_bytes") + "1b ff ff ff ff ff ff ff ff").size_bytes,
              std::numeric_limits<std::uint64_t>::max());
    // Two elements fill the file name and media type; the size stays 0 and the hash empty.
    EXPECT_EQ(read<Attachment>("82 61 61 61 62"), (Attachment{"a", "b", 0, {}}));

    // An absent payment stays absent; an empty map is a present default payment.
    const auto absent = read<AccountRegistrationAction>("a1" + key("payment") + "f6");
    EXPECT_EQ(absent.payment, std::nullopt);
    // Writing the record again shows that absence survives a round trip and does not turn into an
    // empty payment.
    EXPECT_NE(written(absent).find(entry("payment", "f6")), std::string::npos);
    const auto empty = read<AccountRegistrationAction>("a1" + key("payment") + "a0");
    EXPECT_EQ(empty.payment, PaymentAction{});
    // The empty map a0 that was read comes back as the full six-key form, since missing keys were
    // filled with defaults.
    EXPECT_NE(written(empty).find(entry("payment", DEFAULT_PAYMENT)), std::string::npos);

    // Array forms that end before the payment, or give it as null, leave it absent.
    const AccountRegistrationAction paying{"s", "", "", "", "", {}, true, std::nullopt};
    // 87 announces seven elements, one short of the payment.
    EXPECT_EQ(read<AccountRegistrationAction>("87 61 73 60 60 60 60 a0 f5"), paying);
    // The same seven elements in an array of open length: 9f starts it and ff ends it, so the
    // reader learns that the payment is missing from the end mark and not from a count.
    EXPECT_EQ(read<AccountRegistrationAction>("9f 61 73 60 60 60 60 a0 f5 ff"), paying);
    EXPECT_EQ(read<AccountRegistrationAction>("88 61 73 60 60 60 60 a0 f5 f6"), paying);
}

TEST(CommunicationActions, RefuseWhatTheirFieldsDoNotTake) {
    // The list head claims 4294967296 attachments, but two empty ones follow. The reader has to
    // fail where the input ends and not act on the claimed count beforehand.
    const std::string huge_list = "a1" + key("attachments") + "9b 00 00 00 01 00 00 00 00 a0 a0";
    // Integer keys and names address the same fields, so key 4 repeats subject in an e-mail and
    // plan in a registration. A null payment counts as given, which makes a second one a
    // duplicate. Flags take no 0 or 1 in place of a boolean, and an empty array is not accepted as
    // an empty map. Undefined is refused where null would be allowed.
    check_errors({
        {"undefined payment", read_error<AccountRegistrationAction>("a1" + key("payment") + "f7"),
         "invalid type: null, expected struct PaymentAction"},
        {"integer for a registration", read_error<AccountRegistrationAction>("05"),
         "invalid type: integer `5`, expected struct AccountRegistrationAction"},
        {"null requires_payment", read_error<AccountRegistrationAction>("87 60 60 60 60 60 a0 f6"),
         "invalid type: null, expected a boolean"},
        {"integer is_mutating", read_error<ApiCallAction>("a1" + key("is_mutating") + "00"),
         "invalid type: integer `0`, expected a boolean"},
        {"integer is_quote", read_error<SocialPostAction>("a1" + key("is_quote") + "01"),
         "invalid type: integer `1`, expected a boolean"},
        {"null headers", read_error<HttpRequestAction>("a1" + key("headers") + "f6"), "invalid type: null, expected a map"},
        {"array of headers", read_error<HttpRequestAction>("a1" + key("headers") + "80"),
         "invalid type: sequence, expected a map"},
        {"undefined body", read_error<HttpRequestAction>("a1" + key("body") + "f7"), "invalid type: null, expected a string"},
        {"null attachments", read_error<SendEmailAction>("a1" + key("attachments") + "f6"),
         "invalid type: null, expected a sequence"},
        {"hash as a byte string", read_error<Attachment>("a1" + key("content_hash") + "42 00 17"),
         "invalid type: byte array, expected a sequence"},
        {"hash byte above 255", read_error<Attachment>("a1" + key("content_hash") + "81 19 01 00"),
         "invalid value: integer `256`, expected u8"},
        {"negative size", read_error<Attachment>("a1" + key("size_bytes") + "20"), "invalid value: integer `-1`, expected u64"},
        {"subject, then key 4", read_error<SendEmailAction>("a2" + key("subject") + "60 04 60"), "duplicate field `subject`"},
        {"plan, then key 4", read_error<AccountRegistrationAction>("a2" + key("plan") + "60 04 60"), "duplicate field `plan`"},
        {"payment null twice", read_error<AccountRegistrationAction>("a2" + key("payment") + "f6" + key("payment") + "f6"),
         "duplicate field `payment`"},
    });
    // The input is 24 bytes: 1 for the map head, 12 for the key, 9 for the list head and 2 for the
    // attachments. The error stands at 24, so both attachments were read before the input ran out.
    EXPECT_EQ(read_error<MessageSendAction>(huge_list),
              "EOF while parsing a value at offset " + std::to_string(hex(huge_list).size()));
}

}  // namespace
}  // namespace morvane::schema_agent
