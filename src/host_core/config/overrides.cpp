// `config init` and `config set`: command-line overrides, and saving the file.

#include "host_core/cli/cli.hpp"
#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"
#include "host_core/config/save_target.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"

#include "host_core/config/white_space.hpp"
#include "text/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"

#include <system_error>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

// A directory typed on the command line means where it was typed. Without a current
// directory it stays relative, and is read against the file's directory.
fs::path typed_dir(const fs::path& typed, std::string_view key) {
    // The empty base makes anchor_dir resolve against the current directory; absolute paths and
    // those starting with "~" come back as typed.
    auto anchored = anchor_dir(typed, {}, key);
    return anchored ? std::move(*anchored) : typed;
}

}  // namespace

// Copies only the options that were given, so an explicit 0 or false overrides a setting while an
// absent option leaves it alone. Nothing is range-checked here; write_config parses the result
// again before saving it.
void apply(const cli::ConfigValues& v, HostConfig& c) {
    if (v.name) c.name = *v.name;
    if (v.api_base) c.api_base = *v.api_base;
    if (v.enabled) c.enabled = *v.enabled;
    if (v.max_dpods) c.max_dpods = *v.max_dpods;
    if (v.cpus_per_dpod) c.cpus_per_dpod = *v.cpus_per_dpod;
    if (v.memory_mib_per_dpod) c.memory_mib_per_dpod = *v.memory_mib_per_dpod;
    // Directories are anchored to where the command runs, while token_file and restic_path are
    // stored as typed.
    if (v.data_dir) c.data_dir = typed_dir(*v.data_dir, "data_dir");
    if (v.token_file) c.token_file = *v.token_file;
    if (v.interval_secs) c.interval_secs = *v.interval_secs;
    if (v.backup_interval_mins) c.backup_interval_mins = *v.backup_interval_mins;
    if (v.restic_path) c.restic_path = *v.restic_path;
    if (v.dpods) {
        // Removing the role first means that turning it on twice leaves one entry, and turning it
        // off clears every duplicate. Other roles are untouched.
        std::erase(c.roles, std::string(DPOD_ROLE));
        if (*v.dpods) c.roles.emplace_back(DPOD_ROLE);
    }
    if (v.builder_allowed) c.builder.allowed = *v.builder_allowed;
    if (v.builder_repo_url) c.builder.repo_url = *v.builder_repo_url;
    if (v.builder_work_dir) c.builder.work_dir = typed_dir(*v.builder_work_dir, "builder.work_dir");
    if (v.builder_cargo_slots) c.builder.cargo_slots = *v.builder_cargo_slots;
    if (v.builder_jobs) {
        // Zero is the way to clear the setting from the command line: it is stored as unset, not
        // as the number 0.
        if (*v.builder_jobs == 0)
            c.builder.jobs.reset();
        else
            c.builder.jobs = *v.builder_jobs;
    }
}

namespace {

// "{key} {given} was raised to {saved}, the least allowed ({range})", or lowered to the
// most allowed; nothing when the value was kept.
void note_clamp(std::vector<std::string>& notes, std::string_view key, std::optional<std::uint64_t> given,
                std::uint64_t saved, std::string_view range) {
    if (!given || *given == saved) return;
    // The direction alone decides the wording: 5 given and 10 saved reads as raised to the least
    // allowed, 90 given and 60 saved as lowered to the most allowed.
    const bool raised = *given < saved;
    notes.push_back(fmt::format("{} {} was {} to {}, the {} allowed ({})", key, *given, raised ? "raised" : "lowered",
                                saved, raised ? "least" : "most", range));
}

}  // namespace

// The saved argument must be the normalised settings, as write_config returns them. Straight after
// apply the given and saved values would still be equal, and no note would be made.
std::vector<std::string> clamp_notes(const cli::ConfigValues& given, const HostConfig& saved) {
    std::vector<std::string> notes;
    note_clamp(notes, "interval_secs", given.interval_secs, saved.interval_secs,
               fmt::format("{} to {} seconds", INTERVAL_MIN_SECS, INTERVAL_MAX_SECS));
    note_clamp(notes, "backup_interval_mins", given.backup_interval_mins, saved.backup_interval_mins,
               fmt::format("{} to {} minutes; 0 turns backups off", BACKUP_MIN_MINS, BACKUP_MAX_MINS));
    note_clamp(notes, "builder.cargo_slots", given.builder_cargo_slots, saved.builder.cargo_slots,
               fmt::format("1 to {}", CARGO_SLOTS_MAX));
    // Only a name that is blank after trimming gets a note; one that was changed in some other way
    // is passed over silently.
    if (given.name && *given.name != saved.name && trim_white_space(*given.name).empty()) {
        notes.push_back(fmt::format("name {} is empty; the host's name {} is used", text::escape_quoted(*given.name),
                                    text::escape_quoted(saved.name)));
    }
    return notes;
}

