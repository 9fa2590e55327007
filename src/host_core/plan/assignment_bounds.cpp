/*
 * Holds an assignment's fields to their size and form before planning uses them. A table pairs
 * each wire field with the words of its rule and, where the check is made here, a function
 * returning what breaks it. out_of_bounds walks that table in order and turns the first fault into
 * a refusal; the small fault functions share one convention, no value meaning the text passes.
 * Length is tested before content, so an overlong text is refused for its size without a scan.
 */
#include "host_core/plan/assignment_bounds.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "dpod_record/host_json.hpp"
#include "dpod_record/naming.hpp"
#include "host_core/plan/image_reference.hpp"
#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace {

using dpod_record::DpodHostAssignment;

constexpr std::size_t ID_BYTES = 128;
constexpr std::size_t TAILNET_NAME_BYTES = 253;  // a DNS name
constexpr std::size_t URL_BYTES = 2048;
constexpr std::size_t SECRET_BYTES = 1024;
constexpr std::size_t HOST_NAME_CHARS = 63;
constexpr std::size_t PLATFORM_CHARS = 64;
// Letters and digits of an id that name its containers, at the fewest: fewer would make
// two assignments' names alike too easily.
constexpr std::size_t MIN_SHORT_ID = 8;

// A text past these bounds may have been read cut (dpod_record::ASSIGNMENT_TEXT_CHARS): it
// is refused all the same, being longer than every one of them.
static_assert(std::max({ID_BYTES, TAILNET_NAME_BYTES, URL_BYTES, SECRET_BYTES, HOST_NAME_CHARS, PLATFORM_CHARS}) <
              dpod_record::ASSIGNMENT_TEXT_CHARS);

// The numbers in these rule texts are typed by hand, not formatted from the constants above: 128,
// 253, 2048, 1024, 63 and 64 must change together with them, or a refusal states a bound the code
// does not apply.
constexpr std::string_view ID_RULE = "an id of at most 128 bytes of UTF-8 without control characters";
constexpr std::string_view ASSIGNMENT_ID_RULE =
    "an id of at most 128 bytes of UTF-8 without control characters; its first 12 letters and digits, which name the "
    "containers, at least 8";
constexpr std::string_view TAILNET_RULE = "a name of at most 253 bytes of UTF-8 without control characters";
constexpr std::string_view URL_RULE = "a text of at most 2048 bytes of UTF-8 without control characters";
constexpr std::string_view SECRET_RULE =
    "absent or a text of at most 1024 bytes of UTF-8 without control characters";
constexpr std::string_view HOST_NAME_RULE =
    "empty or a host name of at most 63 characters: ASCII letters, digits, '-' and '.', "
    "no part empty or starting or ending with '-'";
constexpr std::string_view PLATFORM_RULE =
    "empty or os[/arch[/variant]] of at most 64 characters: lower-case ASCII letters, digits and '_'";

using Fault = std::optional<std::string>;

// A text longer than every bound, which may have been read cut (its excerpt stands for it):
// its length is the whole text's.
Fault too_long(std::string_view value) {
    // At or under this size the caller's own, smaller bound decides and gives the size itself;
    // only above it can the held text differ from the one sent, so the length is asked of
    // whole_length instead.
    if (value.size() <= dpod_record::ASSIGNMENT_TEXT_CHARS) return std::nullopt;
    return fmt::format("it is {} bytes long", text::whole_length(value));
}

// Whether a refusal may show the character that failed: a credential's are never shown.
enum class Shown { character, position_only };

// What keeps `value` from being valid UTF-8 of at most `bytes` bytes holding no C0, DEL or
// C1 control (a value an environment variable, a label and a log line all take as it is).
Fault plain_text_fault(std::string_view value, std::size_t bytes, Shown shown = Shown::character) {
    // Must come before the plain size test, which would otherwise report the length of the cut
    // excerpt. An empty value passes every test here.
    if (auto fault = too_long(value)) return fault;
    if (value.size() > bytes) return fmt::format("it is {} bytes long", value.size());
    // Comes before the control scan, so that the loop below reads only well-formed sequences.
    if (const auto bad = text::first_invalid_utf8(value)) return fmt::format("it is not UTF-8 from offset {}", *bad);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (text::control_at(value, i) == 0) continue;
        // The offset alone helps find the bad byte without putting any part of a credential into a
        // message that may be logged.
        if (shown == Shown::position_only) return fmt::format("it holds a control character at offset {}", i);
        return fmt::format("it holds the control character {} at offset {}", text::quoted_char_at(value, i), i);
    }
    return std::nullopt;
}

