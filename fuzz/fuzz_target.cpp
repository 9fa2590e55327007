// libFuzzer target: every input goes through the record codec fuzz entry.

#include <cstddef>
#include <cstdint>

#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    morvane::fuzz::run_input({data, size});
    return 0;
}
