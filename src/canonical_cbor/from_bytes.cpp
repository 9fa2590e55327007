#include "canonical_cbor/from_bytes.hpp"

#include <cmath>

#include "schema_base/cbor_value.hpp"
#include "schema_base/sorting_transcoder.hpp"
#include "text/text.hpp"

namespace morvane::canonical_cbor {
namespace {

using schema_base::TranscodeOutput;

// Byte strings and floats under the profile given as context (Text 0, Strict 2, any
// other byte Content); false declines.
bool canonical_byte_string(TranscodeOutput& out, std::string_view bytes, const void* context) {
    switch (*static_cast<const CanonicalProfile*>(context)) {
        case CanonicalProfile::Strict: return false;
        case CanonicalProfile::Text: out.text(text::base64(bytes)); return true;
        default:
            out.head(2, bytes.size());
            out.bytes(bytes.data(), bytes.size());
            return true;
    }
}

bool canonical_float(TranscodeOutput& out, double f, const void* context) {
    switch (*static_cast<const CanonicalProfile*>(context)) {
        case CanonicalProfile::Strict: return false;
        case CanonicalProfile::Text:
            if (std::isnan(f)) out.text("NaN");
            else if (std::isinf(f)) out.text(f > 0 ? "Infinity" : "-Infinity");
            else out.text(decimal_text(f == 0 ? 0.0 : f));
            return true;
        default: out.float64(f == 0 ? 0.0 : f); return true;  // every NaN is written alike
    }
}

}  // namespace

CanonicalResult<Bytes> canonical_bytes_by_tree(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    auto value = schema_base::decode_value(cbor, false);
    if (!value) return std::unexpected(Error::cbor(value.error().display()));
    auto canonical = canonicalize(std::move(*value), profile);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return canonical_cbor::encode_value(*canonical);
}

// The sorting transcoder under the canonical policy, mirroring `read_value_tree` (tags
// dropped, undefined as null, the reader's depth budget) followed by the canonicaliser
// and the value writer: text keys only, null entries left out, a repeated key declined.
std::optional<Bytes> canonical_bytes_direct(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    schema_base::CborReader reader(cbor);
    schema_base::TranscodePolicy policy;
    policy.any_keys = false;
    policy.last_repeat_wins = false;
    policy.drop_null_entries = true;
    policy.byte_string = &canonical_byte_string;
    policy.floating = &canonical_float;
    policy.context = &profile;
    // A large item in the thread's kept buffer, handed back as an exact-size copy.
    std::optional<schema_base::KeptBuffer> kept;
    if (cbor.size() > schema_base::KEPT_BUFFER_FROM) kept.emplace();
    TranscodeOutput out(kept ? std::move(kept->bytes) : Bytes{});
    out.reserve(cbor.size() + 64);
    const bool done = schema_base::transcode_sorted(reader, policy, out) && reader.finish();
    Bytes bytes = out.take();
    if (!kept) {
        schema_base::note_own_write();
        if (!done) return std::nullopt;
        return bytes;
    }
    kept->bytes = std::move(bytes);
    if (!done) return std::nullopt;
    return schema_base::hand_out(kept->bytes, kept->bytes.size());
}

CanonicalResult<Bytes> canonical_bytes(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    if (auto direct = canonical_bytes_direct(cbor, profile)) return std::move(*direct);
    return canonical_bytes_by_tree(cbor, profile);
}

}  // namespace morvane::canonical_cbor