// Serves the host name and platform checks, which make no UTF-8 test of their own: a byte outside
// ASCII is in neither allowed set, so it ends up here.
Fault character_fault(std::string_view value, std::size_t i) {
    return fmt::format("it holds {} at offset {}", text::quoted_char_at(value, i), i);
}

// Compares ranges directly, so the answer does not vary with the locale, and a negative char is
// simply false where std::isalnum would be undefined.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What keeps `name` from being 1 to 63 ASCII letters, digits, '-' and '.', each
// dot-separated part not empty and neither starting nor ending with '-'.
Fault host_name_fault(std::string_view name) {
    if (name.empty()) return std::string("it is empty");
    if (auto fault = too_long(name)) return fault;
    if (name.size() > HOST_NAME_CHARS) return fmt::format("it is {} bytes long", name.size());
    // Takes one dot-separated part per turn. The end of the name counts as a last dot, so "a."
    // gives a second part that is empty at offset 2, and "a-.b" fails on its first part with '-'
    // at offset 1.
    for (std::size_t start = 0;;) {
        const auto dot = std::min(name.find('.', start), name.size());
        const auto part = name.substr(start, dot - start);
        if (part.empty()) return fmt::format("a part is empty at offset {}", start);
        for (std::size_t i = start; i < dot; ++i) {
            if (!ascii_alnum(name[i]) && name[i] != '-') return character_fault(name, i);
        }
        // front and back are valid only because an empty part has already returned.
        if (part.front() == '-') return fmt::format("a part starts with '-' at offset {}", start);
        if (part.back() == '-') return fmt::format("a part ends with '-' at offset {}", dot - 1);
        if (dot == name.size()) return std::nullopt;
        start = dot + 1;
    }
}

// Splits on '/' as host_name_fault splits on '.', but an empty text is accepted, since
// container_spec then uses its default platform. "linux/arm64/v8" passes with three parts;
// "linux/" fails with an empty part at offset 6.
Fault platform_fault(std::string_view platform) {
    if (platform.empty()) return std::nullopt;
    if (auto fault = too_long(platform)) return fault;
    if (platform.size() > PLATFORM_CHARS) return fmt::format("it is {} bytes long", platform.size());
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const auto slash = std::min(platform.find('/', start), platform.size());
        if (slash == start) return fmt::format("a part is empty at offset {}", start);
        for (std::size_t i = start; i < slash; ++i) {
            const char c = platform[i];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return character_fault(platform, i);
        }
        // Counted after the part's characters are checked, so a bad character in a fourth part is
        // reported before the number of parts.
        if (++parts > 3) return std::string("it has more than 3 parts");
        if (slash == platform.size()) return std::nullopt;
        start = slash + 1;
    }
}

Fault assignment_id_fault(const DpodHostAssignment& a) {
    if (auto fault = plain_text_fault(a.id, ID_BYTES)) return fault;
    // Counts what is left once the id is shortened, not the id's length: "a-b-c-1" is 7 bytes but
    // keeps only 4 letters and digits, and is refused although its text is otherwise fine.
    if (const auto letters = dpod_record::assignment_short(a.id).size(); letters < MIN_SHORT_ID) {
        return fmt::format("it has {} letters and digits", letters);
    }
    return std::nullopt;
}

// The member and the bound are template arguments so that each instance is a plain function, which
// the table's function pointer can hold; a capturing lambda could not be stored there.
template <auto Member, std::size_t Bytes>
Fault text_fault(const DpodHostAssignment& a) {
    return plain_text_fault(a.*Member, Bytes);
}

template <auto Member>
Fault secret_fault(const DpodHostAssignment& a) {
    // Absent passes, and so does a credential that is present but empty.
    if (!(a.*Member)) return std::nullopt;
    return plain_text_fault(*(a.*Member), SECRET_BYTES, Shown::position_only);
}

