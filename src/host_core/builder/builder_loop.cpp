/*
 * Opens, starts, collects and stops the builder-loop child process. A start opens the installed
 * binary once, compares its SHA-256 with the recorded digest and carries that same descriptor
 * through to the launch. Before the child starts, the spawn writes its homes, layers its
 * environment, opens its log and checks the build trees; a failure in any of these steps returns
 * an error and starts nothing. The running child sits in a caller's optional slot, which `reap`
 * empties once the child has ended and `stop` empties before it waits.
 */
#include "host_core/builder/builder_loop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/settings_above.hpp"
#include "host_core/launch/launch.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// Unsigned 64-bit from the first factor on, so the product is never computed in a narrower type.
constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// The final `true` sets `LoopRefusal::untrusted`; refusals built without it keep the default
// false, which is how a caller tells a rejected file from a step that failed.
std::unexpected<LoopRefusal> untrusted_loop(const fs::path& binary, std::string what) {
    return std::unexpected(LoopRefusal{
        schema_error::context_error(std::move(what), fmt::format("untrusted builder-loop {}", path_text(binary))), true});
}

}  // namespace

// Goes from the directory to the surroundings to the file to its bytes, and stops at the first
// refusal. The returned descriptor is the one whose contents were hashed, so a caller must run
// that and not open the path again.
std::expected<UniqueFd, LoopRefusal> open_builder_loop(const BuilderPaths& paths) {
    const fs::path binary = paths.binary();
    // The directory is named relative to the work directory, which is the starting point handed to
    // `open_private_dir`.
    auto bin = open_private_dir(paths.work_dir, binary.parent_path().lexically_relative(paths.work_dir), false);
    if (!bin) return std::unexpected(LoopRefusal{std::move(bin.error())});
    // It runs cargo and git below the work directory, as the preparation does.
    if (auto above = check_settings_above(paths.work_dir); !above) return std::unexpected(LoopRefusal{std::move(above.error())});
    // And reads their settings where they keep them.
    if (auto homes = tool_homes(); !homes) return std::unexpected(LoopRefusal{std::move(homes.error())});
    auto file = open_own_file(bin->get(), binary.filename());
    if (!file) {
        // A nonzero error code is reported as an ordinary failure to start; zero means there is
        // only a description of what is wrong with the file, and that makes it untrusted.
        if (file.error().error != 0) {
            return std::unexpected(
                LoopRefusal{schema_error::context_error(file.error().what, "start morvane-builder-loop")});
        }
        return untrusted_loop(binary, file.error().what);
    }
    // Three outcomes: the record could not be read (a plain error), there is none (untrusted), or
    // it holds the digest to compare with below. A missing record is never taken as a match.
    auto recorded = recorded_digest(paths, BUILDER_LOOP_BUILD);
    if (!recorded) return std::unexpected(LoopRefusal{std::move(recorded.error())});
    if (!*recorded) return untrusted_loop(binary, "no record that this daemon built it");
    // Read through the descriptor that is then run: whatever is put at the name meanwhile
    // is never what runs.
    auto sha256 = file_sha256(file->get());
    if (!sha256) return std::unexpected(LoopRefusal{schema_error::context_error(sha256.error(), "start morvane-builder-loop")});
    // `recorded` is an optional inside an expected, hence the double dereference; both layers were
    // checked above.
    if (*sha256 != **recorded) {
        return untrusted_loop(binary, fmt::format("not what this daemon built: SHA-256 {}, recorded {}", *sha256, **recorded));
    }
    return std::move(*file);
}

// Builds only the variables the daemon decides itself. The spawn sets them after those of
// `base_env`, so a name present in both ends up with the value from here.
EnvList builder_env(const BuilderConfig& config, const BuilderPaths& paths, const BuilderInputs& inputs,
                    std::uint16_t loop_port) {
    EnvList env{
        {"BUILDER_REPO_DIR", path_text(paths.repo)},
        {"CARGO_TARGET_DIR", path_text(paths.target)},
        {"BUILDER_PORT", fmt::format("{}", loop_port)},
        {"BUILDER_BIND_ADDR", "127.0.0.1"},
        {"BUILDER_EXECUTION_PROFILE", "build"},
        {"BUILDER_PUBLISH_ENABLED", "0"},
        {"BUILDER_CARGO_SLOTS", fmt::format("{}", config.cargo_slots)},
        {"BUILDER_REATTACH_GRACE_SECS", "180"},
        {"BUILDER_ID", builder_id(inputs.host_name)},
        {"BUILDER_THROTTLE_FILE", path_text(paths.throttle_file())},
        {"BUILDER_AUTH_FORWARD_URL", fmt::format("http://127.0.0.1:{}/authz/edge", config.auth_port)},
        {"BUILDER_REQUIRE_AUTH", "1"},
        {"BUILDER_AUTH_ALLOWED_PRINCIPALS", inputs.owner_user_id},
        {"TEVRIL_DISABLED", "1"},
        {"CARGO_NET_GIT_FETCH_WITH_CLI", "true"},
        {std::string(LOG_FILTER_VARIABLE), "info"},
    };
    // A configured 0 counts as not set: the variable is left out rather than passed as zero jobs.
    if (config.jobs && *config.jobs != 0) env.emplace_back("CARGO_BUILD_JOBS", fmt::format("{}", *config.jobs));
    // Checked: a threshold too large for the byte count is passed as the largest one.
    const auto bytes = [](std::uint64_t gib) {
        std::uint64_t out = 0;
        // For example 10 GiB gives 10737418240, while 17179869184 GiB (2^34) would need 2^64
        // bytes, one more than fits, and becomes UINT64_MAX. Without the check it would wrap to 0
        // and switch the threshold from huge to nothing.
        if (__builtin_mul_overflow(gib, GIB, &out)) out = UINT64_MAX;
        return fmt::format("{}", out);
    };
    if (config.disk_min_free_gib) env.emplace_back("BUILDER_DISK_MIN_FREE_BYTES", bytes(*config.disk_min_free_gib));
    if (config.disk_critical_free_gib) {
        env.emplace_back("BUILDER_DISK_CRITICAL_FREE_BYTES", bytes(*config.disk_critical_free_gib));
    }
    return env;
}

