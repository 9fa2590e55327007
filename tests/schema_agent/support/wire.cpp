/*
 * Expands golden strings that mix hex with quoted text and matches encoded records against them.
 * `check_written` passes each case's bytes through `wire`, so both sides are normalised hex and
 * can be compared as strings.
 */
#include "schema_agent/support/wire.hpp"

#include <stdexcept>

namespace morvane::schema_agent::testing {

std::string wire(std::string_view spaced) {
    schema_base::Bytes out;
    std::size_t at = 0;
    while (at < spaced.size()) {
        const std::size_t quote = spaced.find('\'', at);
        // Without a further quote, `quote` is npos and `substr` cuts the length at the end of the
        // input, so the last hex run needs no case of its own.
        const auto digits = hex(spaced.substr(at, quote - at));
        out.insert(out.end(), digits.begin(), digits.end());
        if (quote == std::string_view::npos) break;
        const std::size_t close = spaced.find('\'', quote + 1);
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote in golden bytes");
        // The quoted characters are copied unchanged, so a quote itself cannot appear inside; it
        // has to be given in hex.
        out.insert(out.end(), spaced.begin() + quote + 1, spaced.begin() + close);
        at = close + 1;
    }
    return schema_base::testing::to_hex(out);
}

void check_written(const std::vector<WrittenCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string golden = wire(c.bytes);
        // Each byte shows as two digits and a space, the last one without the space.
        if (c.size != 0) {
            EXPECT_EQ((c.written.size() + 1) / 3, c.size);
        }
        // Spaces keep the text search on byte boundaries: `60` is not found in `16 05`.
        switch (c.at) {
            case At::whole: EXPECT_EQ(c.written, golden); break;
            case At::begins: EXPECT_TRUE(c.written.starts_with(golden)) << c.written; break;
            case At::holds: EXPECT_NE(c.written.find(golden), std::string::npos) << c.written; break;
            case At::ends: EXPECT_TRUE(c.written.ends_with(golden)) << c.written; break;
        }
    }
}

}  // namespace morvane::schema_agent::testing
