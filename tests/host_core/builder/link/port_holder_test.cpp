// Who holds the builder port, read from the kernel's own socket tables with real sockets:
// the test's own, and those of another local user.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_core/builder/link/port_holder.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/squatter.hpp"

namespace morvane::host_core::builder {
namespace {

// A socket of this process bound to address:port, listening when asked to.
UniqueFd own_socket(const std::string& address, std::uint16_t port, bool listening) {
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << address;
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    return fd;
}

// Who holds the port, and where the process listens there that other hosts can reach too.
TEST(BuilderPortHolder, ThePortIsHeldOnlyWhenEveryListenerThatReachesLoopbackIsTheProcesss) {
    struct Case {
        const char* name;
        std::optional<std::string> own;         // this process listens there
        std::optional<std::string> own_bound;   // this process binds there without listening
        std::optional<std::string> squatter;    // another user listens there
        PortHolder::Kind kind;
        bool v6_only = false;                   // the squatter's IPv6 socket takes no IPv4 connections
        std::optional<std::string> exposed = {};  // the address other hosts reach the process's listener at
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, PortHolder::Kind::Nobody},
        {"own loopback", "127.0.0.1", {}, {}, PortHolder::Kind::Process},
        {"own wildcard", "0.0.0.0", {}, {}, PortHolder::Kind::Process, false, "0.0.0.0"},
        {"own IPv6 wildcard", "::", {}, {}, PortHolder::Kind::Process, false, "[::]"},
        {"own IPv4-mapped loopback", "::ffff:127.0.0.1", {}, {}, PortHolder::Kind::Process},
        // The daemon reaches neither at 127.0.0.1; nor does anyone on another host.
        {"own on another loopback address", "127.0.0.2", {}, {}, PortHolder::Kind::Nobody},
        {"own on IPv6 loopback only", "::1", {}, {}, PortHolder::Kind::Nobody},
        {"bound, not listening", {}, "127.0.0.1", {}, PortHolder::Kind::Nobody},
        {"squatter on loopback", {}, {}, "127.0.0.1", PortHolder::Kind::Other},
        {"squatter on the wildcard", {}, {}, "0.0.0.0", PortHolder::Kind::Other},
        {"squatter on the IPv6 wildcard", {}, {}, "::", PortHolder::Kind::Other},
        // Such a listener never receives a connection to 127.0.0.1.
        {"IPv6-only squatter on the IPv6 wildcard", {}, {}, "::", PortHolder::Kind::Nobody, true},
        {"own on loopback, IPv6-only squatter on the IPv6 wildcard", "127.0.0.1", {}, "::", PortHolder::Kind::Process,
         true},
        {"squatter on an IPv4-mapped loopback", {}, {}, "::ffff:127.0.0.1", PortHolder::Kind::Other},
        {"squatter on another loopback address", {}, {}, "127.0.0.2", PortHolder::Kind::Nobody},
        {"squatter on IPv6 loopback only", {}, {}, "::1", PortHolder::Kind::Nobody},
        {"own on loopback, squatter beside it", "127.0.0.1", {}, "127.0.0.2", PortHolder::Kind::Process},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = testing::free_port();
        UniqueFd own;
        if (c.own) own = own_socket(*c.own, port, true);
        if (c.own_bound) own = own_socket(*c.own_bound, port, false);
        testing::Squatter squatter;
        if (c.squatter) {
            ASSERT_NO_FATAL_FAILURE(squatter.start(port, *c.squatter, c.v6_only));
        }

        const auto read = port_holder(::getpid(), port);
        ASSERT_TRUE(read) << read.error().display();
        const PortHolder holder = *read;
        EXPECT_EQ(holder.kind, c.kind);
        if (c.kind == PortHolder::Kind::Other) {
            EXPECT_EQ(holder.other_uid, squatter.uid());
            EXPECT_EQ(port_holder_problem(holder, port),
                      fmt::format("port {} is held by another process (uid {})", port, squatter.uid()));
            // Seen from the squatter, the port is its own.
            EXPECT_EQ(port_holder(squatter.pid(), port)->kind, PortHolder::Kind::Process);
        }
        if (c.kind == PortHolder::Kind::Nobody) {
            EXPECT_EQ(port_holder_problem(holder, port), fmt::format("the builder-loop does not listen on port {}", port));
        }
        if (c.kind == PortHolder::Kind::Process) {
            EXPECT_EQ(port_holder_problem(holder, port), std::nullopt);
        }
        const std::optional<std::string> exposure =
            c.exposed ? std::optional<std::string>(fmt::format(
                            "the builder-loop listens on {}:{}, reachable from other hosts", *c.exposed, port))
                      : std::nullopt;
        EXPECT_EQ(listener_exposure(holder), exposure);
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
