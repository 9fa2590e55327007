/*
 * Builds, encodes, stores and reloads the host status record, and shrinks it until its JSON fits a
 * byte limit. Shrinking runs in two nested loops: the outer one shortens the texts of a copy, the
 * inner one halves that copy's lists, and each try is encoded in full to learn its size. The
 * caller's record stays unchanged throughout. Writing and reading use the same state-file limit,
 * so a record that was cut to fit can be read back.
 */
#include "host_core/run/status.hpp"
#include "host_core/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <type_traits>

#include "host_core/files/read_file.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/path_text.hpp"
#include "json_record/reader.hpp"
#include "json_record/writer.hpp"
#include "text/text.hpp"

namespace morvane::host_core::run {

namespace fs = std::filesystem;

namespace {

// The first `keep` entries of a list, and for a list of texts an entry saying how many
// more there were.
template <class T>
std::vector<T> first_entries(const std::vector<T>& list, std::size_t keep) {
    std::vector<T> kept(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(keep, list.size())));
    if constexpr (std::is_same_v<T, std::string>) {
        // The extra entry comes on top of `keep`: 5 texts with keep 2 give 3 entries, the last
        // "and 3 more not shown", and keep 0 still leaves that one line.
        if (list.size() > keep) kept.push_back(fmt::format("and {} more not shown", list.size() - keep));
    }
    return kept;
}

// Cuts every text of a record to `chars` characters and its length.
struct Cut {
    std::size_t chars;
    void operator()(std::string& text) const {
        // The size counts bytes, and a text never has more characters than bytes, so a text that
        // skips the cut is short enough even with multi-byte characters.
        if (text.size() > chars) text = text::excerpt(text, chars);
    }
    void operator()(std::optional<std::string>& text) const {
        if (text) (*this)(*text);
    }
    void operator()(std::vector<std::string>& texts) const {
        for (auto& t : texts) (*this)(t);
    }
};

// Cuts its own copy, so the next round can start again from the full texts with a smaller `chars`.
HostStatus with_texts_cut(HostStatus s, std::size_t chars) {
    const Cut cut{chars};
    cut(s.name);
    cut(s.host_id);
    cut(s.last_error);
    if (s.docker) {
        cut(s.docker->server_version);
        cut(s.docker->api_version);
        cut(s.docker->os);
    }
    for (auto& a : s.assignments) {
        cut(a.id);
        cut(a.environment_id);
        cut(a.instance_name);
        cut(a.desired);
        cut(a.ai_dir);
    }
    cut(s.rejected);
    cut(s.action_errors);
    cut(s.applying);
    cut(s.data_dir);
    cut(s.backup_running);
    for (auto& b : s.backups) {
        cut(b.environment_id);
        cut(b.ai_dir);
        cut(b.last_snapshot);
        cut(b.last_error);
    }
    if (s.builder) {
        cut(s.builder->name);
        cut(s.builder->builder_id);
        cut(s.builder->platform);
        cut(s.builder->phase);
        cut(s.builder->binary_revision);
        cut(s.builder->last_error);
        cut(s.builder->work_dir);
    }
    return s;
}

// The record as written, its lists halved until it fits in `limit` bytes or are empty.
Result<std::string> fitted_status_text(const HostStatus& cut_status, std::size_t limit) {
    auto text = status_text(cut_status, "encode host status");
    if (!text || text->size() <= limit) return text;
    // Starting at the longest list makes the first halving drop something. With lists of 10 and 3
    // entries keep goes 5, 2, 1, 0: the shorter list stays whole at 5 and loses one entry at 2.
    std::size_t keep = std::max({cut_status.assignments.size(), cut_status.rejected.size(),
                                 cut_status.applying.size(), cut_status.action_errors.size(),
                                 cut_status.backups.size()});
    HostStatus fitted = cut_status;
    while (keep > 0 && text && text->size() > limit) {
        keep /= 2;
        // Each round cuts the full lists again. Cutting `fitted` further would count the previous
        // round's "and n more" line as an entry and lose the true total.
        fitted.assignments = first_entries(cut_status.assignments, keep);
        fitted.rejected = first_entries(cut_status.rejected, keep);
        fitted.applying = first_entries(cut_status.applying, keep);
        fitted.action_errors = first_entries(cut_status.action_errors, keep);
        fitted.backups = first_entries(cut_status.backups, keep);
        std::string counts;
        const std::pair<std::size_t, const char*> lists[] = {
            {cut_status.assignments.size(), "assignments"}, {cut_status.rejected.size(), "rejected"},
            {cut_status.action_errors.size(), "action_errors"}, {cut_status.applying.size(), "applying"},
            {cut_status.backups.size(), "backups"}};
        for (const auto& [size, name] : lists) {
            if (size <= keep) continue;
            counts += fmt::format("{}{} of {} {}", counts.empty() ? "" : ", ", size - keep, size, name);
        }
        fitted.not_shown = fmt::format("left out to fit {} bytes: {}", limit, counts);
        text = status_text(fitted, "encode host status");
    }
    // This can still exceed `limit` once `keep` has reached 0, so the caller measures it again.
    return text;
}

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
    // The id must be set before this call, which matches containers by it.
    mark_running(s, containers);
    s.ai_dir = path_text(limits.ai_dir(assignment.environment_id));
    auto caps = limits.agent_limits(assignment.cpu_millis, assignment.mem_mib);
    // Billionths of a CPU become CPUs: 1500000000 gives 1.5.
    s.cpus = caps.nano_cpus ? static_cast<double>(*caps.nano_cpus) / 1e9 : 0.0;
    // Integer division drops a partial MiB: 536870912 bytes give 512.
    s.memory_mib = caps.memory_bytes ? static_cast<std::uint64_t>(*caps.memory_bytes) / (1024 * 1024) : 0;
    return s;
}

