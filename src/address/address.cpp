/*
 * Turns an `Address` to and from CBOR and renders it as text. Both writers go through
 * `ADDRESS_SHAPE`, while `cbor_read` looks at the item's head and hands a map to `read_map_form`
 * and an array to `read_array_form`. Those two repeat the member names and their order by hand, so
 * a change to the shape has to be made in them too. Rendering picks base-26 or checked UTF-8 text
 * from `address_type`.
 */
#include "address/address.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "native_common/base26.hpp"
#include "schema_base/record_codec.hpp"

namespace morvane::address {
namespace {

using schema_base::CborReader;
using schema_base::CborWriter;
using schema_base::Item;
using schema_base::ItemKind;
using schema_base::Seq;

constexpr std::string_view EXPECTING = "an Address CBOR map or sequence";

// The writer is the engine's fixed form: all four members, in this order.
constexpr auto ADDRESS_SHAPE = schema_base::record<Address>("Address",
    schema_base::field("address", &Address::address),
    schema_base::field("address_type", &Address::address_type),
    schema_base::field("hash_type", &Address::hash_type),
    schema_base::field("external_network", &Address::external_network));

// Why `bytes` is not UTF-8, in the usual decoder wording, or nothing when it is. A bad
// sequence is measured as its maximal prefix that could still have started a character.
std::optional<std::string> utf8_error(const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        // Range allowed for the second byte; later bytes always take 80..bf. The narrowed bounds
        // refuse overlong forms (e0, f0), surrogates (ed) and code points above U+10FFFF (f4).
        std::uint8_t lo = 0x80, hi = 0xbf;
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            width = 2;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            width = 3;
            if (b0 == 0xe0) lo = 0xa0;
            if (b0 == 0xed) hi = 0x9f;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            width = 4;
            if (b0 == 0xf0) lo = 0x90;
            if (b0 == 0xf4) hi = 0x8f;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            // The end is tested one byte at a time, so a wrong byte ahead of it wins: e2 82 alone
            // is incomplete, but e2 28 is an invalid sequence of 1 byte.
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const std::uint8_t b = bytes[i + k];
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
            }
        }
        i += width;
    }
    return std::nullopt;
}

// Members may come in any order, unknown keys are skipped with their values, and a member that is
// absent keeps the default it has in `out`.
bool read_map_form(CborReader& r, const Item& head, Address& out) {
    Seq s = CborReader::seq_of(head);
    for (;;) {
        const int more = r.seq_next(s, true);
        if (more < 0) return false;
        if (more == 0) return true;
        std::string key;
        if (!r.read_text(key)) return false;
        bool ok;
        if (key == "address") ok = r.read_byte_array(out.address);
        else if (key == "address_type") ok = r.read_int(out.address_type, "i32");
        else if (key == "hash_type") ok = r.read_int(out.hash_type, "i32");
        else if (key == "external_network") ok = r.read_int(out.external_network, "i32");
        else ok = r.skip();
        if (!ok) return false;
    }
}

// Positions follow the order of `ADDRESS_SHAPE`: entry 0 is the bytes and entry i goes to `codes[i
// - 1]`, so entry 2 is `hash_type`. An array that ends early is accepted and the remaining members
// keep their defaults.
bool read_array_form(CborReader& r, const Item& head, Address& out) {
    Seq s = CborReader::seq_of(head);
    std::int32_t* const codes[] = {&out.address_type, &out.hash_type, &out.external_network};
    for (std::size_t i = 0; i < 4; ++i) {
        const int more = r.seq_next(s, false);
        if (more < 0) return false;
        if (more == 0) return true;
        if (!(i == 0 ? r.read_byte_array(out.address) : r.read_int(*codes[i - 1], "i32"))) return false;
    }
    return r.seq_end(s);
}

}  // namespace

void cbor_write(CborWriter& writer, const Address& value) {
    schema_base::detail::write_record<ADDRESS_SHAPE>(writer, value);
}

void cbor_write_canonical(schema_base::CanonicalWriter& writer, const Address& value) {
    schema_base::detail::canonical_record<ADDRESS_SHAPE>(writer, value);
}

bool cbor_read(CborReader& reader, Address& value) {
    Item it;
    if (!reader.next(it)) return false;
    if (it.kind != ItemKind::Map && it.kind != ItemKind::Array) return reader.mismatch(it, EXPECTING);
    if (!reader.enter()) return false;
    // Filled apart from `value`, so a read that fails halfway leaves the caller's address as it
    // was.
    Address read;
    if (!(it.kind == ItemKind::Map ? read_map_form(reader, it, read) : read_array_form(reader, it, read))) return false;
    // Gives back the level taken by `enter()` plus `it.tags`: an item under two tags passes 3.
    reader.leave(1 + it.tags);
    value = std::move(read);
    return true;
}

Result<std::string> Address::render_string() const {
    if (address_type == EXTERNAL_TEXT_ADDRESS) return external_string_address();
    return native_common::base26::encode_slice(address);
}

Result<std::string> Address::external_string_address() const {
    // Checked first because a `std::string` takes bytes of any kind; no bytes at all pass and give
    // "".
    if (auto problem = utf8_error(address)) {
        return std::unexpected(
            schema_error::context_error(*problem, "Unable to convert bitcoin address bytes to utf8 string"));
    }
    return std::string(address.begin(), address.end());
}

}  // namespace morvane::address
