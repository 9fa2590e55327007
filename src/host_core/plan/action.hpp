#pragma once
// One step of a container plan. The executor applies the steps in plan order; a Reject
// never reaches it.

#include <filesystem>
#include <string>
#include <vector>
#include <variant>

#include "host_core/plan/container_config.hpp"

namespace morvane::host_core::plan {

namespace action {

struct Reject {
    std::string assignment_id;
    std::string reason;
    friend bool operator==(const Reject&, const Reject&) = default;
};

// A bridge network labelled as managed and as the assignment's.
struct CreateNetwork {
    std::string name;
    std::string assignment;
    bool internal = false;
    friend bool operator==(const CreateNetwork&, const CreateNetwork&) = default;
};

struct Create {
    ContainerSpec spec;
    friend bool operator==(const Create&, const Create&) = default;
};

// A stopped container of ours started again; `host_dirs` are the environment
// directories it binds (the container's own), checked before the engine binds them again.
struct Start {
    std::string name;
    std::vector<std::filesystem::path> host_dirs;
    friend bool operator==(const Start&, const Start&) = default;
};

struct Stop {
    std::string name;
    friend bool operator==(const Stop&, const Stop&) = default;
};

struct Remove {
    std::string name;
    friend bool operator==(const Remove&, const Remove&) = default;
};

struct RemoveNetwork {
    std::string name;
    friend bool operator==(const RemoveNetwork&, const RemoveNetwork&) = default;
};

}  // namespace action

using Action = std::variant<action::Reject, action::CreateNetwork, action::Create, action::Start, action::Stop,
                            action::Remove, action::RemoveNetwork>;

// The step in one line: "reject {}", "create network {}", "create {} from {}", "start {}",
// "stop {}", "remove {}", "remove network {}".
std::string summary(const Action& step);

}  // namespace morvane::host_core::plan
