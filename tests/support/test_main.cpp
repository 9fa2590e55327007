// The entry point of every test executable: googletest's own, after one option of ours.
//
//   --private-network   run in a network namespace of the process's own, with only its
//                       loopback up (root only; anyone else runs as before)
//
// The flood tests get it (cmake/MorvaneCompile.cmake). Their hundreds of thousands of
// loopback connections would otherwise go through the machine's connection tracking
// wherever a firewall keeps one (a container engine's NAT rules do): its table fills
// within seconds of a flood's start and stays full for minutes after it, and the kernel
// then drops the first packet of every new connection on the machine, the daemon's own
// included. The tests would judge the kernel's table rather than the daemon, and every
// test after them would wait out the table too. A namespace of its own has a table of its
// own, which nothing there turns on, and takes every socket with it when it ends.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

constexpr std::string_view PRIVATE_NETWORK = "--private-network";

// Removes `option` from the arguments; whether it was there.
bool take_option(int& argc, char** argv, std::string_view option) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == option) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    argc = kept;
    return found;
}

bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// A network namespace belongs to a thread, not to a process: only a process that has no
// other thread yet moves whole.
bool single_threaded() {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return !ec && std::distance(begin(tasks), end(tasks)) == 1;
}

// Fails only where the process could move but did not come up whole in the new namespace.
bool enter_private_network() {
    if (::geteuid() != 0) return true;
    if (!single_threaded()) {
        std::fprintf(stderr, "%s: the process already runs threads\n", PRIVATE_NETWORK.data());
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "%s: unshare: %s\n", PRIVATE_NETWORK.data(), std::strerror(errno));
        return false;
    }
    if (!bring_loopback_up()) {
        std::fprintf(stderr, "%s: bring lo up: %s\n", PRIVATE_NETWORK.data(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (take_option(argc, argv, PRIVATE_NETWORK) && !enter_private_network()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
