#include "schema_base/support/conformance.hpp"

namespace morvane::schema_base::testing {

std::vector<std::pair<Bytes, Bytes>> map_entries(const Bytes& bytes) {
    CborReader r(bytes);
    Item head;
    std::vector<std::pair<Bytes, Bytes>> out;
    if (!r.next(head) || head.kind != ItemKind::Map || head.indefinite) return out;
    for (std::uint64_t i = 0; i < head.arg; ++i) {
        const std::size_t k = r.position();
        if (!r.skip()) return {};
        const std::size_t v = r.position();
        if (!r.skip()) return {};
        out.emplace_back(Bytes(bytes.begin() + k, bytes.begin() + v), Bytes(bytes.begin() + v, bytes.begin() + r.position()));
    }
    return out;
}

Bytes head_bytes(std::uint8_t major, std::uint64_t arg) {
    CborWriter w;
    w.head(major, arg);
    return w.take();
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string from_cbor_key_name(const Bytes& key) {
    CborReader r(key);
    Item it;
    if (!r.next(it)) return {};
    return std::string(it.str);
}

}  // namespace morvane::schema_base::testing
