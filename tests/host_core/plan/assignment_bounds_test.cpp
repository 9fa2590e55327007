// Every field of an assignment has a bound, and planning holds it before the field is used:
// a field past it, or not valid where it goes, refuses the assignment naming the field.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "dpod_record/host_json.hpp"
#include "host_core/plan/assignment_bounds.hpp"
#include "host_core/plan/plan.hpp"
#include "host_core/support/assignments.hpp"
#include "json_record/writer.hpp"

namespace morvane::host_core::plan {
namespace {

using dpod_record::DpodHost;
using dpod_record::DpodHostAssignment;
using Change = std::function<void(DpodHostAssignment&)>;

using test::HOST;

// A refusal of an 8 MB field reads it about once (here: 0 to 1 reads of it by the time it
// takes); 8 MB copied into labels and variables of two containers, as once, is dozens.
constexpr int READS_PER_REFUSAL = 10;
// Tries of each measure, of which the fastest counts.
constexpr int TRIES = 5;

DpodHostAssignment running(const Change& change) {
    auto a = test::admitted_assignment(HOST, "aaaaaaaa0001", "env-1");
    a.instance_name = "box-1";
    a.sidecar_image = "relay:1";
    a.sidecar_auth_key = "tskey";
    a.platform = "linux/amd64";
    change(a);
    return a;
}

// The reason planning refuses the assignment, or none when it admits it.
std::optional<std::string> refusal(const DpodHostAssignment& a) {
    const auto steps = plan(HOST, {a}, {}, HostLimits{"/data", 0, 0}, {}, {});
    if (steps.size() == 1) {
        if (const auto* reject = std::get_if<action::Reject>(&steps.front())) return reject->reason;
    }
    return std::nullopt;
}

std::string rule_of(std::string_view field) {
    for (const auto& b : assignment_bounds()) {
        if (b.field == field) return std::string(b.rule);
    }
    ADD_FAILURE() << "no bound for " << field;
    return {};
}

// The refusal naming the field, its rule and what of the value broke it.
std::string refused(std::string_view field, std::string_view broken) {
    return std::string(field) + " is not " + rule_of(field) + " (" + std::string(broken) + ")";
}

// The table names every field of the record, in wire order, and the README lists each row
// as it is.
TEST(AssignmentBounds, TheTableNamesEveryFieldAndTheReadmeListsIt) {
    DpodHostAssignment a;
    a.sidecar_auth_key = "k";
    a.bootstrap_nonce = "n";
    const auto json = nlohmann::ordered_json::parse(json_record::to_json(a).value());
    std::vector<std::string> wire;
    for (const auto& [key, value] : json.items()) wire.push_back(key);
    std::vector<std::string> table;
    for (const auto& b : assignment_bounds()) table.emplace_back(b.field);
    EXPECT_EQ(table, wire);

    std::ifstream in(MORVANE_SOURCE_DIR "/README.md");
    const std::string readme(std::istreambuf_iterator<char>(in), {});
    for (const auto& b : assignment_bounds()) {
        const std::string row = "| `" + std::string(b.field) + "` | " + std::string(b.rule);
        EXPECT_NE(readme.find(row), std::string::npos) << "README lacks the row " << row;
    }
}

// Each text field of an admitted running assignment at 8 MB in turn: the assignment is
// refused, naming the field and that its length broke the rule (or, for the fields the
// plan's own tests judge first, in their words), and the refusal quotes nothing long. The
// numbers' bound is their type.
TEST(AssignmentBounds, EachTextFieldAtEightMegabytesIsRefusedCheaply) {
    const std::string big(8'000'000, 'a');
    const std::string long_text = "it is 8000000 bytes long";
    const struct {
        const char* field;
        Change change;
        std::string reason;
    } rows[] = {
        {"id", [&](auto& a) { a.id = big; }, refused("id", long_text)},
        {"host_id", [&](auto& a) { a.host_id = big; }, "assignment is for a different host"},
        {"host_owner_user_id", [&](auto& a) { a.host_owner_user_id = big; }, "assignment is for a different host"},
        {"tenant_id", [&](auto& a) { a.tenant_id = big; }, refused("tenant_id", long_text)},
        {"environment_id", [&](auto& a) { a.environment_id = big; }, refused("environment_id", long_text)},
        {"env_owner_user_id", [&](auto& a) { a.env_owner_user_id = big; },
         "environment owner is not accepted by this host"},
        {"instance_name", [&](auto& a) { a.instance_name = big; }, refused("instance_name", long_text)},
        {"image", [&](auto& a) { a.image = big; }, refused("image", "its name is 8000000 characters long")},
        {"sidecar_image", [&](auto& a) { a.sidecar_image = big; },
         refused("sidecar_image", "its name is 8000000 characters long")},
        {"desired", [&](auto& a) { a.desired = big; }, "unknown desired state \"" + std::string(300, 'a') +
                                                            "… (8000000 bytes)\""},
        {"relay_tailnet_name", [&](auto& a) { a.relay_tailnet_name = big; }, refused("relay_tailnet_name", long_text)},
        {"tailnet_login_server", [&](auto& a) { a.tailnet_login_server = big; },
         refused("tailnet_login_server", long_text)},
        {"sidecar_auth_key", [&](auto& a) { a.sidecar_auth_key = big; }, refused("sidecar_auth_key", long_text)},
        {"bootstrap_nonce", [&](auto& a) { a.bootstrap_nonce = big; }, refused("bootstrap_nonce", long_text)},
        {"home_tailnet_name", [&](auto& a) { a.home_tailnet_name = big; }, refused("home_tailnet_name", long_text)},
        {"platform", [&](auto& a) { a.platform = big; }, refused("platform", long_text)},
    };
    // Every field with a text bound has its row.
    std::set<std::string> covered;
    for (const auto& row : rows) covered.insert(row.field);
    for (const auto& b : assignment_bounds()) {
        if (!b.fault) continue;
        EXPECT_TRUE(covered.contains(std::string(b.field))) << b.field;
    }
    ASSERT_FALSE(refusal(running([](auto&) {}))) << "the baseline is admitted";
    // Cheap is measured against one read of the 8 MB, as a check must make: each the
    // fastest of a few tries, a read and a refusal taken in turn, so that a pause of a busy
    // machine weighs on neither alone.
    using Clock = std::chrono::steady_clock;
    const auto one_read = [&] {
        const auto started = Clock::now();
        const volatile auto count = std::count(big.begin(), big.end(), 'a');
        EXPECT_EQ(count, 8'000'000);
        return Clock::now() - started;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        auto read = Clock::duration::max();
        auto took = Clock::duration::max();
        for (int attempt = 0; attempt < TRIES; ++attempt) {
            read = std::min(read, one_read());
            const auto started = Clock::now();
            const auto reason = refusal(running(row.change));
            took = std::min(took, Clock::now() - started);
            ASSERT_TRUE(reason);
            EXPECT_EQ(*reason, row.reason);
            EXPECT_LT(reason->size(), 1024u);
            if (took < READS_PER_REFUSAL * read) break;
        }
        RecordProperty(std::string("reads ") + row.field, std::to_string(took / read));
        EXPECT_LT(took, READS_PER_REFUSAL * read);
    }
}

// Values at their bound are taken; one past it, or one a container cannot take where the
// field goes, are refused naming the field, its rule, and whether the length or a
// character broke it (which one and where).
TEST(AssignmentBounds, AFieldNotValidWhereItGoesRefusesTheAssignment) {
    const struct {
        const char* name;
        Change change;
        const char* field;  // none: admitted
        const char* broken = "";
    } rows[] = {
        {"id of 128 bytes", [](auto& a) { a.id = "aaaaaaaa0001" + std::string(116, 'x'); }, nullptr},
        {"id of 129 bytes", [](auto& a) { a.id = "aaaaaaaa0001" + std::string(117, 'x'); }, "id", "it is 129 bytes long"},
        {"id with a NUL, which no environment variable holds",
         [](auto& a) { a.id = std::string("aaaaaaaa0001\0x", 14); }, "id",
         R"(it holds the control character "\0" at offset 12)"},
        {"id with a line feed", [](auto& a) { a.id = "aaaaaaaa0001\nx"; }, "id",
         R"(it holds the control character "\n" at offset 12)"},
        {"id with the C1 CSI", [](auto& a) { a.id = "aaaaaaaa0001\xc2\x9b" "2J"; }, "id",
         R"(it holds the control character "\u{9b}" at offset 12)"},
        {"id with DEL", [](auto& a) { a.id = "aaaaaaaa0001\x7f"; }, "id",
         R"(it holds the control character "\u{7f}" at offset 12)"},
        // Unseen, they turn a line that quotes the id around, or break it.
        {"id with a right-to-left override", [](auto& a) { a.id = "aaaaaaaa0001\xe2\x80\xae" "fdp"; }, "id",
         R"(it holds the control character "\u{202e}" at offset 12)"},
        {"tenant with a line separator", [](auto& a) { a.tenant_id = "t\xe2\x80\xa8t"; }, "tenant_id",
         R"(it holds the control character "\u{2028}" at offset 1)"},
        {"relay tailnet name with a bidirectional isolate", [](auto& a) { a.relay_tailnet_name = "\xe2\x81\xa6r"; },
         "relay_tailnet_name", R"(it holds the control character "\u{2066}" at offset 0)"},
        {"id that is not UTF-8", [](auto& a) { a.id = "aaaaaaaa0001\xff"; }, "id", "it is not UTF-8 from offset 12"},
        {"id with letters of other scripts", [](auto& a) { a.id = "aaaaaaaa0001-\xc3\xa9t\xc3\xa9"; }, nullptr},
        {"id naming too few containers", [](auto& a) { a.id = "ab-12-cd-\xc3\xa9"; }, "id",
         "it has 6 letters and digits"},
        {"tenant of 129 bytes", [](auto& a) { a.tenant_id = std::string(129, 't'); }, "tenant_id",
         "it is 129 bytes long"},
        {"environment with a dot", [](auto& a) { a.environment_id = "env.1"; }, "environment_id",
         R"(it holds "." at offset 3)"},
        {"host name of 63", [](auto& a) { a.instance_name = std::string(63, 'h'); }, nullptr},
        {"host name of 64", [](auto& a) { a.instance_name = std::string(64, 'h'); }, "instance_name",
         "it is 64 bytes long"},
        {"host name with dots", [](auto& a) { a.instance_name = "box-1.pods.example"; }, nullptr},
        {"host name with an underscore", [](auto& a) { a.instance_name = "box_1"; }, "instance_name",
         R"(it holds "_" at offset 3)"},
        {"host name with a blank", [](auto& a) { a.instance_name = "box 1"; }, "instance_name",
         R"(it holds " " at offset 3)"},
        {"host name with a letter of another script", [](auto& a) { a.instance_name = "b\xc3\xb6x"; }, "instance_name",
         "it holds \"\xc3\xb6\" at offset 1"},
        {"host name starting with -", [](auto& a) { a.instance_name = "-box"; }, "instance_name",
         "a part starts with '-' at offset 0"},
        {"host name part ending with -", [](auto& a) { a.instance_name = "box-.x"; }, "instance_name",
         "a part ends with '-' at offset 3"},
        {"host name with an empty part", [](auto& a) { a.instance_name = "box..x"; }, "instance_name",
         "a part is empty at offset 4"},
        {"host name ending in a dot", [](auto& a) { a.instance_name = "box."; }, "instance_name",
         "a part is empty at offset 4"},
        {"no host name", [](auto& a) { a.instance_name.clear(); }, nullptr},
        {"image with a long tag", [](auto& a) { a.image = "img:" + std::string(129, 't'); }, "image",
         "its tag is 129 characters long"},
        {"image with a blank", [](auto& a) { a.image = "my img"; }, "image", R"(its path holds " " at offset 2)"},
        {"image with a short digest", [](auto& a) { a.image = "img@sha256:abc"; }, "image",
         "its digest is not sha256, sha384 or sha512 with 64, 96 or 128 lower-case hexadecimal digits"},
        {"tailnet name of 253", [](auto& a) { a.relay_tailnet_name = std::string(253, 'r'); }, nullptr},
        {"tailnet name of 254", [](auto& a) { a.home_tailnet_name = std::string(254, 'r'); }, "home_tailnet_name",
         "it is 254 bytes long"},
        {"login server of 2049", [](auto& a) { a.tailnet_login_server = std::string(2049, 'u'); },
         "tailnet_login_server", "it is 2049 bytes long"},
        {"nonce of two lines", [](auto& a) { a.bootstrap_nonce = "n1\r\nn2"; }, "bootstrap_nonce",
         "it holds a control character at offset 2"},
        {"auth key of 1024", [](auto& a) { a.sidecar_auth_key = std::string(1024, 'k'); }, nullptr},
        {"auth key of 1025", [](auto& a) { a.sidecar_auth_key = std::string(1025, 'k'); }, "sidecar_auth_key",
         "it is 1025 bytes long"},
        {"platform with a variant", [](auto& a) { a.platform = "linux/arm64/v8"; }, nullptr},
        {"platform of four parts", [](auto& a) { a.platform = "linux/arm64/v8/x"; }, "platform",
         "it has more than 3 parts"},
        {"platform with an empty part", [](auto& a) { a.platform = "linux//amd64"; }, "platform",
         "a part is empty at offset 6"},
        {"platform with a query", [](auto& a) { a.platform = "linux/amd64&x=1"; }, "platform",
         R"(it holds "&" at offset 11)"},
        {"platform of 65", [](auto& a) { a.platform = std::string(65, 'p'); }, "platform", "it is 65 bytes long"},
        {"platform climbing a path", [](auto& a) { a.platform = "../.."; }, "platform", R"(it holds "." at offset 0)"},
        {"platform in capitals", [](auto& a) { a.platform = "LINUX/AMD64"; }, "platform", R"(it holds "L" at offset 0)"},
        {"platform with a dash", [](auto& a) { a.platform = "linux/arm-64"; }, "platform",
         R"(it holds "-" at offset 9)"},
        {"platform of one part", [](auto& a) { a.platform = "linux"; }, nullptr},
        {"platform 386 with '_' variant", [](auto& a) { a.platform = "linux/386/v_1"; }, nullptr},
        // Images go nowhere while an assignment is stopped; every other field is bounded.
        {"stopped, image no registry takes", [](auto& a) { a.desired = "stopped"; a.image = "x y"; }, nullptr},
        {"stopped, long id", [](auto& a) { a.desired = "stopped"; a.id = "aaaaaaaa0001" + std::string(200, 'x'); },
         "id", "it is 212 bytes long"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reason = refusal(running(row.change));
        if (row.field) {
            EXPECT_EQ(reason, refused(row.field, row.broken));
        } else {
            EXPECT_EQ(reason, std::nullopt);
        }
    }
}

// A refused credential is named, never quoted.
TEST(AssignmentBounds, ARefusedCredentialIsNotQuoted) {
    for (const Change& change : std::vector<Change>{[](auto& a) { a.sidecar_auth_key = "tskey-secret\n"; },
                                                    [](auto& a) { a.bootstrap_nonce = "nonce-secret\n"; }}) {
        const auto reason = refusal(running(change));
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->find("secret"), std::string::npos) << *reason;
    }
}

}  // namespace
}  // namespace morvane::host_core::plan
