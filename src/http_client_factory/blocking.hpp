#pragma once
// Runs a blocking call off the runtime's workers and resumes the caller with its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace morvane::http_client_factory::detail {

boost::asio::thread_pool& blocking_pool();

// Deliberately not a coroutine itself: g++ 12 mishandles closures with owning captures
// that are taken by value as coroutine parameters.
template <class F>
auto run_blocking(F fn) -> runtime::Task<decltype(fn())> {
    using R = decltype(fn());
    return boost::asio::co_spawn(
        blocking_pool(), [fn = std::move(fn)]() mutable -> runtime::Task<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace morvane::http_client_factory::detail
