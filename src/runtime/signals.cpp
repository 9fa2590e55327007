#include "runtime/signals.hpp"

#include <signal.h>

#include <initializer_list>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/internal.hpp"
#include "runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;

// Asio installs its handler without SA_RESTART, so a signal would make a blocking call
// on any thread (a file read on the blocking pool, a write to a log) fail with EINTR.
// The handler stays Asio's; only the flag is added.
void restart_interrupted_calls(int signo) {
    struct sigaction sa {};
    if (::sigaction(signo, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_RESTART) != 0) return;
    sa.sa_flags |= SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
}

Result<std::unique_ptr<asio::signal_set>> listen_to(std::initializer_list<int> signals) {
    auto set = std::make_unique<asio::signal_set>(internal::io_context());
    for (const int signo : signals) {
        boost::system::error_code ec;
        set->add(signo, ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, "add signal " + std::to_string(signo)));
        restart_interrupted_calls(signo);
    }
    return set;
}

}  // namespace

struct Signals::Impl {
    std::unique_ptr<asio::signal_set> set;
    std::vector<int> signals;
};

Signals::Signals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Signals::Signals(Signals&&) noexcept = default;
Signals& Signals::operator=(Signals&&) noexcept = default;
Signals::~Signals() = default;

Result<Signals> Signals::listen(std::initializer_list<int> signals) {
    auto set = listen_to(signals);
    if (!set) return std::unexpected(set.error());
    return Signals(std::make_unique<Impl>(Impl{std::move(*set), std::vector<int>(signals)}));
}

void Signals::ignore_from_now() {
    if (!impl_) return;
    // Dropping the set gives the signals their default action back (the end of the
    // process): they are ignored right after.
    impl_->set.reset();
    for (const int signo : impl_->signals) {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        ::sigaction(signo, &sa, nullptr);
    }
    impl_.reset();
}

Task<int> Signals::recv() { co_return co_await impl_->set->async_wait(asio::use_awaitable); }

Task<WaitOutcome> wait_interval(std::chrono::steady_clock::duration interval, Signals& stop) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (sleep_for(interval) || stop.recv());
    if (outcome.index() == 0) co_return WaitOutcome::Elapsed;
    co_return std::get<1>(outcome) == SIGINT ? WaitOutcome::Interrupted : WaitOutcome::Terminated;
}

}  // namespace morvane::runtime
