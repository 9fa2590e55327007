#include "host_core/run/status.hpp"
#include "host_core/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "json_record/reader.hpp"
#include "json_record/writer.hpp"
#include "text/text.hpp"

namespace morvane::host_core::run {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace

AssignmentStatus assignment_status(const dpod_record::DpodHostAssignment& assignment,
                                   const plan::HostLimits& limits,
                                   const std::vector<plan::ObservedContainer>& containers) {
    AssignmentStatus s;
    s.id = assignment.id;
    s.environment_id = assignment.environment_id;
    s.instance_name = assignment.instance_name;
    s.desired = assignment.desired;
    s.generation = assignment.generation;
    for (const auto& c : containers) {
        if (c.assignment != assignment.id || !c.running) continue;
        if (c.role == plan::Role::Agent) s.agent_running = true;
        if (c.role == plan::Role::Sidecar) s.sidecar_running = true;
    }
    s.ai_dir = path_text(limits.ai_dir(assignment.environment_id));
    auto caps = limits.agent_limits(assignment.cpu_millis, assignment.mem_mib);
    s.cpus = caps.nano_cpus ? static_cast<double>(*caps.nano_cpus) / 1e9 : 0.0;
    s.memory_mib = caps.memory_bytes ? static_cast<std::uint64_t>(*caps.memory_bytes) / (1024 * 1024) : 0;
    return s;
}

Result<std::string> status_text(const HostStatus& status, std::string_view context) {
    return schema_error::with_context(json_record::to_json_pretty(status), std::string(context));
}

Status write_status(const fs::path& path, const HostStatus& status) {
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("create {}", path_text(dir))));
    }
    auto bytes = status_text(status, "encode host status");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return files::replace_file(path, *bytes, files::READABLE_FILE_MODE, "json.tmp");
}

Result<HostStatus> read_status(const fs::path& path) {
    auto bytes = files::read_state_file(path, files::STATE_FILE_LIMIT);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return schema_error::with_context(json_record::from_json<HostStatus>(*bytes), "decode host status");
}

}  // namespace morvane::host_core::run
