/*
 * Reads the same bytes by the fast and the reference reading and compares in steps: success or
 * failure, then the error or the value, then the bytes each value writes.
 */
#include "schema_base/support/reading_routes.hpp"

namespace morvane::schema_base::testing {

void check_reading_routes(const RecordOps& ops, std::span<const std::uint8_t> input) {
    const auto fast = ops.read(input, Reading::Fast);
    const auto reference = ops.read(input, Reading::Reference);
    // A mismatch has to end the check here, because below `fast` alone decides whether both
    // results are dereferenced.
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
    // If writing fails, it must fail for both values, but the two write errors are not compared.
    ASSERT_EQ(fast_bytes.has_value(), reference_bytes.has_value());
    if (fast_bytes) {
        EXPECT_EQ(to_hex(*fast_bytes), to_hex(*reference_bytes));
    }
}

}  // namespace morvane::schema_base::testing
