#pragma once
// Redirects written by hand in forms that libcurl follows but that a reading of the head
// other than libcurl's own may take for no redirect, or for a redirect to somewhere else:
// two blanks before the status, a "Location :" line before the real one, and the like.
// Each leads to the location it is given. For tests of clients that must judge a redirect
// as libcurl reads it.
//
//   for (const auto& form : odd_redirects()) {
//       cp->add_route("POST", path, [&](const RecordedRequest& r) { return form.to(elsewhere + r.target); });
//       ...
//   }

#include <functional>
#include <string>
#include <vector>

#include "control_plane/control_plane.hpp"

namespace morvane::control_plane {

struct OddRedirect {
    const char* name;
    // The answer that sends a request on to `location`.
    std::function<Answer(const std::string& location)> to;
};

std::vector<OddRedirect> odd_redirects();

}  // namespace morvane::control_plane
