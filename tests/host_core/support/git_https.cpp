/*
 * Answers git's HTTPS requests for one bare repository by running git's CGI program once per
 * request and translating its output. The constructor starts the control-plane server and routes
 * the repository's paths to serve(), which calls the request hook first, then the interceptor, and
 * runs git only when the interceptor gives no answer. Apart from that, process_texts() walks /proc
 * and collects what running processes expose, tolerating processes that vanish during the walk.
 */
#include "host_core/support/git_https.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace morvane::host_core::builder::testing {
namespace fs = std::filesystem;
using control_plane::Answer;
using control_plane::RecordedRequest;

namespace {

// The CGI program's whole output for one request; the body arrives on its standard input.
std::string run_cgi(const std::vector<std::string>& environment, const std::string& body) {
    // The body goes into a memory file rather than a pipe, so all of it can be written before the
    // fork without blocking on a full pipe. The child shares the file offset, so without the
    // rewind after the write it would read end of file at once.
    const int in = ::memfd_create("git-http-backend-body", MFD_CLOEXEC);
    int out[2];
    if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    if (::write(in, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return {};
    ::lseek(in, 0, SEEK_SET);

    // Everything execve needs is built before the fork: the server answers on a thread of its own,
    // and a child forked from a process with several threads may only make async-signal-safe
    // calls. The pointers in envp point into env_text, which must not change after they are taken.
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string git = "/usr/bin/git", cgi = "http-backend";
    char* argv[] = {git.data(), cgi.data(), nullptr};

    // dup2 clears the close-on-exec flag on descriptors 0 and 1, so only those copies reach git.
    // If execve fails the child exits with nothing written, and serve() turns the empty output
    // into a 500.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out[1]);
    std::string output;
    char buffer[65536];
    // End of file comes only when no write end is left open, which is why the parent closes its
    // own out[1] before this loop.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

// What can be read of `file` before an error: a process's file may go, or its descriptor
// number come to name a directory, while it is read.
std::string readable_part(const fs::path& file) {
    std::string content;
    // O_NONBLOCK keeps the open from hanging if the path has come to name a FIFO with no writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

GitHttpsServer::GitHttpsServer(fs::path bare, std::string authorization, std::function<void()> on_request)
    : bare_(std::move(bare)), on_request_(std::move(on_request)) {
    // The server gets the expected authorization and the challenge here; serve() does not look at
    // the credentials itself.
    auto started = control_plane::ControlPlane::start({.tls = true, .authorization = std::move(authorization), .challenge = "Basic realm=\"git\""});
    if (!started) {
        // A constructor cannot use the fatal ASSERT macros, so the failure is recorded and server_
        // stays null; url() and port() dereference it and must not be called then.
        ADD_FAILURE() << started.error().display();
        return;
    }
    server_ = std::move(*started);
    const std::string name = "/" + bare_.filename().string();
    // The handler keeps `this`, so the object must stay at one address while the server runs.
    // server_ is declared last and is therefore destroyed before the callbacks that serve() uses.
    auto handler = [this](const RecordedRequest& request) { return serve(request); };
    server_->add_route("GET", name + "/", handler);
    server_->add_route("POST", name + "/git-upload-pack", handler);
}

void GitHttpsServer::redirect_to(std::string origin) {
    // Uses the single interceptor slot, so it replaces an earlier intercept() and a later one
    // replaces it. The target still carries its query string, which the Location header thus
    // keeps.
    intercept([origin = std::move(origin)](const RecordedRequest& request) -> std::optional<Answer> {
        Answer answer;
        answer.status = 302;
        answer.headers = {{"Location", origin + request.target}};
        return answer;
    });
}

std::string GitHttpsServer::url() const { return fmt::format("{}/{}", server_->base_url(), bare_.filename().string()); }

Answer GitHttpsServer::serve(const RecordedRequest& request) const {
    if (on_request_) on_request_();
    if (intercept_) {
        if (auto answer = intercept_(request)) return std::move(*answer);
    }
    // For "/repo.git/info/refs?service=git-upload-pack", PATH_INFO becomes "/repo.git/info/refs"
    // and QUERY_STRING "service=git-upload-pack". Without a '?', the npos length takes the whole
    // target as the path.
    const std::string_view target = request.target;
    const auto query = target.find('?');
    // This is the CGI program's entire environment; nothing is inherited from the test. The
    // project root is the parent directory because PATH_INFO already begins with the repository's
    // name.
    std::vector<std::string> env{
        "GIT_PROJECT_ROOT=" + bare_.parent_path().string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "PATH=/usr/bin:/bin",
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + std::string(target.substr(0, query)),
        "QUERY_STRING=" + std::string(query == std::string_view::npos ? "" : target.substr(query + 1)),
        "CONTENT_LENGTH=" + std::to_string(request.body.size()),
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=token",
    };
    // The body is passed on as it came, so a compressed one needs its encoding named for git to
    // inflate it. GIT_PROTOCOL carries the client's wire protocol version.
    if (auto type = request.header("content-type")) env.push_back("CONTENT_TYPE=" + *type);
    if (auto encoding = request.header("content-encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + *encoding);
    if (auto protocol = request.header("git-protocol")) env.push_back("GIT_PROTOCOL=" + *protocol);

    // The CGI answer: header lines ("Status: 404 Not Found" among them), an empty line, the body.
    const std::string output = run_cgi(env, request.body);
    const auto end = output.find("\r\n\r\n");
    if (end == std::string::npos) return Answer::error(500, "git http-backend gave no answer");
    Answer answer;
    answer.body = output.substr(end + 4);
    // Keeps the last header's line end so that the loop finds it too. With "Status: 404 Not Found"
    // as the only header, `end` is 21, the head is 23 characters and the body starts at 25.
    std::string_view head = std::string_view(output).substr(0, end + 2);
    for (auto eol = head.find("\r\n"); eol != std::string_view::npos; eol = head.find("\r\n")) {
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name(line.substr(0, colon));
        const std::string value(line.substr(line.find_first_not_of(' ', colon + 1)));
        if (name == "Status") {
            // stoul stops at the first character that is not a digit, so "404 Not Found" gives
            // 404. Without a Status line the default status of Answer stands.
            answer.status = static_cast<unsigned>(std::stoul(value));
        } else if (name == "Content-Type") {
            answer.content_type = value;
        } else {
            answer.headers.emplace_back(name, value);
        }
    }
    return answer;
}

std::vector<std::pair<std::string, std::string>> process_texts() {
    // Processes come and go while /proc is read: every step takes an error code, as a
    // throwing one would end the server's answer with an exception.
    std::vector<std::pair<std::string, std::string>> texts;
    std::error_code ec;
    for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
        const fs::path dir = process->path();
        const std::string pid = dir.filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<fs::path> files{dir / "cmdline", dir / "environ"};
        // A separate error code, so that a descriptor directory that may not be listed ends only
        // this inner loop and not the walk over the processes.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(dir / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            // Opening a memory file through its /proc path makes a new open file with its own
            // offset, so reading it does not move the holder's position.
            if (fs::read_symlink(fd->path(), link_ec).native().starts_with("/memfd:")) files.push_back(fd->path());
        }
        for (const auto& file : files) {
            std::string content = readable_part(file);
            if (!content.empty()) texts.emplace_back(file.string(), std::move(content));
        }
    }
    return texts;
}

}  // namespace morvane::host_core::builder::testing
