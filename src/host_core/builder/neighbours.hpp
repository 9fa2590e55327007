#pragma once
// What the builder takes from its neighbours: the `builder` table of the configuration,
// and the tunnel record and slot naming of the host records.

#include <string_view>

#include "dpod_record/host.hpp"
#include "dpod_record/naming.hpp"
#include "host_core/config/config.hpp"

namespace morvane::host_core::builder {

inline constexpr std::string_view log_target = "morvane_host_core::builder";

using config::BuilderConfig;
using dpod_record::home_builder_name;
using dpod_record::home_builder_port;
using dpod_record::HomeBuilderTunnel;

}  // namespace morvane::host_core::builder
