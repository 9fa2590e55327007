#pragma once
// Golden bytes written as the wire shows them: spaced hex in which 'name' stands for the
// UTF-8 bytes of a key or text (its head stays hex), so wire("a1 64 'text' 60") is
// "a1 64 74 65 78 74 60". Beside it, tables of written fragments and of reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "schema_agent/support/records.hpp"
#include "schema_base/support/read_cases.hpp"

namespace morvane::schema_agent::testing {

// `spaced` with its quoted names expanded, normalised to the form `written` shows.
std::string wire(std::string_view spaced);

// Integer extremes for values at the edges of their fields.
inline constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
inline constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
inline constexpr auto I32_MIN = std::numeric_limits<std::int32_t>::min();
inline constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
inline constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
inline constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();

// A default T changed by `set`, for values that differ from the default in a field or two.
template <class T, class Set>
T with(Set set) {
    T value{};
    set(value);
    return value;
}

// Where a golden fragment must stand in the written bytes.
enum class At { whole, begins, holds, ends };

struct WrittenCase {
    const char* what;
    std::string written;     // as `written` shows it
    std::size_t size;        // the whole encoding's length; 0 where only the fragment counts
    At at;
    std::string_view bytes;  // in `wire` form
};

void check_written(const std::vector<WrittenCase>& cases);

// A reads table whose inputs are in `wire` form.
template <class T>
void check_wire_reads(std::initializer_list<schema_base::testing::ReadCase<T>> cases) {
    auto held_cases = schema_base::testing::held_read_cases<T>({cases.begin(), cases.size()});
    for (auto& c : held_cases) c.input = wire(c.input);
    schema_base::testing::check_reads(schema_base::testing::record_ops<T>(), held_cases);
}

}  // namespace morvane::schema_agent::testing