// Opens the program itself and leaves `tree` at its null default. The `untrusted` flag is dropped
// here; a caller that needs it calls `open_builder_loop` first and passes the descriptor on.
Result<Child> spawn_builder_loop(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                                 const BuilderInputs& inputs, std::uint16_t loop_port) {
    auto program = open_builder_loop(paths);
    if (!program) return std::unexpected(std::move(program.error().error));
    return spawn_builder_loop(config, paths, env, inputs, loop_port, std::move(*program));
}

Result<Child> spawn_builder_loop(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                                 const BuilderInputs& inputs, std::uint16_t loop_port, UniqueFd program,
                                 TreeWatch* tree) {
    std::error_code ec;
    fs::remove(paths.legacy_registry_config(), ec);
    // A config that is already gone is the normal case; any other error stops the start, so the
    // child never runs with the old file still in place.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(schema_error::context_error(ec, "remove legacy builder registry config"));
    }

    // It runs git and cargo for every build: with the user's settings as they are now.
    if (auto copied = write_child_homes(paths, env.git_config, tree); !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    const EnvList own = builder_env(config, paths, inputs, loop_port);
    auto log = open_log(paths.log("builder-loop"));
    if (!log) return std::unexpected(log.error());
    // `work_logged` takes two descriptors, so the one open log is duplicated rather than opened
    // twice.
    auto log_copy = log->duplicate();
    if (!log_copy) return std::unexpected(schema_error::context_error(log_copy.error(), "clone builder log"));

    // What runs is the descriptor that was checked; the child knows it by its path.
    auto checked = launch::opened_program(runtime::Fd(program.release()), paths.binary());
    if (!checked) {
        return std::unexpected(schema_error::context_error(checked.error().cause, "start morvane-builder-loop"));
    }
    launch::Launch command(std::move(*checked));
    // The order matters: `own` comes second so that its values replace inherited ones of the same
    // name.
    for (auto& [name, value] : base_env(env)) command.env.set(std::move(name), std::move(value));
    for (const auto& [name, value] : own) command.env.set(name, value);
    if (auto placed = work_logged(command, paths.work_dir, *log, *log_copy); !placed) {
        return std::unexpected(schema_error::context_error(placed.error(), "start morvane-builder-loop"));
    }
    // Its builds go with it when it is killed; their cargo fetches and unpacks what it
    // builds from where only the builder-loop's processes reach.
    command.own_group = true;
    auto sources = covered_crate_sources(paths);
    if (!sources) return std::unexpected(std::move(sources.error()));
    command.covered = std::move(*sources);
    // It builds in the checkouts and its cargo target as this user.
    if (auto trees = check_build_trees(paths, config.cargo_slots); !trees) {
        return std::unexpected(std::move(trees.error()));
    }

    // Logged just before the attempt, so this event alone does not show that the child started.
    MORVANE_INFO("starting home builder-loop", {{"builder_id", builder_id(inputs.host_name)}});
    auto child = start_child(std::move(command));
    if (!child) return std::unexpected(schema_error::context_error(child.error(), "start morvane-builder-loop"));
    return std::move(*child);
}

// Does not block: `try_wait` only asks. An empty slot is left as it is, so this can be called on
// every turn, and despite the log text the restart itself is left to the caller.
void reap(std::optional<Child>& slot, std::string_view name) {
    if (!slot) return;
    auto status = slot->try_wait();
    // First the state that could not be read, then the child that still runs; in both cases the
    // slot keeps the child.
    if (!status || !*status) return;
    MORVANE_WARN(fmt::format("{} exited; restarting", name), {{"status", (*status)->text()}});
    slot.reset();
}

Task<void> stop(std::optional<Child>& slot, const Clock& clock) {
    if (!slot) co_return;
    // The child is taken out before the first suspension, so whoever looks at the slot during the
    // grace period finds it empty, and `slot` is not touched after a `co_await`.
    Child child = std::move(*slot);
    slot.reset();
    // The signal goes straight to our own child: it cannot have been reused while the
    // child is not collected.
    if (child.pid()) (void)child.kill(SIGTERM);
    const auto ended = co_await child.wait_until(clock, clock.now() + STOP_GRACE);
    // Reached with a true condition only when the wait itself worked and the grace period passed
    // with the child still running; a child that ended in time gets no second signal.
    if (ended && !*ended) {
        if (!child.kill(SIGKILL)) (void)co_await child.wait();
    }
}

// Compares the file's modification time with `now`, which callers can pass in to get a repeatable
// result.
std::optional<std::chrono::system_clock::duration> binary_age(const fs::path& path,
                                                              std::chrono::system_clock::time_point now) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file stamped 5 s ahead of `now` gives zero, not minus 5 s, so callers never see a negative
    // age.
    if (modified >= now) return std::chrono::system_clock::duration::zero();
    return now - modified;
}

}  // namespace morvane::host_core::builder
