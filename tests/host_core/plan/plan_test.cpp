// The container plan as a table: assignments × what Docker holds → the steps, in order.

#include <gtest/gtest.h>

#include <functional>

#include "host_core/plan/plan.hpp"
#include "host_core/support/assignments.hpp"

namespace morvane::host_core::plan {
namespace {

using dpod_record::DpodHost;
using dpod_record::DpodHostAssignment;

using test::HOST;

// A running assignment that passes every admission test.
DpodHostAssignment running(std::string id, std::int64_t generation = 1,
                           std::function<void(DpodHostAssignment&)> change = {}) {
    // Each id gets an environment of its own, so two assignments made here don't collide on a data
    // directory unless a test sets that up.
    auto a = test::admitted_assignment(HOST, id, "env-" + id);
    a.generation = generation;
    // The change runs last, so it can override anything set before it. An empty function must be
    // skipped, since calling one throws.
    if (change) change(a);
    return a;
}

DpodHostAssignment stopped(std::string id, std::int64_t generation = 1) {
    // Built from the running form with only the desired state changed, so it passes the same
    // admission tests.
    return running(std::move(id), generation, [](DpodHostAssignment& a) { a.desired = "stopped"; });
}

ObservedContainer container(std::string name, std::string assignment, std::int64_t generation, bool is_running) {
    // The role is read from the name before the name is moved away below. Any name that doesn't
    // end in "-agent" counts as a sidecar.
    const Role role = name.ends_with("-agent") ? Role::Agent : Role::Sidecar;
    return ObservedContainer{std::move(name), std::move(assignment), generation, role, is_running};
}

// Both containers and networks of an assignment whose id is its own short form.
std::vector<ObservedContainer> pod(const std::string& id, std::int64_t generation, bool sidecar_running,
                                   bool agent_running) {
    // The id goes into the names unchanged, so it must be at most 12 lower-case letters and
    // digits; otherwise the plan would look for other names. The sidecar comes first, which lets
    // the removal cases show that the plan reorders to agent first.
    return {container("mv-dpod-" + id + "-sidecar", id, generation, sidecar_running),
            container("mv-dpod-" + id + "-agent", id, generation, agent_running)};
}
std::vector<ObservedNetwork> nets(const std::string& id) {
    // The egress network comes first and the pod's own second. The case with a missing network
    // relies on this when it keeps only element 1.
    return {{"mv-dpod-" + id + "-egress", id}, {"mv-dpod-" + id, id}};
}

// The refusals of an assignment id and an environment id, up to what of the value broke
// the rule.
const std::string ID_REFUSED =
    "id is not an id of at most 128 bytes of UTF-8 without control characters; its first 12 letters and digits, which "
    "name the containers, at least 8 (";
// This text and the one above stop at an open bracket; each admission row adds the detail and the
// closing one, as in "it is empty)".
const std::string ENV_REFUSED =
    "environment_id is not 1 to 128 ASCII letters, digits, '-' and '_', not starting with '-' (";

template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A summary leaves out details such as the reason of a refusal, so the cases compared this way
// check which steps come and in what order. The tests further down compare whole actions where the
// details matter.
std::vector<std::string> summaries(const std::vector<Action>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(summary(s));
    return out;
}

// The first three lists are what the plan is given, and the expected one holds its steps as
// summaries, in order.
struct Case {
    std::string name;
    std::vector<DpodHostAssignment> assignments;
    std::vector<ObservedContainer> containers;
    std::vector<ObservedNetwork> networks;
    std::vector<std::string> expected;
    // The default lets a row end after its expected steps. The list is then empty, and an
    // environment whose owner differs from the one the fixture gives is refused.
    std::vector<std::string> accept = {};
};

TEST(Plan, BringsDockerInLineWithTheAssignments) {
    // Nine lower-case letters and digits, so each id is its own short form and appears unchanged
    // in the container and network names.
    const std::string A = "aaaaaaaa1";
    const std::string B = "bbbbbbbb2";
    // Creation goes networks, sidecar, agent; removal goes agents, sidecars, networks. A container
    // is kept only if its name, assignment and generation all match: with generation 2 wanted, a
    // stopped sidecar of 2 is started, while a running agent of 1 is removed and created again. A
    // network is matched by name alone, so one labelled for another assignment is used as it is. A
    // refused assignment counts as gone, and its pod is removed in the same plan, unless the names
    // belong to an admitted one.
    const std::vector<Case> cases = {
        {"a new running assignment gets its networks, then sidecar, then agent",
         {running(A)}, {}, {},
         {"create network mv-dpod-aaaaaaaa1-egress", "create network mv-dpod-aaaaaaaa1",
          "create mv-dpod-aaaaaaaa1-sidecar from img:1", "create mv-dpod-aaaaaaaa1-agent from img:1"}},
        {"a running pod in line needs nothing", {running(A)}, pod(A, 1, true, true), nets(A), {}},
        {"only a missing network is made", {running(A)}, pod(A, 1, true, true), {nets(A)[1]},
         {"create network mv-dpod-aaaaaaaa1-egress"}},
        {"a stopped container of the same generation is started; a new generation is made again",
         {running(A, 2)},
         {container("mv-dpod-aaaaaaaa1-sidecar", A, 2, false), container("mv-dpod-aaaaaaaa1-agent", A, 1, true)},
         nets(A),
         {"start mv-dpod-aaaaaaaa1-sidecar", "remove mv-dpod-aaaaaaaa1-agent",
          "create mv-dpod-aaaaaaaa1-agent from img:1"}},
        {"generation -1 (label missing) is made again", {running(A, 3)},
         {container("mv-dpod-aaaaaaaa1-sidecar", A, 3, true), container("mv-dpod-aaaaaaaa1-agent", A, -1, true)},
         nets(A), {"remove mv-dpod-aaaaaaaa1-agent", "create mv-dpod-aaaaaaaa1-agent from img:1"}},
        {"a stopped assignment stops what runs and keeps everything", {stopped(A)}, pod(A, 1, true, false), nets(A),
         {"stop mv-dpod-aaaaaaaa1-sidecar"}},
        {"a stopped assignment without image, nonce or tailnet names is admitted and makes nothing",
         {running(A, 1,
                  [](DpodHostAssignment& a) {
                      // The image and relay link are demanded only of a running assignment, so a
                      // stopped one may lack them all. Its id and environment id are still
                      // checked.
                      a.desired = "stopped";
                      a.image.clear();
                      a.bootstrap_nonce.reset();
                      a.relay_tailnet_name.clear();
                      a.home_tailnet_name.clear();
                      a.tailnet_login_server.clear();
                  })},
         {}, {}, {}},
        {"a stopped assignment's changed generation makes nothing again", {stopped(A, 5)}, pod(A, 1, false, false),
         nets(A), {}},
        {"an assignment that is gone: agent, then sidecar, then its networks", {}, pod(A, 1, true, true), nets(A),
         {"remove mv-dpod-aaaaaaaa1-agent", "remove mv-dpod-aaaaaaaa1-sidecar", "remove network mv-dpod-aaaaaaaa1-egress",
          "remove network mv-dpod-aaaaaaaa1"}},
        {"removals: agents first, each group in observation order",
         {},
         {container("x-sidecar", "x", 1, true), container("y-agent", "y", 1, true), container("z-agent", "z", 1, false)},
         {},
         {"remove y-agent", "remove z-agent", "remove x-sidecar"}},
        {"a running pod whose owner is no longer accepted is refused and removed in the same plan",
         {running(A, 1, [](DpodHostAssignment& a) { a.env_owner_user_id = "someone-else"; })},
         pod(A, 1, true, true), nets(A),
         {"reject aaaaaaaa1", "remove mv-dpod-aaaaaaaa1-agent", "remove mv-dpod-aaaaaaaa1-sidecar",
          "remove network mv-dpod-aaaaaaaa1-egress", "remove network mv-dpod-aaaaaaaa1"}},
        {"per assignment in input order, then the removals",
         {stopped(B), running(A)},
         concat(pod(B, 1, true, true), {container("mv-dpod-cccccccc3-agent", "cccccccc3", 1, true)}),
         concat(nets(B), {{"mv-dpod-cccccccc3", "cccccccc3"}}),
         {"stop mv-dpod-bbbbbbbb2-sidecar", "stop mv-dpod-bbbbbbbb2-agent", "create network mv-dpod-aaaaaaaa1-egress",
          "create network mv-dpod-aaaaaaaa1", "create mv-dpod-aaaaaaaa1-sidecar from img:1",
          "create mv-dpod-aaaaaaaa1-agent from img:1", "remove mv-dpod-cccccccc3-agent",
          "remove network mv-dpod-cccccccc3"}},
        {"the sidecar image and the agent image", {running(A, 1, [](DpodHostAssignment& a) { a.sidecar_image = "side:2"; })},
         {}, nets(A), {"create mv-dpod-aaaaaaaa1-sidecar from side:2", "create mv-dpod-aaaaaaaa1-agent from img:1"}},
        {"a container that holds the name for another assignment is removed before the create, once",
         {running(A)},
         {container("mv-dpod-aaaaaaaa1-sidecar", "AAAAAAAA-1-old", 1, true),
          container("mv-dpod-aaaaaaaa1-agent", A, 1, true)},
         nets(A),
         {"remove mv-dpod-aaaaaaaa1-sidecar", "create mv-dpod-aaaaaaaa1-sidecar from img:1"}},
        {"a network that holds the name for another assignment is used, not removed", {running(A)},
         pod(A, 1, true, true), {{"mv-dpod-aaaaaaaa1-egress", "old"}, {"mv-dpod-aaaaaaaa1", A}}, {}},
        {"two assignments with the same short id: the later is refused, its pod is the first's",
         {running(A), running("AAAA-AAAA-1")}, pod(A, 1, true, true), nets(A),
         {"reject AAAA-AAAA-1"}},
        {"environment ids that share a data directory: the later is refused",
         {running(A, 1, [](DpodHostAssignment& a) { a.environment_id = "Env-A"; }),
          running(B, 1, [](DpodHostAssignment& a) { a.environment_id = "env.a"; })},
         concat(pod(A, 1, true, true), pod(B, 1, true, true)), concat(nets(A), nets(B)),
         {"reject bbbbbbbb2", "remove mv-dpod-bbbbbbbb2-agent", "remove mv-dpod-bbbbbbbb2-sidecar",
          "remove network mv-dpod-bbbbbbbb2-egress", "remove network mv-dpod-bbbbbbbb2"}},
        {"two assignments of one environment share it",
         {running(A, 1, [](DpodHostAssignment& a) { a.environment_id = "env-1"; }),
          running(B, 1, [](DpodHostAssignment& a) { a.environment_id = "env-1"; })},
         concat(pod(A, 1, true, true), pod(B, 1, true, true)), concat(nets(A), nets(B)), {}},
    };
    for (const auto& c : cases) {
        // Zero limits mean no caps; the data directory given here is the root under which
        // colliding environments would meet.
        auto steps = plan(HOST, c.assignments, c.accept, HostLimits{"/data", 0, 0}, c.containers, c.networks);
        // The vectors are compared whole, so a step too many, one missing or two swapped all fail,
        // and the case name tells which row it was.
        EXPECT_EQ(summaries(steps), c.expected) << c.name;
    }
}

TEST(Plan, NetworksOfARunningAssignmentAreEgressThenInternalPrivate) {
    // Nothing is observed, so the plan has to make everything, and the networks must come before
    // the containers that join them.
    auto steps = plan(HOST, {running("aaaaaaaa1")}, {}, HostLimits{"/data", 0, 0}, {}, {});
    ASSERT_GE(steps.size(), 2u);
    // The last field is the only one besides the name that differs: false for the egress network,
    // true for the pod's own. Summaries don't show it, so the actions are compared whole.
    EXPECT_EQ(steps[0], Action(action::CreateNetwork{"mv-dpod-aaaaaaaa1-egress", "aaaaaaaa1", false}));
    EXPECT_EQ(steps[1], Action(action::CreateNetwork{"mv-dpod-aaaaaaaa1", "aaaaaaaa1", true}));
    // The pointer is null if the third step is another kind of action, and the check below then
    // ends the test before it is read.
    const auto* sidecar = std::get_if<action::Create>(&steps[2]);
    ASSERT_NE(sidecar, nullptr);
    // The sidecar is the container created first; the agent follows it.
    EXPECT_EQ(sidecar->spec.role, Role::Sidecar);
}

// Each row breaks an otherwise valid assignment. Rows with two faults pin the order of the tests:
// host before owner, and image before relay link.
TEST(Plan, AdmissionRefusesWithTheFirstFailingTest) {
    const std::string A = "aaaaaaaa1";
    using Change = std::function<void(DpodHostAssignment&)>;
    struct Row {
        std::string name;
        Change change;
        // Extra owners this host accepts, besides the one that the valid row passes with on an
        // empty list. Only an entry of exactly "*" accepts everyone: "**" and " *" are compared as
        // plain ids.
        std::vector<std::string> accept;
        std::optional<std::string> reason;  // none: admitted
    };
    // The host rows accept every owner, so the wildcard is shown not to loosen the host test.
    // Length is judged before content: 8000000 control characters are refused with their count and
    // aren't quoted. Offsets count from 0, so "env/../x" fails on "/" at 3, and "ab-12-cd" has 6
    // letters and digits, short of the 8 needed.
    const std::vector<Row> rows = {
        {"valid", {}, {}, std::nullopt},
        {"other host id", [](auto& a) { a.host_id = "host-2"; }, {"*"}, "assignment is for a different host"},
        {"other host owner", [](auto& a) { a.host_owner_user_id = "owner-2"; }, {"*"},
         "assignment is for a different host"},
        {"owner not accepted", [](auto& a) { a.env_owner_user_id = "u2"; }, {}, "environment owner is not accepted by this host"},
        {"owner accepted by id", [](auto& a) { a.env_owner_user_id = "u2"; }, {"u3", "u2"}, std::nullopt},
        {"owner accepted by *", [](auto& a) { a.env_owner_user_id = "u2"; }, {"*"}, std::nullopt},
        {"** is an owner id", [](auto& a) { a.env_owner_user_id = "u2"; }, {"**"},
         "environment owner is not accepted by this host"},
        {"' *' is an owner id", [](auto& a) { a.env_owner_user_id = "u2"; }, {" *"},
         "environment owner is not accepted by this host"},
        {"short id of 6", [](auto& a) { a.id = "ab-12-cd"; }, {}, ID_REFUSED + "it has 6 letters and digits)"},
        {"empty environment", [](auto& a) { a.environment_id.clear(); }, {}, ENV_REFUSED + "it is empty)"},
        {"environment of 128 bytes", [](auto& a) { a.environment_id = std::string(128, 'e'); }, {}, std::nullopt},
        {"environment of 129 bytes", [](auto& a) { a.environment_id = std::string(129, 'e'); }, {},
         ENV_REFUSED + "it is 129 bytes long)"},
        {"environment of 8000000 DEL", [](auto& a) { a.environment_id = std::string(8'000'000, '\x7f'); }, {},
         ENV_REFUSED + "it is 8000000 bytes long)"},
        {"environment with a path", [](auto& a) { a.environment_id = "env/../x"; }, {},
         ENV_REFUSED + "it holds \"/\" at offset 3)"},
        {"environment starting with -", [](auto& a) { a.environment_id = "-env"; }, {},
         ENV_REFUSED + "it starts with '-')"},
        {"stopped, environment with a space", [](auto& a) { a.desired = "stopped"; a.environment_id = "env x"; }, {},
         ENV_REFUSED + "it holds \" \" at offset 3)"},
        {"desired Running", [](auto& a) { a.desired = "Running"; }, {}, "unknown desired state \"Running\""},
        {"desired empty", [](auto& a) { a.desired.clear(); }, {}, "unknown desired state \"\""},
        {"desired with a quote", [](auto& a) { a.desired = "run\"\n"; }, {}, "unknown desired state \"run\\\"\\n\""},
        {"no image", [](auto& a) { a.image.clear(); }, {}, "running assignment is missing an image"},
        {"image not a reference", [](auto& a) { a.image = "localhost/"; }, {},
         "image is not a valid image reference (its path has an empty part)"},
        {"image not a reference before the relay link", [](auto& a) { a.image = "Agent"; a.bootstrap_nonce.reset(); }, {},
         "image is not a valid image reference (its path holds \"A\" at offset 0)"},
        {"sidecar image not a reference", [](auto& a) { a.sidecar_image = "relay:"; }, {},
         "sidecar_image is not a valid image reference (its tag is empty)"},
        {"sidecar image empty: the image serves", [](auto& a) { a.sidecar_image.clear(); }, {}, std::nullopt},
        {"stopped with images no registry accepts", [](auto& a) { a.desired = "stopped"; a.image = "x y"; a.sidecar_image = "-"; },
         {}, std::nullopt},
        {"no nonce", [](auto& a) { a.bootstrap_nonce.reset(); }, {}, "running assignment is missing its relay link"},
        {"empty nonce", [](auto& a) { a.bootstrap_nonce = ""; }, {}, "running assignment is missing its relay link"},
        {"no relay name", [](auto& a) { a.relay_tailnet_name.clear(); }, {}, "running assignment is missing its relay link"},
        {"no home name", [](auto& a) { a.home_tailnet_name.clear(); }, {}, "running assignment is missing its relay link"},
        {"no login server", [](auto& a) { a.tailnet_login_server.clear(); }, {},
         "running assignment is missing its relay link"},
        {"no sidecar auth key", [](auto& a) { a.sidecar_auth_key.reset(); }, {}, std::nullopt},
        {"host test before owner test", [](auto& a) { a.host_id = "x"; a.env_owner_user_id = "u2"; }, {},
         "assignment is for a different host"},
    };
    for (const auto& row : rows) {
        // The row without a change passes an empty function, which leaves the assignment valid.
        auto a = running(A, 1, row.change);
        auto steps = plan(HOST, {a}, row.accept, HostLimits{"/data", 0, 0}, {}, {});
        if (row.reason) {
            // A refusal must be the only step: with nothing observed there is nothing to remove,
            // and a refused assignment creates nothing.
            EXPECT_EQ(steps, (std::vector<Action>{action::Reject{a.id, *row.reason}})) << row.name;
        } else {
            // Four steps are the two networks and two containers of a running assignment. A
            // stopped one has nothing to stop here, so it gives none.
            EXPECT_EQ(steps.size(), a.desired == "stopped" ? 0u : 4u) << row.name;
        }
    }
}

// Every assignment that collides with an admitted one quotes that one's id in its refusal:
// only the start of it, or a long id would be copied once per colliding assignment.
TEST(Plan, ACollisionQuotesAtMostSixtyFourCharactersOfTheOtherId) {
    // 12 letters and digits and 52 dashes make 64 characters. Dashes don't count towards the short
    // id, so every id starting this way shares the container names of "aaaaaaaa0001".
    const std::string id64 = "aaaaaaaa0001" + std::string(52, '-');
    const std::string long_id = "aaaaaaaa0001" + std::string(116, '-');  // as long as an id may be
    // Sets the environment apart from the id. The fixture's default for the 128-byte id would be
    // "env-" and the id, 132 bytes, which is over the limit and would be refused before any
    // collision.
    auto with_environment = [](std::string id, std::string environment) {
        // Stopped assignments create nothing, so the plan holds refusals only and its size can be
        // checked exactly.
        auto a = stopped(std::move(id));
        a.environment_id = std::move(environment);
        return a;
    };
    struct Row {
        std::string name;
        DpodHostAssignment admitted;
        DpodHostAssignment colliding;
        std::string reason;
    };
    // An id of 64 is quoted whole; one of 65 is cut to 64, followed by an ellipsis and its full
    // length. The last row has different container names but "env-x" and "ENV-X" give the same
    // slug, so the data directory is what collides.
    const std::vector<Row> rows = {
        {"names, id of 64", stopped(id64), stopped("aaaaaaaa0001"), "container names collide with assignment " + id64},
        {"names, id of 65", stopped(id64 + "-"), stopped("aaaaaaaa0001"),
         "container names collide with assignment " + id64 + "… (65 bytes)"},
        {"names, long id", with_environment(long_id, "env-long"), stopped("aaaaaaaa0001"),
         "container names collide with assignment " + id64 + "… (128 bytes)"},
        {"data directory, long id", with_environment(long_id, "env-x"), with_environment("bbbbbbbb0001", "ENV-X"),
         "data directory collides with assignment " + id64 + "… (128 bytes)"},
    };
    for (const auto& row : rows) {
        std::vector<DpodHostAssignment> assignments = {row.admitted};
        // The admitted assignment goes first, as the earlier of two colliding ones is kept and the
        // later refused.
        assignments.insert(assignments.end(), 1000, row.colliding);
        const auto steps = plan(HOST, assignments, {}, HostLimits{"/data", 0, 0}, {}, {});
        // One refusal for each of the 1000 copies and no step for the admitted one.
        ASSERT_EQ(steps.size(), 1000u) << row.name;
        // The last refusal still names the admitted assignment, not one of the refused copies
        // before it.
        EXPECT_EQ(steps.back(), Action(action::Reject{row.colliding.id, row.reason})) << row.name;
    }
}

}  // namespace
}  // namespace morvane::host_core::plan
