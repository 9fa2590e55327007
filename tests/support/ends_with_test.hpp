#pragma once
// A process that a test forks and leaves running (a daemon, a peer's stand-in, another
// user's process) ends with the test however the test ends: one that ctest kills at its
// time limit leaves nothing behind to load the tests that come after it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace morvane::test {

// In the child, between fork and exec, after any change of its user or group (which
// clears the flag): SIGKILL once the test process `test` (its id taken before the fork)
// is gone, or at once when it went before the flag was set. The flag follows the thread
// that forked, so fork from one that lives as long as the child should.
inline void end_with_test(pid_t test) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(126);
}

}  // namespace morvane::test
