#pragma once
// A stand-in Docker engine on a Unix socket, for what a real engine will not show: the
// exact bytes of a request, an engine that refuses the client's version prefix, an error
// answer, a socket that never answers. It speaks HTTP/1.1, records every request and
// answers each with what the test's handler returns.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/task.hpp"

namespace morvane::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

struct Answer {
    unsigned status = 200;
    std::string body;
    bool stall = false;  // read the request, then never answer
};

class EngineDouble : public std::enable_shared_from_this<EngineDouble> {
public:
    using Handler = std::function<Answer(const RecordedRequest&)>;

    // Listens on `socket` and serves on `executor` until `stop`.
    static std::shared_ptr<EngineDouble> start(boost::asio::any_io_executor executor, std::filesystem::path socket,
                                               Handler handler);
    ~EngineDouble();

    void stop();
    const std::vector<RecordedRequest>& requests() const { return requests_; }
    std::vector<std::string> targets() const;

    struct Impl;

private:
    explicit EngineDouble(std::unique_ptr<Impl> impl);
    runtime::Task<void> accept_loop();
    runtime::Task<void> serve(std::shared_ptr<void> connection);

    std::unique_ptr<Impl> impl_;
    std::vector<RecordedRequest> requests_;
};

// A JSON answer to GET /version naming `api_version`.
Answer version_answer(const std::string& api_version);

}  // namespace morvane::test
