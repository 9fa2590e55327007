#pragma once
// Key records with every field set, for the key record tests and the fuzz seeds.

#include <optional>

#include "primary_key/primary_key_id.hpp"

namespace morvane::primary_key::testing {

inline const schema_base::Hash HASH{{1, 2, 3}, 1};
inline const schema_base::TimeData TIME{1700000000, 5, std::nullopt, 0};

inline RecordElementKeyId full_element() {
    return RecordElementKeyId{ReportedKeyId{TIME, "p1"}, HASH, DatasetReference{3, HASH, "u", 4, 5}, -9,
                              address::Address{{1}, 1, 2, 3}};
}

inline PrimaryKeyId full_key() { return PrimaryKeyId{TransactionKeyId{TIME, HASH}, full_element()}; }

}  // namespace morvane::primary_key::testing