template <auto Member>
Fault image_fault(const DpodHostAssignment& a) {
    const std::string& image = a.*Member;
    // An empty sidecar image is legitimate: container_spec then runs the sidecar from the agent's
    // image.
    if (image.empty()) return std::nullopt;
    // A reference read cut has lost the parts the form is judged by; one read whole keeps
    // the words of its form's own fault.
    if (text::whole_length(image) != image.size()) {
        if (auto fault = too_long(image)) return fault;
    }
    return image_reference_fault(image);
}

// Order matters, since out_of_bounds reports only the first broken rule. An entry without a
// function is listed for its rule text and is passed over by the check.
const std::array BOUNDS = {
    FieldBound{"id", ASSIGNMENT_ID_RULE, assignment_id_fault},
    FieldBound{"host_id", ID_RULE, text_fault<&DpodHostAssignment::host_id, ID_BYTES>},
    FieldBound{"host_owner_user_id", ID_RULE, text_fault<&DpodHostAssignment::host_owner_user_id, ID_BYTES>},
    FieldBound{"tenant_id", ID_RULE, text_fault<&DpodHostAssignment::tenant_id, ID_BYTES>},
    FieldBound{"environment_id", "1 to 128 ASCII letters, digits, '-' and '_', not starting with '-'",
               [](const DpodHostAssignment& a) {
                   // The length is tested first so that a cut id is refused by its whole length
                   // and not for the form of its excerpt.
                   if (auto fault = too_long(a.environment_id)) return fault;
                   return dpod_record::environment_id_fault(a.environment_id);
               }},
    FieldBound{"env_owner_user_id", ID_RULE, text_fault<&DpodHostAssignment::env_owner_user_id, ID_BYTES>},
    FieldBound{"instance_name", HOST_NAME_RULE,
               [](const DpodHostAssignment& a) {
                   // Empty means no host name was asked for. The exception is made here because
                   // host_name_fault refuses empty, which valid_host_name relies on.
                   return a.instance_name.empty() ? std::nullopt : host_name_fault(a.instance_name);
               }},
    FieldBound{"image", "a valid image reference", image_fault<&DpodHostAssignment::image>, true},
    FieldBound{"sidecar_image", "a valid image reference", image_fault<&DpodHostAssignment::sidecar_image>, true},
    FieldBound{"cpu_millis", "any unsigned 64-bit number; the host's own cap is the most it gets"},
    FieldBound{"mem_mib", "any unsigned 64-bit number; the host's own cap is the most it gets"},
    FieldBound{"desired", "\"running\" or \"stopped\""},
    FieldBound{"generation", "any signed 64-bit number"},
    FieldBound{"relay_tailnet_name", TAILNET_RULE,
               text_fault<&DpodHostAssignment::relay_tailnet_name, TAILNET_NAME_BYTES>},
    FieldBound{"tailnet_login_server", URL_RULE, text_fault<&DpodHostAssignment::tailnet_login_server, URL_BYTES>},
    FieldBound{"sidecar_auth_key", SECRET_RULE, secret_fault<&DpodHostAssignment::sidecar_auth_key>},
    FieldBound{"bootstrap_nonce", SECRET_RULE, secret_fault<&DpodHostAssignment::bootstrap_nonce>},
    FieldBound{"updated_ms", "any signed 64-bit number"},
    FieldBound{"home_tailnet_name", TAILNET_RULE,
               text_fault<&DpodHostAssignment::home_tailnet_name, TAILNET_NAME_BYTES>},
    FieldBound{"platform", PLATFORM_RULE, [](const DpodHostAssignment& a) { return platform_fault(a.platform); }},
};

}  // namespace

// The span views a table that lives as long as the process, so callers may keep it.
std::span<const FieldBound> assignment_bounds() { return BOUNDS; }

// With `running` false the two image rules are skipped. A host_id of 129 bytes yields "host_id is
// not an id of at most 128 bytes of UTF-8 without control characters (it is 129 bytes long)".
std::optional<std::string> out_of_bounds(const DpodHostAssignment& a, bool running) {
    for (const auto& bound : BOUNDS) {
        if (!bound.fault || (bound.running_only && !running)) continue;
        if (auto fault = bound.fault(a)) return fmt::format("{} is not {} ({})", bound.field, bound.rule, *fault);
    }
    return std::nullopt;
}

bool valid_host_name(std::string_view name) { return !host_name_fault(name); }

}  // namespace morvane::host_core::plan
