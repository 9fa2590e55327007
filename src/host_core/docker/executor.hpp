#pragma once
// Applying a container plan to Docker: one Engine API request per step, strictly one
// after another. A failed step is logged and recorded, and the run goes on with the next.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/engine.hpp"
#include "host_core/plan/action.hpp"
#include "runtime/event.hpp"

namespace morvane::host_core::docker {

// Success, or for a 404 or 304 answer success too (the object is already gone or already
// in the wanted state); every other failure becomes `context` with the client's text.
Status tolerate(const EngineResult<EngineResponse>& result, std::string context);

// Applies `actions` in order on `docker` and gives one "{summary}: {error}" text per
// failed step, in plan order. Logs "applying" before and "action failed" after each
// failing step. The caller records the texts in its action run.
// Once `stop` is set the step under way is abandoned (its request to the engine is
// cancelled) and none after it begins: the texts then end with "{summary}: stopped before
// it ended" for that step and "{summary}: stopped before it began" for each later one.
Task<std::vector<std::string>> apply_actions(std::vector<plan::Action> actions, std::shared_ptr<DockerHost> docker,
                                             std::optional<dpod_record::HomeBuilderPublish> publish,
                                             runtime::Event stop = {});

}  // namespace morvane::host_core::docker
