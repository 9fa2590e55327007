#pragma once
// The coroutine type every asynchronous operation of the daemon returns. Only this
// light header is needed to declare asynchronous functions; the runtime itself is in
// runtime/runtime.hpp.

#include <boost/asio/awaitable.hpp>

namespace morvane::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace morvane::runtime
