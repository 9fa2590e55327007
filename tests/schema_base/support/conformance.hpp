#pragma once
// Generic conformance checks for a declared record type. A record issue adds one row per
// record; the row holds a value that writes every field (so its map has `fields`
// entries in declaration order) and the record's expected text.
//
//   check_conformance(ConformanceCase<Token>{"struct Token", Token{"ETH", 18}, 2});
//
// Checked: the value round-trips to the same bytes; the empty map and empty array read
// as the default record (or fail as a required record must); a key naming no field is
// skipped (or refused by a strict record); a repeated key, by name and by index, fails
// "duplicate field"; a boolean where the record belongs fails with the expected text;
// the array form reads like the map and one surplus element fails "trailing data"; the
// canonical form written straight from the value equals the one through its bytes; every
// input read here reads alike on the fast and the reference reading.
//
// A union whose variants all carry a payload gets one row too: one sample per variant, in
// index order, with its wire name and its payload's expected text.
//
//   check_union_conformance<Price>({{Price{Bucket{}}, "Bucket", "struct Bucket"}, ...});

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_base/support/canonical_routes.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/reading_routes.hpp"

namespace morvane::schema_base::testing {

template <class T>
struct ConformanceCase {
    std::string expected;   // "struct Token"
    T value;                // writes every one of its fields
    std::size_t fields = 0;
    bool strict = false;    // refuses keys that name no field
    bool defaulted = true;  // missing fields take their defaults
    // Without a record-level default but every member optional: a map may leave any
    // member out, an array may not.
    bool all_optional = false;
};

// The top-level map of `bytes` split into its entries: (key bytes, value bytes).
std::vector<std::pair<Bytes, Bytes>> map_entries(const Bytes& bytes);
Bytes head_bytes(std::uint8_t major, std::uint64_t arg);
Bytes concat(std::initializer_list<Bytes> parts);
std::string from_cbor_key_name(const Bytes& key);

// A row as the support library runs it: the record type's operations, its value and its
// default held by reference, and its canonical routes' check.
struct HeldConformanceCase {
    const std::string& expected;
    HeldRecord value;
    HeldRecord default_value;
    std::size_t fields;
    bool strict, defaulted, all_optional;
    void (*check_canonical_routes)(const void* value);
};

void check_conformance(const HeldConformanceCase& c);

template <class T>
void check_conformance(const ConformanceCase<T>& c) {
    const T default_value{};
    check_conformance(HeldConformanceCase{
        c.expected, held(c.value), held(default_value), c.fields, c.strict, c.defaulted, c.all_optional,
        [](const void* value) { check_canonical_routes(*static_cast<const T*>(value)); }});
}

template <class U>
struct UnionVariantCase {
    U sample;              // holds the variant
    std::string name;      // its wire name
    std::string expected;  // its payload's expected text, "struct Bucket"
};

// A variant's row as the support library runs it.
struct HeldUnionVariantCase {
    HeldRecord sample;
    std::size_t index;  // the variant the sample holds
    const std::string& name;
    const std::string& expected;
};

void check_union_conformance(const RecordOps& ops, const std::vector<HeldUnionVariantCase>& variants);

// Checked per variant: the sample writes {name: payload} and reads back from that map,
// from [name, payload] (definite and indefinite) and with its index as the key; the bare
// name and index fail as a unit variant, [name] as too short, a null payload against the
// payload's text; then the index past the last variant and a name in another letter case.
template <class U>
void check_union_conformance(const std::vector<UnionVariantCase<U>>& variants) {
    std::vector<HeldUnionVariantCase> held_variants;
    held_variants.reserve(variants.size());
    for (const auto& v : variants) held_variants.push_back({held(v.sample), v.sample.index(), v.name, v.expected});
    check_union_conformance(record_ops<U>(), held_variants);
}

}  // namespace morvane::schema_base::testing
