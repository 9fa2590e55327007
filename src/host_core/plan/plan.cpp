#include "host_core/plan/plan.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "dpod_record/naming.hpp"
#include "host_core/plan/assignment_bounds.hpp"
#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace {

namespace naming = dpod_record;
using dpod_record::DpodHostAssignment;

constexpr std::string_view RUNNING = "running";
constexpr std::string_view STOPPED = "stopped";
// How much of another assignment's id a refusal quotes: every assignment that collides
// with one admitted assignment quotes it, so a long id must not be copied whole.
constexpr std::size_t QUOTED_ID_CHARS = 64;

bool accepts(const std::vector<std::string>& accept, const std::string& owner) {
    return std::any_of(accept.begin(), accept.end(), [&](const std::string& entry) { return entry == "*" || entry == owner; });
}

// The reason the assignment is refused by its own content, or none.
std::optional<std::string> refusal(const dpod_record::DpodHost& host, const DpodHostAssignment& a,
                                   const std::vector<std::string>& accept) {
    if (a.host_id != host.id || a.host_owner_user_id != host.owner_user_id) {
        return "assignment is for a different host";
    }
    if (a.env_owner_user_id != host.owner_user_id && !accepts(accept, a.env_owner_user_id)) {
        return "environment owner is not accepted by this host";
    }
    if (a.desired != RUNNING && a.desired != STOPPED) {
        return fmt::format("unknown desired state {}", text::escape_quoted(text::excerpt(a.desired)));
    }
    // Every field within its bound before any of it is used. Checked here rather than
    // left to Docker: a value it cannot take (an image reference no registry accepts, a
    // host name the kernel refuses) would only fail, turn after turn, quoted in every
    // action text and error on the way, and a long one would be copied into every label,
    // environment and listing.
    const bool running = a.desired == RUNNING;
    if (auto reason = out_of_bounds(a, running)) return reason;
    if (!running) return std::nullopt;
    if (a.image.empty()) return "running assignment is missing an image";
    if (!a.bootstrap_nonce || a.bootstrap_nonce->empty() || a.relay_tailnet_name.empty() ||
        a.home_tailnet_name.empty() || a.tailnet_login_server.empty()) {
        return "running assignment is missing its relay link";
    }
    return std::nullopt;
}

// Two admitted assignments must not share containers (same short id) or an `ai`
// directory (environment ids that differ but slug alike): the later one is refused.
class Claims {
public:
    std::optional<std::string> collision(const DpodHostAssignment& a) const {
        if (auto it = by_short_.find(naming::assignment_short(a.id)); it != by_short_.end()) {
            return fmt::format("container names collide with assignment {}",
                               text::quoted_excerpt(it->second, QUOTED_ID_CHARS));
        }
        if (auto it = by_slug_.find(env_slug(a.environment_id));
            it != by_slug_.end() && it->second.environment_id != a.environment_id) {
            return fmt::format("data directory collides with assignment {}",
                               text::quoted_excerpt(it->second.assignment_id, QUOTED_ID_CHARS));
        }
        return std::nullopt;
    }

    void admit(const DpodHostAssignment& a) {
        admitted_.insert(a.id);
        by_short_.emplace(naming::assignment_short(a.id), a.id);
        by_slug_.emplace(env_slug(a.environment_id), Owner{a.id, a.environment_id});
        names_.insert(naming::private_network_name(a.id));
        names_.insert(naming::egress_network_name(a.id));
    }

    bool admitted(const std::string& assignment_id) const { return admitted_.contains(assignment_id); }
    // A network name that an admitted assignment uses, whoever's label it carries.
    bool claims_network(const std::string& name) const { return names_.contains(name); }

private:
    struct Owner {
        std::string assignment_id;
        std::string environment_id;
    };
    std::set<std::string> admitted_;
    std::map<std::string, std::string> by_short_;
    std::map<std::string, Owner> by_slug_;
    std::set<std::string> names_;
};

}  // namespace

