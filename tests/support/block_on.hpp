#pragma once
// Drives one task to completion on a private io_context, for tests of code that does not
// need the process runtime.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/task.hpp"

namespace morvane::test_support {

template <class T>
T block_on(runtime::Task<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace morvane::test_support
