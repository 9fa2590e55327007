#pragma once
// Another local user (uid 65534 when the tests run as root) who got to a shared directory
// first: a process of theirs makes the files, open to everyone (mode 0666, umask 0), and
// holds the lock files among them the two ways the daemon's processes lock (an flock and a
// record lock on the whole file), until the test ends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ends_with_test.hpp"

namespace morvane::test {

class Planter {
public:
    static constexpr uid_t NOBODY = 65534;

    struct File {
        std::string name;
        std::string content;
        bool hold = false;  // locked and kept locked
    };

    // Plants `files` in `dir` (which uid 65534 must be able to reach and write) and
    // returns once they are there and held; `planted()` tells whether all of them were.
    Planter(const std::filesystem::path& dir, const std::vector<File>& files) {
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back((dir / f.name).string());
        int ready[2];
        if (::pipe(ready) != 0) return;
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            char answer = ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0 ? 'y' : 'n';
            end_with_test(test);
            ::umask(0);
            for (std::size_t i = 0; answer == 'y' && i < files.size(); ++i) {
                const int fd = ::open(paths[i].c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                const auto& content = files[i].content;
                struct flock whole {};
                whole.l_type = F_WRLCK;
                whole.l_whence = SEEK_SET;
                if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
                    (files[i].hold && (::flock(fd, LOCK_EX) != 0 || ::fcntl(fd, F_SETLK, &whole) != 0))) {
                    answer = 'n';
                }
            }
            (void)::write(ready[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 'n';
        if (pid_ > 0) (void)::read(ready[0], &answer, 1);
        ::close(ready[0]);
        planted_ = answer == 'y';
    }
    ~Planter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Planter(const Planter&) = delete;
    Planter& operator=(const Planter&) = delete;

    bool planted() const { return planted_; }

private:
    pid_t pid_ = -1;
    bool planted_ = false;
};

}  // namespace morvane::test
