#include "http_client_factory/blocking.hpp"

namespace morvane::http_client_factory::detail {

boost::asio::thread_pool& blocking_pool() {
    // Threads start on first use and are joined when the process exits.
    static boost::asio::thread_pool pool(16);
    return pool;
}

}  // namespace morvane::http_client_factory::detail
