#pragma once
// Short forms for record tables: the hex a value writes, and the error text a read gives.

#include <gtest/gtest.h>

#include <string>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/reading_routes.hpp"

namespace morvane::schema_base::testing {

template <class T>
std::string written(const T& value) {
    const auto bytes = to_cbor(value);
    EXPECT_TRUE(bytes) << bytes.error().display();
    return bytes ? to_hex(*bytes) : std::string();
}

// The display text of the read's error, or "(read)" when it succeeds; the reference
// reading must agree.
template <class T>
std::string read_error(const char* input) {
    check_reading_routes<T>(hex(input));
    const auto r = from_cbor<T>(hex(input));
    return r ? std::string("(read)") : r.error().display();
}

}  // namespace morvane::schema_base::testing
