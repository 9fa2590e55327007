#pragma once
// The median wall time of a step run `rounds` times in a row, in milliseconds: what the
// benchmarks of the daemon's file work report, the caches warm after the first round.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace bench {

inline double median_ms(std::size_t rounds, const std::function<void()>& step) {
    std::vector<double> ms;
    for (std::size_t i = 0; i < rounds; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace bench
