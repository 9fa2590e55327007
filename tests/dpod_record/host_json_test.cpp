/*
 * Checks how heartbeat messages are written to JSON and read back through json_record::to_json and
 * from_json. Requests are only written and compared with the exact text, while responses are read
 * from full, partial, malformed and oversized bodies, with errors matched by their displayed text.
 * The last test joins both directions by writing a response and reading it again. A record may
 * arrive as an object or as an array in field order, so moving a field changes what the array
 * bodies here mean. The tests share no state and can run in any order.
 */
#include "dpod_record/host_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace morvane::dpod_record {
namespace {

TEST(HeartbeatRequestJson, CompactWithEveryKeyInOrderAndNullForAbsentOptionals) {
    HostHeartbeatRequest r;
    r.name = "studio \"mac\"/\x01";
    r.os = "macos";
    r.arch = "x86_64";
    r.daemon_version = "0.1.51";
    r.docker_version = "27.3.1";
    r.max_dpods = 4;
    r.cpu_millis = 8000;
    r.mem_mib = 16384;
    r.roles = {"builder", "dpod"};
    r.enabled = true;
    // "B" stays ahead of "a" in the output, which a sort ignoring case would reverse.
    r.running_assignment_ids = {"B", "a"};
    // tailnet_name was never set, yet its key must appear with null. The whole text is compared,
    // so a change in key order or spacing fails too.
    EXPECT_EQ(json_record::to_json(r).value(),
              R"({"name":"studio \"mac\"/\u0001","os":"macos","arch":"x86_64","daemon_version":"0.1.51",)"
              R"("docker_version":"27.3.1","tailnet_name":null,"max_dpods":4,"cpu_millis":8000,"mem_mib":16384,)"
              R"("roles":["builder","dpod"],"enabled":true,"running_assignment_ids":["B","a"]})");
    // In an untouched request only the two optionals become null; empty text, zeros, false and
    // empty lists are written out.
    EXPECT_EQ(json_record::to_json(HostHeartbeatRequest{}).value(),
              R"({"name":"","os":"","arch":"","daemon_version":"","docker_version":null,"tailnet_name":null,)"
              R"("max_dpods":0,"cpu_millis":0,"mem_mib":0,"roles":[],"enabled":false,"running_assignment_ids":[]})");
}

TEST(HeartbeatResponseJson, ReadsAFullResponse) {
    // The literal glued on at the end adds a newline and a tab, so white space after the value
    // must be accepted. The unknown future_field must be skipped with all its nesting.
    auto r = json_record::from_json<HostHeartbeatResponse>(R"({
        "host": {"id": "h1", "owner_user_id": "u1", "name": "studio", "max_dpods": 4, "last_heartbeat_ms": -5,
                 "roles": ["dpod"], "enabled": true, "docker_version": null},
        "assignments": [{"id": "a1", "host_id": "h1", "desired": "running", "generation": 3,
                         "sidecar_auth_key": "secret", "cpu_millis": 18446744073709551615}],
        "builder_tunnel": {"ssh_host": "t.example", "ssh_port": 65535, "user": "b", "repo_token": null},
        "builder_publish": {"docker_config_json": "{}", "env": {"K": "1", "K": "2"}},
        "future_field": [[{"deep": [1, 2.5e3, null]}]]
    }  )" "\n\t");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->host.id, "h1");
    EXPECT_EQ(r->host.last_heartbeat_ms, -5);
    // An explicit null reads as no value, the same as the missing bootstrap_nonce further down.
    EXPECT_EQ(r->host.docker_version, std::nullopt);
    ASSERT_EQ(r->assignments.size(), 1u);
    EXPECT_EQ(r->assignments[0].generation, 3);
    EXPECT_EQ(r->assignments[0].sidecar_auth_key, "secret");
    // This is 2^64 - 1; going through a double would round it to 2^64.
    EXPECT_EQ(r->assignments[0].cpu_millis, 18446744073709551615ull);
    EXPECT_EQ(r->assignments[0].bootstrap_nonce, std::nullopt);
    ASSERT_TRUE(r->builder_tunnel.has_value());
    // The largest 16-bit port; the edge cases below refuse 70000.
    EXPECT_EQ(r->builder_tunnel->ssh_port, 65535);
    ASSERT_TRUE(r->builder_publish.has_value());
    // For a repeated map key the last value wins, whereas a repeated record field such as host is
    // refused as a duplicate.
    EXPECT_EQ(r->builder_publish->env.at("K"), "2");
}

TEST(HeartbeatResponseJson, ReaderEdgeCases) {
    struct Case {
        const char* name;
        std::string body;
        // Only a part of the displayed error, so a row need not spell out the position or the full
        // wording.
        const char* error;  // nullptr: reads
    };
    // The object around it adds one level: 126 arrays make 127 levels, which reads, and 127 arrays
    // make 128, which is refused.
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    // Null is accepted for builder_tunnel but refused for host and assignments, although these two
    // may be left out entirely.
    const Case cases[] = {
        {"empty object gives defaults", "{}", nullptr},
        {"array form in field order", R"([{"id":"h"},[],null,null])", nullptr},
        {"tunnel null means none", R"({"builder_tunnel":null})", nullptr},
        {"unknown key with nesting skipped", R"({"x":{"y":[1,{"z":null}]}})", nullptr},
        {"126 nested levels below the top", "{\"x\":" + deep + "}", nullptr},
        {"empty body", "", "EOF while parsing a value at line 1 column 0"},
        {"assignments null", R"({"assignments":null})", "invalid type: null, expected a sequence"},
        {"host null", R"({"host":null})", "invalid type: null, expected struct DpodHost"},
        {"not an object", "3", "invalid type: integer `3`, expected struct HostHeartbeatResponse"},
        {"host given twice", R"({"host":{},"host":{}})", "duplicate field `host`"},
        {"ssh port out of range", R"({"builder_tunnel":{"ssh_port":70000}})", "u16"},
        {"max_dpods negative", R"({"host":{"max_dpods":-1}})", "u32"},
        {"fraction in an integer", R"({"host":{"cpu_millis":1.5}})", "invalid type: floating point `1.5`"},
        {"env value not text", R"({"builder_publish":{"env":{"K":1}}})", "invalid type: integer `1`"},
        {"too many array values", R"([{},[],null,null,1])", "trailing characters"},
        {"second value after the first", "{} {}", "trailing characters"},
        {"text after the value", "{}x", "trailing characters"},
        {"malformed", "{\"host\":}", "expected value"},
        {"128 levels", "{\"x\":" + too_deep + "}", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = json_record::from_json<HostHeartbeatResponse>(c.body);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        } else {
            // Ends the whole test when a bad body is accepted, because the next check needs an
            // error to read.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
        }
    }
}

