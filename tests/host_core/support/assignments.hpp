#pragma once
// An assignment that the container plan admits: meant for the host, of the host's owner,
// running an image, with its relay link. Tests spoil one field to see it refused.

#include <string>

#include "dpod_record/host.hpp"

namespace morvane::test {

// A host and its owner, for which the assignments are made.
inline const dpod_record::DpodHost HOST = [] {
    dpod_record::DpodHost h;
    h.id = "host-1";
    h.owner_user_id = "owner-1";
    return h;
}();

inline dpod_record::DpodHostAssignment admitted_assignment(const dpod_record::DpodHost& host, std::string id,
                                                           std::string environment_id) {
    dpod_record::DpodHostAssignment a;
    a.id = std::move(id);
    a.host_id = host.id;
    a.host_owner_user_id = host.owner_user_id;
    a.environment_id = std::move(environment_id);
    a.env_owner_user_id = host.owner_user_id;
    a.image = "img:1";
    a.desired = "running";
    a.relay_tailnet_name = "relay";
    a.home_tailnet_name = "home";
    a.tailnet_login_server = "https://login.example";
    a.bootstrap_nonce = "nonce";
    return a;
}

}  // namespace morvane::test
