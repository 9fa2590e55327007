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
    if (argc < 1) return false;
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

// 0, or the errno of what failed.
int bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int error = 0;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = errno;
    } else {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = errno;
    }
    ::close(fd);
    return error;
}

// How many threads the process runs; 0 when /proc does not say.
std::ptrdiff_t threads() {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return ec ? 0 : std::distance(begin(tasks), end(tasks));
}

// Stays in the machine's network where the process may not leave it (not root, or a
// sandbox that forbids new namespaces), and says so in the second case; fails where it
// could leave but would not arrive whole: a network namespace belongs to a thread, not to
// a process, so only a process with no other thread yet moves whole.
bool enter_private_network() {
    if (::geteuid() != 0) return true;
    if (const auto count = threads(); count != 1) {
        std::fprintf(stderr, "%s: the process runs %td threads (0: /proc/self/task unread), not one\n",
                     PRIVATE_NETWORK.data(), count);
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        std::fprintf(stderr, "%s: unshare: %s\n", PRIVATE_NETWORK.data(), std::strerror(error));
        return error == EPERM;
    }
    if (const int error = bring_loopback_up(); error != 0) {
        std::fprintf(stderr, "%s: bring lo up: %s\n", PRIVATE_NETWORK.data(), std::strerror(error));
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
