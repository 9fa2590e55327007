#pragma once
// A bound on how deep a TOML document may nest, checked on the text before the parser
// sees it. The parser builds, and frees, nested tables by recursion, so one line of tens
// of thousands of dotted key parts is enough to run it out of stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::host_core::config {

// The most parts one dotted key (or table header) may have.
inline constexpr std::size_t TOML_KEY_PARTS_MAX = 64;
// The most levels below the root that a key, table or array element may sit at.
inline constexpr std::size_t TOML_NESTING_MAX = 128;

struct TomlNestingFault {
    std::size_t offset = 0;  // where the key or bracket that goes too far begins
    std::string message;
};

// The first key of more than TOML_KEY_PARTS_MAX parts, or the first key, table or array
// element more than TOML_NESTING_MAX levels deep; none for a document within both.
// Levels are counted from the text alone, never fewer than the parser builds: two per
// part of a table header (any part may name an array of tables), one per part of a key,
// one per array.
std::optional<TomlNestingFault> toml_nesting_fault(std::string_view text);

}  // namespace morvane::host_core::config
