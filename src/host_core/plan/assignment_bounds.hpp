#pragma once
// The bound of every field of an assignment. Planning is where assignments are admitted,
// and an admitted assignment's texts become names, labels, environment variables, a host
// name and arguments of Docker calls, every turn: each is held to a size and a form that
// is valid where it goes before any of that happens. The README lists this table.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dpod_record/host.hpp"

namespace morvane::host_core::plan {

struct FieldBound {
    std::string_view field;  // the wire name
    std::string_view rule;   // what the field must be, as a refusal and the README say it
    // What of the assignment's field breaks the rule, whether its length or a character and
    // where ("it is 129 bytes long", "it holds \"_\" at offset 3"), or none when it keeps
    // it; no function where an admission test of the plan itself decides (with its own
    // words) or the field's type is its bound.
    std::optional<std::string> (*fault)(const dpod_record::DpodHostAssignment&) = nullptr;
    bool running_only = false;  // the field is used only when the assignment is to run
};

// Every field of `DpodHostAssignment`, in wire order.
std::span<const FieldBound> assignment_bounds();

// The refusal of the first field that breaks its rule: "{field} is not {rule} ({what of
// it breaks the rule})".
std::optional<std::string> out_of_bounds(const dpod_record::DpodHostAssignment& a, bool running);

// 1 to 63 characters: ASCII letters, digits, '-' and '.', each dot-separated part not
// empty and neither starting nor ending with '-' (what the kernel and Docker take).
bool valid_host_name(std::string_view name);

}  // namespace morvane::host_core::plan
