#pragma once
// Runs a check as another local user, in a child process of its own so that the test
// process keeps its credentials. Only root may become another user.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::test {

// Whether `check` returned true in a child running with `uid` as its user and group; false
// too when the child could not become them.
template <class Check>
bool holds_as(uid_t uid, Check&& check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace morvane::test
