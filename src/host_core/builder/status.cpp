/*
 * The compiler's target macros fix both names, so the result describes the build, not the machine
 * running it.
 */
#include "host_core/builder/status.hpp"

#include <fmt/format.h>

namespace morvane::host_core::builder {
namespace {

constexpr std::string_view OS_NAME =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

// An unlisted processor still compiles: on FreeBSD it gives "freebsd-unknown".
constexpr std::string_view ARCH_NAME =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

}  // namespace

std::string build_platform() { return fmt::format("{}-{}", OS_NAME, ARCH_NAME); }

}  // namespace morvane::host_core::builder
