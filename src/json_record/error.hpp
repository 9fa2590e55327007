#pragma once
// The failure of a JSON read or write: a message and, for a read, where reading stopped.

#include <cstddef>
#include <expected>
#include <string>

namespace morvane::json_record {

struct Error {
    std::string message;
    // 1-based line and the column of the last byte read on it; line 0 means no position
    // (a failure of the writer, or one that is not tied to the text).
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}", or the message alone without a position.
    std::string display() const;
};

// Display text for the error-context helpers of schema_error (found by argument-dependent lookup).
inline std::string describe(const Error& e) { return e.display(); }

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace morvane::json_record
