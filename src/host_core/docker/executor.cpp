#include "host_core/docker/executor.hpp"
#include "host_core/docker/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/plan/labels.hpp"
#include "text/text.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::docker {

namespace {

// What an action run that was stopped records for the step under way and the later ones.
constexpr std::string_view STOPPED = "stopped before it ended";
constexpr std::string_view NOT_BEGUN = "stopped before it began";

// Seconds the engine waits after the stop signal before it kills the container.
constexpr const char* STOP_GRACE_SECS = "30";

EngineRequest request(Method method, std::string path) {
    EngineRequest r;
    r.method = method;
    r.path = std::move(path);
    return r;
}

struct Execute {
    DockerHost& docker;
    const PublishLogins& logins;

    Task<Status> operator()(const plan::action::Reject&) const { co_return Status{}; }

    Task<Status> operator()(const plan::action::CreateNetwork& step) const {
        auto r = request(Method::Post, "/networks/create");
        nlohmann::ordered_json body{{"Name", step.name},
                                    {"Driver", "bridge"},
                                    {"Internal", step.internal},
                                    {"Labels", {{plan::LABEL_MANAGED, plan::MANAGED_VALUE},
                                                {plan::LABEL_ASSIGNMENT, step.assignment}}}};
        r.json_body = body.dump();
        // The answer (the new network's id and a warning) is read and not needed; a name
        // the engine already has is a failure here, unlike the other steps.
        auto answer = co_await docker.engine().send_json(std::move(r));
        if (!answer) co_return std::unexpected(schema_error::context_error(answer.error(), "create network " + step.name));
        co_return Status{};
    }

    Task<Status> operator()(const plan::action::Create& step) const { co_return co_await docker.create(step.spec, logins); }

    Task<Status> operator()(const plan::action::Start& step) const {
        // The engine binds the directories again on a start, so they are checked as for a create.
        if (auto ready = DockerHost::prepare_host_dirs(step.host_dirs); !ready) co_return ready;
        auto r = request(Method::Post, "/containers/" + path_segment(step.name) + "/start");
        co_return tolerate(co_await docker.engine().send(std::move(r)), "start " + step.name);
    }

    Task<Status> operator()(const plan::action::Stop& step) const {
        auto r = request(Method::Post, "/containers/" + path_segment(step.name) + "/stop");
        r.query.emplace_back("t", STOP_GRACE_SECS);
        co_return tolerate(co_await docker.engine().send(std::move(r)), "stop " + step.name);
    }

    Task<Status> operator()(const plan::action::Remove& step) const {
        // force: a running container goes without a stop first; v=false keeps its
        // anonymous volumes (named volumes are never touched by a removal).
        auto r = request(Method::Delete, "/containers/" + path_segment(step.name));
        r.query.emplace_back("v", "false");
        r.query.emplace_back("force", "true");
        r.query.emplace_back("link", "false");
        co_return tolerate(co_await docker.engine().send(std::move(r)), "remove " + step.name);
    }

    Task<Status> operator()(const plan::action::RemoveNetwork& step) const {
        auto r = request(Method::Delete, "/networks/" + path_segment(step.name));
        co_return tolerate(co_await docker.engine().send(std::move(r)), "remove network " + step.name);
    }
};

}  // namespace

Status tolerate(const EngineResult<EngineResponse>& result, std::string context) {
    if (result) return {};
    if (result.error().is_status(404) || result.error().is_status(304)) return {};
    return std::unexpected(schema_error::context_error(result.error(), std::move(context)));
}

Task<Status> DockerHost::execute(const plan::Action& step, const PublishLogins& logins) {
    co_return co_await std::visit(Execute{*this, logins}, step);
}

Task<std::vector<std::string>> apply_actions(std::vector<plan::Action> actions, std::shared_ptr<DockerHost> docker,
                                             std::optional<dpod_record::HomeBuilderPublish> publish,
                                             runtime::Event stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> errors;
    // Read once for the run: every pull of it asks the same logins.
    const auto logins = PublishLogins::read(publish);
    for (const auto& step : actions) {
        const auto text = plan::summary(step);
        if (stop.is_set()) {
            errors.push_back(fmt::format("{}: {}", text, NOT_BEGUN));
            continue;
        }
        MORVANE_INFO("applying", {{"action", text}});
        // The step's own request is cancelled when the stop comes first, and waited for
        // until it has let go, so nothing of it goes on after the run has ended.
        auto outcome = co_await (docker->execute(step, logins) || stop.wait());
        if (outcome.index() == 1) {
            MORVANE_WARN("action stopped", {{"action", text}});
            errors.push_back(fmt::format("{}: {}", text, STOPPED));
            continue;
        }
        auto& done = std::get<0>(outcome);
        if (!done) {
            // The error may quote what the engine or a registry answered: cut like any such text.
            const auto error = text::excerpt(done.error().display(), text::SHOWN_TEXT_CHARS);
            MORVANE_WARN("action failed", {{"action", text}, {"error", error}});
            errors.push_back(fmt::format("{}: {}", text, error));
        }
    }
    co_return errors;
}

}  // namespace morvane::host_core::docker
