/*
 * Runs a table of reads for one record type: each input first goes through both readings, then the
 * fast result is held against the row's value or exact error text.
 */
#include "schema_base/support/read_cases.hpp"

namespace morvane::schema_base::testing {

void check_reads(const RecordOps& ops, const std::vector<HeldReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        check_reading_routes(ops, hex(c.input));
        const auto r = ops.read(hex(c.input), Reading::Fast);
        if (c.value) {
            // A failed ASSERT leaves the whole function, so later rows are not run.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(*r == *c.value) << "read another value";
        } else {
            ASSERT_FALSE(r.has_value()) << "read although it should fail with: " << c.error;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

}  // namespace morvane::schema_base::testing
