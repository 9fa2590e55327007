/*
 * Pins the JSON form of a BuilderStatus: the exact text written, a round trip through the compact
 * form, and which inputs reading accepts or refuses.
 */
#include <gtest/gtest.h>

#include "host_core/builder/status.hpp"
#include "json_record/json_record.hpp"

namespace morvane::host_core::builder {
namespace {

TEST(BuilderStatusJson, AllTenKeysInOrderWithAbsentValuesAsNull) {
    BuilderStatus status;
    status.builder_id = "home-";
    status.platform = build_platform();
    status.phase = std::string(PHASE_WAITING_FOR_HEARTBEAT);
    status.work_dir = "/w";
    // The comparison is on the whole text, so key order and indentation count, and it holds only
    // where build_platform() gives "linux-x86_64".
    EXPECT_EQ(json_record::to_json_pretty(status).value(), R"({
  "name": "",
  "slot": null,
  "builder_id": "home-",
  "platform": "linux-x86_64",
  "phase": "waiting_for_heartbeat",
  "builder_running": false,
  "tunnel_running": false,
  "binary_revision": null,
  "last_error": null,
  "work_dir": "/w"
})");

    // With the nulls filled in and both flags true, a field lost in writing or reading would make
    // the round trip unequal.
    status.name = "home-3";
    status.slot = 3;
    status.phase = std::string(PHASE_RUNNING);
    status.builder_running = status.tunnel_running = true;
    status.binary_revision = "0123abc";
    status.last_error = "start ssh (No such file or directory)";
    const auto text = json_record::to_json(status).value();
    EXPECT_EQ(json_record::from_json<BuilderStatus>(text).value(), status);
}

TEST(BuilderStatusJson, ReadingTakesMissingKeysAsEmptyAndRefusesRepeatedOnes) {
    // The unknown key holds nested values, so the reader has to skip a whole array, not just one
    // token.
    const auto only_phase = json_record::from_json<BuilderStatus>(R"({"phase":"error","extra":[1,{"a":null}]})");
    ASSERT_TRUE(only_phase) << only_phase.error().display();
    BuilderStatus expected;
    expected.phase = "error";
    EXPECT_EQ(*only_phase, expected);

    // The second value must not silently replace the first.
    const auto twice = json_record::from_json<BuilderStatus>(R"({"phase":"error","phase":"running"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `phase`");

    // Null stands for absence only in optional fields; a flag must be true or false when its key
    // is given.
    EXPECT_FALSE(json_record::from_json<BuilderStatus>(R"({"builder_running":null})"));
    EXPECT_TRUE(json_record::from_json<BuilderStatus>(R"({"slot":null,"last_error":null})"));
}

}  // namespace
}  // namespace morvane::host_core::builder