void mark_running(AssignmentStatus& status, const std::vector<plan::ObservedContainer>& containers) {
    // Clearing both flags first lets the same status be marked again from a newer list. After
    // that, one running container of a role is enough to set its flag.
    status.agent_running = false;
    status.sidecar_running = false;
    for (const auto& c : containers) {
        if (c.assignment != status.id || !c.running) continue;
        if (c.role == plan::Role::Agent) status.agent_running = true;
        if (c.role == plan::Role::Sidecar) status.sidecar_running = true;
    }
}

Result<std::string> status_text(const HostStatus& status, std::string_view context) {
    return schema_error::with_context(json_record::to_json_pretty(status), std::string(context));
}

// Every round goes back to the full `status`, so shorter texts get a fresh try with whole lists.
// An encoding failure ends the loop at once.
Result<std::string> readable_status_text(const HostStatus& status, std::size_t limit, std::size_t text_chars) {
    // Lists are halved first; a record that still does not fit has every text cut harder.
    for (std::size_t chars = text_chars;; chars /= 2) {
        auto text = fitted_status_text(with_texts_cut(status, chars), limit);
        if (!text || text->size() <= limit) return text;
        // Checked after the try, so 0 characters is attempted too. Without it the loop would never
        // end, as 0 halves to 0.
        if (chars == 0) {
            return schema_error::fail(fmt::format("host status does not fit in {} bytes", limit));
        }
    }
}

Status write_status(const fs::path& path, const HostStatus& status) {
    if (auto made = files::make_directories(path.parent_path()); !made) return made;
    // Encoded before the file is touched: a record that cannot be encoded or made to fit leaves
    // the previous status file in place.
    auto bytes = readable_status_text(status);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return files::replace_file(path, *bytes, files::READABLE_FILE_MODE, "json.tmp");
}

// Returns the record as stored: texts and lists cut by the writer come back cut, with `not_shown`
// telling what is gone.
Result<HostStatus> read_status(const fs::path& path) {
    auto bytes = files::read_state_file(path, files::STATE_FILE_LIMIT);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return schema_error::with_context(json_record::from_json<HostStatus>(*bytes), "decode host status");
}

}  // namespace morvane::host_core::run
