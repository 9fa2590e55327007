#pragma once
// Short forms of the data-pipeline record tests, beside the shared `written` and
// `read_error`: golden bytes in the form `written` shows, a record with a few members
// set, and a read that must succeed.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "schema_base/support/golden.hpp"

namespace morvane::schema_data_pipeline::testing {

using schema_base::testing::read_error;
using schema_base::testing::written;

// Spaced hex normalised as `written` shows it, for comparing golden bytes.
inline std::string golden(const std::string& spaced) {
    return schema_base::testing::to_hex(schema_base::testing::hex(spaced));
}

// A text item (a key or a value) as spaced hex with its header, padded for joining:
// "a1" + t("field") + "60".
inline std::string t(std::string_view text) {
    return " " + schema_base::testing::text_hex(text) + " ";
}

// Map entries as spaced hex, each a key text followed by its value's hex:
// "a2" + entries({{"field", "60"}, {"desc", "f4"}}).
inline std::string entries(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::string out;
    for (const auto& [key, value] : list) out += t(key) + value;
    return out;
}

// A default record with some members set, e.g. `with<Stage>([](Stage& s) { s.limit = 3; })`.
template <class T, class Set>
T with(Set set) {
    T value{};
    set(value);
    return value;
}

// A value's written bytes against golden spaced hex and, when given, the golden's size.
struct Golden {
    const char* what;
    std::string written;
    std::string bytes;
    std::size_t size = 0;  // 0: no size to check
};

inline void check_goldens(std::initializer_list<Golden> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
        if (c.size != 0) {
            EXPECT_EQ(schema_base::testing::hex(c.bytes).size(), c.size) << c.what;
        }
    }
}

template <class T>
T read(const char* input) {
    const auto r = schema_base::from_cbor<T>(schema_base::testing::hex(input));
    EXPECT_TRUE(r) << input << ": " << r.error().display();
    return r ? *r : T{};
}

}  // namespace morvane::schema_data_pipeline::testing
