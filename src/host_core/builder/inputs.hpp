#pragma once
// What the run loop records from each heartbeat for the builder, copied for each turn.

#include <optional>
#include <string>

#include "host_core/builder/neighbours.hpp"

namespace morvane::host_core::builder {

struct BuilderInputs {
    std::string owner_user_id;  // empty until a heartbeat recorded one
    std::string host_name;
    std::optional<HomeBuilderTunnel> tunnel;  // absent: the builder is switched off
};

}  // namespace morvane::host_core::builder
