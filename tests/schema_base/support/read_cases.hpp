#pragma once
// A table of reads for one record type: each input (spaced hex) gives either a value or
// an exact error text, on the fast reading and the reference reading alike.
//
//   check_reads<Token>({{"a0", Token{}}, {"f6", std::nullopt, "invalid type: null, expected struct Token"}});

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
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

// One row of a table as the support library runs it: its input as it is read, its
// expected value held by reference.
struct HeldReadCase {
    std::string input;
    std::optional<HeldRecord> value;
    const std::string& error;
};

void check_reads(const RecordOps& ops, const std::vector<HeldReadCase>& cases);

template <class T>
std::vector<HeldReadCase> held_read_cases(std::span<const ReadCase<T>> cases) {
    std::vector<HeldReadCase> held_cases;
    held_cases.reserve(cases.size());
    for (const auto& c : cases) {
        held_cases.push_back({c.input, c.value ? std::optional(held(*c.value)) : std::nullopt, c.error});
    }
    return held_cases;
}

// A table written in place is read where it stands, not copied into a vector first.
template <class T>
void check_reads(std::initializer_list<ReadCase<T>> cases) {
    check_reads(record_ops<T>(), held_read_cases<T>({cases.begin(), cases.size()}));
}

template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
    check_reads(record_ops<T>(), held_read_cases<T>(cases));
}

}  // namespace morvane::schema_base::testing
