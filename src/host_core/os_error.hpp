#pragma once
// The failure of the system call just made, as an error code: errno is read at once,
// before anything else can change it.

#include <cerrno>
#include <system_error>

namespace morvane::host_core {

inline std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

}  // namespace morvane::host_core
