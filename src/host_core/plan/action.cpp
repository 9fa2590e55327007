#include "host_core/plan/action.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace {

// The texts that came with an assignment (its id, its image) are quoted as excerpts, so a
// summary stays a few hundred characters whatever the answer held.
struct Summary {
    std::string operator()(const action::Reject& a) const {
        return fmt::format("reject {}", text::quoted_excerpt(a.assignment_id));
    }
    std::string operator()(const action::CreateNetwork& a) const { return fmt::format("create network {}", a.name); }
    std::string operator()(const action::Create& a) const {
        return fmt::format("create {} from {}", a.spec.name, text::quoted_excerpt(a.spec.image));
    }
    std::string operator()(const action::Start& a) const { return fmt::format("start {}", a.name); }
    std::string operator()(const action::Stop& a) const { return fmt::format("stop {}", a.name); }
    std::string operator()(const action::Remove& a) const { return fmt::format("remove {}", a.name); }
    std::string operator()(const action::RemoveNetwork& a) const { return fmt::format("remove network {}", a.name); }
};

}  // namespace

std::string summary(const Action& step) { return std::visit(Summary{}, step); }

}  // namespace morvane::host_core::plan
