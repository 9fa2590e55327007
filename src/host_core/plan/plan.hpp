#pragma once
// The container plan of one converge turn: a pure function from what the control plane
// assigned to this host and what Docker holds to the ordered steps that bring Docker in
// line. It reads no file, makes no request and cannot fail; a refused assignment is a
// Reject step.
//
// Order: per assignment, in input order, its Reject, or its network creations, then its
// sidecar steps, then its agent steps; then the removal of every managed container that
// no admitted assignment claims (agents first), then of every such network.

#include <optional>
#include <string>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/plan/action.hpp"
#include "host_core/plan/limits.hpp"
#include "host_core/plan/observed.hpp"

namespace morvane::host_core::plan {

// For each assignment, in input order, the reason the plan refuses it (its Reject step),
// or nothing when it is admitted. Depends on nothing but the host record, the assignments
// and the accepted owners, so a turn that makes no plan can still tell which assignments
// are this host's to serve.
std::vector<std::optional<std::string>> refusals(const dpod_record::DpodHost& host,
                                                 const std::vector<dpod_record::DpodHostAssignment>& assignments,
                                                 const std::vector<std::string>& accept);

std::vector<Action> plan(const dpod_record::DpodHost& host, const std::vector<dpod_record::DpodHostAssignment>& assignments,
                         const std::vector<std::string>& accept, const HostLimits& limits,
                         const std::vector<ObservedContainer>& containers, const std::vector<ObservedNetwork>& networks);

}  // namespace morvane::host_core::plan
