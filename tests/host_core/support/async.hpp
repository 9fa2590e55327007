#pragma once
// Runs one task to completion on a fresh io_context; what the task left behind (a test
// double's accept loop, a stalled connection) is dropped with the context.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"

namespace morvane::test {

template <class T>
T run_task(runtime::Task<T> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(
        context,
        [](runtime::Task<T> inner, std::optional<T>& out) -> runtime::Task<void> { out.emplace(co_await std::move(inner)); }(
            std::move(task), result),
        [&](std::exception_ptr e) {
            failure = e;
            context.stop();
        });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_task(runtime::Task<void> task) {
    run_task([](runtime::Task<void> inner) -> runtime::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

}  // namespace morvane::test
