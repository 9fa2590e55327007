#include <fmt/format.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/run/daemon.hpp"
#include "host_core/run/log.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::run {

void stopped_by(int signal) {
    if (signal == SIGINT) {
        MORVANE_INFO("shutting down; containers keep running");
    } else {
        MORVANE_INFO("terminated; containers keep running");
    }
}

Result<runtime::Signals> listen_to_stop() {
    // SIGHUP (the terminal or ssh session closed) and SIGQUIT (Ctrl-\) are taken as SIGTERM:
    // whichever a terminal sends, the daemon takes its builder down on its way out.
    auto terminate = runtime::Signals::listen({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    if (!terminate) return std::unexpected(schema_error::context_error(terminate.error(), "install SIGTERM handler"));
    return terminate;
}

Task<Result<bool>> Daemon::run(bool once) {
    auto terminate = listen_to_stop();
    if (!terminate) co_return std::unexpected(std::move(terminate.error()));
    co_return co_await run(once, *terminate);
}

Task<HostStatus> Daemon::tick_noting_stop(runtime::Signals& terminate, std::optional<int>& seen) {
    // A signal during the turn lets the turn end; it only keeps the turn (and the action
    // run under way) from beginning container work after it.
    auto note = [&]() -> Task<void> {
        seen = co_await terminate.recv();
        stopping_.set();
        co_await runtime::Event().wait();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = co_await (tick() || note());
    co_return std::get<0>(std::move(ended));
}

Task<Result<bool>> Daemon::run(bool once, runtime::Signals& terminate) {
    auto ended = co_await turns(once, terminate);
    // However the turns ended, a failed status write or a refused turn included, the
    // builder-loop, its tunnel and the wall around its port go before `run` returns, in
    // order: nothing is left running or walled by a daemon that has stopped turning.
    if (builder_) co_await builder_->shutdown();
    co_return ended;
}

Task<Result<bool>> Daemon::turns(bool once, runtime::Signals& terminate) {
    // The listener exists from before the first turn: a Ctrl-C or SIGTERM that arrives
    // while a turn runs lets the turn finish and ends the wait after it at once.
    for (;;) {
        std::optional<int> seen;
        auto status = co_await tick_noting_stop(terminate, seen);
        if (status.last_error) MORVANE_WARN("host tick failed", {{"error", *status.last_error}});
        if (auto written = write_status(status_path_, status); !written) {
            co_return std::unexpected(without_older_status(std::move(written.error())));
        }
        if (refused_turn_) {
            co_await backups_->stop();
            if (auto written = co_await write_final_status(std::move(status)); !written) co_return written;
            co_return std::unexpected(std::move(*refused_turn_));
        }
        if (once) {
            // The container actions and the backups the turn started end before the
            // process does, under their own limits, unless Ctrl-C or SIGTERM (also one
            // sent during the turn) stops the wait: what is under way is then stopped.
            using namespace boost::asio::experimental::awaitable_operators;
            bool stopped = seen.has_value();
            if (!stopped) {
                auto acted = co_await (wait_once_done() || terminate.recv());
                stopped = acted.index() != 0;
            }
            if (!stopped) {
                auto ended = co_await (backups_->finish() || terminate.recv());
                stopped = ended.index() != 0;
            }
            if (stopped) co_return co_await stop_and_write_final_status(std::move(status));
            co_return co_await write_final_status(std::move(status));
        }
        if (seen) {
            stopped_by(*seen);
            co_return co_await stop_and_write_final_status(std::move(status));
        }
        if (co_await apply_pending_update()) {
            // The new executable is in place: the restart is asked for whatever the write gives.
            if (auto written = co_await write_final_status(std::move(status)); !written) {
                MORVANE_WARN("could not write the status before restarting", {{"error", written.error()}});
            }
            co_return true;
        }

        auto interval = services_.interval.value_or(std::chrono::seconds(config_.interval_secs));
        switch (co_await runtime::wait_interval(interval, terminate)) {
            case runtime::WaitOutcome::Elapsed:
                break;
            case runtime::WaitOutcome::Interrupted:
                stopped_by(SIGINT);
                co_return co_await stop_and_write_final_status(std::move(status));
            case runtime::WaitOutcome::Terminated:
                stopped_by(SIGTERM);
                co_return co_await stop_and_write_final_status(std::move(status));
        }
    }
}

Task<Result<bool>> Daemon::stop_and_write_final_status(HostStatus status) {
    co_await stop_actions();
    co_await backups_->stop();
    co_return co_await write_final_status(std::move(status));
}

Task<Result<bool>> Daemon::write_final_status(HostStatus status) {
    co_await record_actions_ended(status);
    status.backup_running = co_await backups_->running();
    status.backups = co_await backups_->records();
    if (auto written = write_status(status_path_, status); !written) {
        co_return std::unexpected(without_older_status(std::move(written.error())));
    }
    co_return false;
}

schema_error::ErrorInfo Daemon::without_older_status(schema_error::ErrorInfo error) const {
    // `run` ends on a status it cannot write: the one written before (e.g. one with actions
    // under way) no longer holds, and none is better than an untrue one. Removing needs no
    // room on a full disk.
    const bool removed = ::unlink(status_path_.c_str()) == 0 || errno == ENOENT;
    auto context = removed ? fmt::format("write the last status; the older {} was removed", status_path_.string())
                           : fmt::format("write the last status; the older {} is left as it was ({})",
                                         status_path_.string(), std::strerror(errno));
    return schema_error::context_error(error, std::move(context));
}

Task<HostStatus> Daemon::tick() {
    HostStatus s;
    s.daemon_version = DAEMON_VERSION;
    s.name = config_.name;
    s.enabled = config_.enabled;
    s.last_attempt_ms = text::now_ms();
    s.max_dpods = config_.max_dpods;
    s.cpus_per_dpod = config_.cpus_per_dpod;
    s.memory_mib_per_dpod = config_.memory_mib_per_dpod;
    s.data_dir = text::from_utf8_lossy(limits_.data_dir.native());
    if (check_each_turn_) {
        auto checked = co_await runtime::spawn_blocking([&] { return check_each_turn_(); });
        if (!checked) {
            s.last_error = checked.error().display();
            refused_turn_ = std::move(checked.error());
            co_return s;
        }
    }

    if (auto converged = co_await converge(s); !converged) s.last_error = converged.error().display();
    if (builder_) {
        auto inputs = co_await builder_inputs();
        s.builder = co_await builder_->reconcile(inputs);
        // A work directory the builder refuses, or a port another user holds, stops it until
        // that changes: the host's own status says so, not only the builder's.
        if (const auto refused = builder_->held_back()) {
            const std::string text = fmt::format("home builder stopped: {}", *refused);
            s.last_error = s.last_error ? *s.last_error + "; " + text : text;
        }
        // A staged build that was refused shows until a new one is staged, unless the
        // builder has an error of its own to show.
        auto check = co_await update_check_.lock();
        if (!s.builder->last_error) s.builder->last_error = check->refused;
    }
    s.backup_interval_mins = backups_->interval_mins();
    s.backup_running = co_await backups_->running();
    s.backups = co_await backups_->records();
    // Shown until it is mended: the records shown and the schedule leave that file out.
    if (auto refused = co_await backups_->state_refusal()) {
        s.last_error = s.last_error ? *s.last_error + "; " + *refused : *refused;
    }
    co_return s;
}

Task<void> Daemon::wait_once_done() {
    for (;;) {
        {
            auto state = co_await state_->state.lock();
            if (!state->run || state->run->done) co_return;
        }
        co_await runtime::sleep_for(services_.once_poll);
    }
}

Task<bool> Daemon::apply_pending_update() {
    if (!config_.auto_update || !builder_) co_return false;
    auto exe = services_.current_exe ? services_.current_exe() : std::nullopt;
    if (!exe || !services::self_update::replaceable(*exe)) co_return false;

    auto pending = co_await pending_update_.lock();
    if (!*pending) {
        {
            auto check = co_await update_check_.lock();
            *pending = check->pending(*exe, builder_->staged_hostd());
        }
        if (*pending) {
            MORVANE_INFO("a newer morvane-hostd is staged; waiting for idle", {{"staged", **pending}});
        }
    }
    if (!*pending) co_return false;
    const auto staged = **pending;

    {
        auto state = co_await state_->state.lock();
        if (state->run && state->run->going()) co_return false;
    }
    if (!co_await builder_->quiescent()) co_return false;

    Status installed;
    if (auto opened = co_await builder_->open_staged(); opened) {
        installed = co_await services::self_update::install(*exe, std::move(*opened));
    } else {
        installed = std::unexpected(std::move(opened.error()));
    }
    if (!installed) {
        MORVANE_WARN("self-update failed; keeping the running daemon", {{"error", installed.error()}});
        pending->reset();
        auto check = co_await update_check_.lock();
        check->refused = installed.error().display();
        co_return false;
    }
    MORVANE_INFO("installed the new morvane-hostd; restarting", {{"exe", *exe}});
    co_await builder_->shutdown();
    co_return true;
}

}  // namespace morvane::host_core::run