// Every list and map of an answer holds at most MAX_ASSIGNMENTS_PER_ANSWER entries; one
// more refuses the whole answer, in the object form and in the array form.
TEST(HeartbeatResponseJson, AnswersCarryAtMostTheBoundInEachListAndMap) {
    // The counts 1000 and 1001 and the error text below are written out, so a changed bound has to
    // show up here first.
    ASSERT_EQ(MAX_ASSIGNMENTS_PER_ANSWER, 1000u);
    // Joins numbered copies of a format pattern: a count of 2 with the env pattern gives
    // {"K0":"v","K1":"v"}. Literal braces are therefore doubled, as in "{{}}" for an empty object.
    // The numbering keeps the env keys distinct, so no entry replaces another.
    auto entries = [](std::size_t count, const std::string& entry, char open, char close) {
        std::string text(1, open);
        for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + fmt::format(fmt::runtime(entry), i);
        return text + close;
    };
    struct Row {
        // Also the name expected between backquotes in the error.
        std::string field;
        std::function<std::string(std::size_t)> object_form;
        std::function<std::string(std::size_t)> array_form;
    };
    // In the array forms, the values before the tested list only move it to its place; roles, for
    // instance, comes after eleven other host values.
    const std::vector<Row> rows = {
        {"assignments", [&](std::size_t n) { return R"({"assignments":)" + entries(n, "{{}}", '[', ']') + "}"; },
         [&](std::size_t n) { return "[{}," + entries(n, "{{}}", '[', ']') + "]"; }},
        {"roles", [&](std::size_t n) { return R"({"host":{"roles":)" + entries(n, R"("r")", '[', ']') + "}}"; },
         [&](std::size_t n) { return "[[\"\",\"\",\"\",\"\",\"\",\"\",null,null,0,0,0," + entries(n, R"("r")", '[', ']') + "]]"; }},
        {"running_assignment_ids",
         [&](std::size_t n) { return R"({"host":{"running_assignment_ids":)" + entries(n, R"("a{}")", '[', ']') + "}}"; },
         nullptr},
        {"env",
         [&](std::size_t n) {
             return R"({"builder_publish":{"env":)" + entries(n, R"("K{}":"v")", '{', '}') + "}}";
         },
         [&](std::size_t n) { return R"([{},[],null,["{}",)" + entries(n, R"("K{}":"v")", '{', '}') + "]]"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        for (const auto& form : {row.object_form, row.array_form}) {
            // A row without an array form holds an empty function, and calling that would throw.
            if (!form) continue;
            auto at_bound = json_record::from_json<HostHeartbeatResponse>(form(1000));
            EXPECT_TRUE(at_bound.has_value()) << at_bound.error().display();
            auto over = json_record::from_json<HostHeartbeatResponse>(form(1001));
            ASSERT_FALSE(over.has_value());
            // Compares only up to the column number, which differs between the forms. The line is
            // 1 because the bodies contain no line breaks.
            EXPECT_TRUE(over.error().display().starts_with("invalid length 1001, expected at most 1000 `" + row.field +
                                                           "` at line 1 column "))
                << over.error().display();
        }
    }
}

TEST(HeartbeatResponseJson, AbsentFieldsTakeTheirDefaults) {
    auto r = json_record::from_json<HostHeartbeatResponse>(R"({"assignments":[{"id":"a"}]})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Compares the whole record, so a field whose default on reading differs from that of a fresh
    // DpodHost is noticed.
    EXPECT_EQ(r->host, DpodHost{});
    EXPECT_EQ(r->assignments[0].desired, "");
    EXPECT_EQ(r->assignments[0].generation, 0);
    EXPECT_EQ(r->builder_tunnel, std::nullopt);
    EXPECT_EQ(r->builder_publish, std::nullopt);
}

TEST(HeartbeatResponseJson, WrittenResponseReadsBackEqual) {
    HostHeartbeatResponse r;
    r.host.id = "h";
    r.host.tailnet_name = "t";
    DpodHostAssignment a;
    a.id = "a";
    a.desired = "stopped";
    a.generation = -2;
    a.bootstrap_nonce = "n";
    r.assignments.push_back(a);
    // The config is itself JSON held as text, so its quotes must be escaped on writing and
    // restored on reading.
    r.builder_publish = HomeBuilderPublish{"{\"auths\":{}}", {{"A", "b"}}};
    auto text = json_record::to_json(r);
    ASSERT_TRUE(text.has_value());
    auto back = json_record::from_json<HostHeartbeatResponse>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Only fields given a non-default value above can reveal a loss on the way, so a new field has
    // to be set there to be covered.
    EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace morvane::dpod_record
