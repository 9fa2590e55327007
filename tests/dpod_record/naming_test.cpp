#include "dpod_record/naming.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::dpod_record {
namespace {

TEST(ManagedNames, DeriveFromTheFirstTwelveLettersAndDigitsLowerCased) {
    struct Case {
        std::string id;
        std::string short_id;
    };
    const Case cases[] = {
        {"Ab3D-eF9h_IjK2-mN0p", "ab3def9hijk2"},  // punctuation dropped, cut after twelve
        {"a-B_c", "abc"},                          // fewer than twelve: all of them
        {"--__..", ""},                            // nothing usable
        {"\xc3\xa9t\xc3\xa9-42", "t42"},            // non-ASCII letters dropped, not replaced
        {"ABCDEFGHIJKLmnop", "abcdefghijkl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assignment_short(c.id), c.short_id) << c.id;
    }
    EXPECT_EQ(private_network_name("Ab3D-eF9h_IjK2-mN0p"), "mv-dpod-ab3def9hijk2");
    EXPECT_EQ(egress_network_name("Ab3D-eF9h_IjK2-mN0p"), "mv-dpod-ab3def9hijk2-egress");
    EXPECT_EQ(agent_container_name("Ab3D-eF9h_IjK2-mN0p"), "mv-dpod-ab3def9hijk2-agent");
    EXPECT_EQ(sidecar_container_name("Ab3D-eF9h_IjK2-mN0p"), "mv-dpod-ab3def9hijk2-sidecar");
    EXPECT_EQ(private_network_name("--"), "mv-dpod-");
    EXPECT_EQ(egress_network_name("--"), "mv-dpod--egress");
}

TEST(ManagedNames, IdsDifferingOnlyInCasePunctuationOrTailCollide) {
    EXPECT_EQ(agent_container_name("abc-def-ghi-jkl-1"), agent_container_name("ABCdefGHIjkl2"));
}

TEST(EnvironmentIdCheck, AcceptsOnlyPathSafeIds) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {std::string(129, 'a'), false},
        {std::string(128, 'a'), true},
        {"-env", false},
        {"_env", true},
        {"env-", true},
        {"env.1", false},
        {"env/1", false},
        {"env 1", false},
        {"\xc3\xa9nv", false},
        {"Env_01-x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_environment_id(c.id), c.valid) << c.id;
    }
}

TEST(BuilderSlots, NameAndPortPerSlot) {
    EXPECT_EQ(home_builder_name(0), "home-0");
    EXPECT_EQ(home_builder_name(12), "home-12");
    EXPECT_EQ(home_builder_port(0), 18840);
    EXPECT_EQ(home_builder_port(3), 18843);
    EXPECT_EQ(home_builder_port(4), std::nullopt);
    EXPECT_EQ(home_builder_port(65535), std::nullopt);
}

}  // namespace
}  // namespace morvane::dpod_record
