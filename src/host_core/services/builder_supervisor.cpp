// The run loop's view of the home-builder supervisor.
#include "host_core/builder/supervisor.hpp"
#include "host_core/services/builder.hpp"

namespace morvane::host_core::services {

namespace {

// Adapts the home builder's own supervisor to the interface the run loop uses. Each call goes
// straight to `inner_` and its task is returned unchanged, so state and failures are handled
// there.
class Supervisor final : public BuilderSupervisor {
public:
    Supervisor(config::BuilderConfig config, std::filesystem::path work_dir)
        : inner_(std::move(config), std::move(work_dir)) {}

    Task<BuilderStatus> reconcile(const BuilderInputs& inputs) override { return inner_.reconcile(inputs); }
    std::filesystem::path staged_hostd() const override { return inner_.staged_hostd(); }
    Task<Result<builder::StagedHostd>> open_staged() override { return inner_.open_staged(); }
    Task<bool> quiescent() override { return inner_.quiescent(); }
    Task<void> shutdown() override { return inner_.shutdown(); }
    // Without this override the interface's default would report nothing, and the reason would not
    // reach the daemon's own status.
    std::optional<std::string> held_back() const override { return inner_.held_back(); }

private:
    // Qualified because the interface in this namespace has the same name.
    builder::BuilderSupervisor inner_;
};

}  // namespace

std::unique_ptr<BuilderSupervisor> make_builder_supervisor(config::BuilderConfig builder,
                                                           std::filesystem::path work_dir) {
    return std::make_unique<Supervisor>(std::move(builder), std::move(work_dir));
}

}  // namespace morvane::host_core::services
