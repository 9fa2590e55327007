/*
 * Combines the host's caps with an assignment's into Docker's units, and derives directory names
 * from environment ids. Each cap is first reduced to the smaller of the two and then converted
 * with saturation; zero stands for no cap until the end, where the optional is left empty.
 */
#include "host_core/plan/limits.hpp"

#include <cmath>
#include <limits>

namespace morvane::host_core::plan {

namespace {

constexpr std::size_t SLUG_CHARS = 48;

// The smaller of two caps where 0 means "no cap".
std::uint64_t tighter(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

std::int64_t saturating_mul(std::uint64_t value, std::uint64_t factor) {
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing first keeps the product from wrapping, so factor must not be zero. With a factor of
    // 2^20 the limit is 2^43 - 1, so a value of 2^43 saturates.
    if (value > MAX / factor) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value * factor);
}

std::uint64_t host_cpu_millis(double cpus) {
    if (!(cpus > 0)) return 0;  // also NaN
    const double millis = std::trunc(cpus * 1000.0);
    // The literal rounds to 2^64 as a double, so values too large for the cast, infinity included,
    // stop here.
    if (millis >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(millis);
}

}  // namespace

AgentCaps HostLimits::agent_limits(std::uint64_t cpu_millis, std::uint64_t mem_mib) const {
    AgentCaps caps;
    if (auto millis = tighter(host_cpu_millis(cpus_per_dpod), cpu_millis); millis != 0) {
        caps.nano_cpus = saturating_mul(millis, 1'000'000);
    }
    if (auto mib = tighter(memory_mib_per_dpod, mem_mib); mib != 0) {
        caps.memory_bytes = saturating_mul(mib, std::uint64_t{1} << 20);
    }
    return caps;
}

std::filesystem::path HostLimits::ai_dir(std::string_view environment_id) const {
    // A slug holds no '/' or '.', so an id cannot add path levels or climb out of data_dir.
    return data_dir / env_slug(environment_id) / "ai";
}

std::string env_slug(std::string_view text) {
    std::string slug;
    // Characters, not bytes: a multi-byte UTF-8 sequence is one character and one '-'.
    for (std::size_t i = 0; i < text.size() && slug.size() < SLUG_CHARS; ++i) {
        // Plain char may be signed, and the test against 0x80 would then miss UTF-8 bytes.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Skip the continuation bytes of this sequence.
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
            slug.push_back('-');
        } else if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            slug.push_back(static_cast<char>(c));
        } else {
            slug.push_back('-');
        }
    }
    return slug;
}

}  // namespace morvane::host_core::plan