std::vector<std::optional<std::string>> refusals(const dpod_record::DpodHost& host,
                                                 const std::vector<DpodHostAssignment>& assignments,
                                                 const std::vector<std::string>& accept) {
    std::vector<std::optional<std::string>> reasons;
    reasons.reserve(assignments.size());
    Claims claims;
    for (const auto& a : assignments) {
        auto reason = refusal(host, a, accept);
        if (!reason) reason = claims.collision(a);
        if (!reason) claims.admit(a);
        reasons.push_back(std::move(reason));
    }
    return reasons;
}

std::vector<Action> plan(const dpod_record::DpodHost& host, const std::vector<DpodHostAssignment>& assignments,
                         const std::vector<std::string>& accept, const HostLimits& limits,
                         const std::vector<ObservedContainer>& containers, const std::vector<ObservedNetwork>& networks) {
    std::vector<Action> steps;
    Claims claims;
    // Observed containers already replaced by an assignment's steps (see below).
    std::vector<bool> handled(containers.size(), false);

    auto reasons = refusals(host, assignments, accept);
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        const auto& a = assignments[i];
        if (reasons[i]) {
            steps.push_back(action::Reject{a.id, std::move(*reasons[i])});
            continue;
        }
        claims.admit(a);
        const bool running = a.desired == RUNNING;

        if (running) {
            const std::pair<std::string, bool> wanted[] = {{naming::egress_network_name(a.id), false},
                                                           {naming::private_network_name(a.id), true}};
            for (const auto& [name, internal] : wanted) {
                const bool exists = std::any_of(networks.begin(), networks.end(),
                                                [&](const ObservedNetwork& n) { return n.name == name; });
                if (!exists) steps.push_back(action::CreateNetwork{name, a.id, internal});
            }
        }

        for (Role role : {Role::Sidecar, Role::Agent}) {
            const std::string name =
                role == Role::Sidecar ? naming::sidecar_container_name(a.id) : naming::agent_container_name(a.id);
            // Ours only when both the name and the assignment label match.
            std::optional<std::size_t> ours;
            std::optional<std::size_t> foreign;
            for (std::size_t i = 0; i < containers.size(); ++i) {
                if (containers[i].name != name) continue;
                if (containers[i].assignment == a.id) {
                    if (!ours) ours = i;
                } else if (!foreign) {
                    foreign = i;
                }
            }
            if (!running) {
                if (ours && containers[*ours].running) steps.push_back(action::Stop{name});
                continue;
            }
            if (!ours) {
                // A leftover of another assignment holds the name: it goes first, or the
                // create would fail on the name.
                if (foreign) {
                    steps.push_back(action::Remove{name});
                    handled[*foreign] = true;
                }
                steps.push_back(action::Create{container_spec(a, role, limits)});
            } else if (containers[*ours].generation != a.generation) {
                steps.push_back(action::Remove{name});
                steps.push_back(action::Create{container_spec(a, role, limits)});
            } else if (!containers[*ours].running) {
                steps.push_back(action::Start{name, container_spec(a, role, limits).host_dirs});
            }
        }
    }

    std::vector<Action> agents;
    std::vector<Action> others;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        const auto& c = containers[i];
        if (handled[i] || claims.admitted(c.assignment)) continue;
        (c.name.ends_with("-agent") ? agents : others).push_back(action::Remove{c.name});
    }
    std::move(agents.begin(), agents.end(), std::back_inserter(steps));
    std::move(others.begin(), others.end(), std::back_inserter(steps));

    for (const auto& n : networks) {
        // A network an admitted assignment uses stays, even under another label: its
        // containers are attached to it.
        if (claims.admitted(n.assignment) || claims.claims_network(n.name)) continue;
        steps.push_back(action::RemoveNetwork{n.name});
    }
    return steps;
}

}  // namespace morvane::host_core::plan
