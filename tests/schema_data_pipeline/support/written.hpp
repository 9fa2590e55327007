#pragma once
// Short forms of the data-pipeline record tests, beside the shared `written` and
// `read_error`: golden bytes in the form `written` shows, a record with a few members
// set, and a read that must succeed.

#include <gtest/gtest.h>

#include <string>

#include "schema_base/support/golden.hpp"

namespace morvane::schema_data_pipeline::testing {

using schema_base::testing::read_error;
using schema_base::testing::written;

// Spaced hex normalised as `written` shows it, for comparing golden bytes.
inline std::string golden(const std::string& spaced) {
    return schema_base::testing::to_hex(schema_base::testing::hex(spaced));
}

// A default record with some members set, e.g. `with<Stage>([](Stage& s) { s.limit = 3; })`.
template <class T, class Set>
T with(Set set) {
    T value{};
    set(value);
    return value;
}

template <class T>
T read(const char* input) {
    const auto r = schema_base::from_cbor<T>(schema_base::testing::hex(input));
    EXPECT_TRUE(r) << input << ": " << r.error().display();
    return r ? *r : T{};
}

}  // namespace morvane::schema_data_pipeline::testing
