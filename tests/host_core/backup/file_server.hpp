/*
 * Runs a small blocking server on a thread of its own, so that download code can be tested against
 * real sockets. The constructor binds and listens before starting the thread, which then takes
 * connections strictly one after another: read the request head, note its path, answer by the
 * current mode, close. The test's thread shares only the atomic mode and stop flag and the
 * mutex-guarded list of paths with it.
 */
#pragma once
// A loopback HTTP/1.1 server that serves one file at any path, for downloads: each
// connection gets one answer as set (the file, an error status, a body cut short, or
// silence), then is closed. It records the paths asked for. Stops when dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvane::host_core::backup::test {

class FileServer {
public:
    enum class Mode { Serve, Status404, CutShort, Silent };

    // The port is left at 0 so that the system picks a free one, and getsockname reads it back for
    // site(). Clients may connect as soon as the constructor returns, since the socket already
    // listens.
    explicit FileServer(std::string body) : body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("file server: bind");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FileServer() {
        // The flag must be set before the join, or serve() would never return; the listener is
        // closed only after it, as the thread still polls it.
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Read once per connection, after its request head has arrived, so a change does not affect an
    // answer already begun.
    void set_mode(Mode mode) { mode_ = mode; }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stopping_ even when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }

    void answer(int fd) {
        std::string request;
        char buf[4096];
        // The blank line ending the head may be split between reads, so the whole text gathered so
        // far is searched.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // A client that sends nothing for two seconds is dropped without an answer, and its
            // path is not recorded.
            if (stopping_ || ::poll(&p, 1, 2000) <= 0) return;
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const auto first = request.substr(0, request.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            // Takes what lies between the first and last blank: in "GET /a/b HTTP/1.1" these are
            // at 3 and 8, giving 4 characters from 4, "/a/b".
            paths_.push_back(first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1));
        }
        switch (mode_.load()) {
            case Mode::Serve:
                send_all(fd, head(200, "OK", body_.size()) + body_);
                break;
            case Mode::Status404:
                send_all(fd, head(404, "Not Found", 9) + "not found");
                break;
            case Mode::CutShort:
                // Announces the full length but sends half: of 10 bytes 5 arrive before the close,
                // so the client can tell that the body is incomplete.
                send_all(fd, head(200, "OK", body_.size()) + body_.substr(0, body_.size() / 2));
                break;
            // Holds the only serving thread until destruction, so later connections get no answer
            // even if the mode is changed.
            case Mode::Silent:
                while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
        }
    }

    static std::string head(int status, const char* reason, std::size_t length) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    }
    static void send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone into an error return instead of a SIGPIPE that would end the test
            // process.
            const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::Serve};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace morvane::host_core::backup::test
