#pragma once
// The fast reading against the reference reading (every item through the general
// reader, pipeline stages through the generic value tree) on the same bytes: both read
// into equal values that write equal bytes, or both fail with the same error. The read
// tables and the conformance rows run every input through it.

#include <gtest/gtest.h>

#include <span>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {

template <class T>
void check_reading_routes(std::span<const std::uint8_t> input) {
    const auto fast = from_cbor<T>(input, Reading::Fast);
    const auto reference = from_cbor<T>(input, Reading::Reference);
    ASSERT_EQ(fast.has_value(), reference.has_value())
        << to_hex(Bytes(input.begin(), input.end())) << ": the fast reading "
        << (fast ? "reads what the reference refuses with " + reference.error().display()
                 : "refuses with " + fast.error().display() + " what the reference reads");
    if (!fast) {
        EXPECT_EQ(fast.error(), reference.error()) << to_hex(Bytes(input.begin(), input.end()));
        return;
    }
    // A value that is not equal to itself holds a NaN; its written bytes still compare.
    EXPECT_TRUE(*fast == *reference || !(*fast == *fast)) << to_hex(Bytes(input.begin(), input.end()));
    const auto fast_bytes = to_cbor(*fast), reference_bytes = to_cbor(*reference);
    ASSERT_EQ(fast_bytes.has_value(), reference_bytes.has_value());
    if (fast_bytes) {
        EXPECT_EQ(to_hex(*fast_bytes), to_hex(*reference_bytes));
    }
}

}  // namespace morvane::schema_base::testing
