// The program-wide conformance list of the library's stored records: complete before main,
// in registration order, every entry's check passing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "primary_key/conformance_registry.hpp"

namespace morvane::schema_agent {
namespace {

// Read while the program's static objects are initialised, before main.
const std::size_t REGISTERED_BEFORE_MAIN = primary_key::conformance_registry().size();

TEST(AgentConformanceRegistry, HoldsTheStoredRecordsInRegistrationOrderBeforeMain) {
    struct Entry {
        std::string_view dataset_name;
        std::int32_t dataset_type;
    };
    const Entry expected[] = {
        {"dpod_user_config", 810},   {"dpod_pod_state", 811},       {"approval_requests", 520},
        {"approval_executions", 522}, {"approval_decisions", 521},
    };
    const auto entries = primary_key::conformance_registry();
    EXPECT_EQ(REGISTERED_BEFORE_MAIN, std::size(expected));
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].dataset_name(), expected[i].dataset_name) << i;
        EXPECT_EQ(entries[i].dataset_type(), expected[i].dataset_type) << i;
        const auto passed = entries[i].conformance_check();
        EXPECT_TRUE(passed) << expected[i].dataset_name;
    }
}

}  // namespace
}  // namespace morvane::schema_agent
