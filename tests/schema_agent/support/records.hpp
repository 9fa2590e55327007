#pragma once
// Short forms of the agent record tests, beside the shared `written`: golden bytes in the
// form `written` shows, a read that must succeed, the error text of one that must fail,
// and the round trip of one codec-root table entry. Inputs are spaced hex, built with
// `text_hex` where a key or text is clearer by name.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>

#include "schema_agent/codec_roots.hpp"
#include "schema_base/support/golden.hpp"

namespace morvane::schema_agent::testing {

using schema_base::testing::hex;
using schema_base::testing::text_hex;
using schema_base::testing::written;

// Spaced hex normalised as `written` shows it, for comparing golden bytes.
inline std::string golden(const std::string& spaced) {
    return schema_base::testing::to_hex(schema_base::testing::hex(spaced));
}

// A CBOR text key by name, spaced for joining hex inputs.
inline std::string key(const char* name) { return " " + text_hex(name) + " "; }

// The key `name` followed by `value`, in golden form, to find in a written map.
inline std::string entry(const char* name, const std::string& value) {
    return golden(text_hex(name) + " " + value);
}

template <class T>
T read(const std::string& input) {
    const auto r = schema_base::from_cbor<T>(hex(input));
    EXPECT_TRUE(r) << input << ": " << r.error().display();
    return r ? *r : T{};
}

// The display text of the read's error, or "(read)" when it succeeds.
template <class T>
std::string read_error(const std::string& input) {
    const auto r = schema_base::from_cbor<T>(hex(input));
    return r ? std::string("(read)") : r.error().display();
}

// A record's default as written beside its golden bytes (in written form) and their stated
// length, and whether those bytes read back as the default.
struct DefaultCase {
    const char* what;
    std::string written;
    bool reads_back;
    std::string bytes;
    std::size_t size;
};

template <class T>
DefaultCase default_case(const char* what, const std::string& bytes, std::size_t size) {
    return {what, written(T{}), read<T>(bytes) == T{}, golden(bytes), size};
}

inline void check_defaults(std::initializer_list<DefaultCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.bytes) << c.what;
        EXPECT_EQ(hex(c.bytes).size(), c.size) << c.what;
        EXPECT_TRUE(c.reads_back) << c.what;
    }
}

// A written map that must hold `entry` (a key and its value, from `entry()`).
struct EntryCase {
    const char* what;
    std::string written;
    std::string entry;
};

inline void check_entries(std::initializer_list<EntryCase> cases) {
    for (const auto& c : cases) EXPECT_NE(c.written.find(c.entry), std::string::npos) << c.what << ": " << c.written;
}

// A read's error text (from `read_error`) and the text it must be.
struct ErrorCase {
    const char* what;
    std::string error;
    const char* expected;
};

inline void check_errors(std::initializer_list<ErrorCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

// The place of T's entry in the library's codec-root table, found by its writer; the
// table's length when it holds none.
template <class T>
std::size_t root_index() {
    const auto want = schema_base::codec_root<T>().to_cbor;
    std::size_t i = 0;
    while (i < CBOR_CODEC_ROOTS.size() && CBOR_CODEC_ROOTS[i].to_cbor != want) ++i;
    return i;
}

// T's table entry writes `value` as the record's own writer does and reads it back.
template <class T>
void check_root(const T& value) {
    const std::size_t at = root_index<T>();
    ASSERT_LT(at, CBOR_CODEC_ROOTS.size()) << "no table entry";
    const auto& root = CBOR_CODEC_ROOTS[at];
    const auto bytes = root.to_cbor(&value);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *schema_base::to_cbor(value));
    T back{};
    ASSERT_TRUE(root.from_cbor(*bytes, &back));
    EXPECT_EQ(back, value);
}

}  // namespace morvane::schema_agent::testing
