#pragma once
// The process-wide list of stored record types' conformance entries.
//
// The list is written out once per program, in the one .cpp that owns the program's
// stored record types, in registration order:
//
//   MORVANE_CONFORMANCE_REGISTRY(CONFORMANCE_ENTRY<UserPodConfig>, CONFORMANCE_ENTRY<Pod>)
//
// Why one written-out list and not a self-registering object per type: the order of
// static initialisers across files is unspecified, and a static library drops an object
// file nothing refers to, registrations and all. Here the accessor refers to the table,
// the table to every entry, and the table is constant data, complete before any code of
// the program runs (static initialisers included). A program that reads the registry
// without defining it fails to link rather than seeing an empty list.

#include <span>

#include "primary_key/market_data_record.hpp"

namespace morvane::primary_key {

// Every registered entry, in registration order. The list never changes.
std::span<const MarketDataConformanceEntry> conformance_registry();

}  // namespace morvane::primary_key

// Defines `conformance_registry()` as the given entries, in this order. Use it once per
// program, at global namespace scope.
#define MORVANE_CONFORMANCE_REGISTRY(...)                                                          \
    std::span<const ::morvane::primary_key::MarketDataConformanceEntry>                            \
    morvane::primary_key::conformance_registry() {                                                  \
        using namespace ::morvane::primary_key;                                                     \
        static constexpr MarketDataConformanceEntry ENTRIES[] = {__VA_ARGS__};                      \
        return ENTRIES;                                                                             \
    }
