// A daemon's process as far as port walls go: walls the port given as its argument, says
// "walled" (or why not) on its standard output, and holds the wall until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host_core/builder/link/port_wall.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto wall = morvane::host_core::builder::PortWall::raise(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (!wall) {
        std::printf("%s\n", wall.error().display().c_str());
        return 1;
    }
    std::printf("walled\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
