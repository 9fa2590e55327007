#pragma once
// The builder-loop's queue probe: GET /queue on its loopback port. The builder-loop is
// idle when it answers with the integers "cargo_in_flight" 0 and "cargo_queued" 0. The
// request is sent only once the builder-loop itself has accepted the connection, so that
// no other process learns of it or answers it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace morvane::host_core::builder {

inline constexpr std::chrono::seconds QUEUE_PROBE_LIMIT{3};

// "http://127.0.0.1:{port}/queue".
std::string queue_url(std::uint16_t port);

// Whether a queue answer's body says idle. Anything else (not JSON, a missing key, null,
// a fraction such as 0.0, a non-zero count) is busy.
bool queue_answer_idle(std::string_view body);

// Asks the builder-loop `builder` on `port` and reads its answer whatever the status code;
// false when it does not answer within `limit`, or when another process accepted the
// connection (logged as "home builder queue probe not sent").
runtime::Task<bool> probe_queue_idle(std::uint16_t port, pid_t builder,
                                     std::chrono::milliseconds limit = QUEUE_PROBE_LIMIT);

}  // namespace morvane::host_core::builder
