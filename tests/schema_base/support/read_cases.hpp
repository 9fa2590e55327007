#pragma once
// A table of reads for one record type: each input (spaced hex) gives either a value or
// an exact error text, on the fast reading and the reference reading alike.
//
//   check_reads<Token>({{"a0", Token{}}, {"f6", std::nullopt, "invalid type: null, expected struct Token"}});

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/reading_routes.hpp"

namespace morvane::schema_base::testing {

template <class T>
struct ReadCase {
    ReadCase(std::string in, T expected) : input(std::move(in)), value(std::move(expected)) {}
    ReadCase(std::string in, std::nullopt_t, std::string failure) : input(std::move(in)), error(std::move(failure)) {}

    std::string input;
    std::optional<T> value;  // expected value, or nullopt when the read fails
    std::string error;       // the failure's display text
};

template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        check_reading_routes<T>(hex(c.input));
        const auto r = from_cbor<T>(hex(c.input));
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(*r == *c.value) << "read another value";
        } else {
            ASSERT_FALSE(r.has_value()) << "read although it should fail with: " << c.error;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

}  // namespace morvane::schema_base::testing
