#pragma once
// Short forms of the stored-record tests: a record's canonical bytes and content digest
// as `written` shows bytes, and its key derived with the probe arguments.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "canonical_cbor/content_hash.hpp"
#include "primary_key/market_data_record.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_agent::testing {

template <class T>
std::string canonical(const T& record) {
    const auto bytes =
        canonical_cbor::to_canonical_cbor_content_versioned(record, canonical_cbor::CanonicalProfile::Content);
    EXPECT_TRUE(bytes);
    return bytes ? schema_base::testing::to_hex(*bytes) : std::string();
}

template <class T>
std::string digest(const T& record) {
    const auto hash = canonical_cbor::hash_content_versioned(record, canonical_cbor::CanonicalProfile::Content);
    EXPECT_TRUE(hash);
    return hash ? schema_base::testing::to_hex({hash->begin(), hash->end()}) : std::string();
}

template <class T>
primary_key::PrimaryKeyId key_of(const T& record) {
    auto key = primary_key::to_primary_key(record, primary_key::PROBE_BATCH_INDEX, primary_key::PROBE_INGESTION_MS);
    EXPECT_TRUE(key) << key.error().diagnostic();
    return key ? std::move(*key) : primary_key::PrimaryKeyId{};
}

// A stored record's canonical bytes and digest beside the expected ones and the stated
// length of the bytes.
struct CanonicalCase {
    const char* what;
    std::string canonical;
    std::string digest;
    std::string bytes;
    std::size_t size;
    const char* blake3;
};

template <class T>
CanonicalCase canonical_case(const char* what, const T& record, const std::string& bytes, std::size_t size,
                             const char* blake3) {
    return {what, canonical(record), digest(record), bytes, size, blake3};
}

inline void check_canonical(std::initializer_list<CanonicalCase> cases) {
    const auto golden = [](const std::string& s) { return schema_base::testing::to_hex(schema_base::testing::hex(s)); };
    for (const auto& c : cases) {
        EXPECT_EQ(c.canonical, golden(c.bytes)) << c.what;
        EXPECT_EQ(schema_base::testing::hex(c.bytes).size(), c.size) << c.what;
        EXPECT_EQ(c.digest, golden(c.blake3)) << c.what;
    }
}

}  // namespace morvane::schema_agent::testing
