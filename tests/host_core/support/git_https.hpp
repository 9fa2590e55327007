#pragma once
// A bare git repository served over HTTPS on 127.0.0.1 by git's own CGI program, "git
// http-backend", behind the control-plane stand-in's TLS server and test authority.
// Every request must carry the given Authorization header; the others get 401 with a
// challenge for a Basic login, as git hosts answer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/control_plane.hpp"

namespace morvane::host_core::builder::testing {

class GitHttpsServer {
public:
    // Serves `bare`. `on_request` runs on the server's thread for each authorised request
    // before it is answered, while the git client waits for the answer.
    GitHttpsServer(std::filesystem::path bare, std::string authorization, std::function<void()> on_request);

    // "https://127.0.0.1:{port}/{name of the repository}".
    std::string url() const;
    std::uint16_t port() const { return server_->port(); }
    // Authorised requests for which `answer` gives an answer get that one instead of
    // git's (a redirect, say).
    void intercept(std::function<std::optional<control_plane::Answer>(const control_plane::RecordedRequest&)> answer) {
        intercept_ = std::move(answer);
    }
    // Answers every authorised request with a 302 to the same target on `origin`
    // ("https://host:port").
    void redirect_to(std::string origin);
    // The PEM certificate of the authority that signed the server's certificate.
    const std::string& ca_pem() const { return server_->ca_cert_pem(); }
    std::vector<control_plane::RecordedRequest> requests() const { return server_->requests(); }

private:
    control_plane::Answer serve(const control_plane::RecordedRequest& request) const;

    std::filesystem::path bare_;
    std::function<void()> on_request_;
    std::function<std::optional<control_plane::Answer>(const control_plane::RecordedRequest&)> intercept_;
    std::unique_ptr<control_plane::ControlPlane> server_;
};

// What every process shows of itself at this moment: the path and content of each
// "/proc/{pid}/cmdline" and "/proc/{pid}/environ" that this process may read, and of
// every anonymous memory file ("/proc/{pid}/fd/{n}" naming "/memfd:...") any process holds.
std::vector<std::pair<std::string, std::string>> process_texts();

}  // namespace morvane::host_core::builder::testing
