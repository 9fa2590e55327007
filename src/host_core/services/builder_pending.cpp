// Until the home-builder supervisor is part of the build, an allowed builder reports
// that it is missing in every turn's status instead of pretending to run.
#include "host_core/services/builder.hpp"

#include "text/text.hpp"

namespace morvane::host_core::services {

namespace {

class MissingSupervisor final : public BuilderSupervisor {
public:
    explicit MissingSupervisor(std::filesystem::path work_dir) : work_dir_(std::move(work_dir)) {}

    Task<BuilderStatus> reconcile(const BuilderInputs&) override {
        BuilderStatus s;
        s.phase = std::string(builder::PHASE_ERROR);
        s.last_error = "the home builder is not part of this build yet";
        s.work_dir = text::from_utf8_lossy(work_dir_.native());
        co_return s;
    }
    std::filesystem::path staged_hostd() const override { return work_dir_ / "hostd" / "bin" / "morvane-hostd"; }
    Task<bool> quiescent() override { co_return true; }
    Task<void> shutdown() override { co_return; }

private:
    std::filesystem::path work_dir_;
};

}  // namespace

std::unique_ptr<BuilderSupervisor> make_builder_supervisor(config::BuilderConfig, std::filesystem::path work_dir) {
    return std::make_unique<MissingSupervisor>(std::move(work_dir));
}

}  // namespace morvane::host_core::services
