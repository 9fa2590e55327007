#pragma once
// The coroutine type every asynchronous operation of the daemon returns. Only this
// light header is needed to declare asynchronous functions; the runtime itself is in
// runtime/runtime.hpp.
//
// g++ 12 miscompiles a lambda with captures written inside a co_await expression (the
// closure is moved from and destroyed at the wrong address). Bind such a lambda to a
// local first and pass the local:
//
//   auto work = [&] { return read_file(path); };
//   auto text = co_await runtime::spawn_blocking(std::move(work));

#include <boost/asio/awaitable.hpp>

namespace morvane::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace morvane::runtime
