#pragma once
// A private image registry for tests: Debian's docker-registry serving on a free loopback
// port over plain HTTP, its storage in a temporary directory, optionally behind basic
// authentication (a bcrypt htpasswd file made with apache2-utils' htpasswd). It is started
// under `timeout`, in a process group of its own that the destructor ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace morvane::test {

class TestRegistry {
public:
    struct Login {
        std::string user;
        std::string password;
    };

    explicit TestRegistry(std::optional<Login> login = std::nullopt) : login_(std::move(login)) {
        std::string templ = (std::filesystem::temp_directory_path() / "morvane-registry.XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("make registry directory");
        dir_ = templ;
        if (login_) {
            // The password goes through the command line of a short-lived local helper only.
            const auto command = "htpasswd -Bbn '" + login_->user + "' '" + login_->password + "' > '" +
                                 (dir_ / "htpasswd").string() + "' 2>/dev/null";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("htpasswd failed (install apache2-utils)");
        }
        // A free port can be taken by someone else before the registry binds it: try a few.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
        if (pid_ <= 0) throw std::runtime_error("the registry did not come up; see " + (dir_ / "registry.log").string());
    }

    ~TestRegistry() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;

    // "127.0.0.1:<port>": the registry part of image references pushed here.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::optional<Login>& login() const { return login_; }

private:
    static std::uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("find a free port");
        }
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    static bool answers(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    void start() {
        port_ = free_port();
        const auto config = dir_ / "config.yml";
        {
            std::ofstream out(config);
            out << "version: 0.1\n"
                << "log:\n  level: warn\n"
                << "storage:\n  filesystem:\n    rootdirectory: " << (dir_ / "storage").string() << "\n"
                << "http:\n  addr: 127.0.0.1:" << port_ << "\n";
            if (login_) out << "auth:\n  htpasswd:\n    realm: morvane-test\n    path: " << (dir_ / "htpasswd").string() << "\n";
        }
        const auto log = (dir_ / "registry.log").string();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::setpgid(0, 0);
            if (std::freopen(log.c_str(), "a", stdout) && std::freopen(log.c_str(), "a", stderr)) {
                ::execlp("timeout", "timeout", "-s", "TERM", "600", "docker-registry", "serve", config.c_str(),
                         static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        pid_ = pid;
        for (int i = 0; i < 100; ++i) {
            if (answers(port_)) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // it gave up (port taken, not installed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    std::optional<Login> login_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace morvane::test