namespace {

// Each setting's key ("builder.allowed" for a builder one) and its value as JSON text.
std::vector<std::pair<std::string, std::string>> settings_of(const HostConfig& config) {
    // Going through JSON lets settings of different types be compared and printed as text. A
    // failure at either step gives an empty list, and so no notes.
    std::vector<std::pair<std::string, std::string>> out;
    auto text = json_record::to_json(config);
    if (!text) return out;
    // ordered_json keeps the keys in the order they were written, which reset_notes needs to pair
    // two lists by position. The false argument makes bad text a discarded value instead of an
    // exception.
    const auto tree = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!tree.is_object()) return out;
    for (const auto& [key, value] : tree.items()) {
        if (key == "builder" && value.is_object()) {
            for (const auto& [inner, inner_value] : value.items()) out.emplace_back("builder." + inner, inner_value.dump());
        } else {
            out.emplace_back(key, value.dump());
        }
    }
    return out;
}

std::string shown_value(const std::string& key, const std::string& json) {
    // This has to come before the URL case, since reading a JSON null as a string would throw.
    if (json == "null") return "unset";
    if (key == "api_base" || key == "builder.repo_url") {
        // The URL is decoded, passed through without_user_information and dumped again, so it is
        // quoted and escaped like other string values.
        return nlohmann::json(without_user_information(nlohmann::json::parse(json).get<std::string>())).dump();
    }
    return json;
}

}  // namespace

// Any difference is reported as a return to the default, so the two configurations should differ
// only by settings that were reset. A key going from 4 to 2 reads "is back to its default: 2 (was
// 4)".
std::vector<std::string> reset_notes(const HostConfig& kept, const HostConfig& saved) {
    std::vector<std::string> notes;
    const auto before = settings_of(kept);
    const auto after = settings_of(saved);
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const auto& [key, was] = before[i];
        // Entries are paired by index, so a position where the keys differ is skipped rather than
        // comparing two unrelated settings.
        if (after[i].first != key || after[i].second == was) continue;
        notes.push_back(fmt::format("{} is back to its default: {} (was {})", key, shown_value(key, after[i].second),
                                    shown_value(key, was)));
    }
    return notes;
}

// Rendering, parsing and the checks all come before the first change on disk, so a configuration
// they refuse leaves the old file as it was.
Result<HostConfig> write_config(const fs::path& path, const HostConfig& config) {
    auto text = config.to_toml();
    if (!text) return std::unexpected(text.error());
    // Parsing the rendered text puts the values through the same parser as configuration text, so
    // what is saved may differ from what was passed in.
    auto normalised = HostConfig::parse(*text);
    if (!normalised) return normalised;
    if (auto checked = check_api_base(*normalised, path); !checked) return std::unexpected(checked.error());
    // From here on the work is done on the target, not on the path given; replacing the path
    // itself would put a plain file where a link was.
    const auto target = save_target(path);
    if (!target) return std::unexpected(target.error());
    // A file another user could have written stays theirs when it is replaced (its owner
    // is kept), so they could rewrite it later: it is not written at all.
    if (auto existing = files::open_trusted_file(*target, files::errno_message); !existing && existing.error().untrusted) {
        // Only an error marked untrusted stops the save here. Other failures to open the file do
        // not, and the steps below go on.
        return std::unexpected(
            schema_error::context_error(existing.error().cause + CONFIG_SET_CANNOT_MEND, "write " + path_text(*target)));
    }

    const fs::path parent = target->parent_path();
    // A bare file name has an empty parent, which needs no directory. Directories that already
    // exist are not an error.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(schema_error::context_error(files::errno_message(ec.value()), "create " + path_text(parent)));
    }
    // Rendered again from the parsed settings, because the first text still holds the values as
    // they were before normalising.
    auto final_text = normalised->to_toml();
    if (!final_text) return std::unexpected(final_text.error());
    // The person's own file: the access they gave it stays.
    if (auto written = files::replace_file(*target, *final_text, files::READABLE_FILE_MODE, "toml.tmp", files::errno_message,
                                           files::Access::kept);
        !written)
        return std::unexpected(std::move(written.error()));
    // Returning the settings as written lets the caller compare them with what was asked for, as
    // clamp_notes does.
    return normalised;
}

}  // namespace morvane::host_core::config
