/*
 * Runs a main task on an io_context driven by the calling thread and any workers, with a separate
 * pool for blocking calls. block_on_void() builds both, publishes them through current_runtime and
 * stops the scheduler when the main task ends. The executors, spawn() and the internal hooks here
 * go through current(), which aborts when no runtime is published, while running() and stopping()
 * accept that state.
 */
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/internal.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;

// hardware_concurrency() may return 0 when the count is unknown. The scheduler then gets 1 thread
// and the blocking pool 8; a count of 6 gives 6 and 12.
unsigned scheduler_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Blocking calls are short but may pile up (several file copies, a DNS lookup and a
// child's wait at once), so the pool is larger than the scheduler.
unsigned blocking_threads() { return std::max(8u, 2 * scheduler_threads()); }

// Members are destroyed in reverse order, so `io` outlives the pool and the kept objects that may
// use it.
struct Runtime {
    asio::io_context io{static_cast<int>(scheduler_threads())};
    std::optional<asio::thread_pool> blocking;
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<void>> kept;
};

std::atomic<Runtime*> current_runtime{nullptr};

Runtime& current() {
    Runtime* rt = current_runtime.load(std::memory_order_acquire);
    if (rt == nullptr) {
        std::fputs("morvane-hostd: the asynchronous runtime is used outside block_on\n", stderr);
        std::abort();
    }
    return *rt;
}

[[noreturn]] void runtime_build_failed(const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s (os error %d)\n", e.code().message().c_str(),
                 e.code().value());
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() returns the lowest free descriptor, which is `fd` because the lower
            // ones are open by now.
            int opened = open("/dev/null", O_RDWR);
            if (opened != fd && opened >= 0) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void block_on_void(Task<void> main) {
    if (current_runtime.load() != nullptr) {
        std::fputs("morvane-hostd: block_on called inside a running runtime\n", stderr);
        std::abort();
    }
    std::unique_ptr<Runtime> rt;
    std::vector<std::thread> workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    try {
        rt = std::make_unique<Runtime>();
        // Without this guard, run() would return at once in a worker that starts before there is a
        // task.
        work.emplace(rt->io.get_executor());
        rt->blocking.emplace(blocking_threads());
        // Counting starts at 1 because the calling thread runs the scheduler too: 4 threads means
        // 3 workers.
        for (unsigned i = 1; i < scheduler_threads(); ++i) {
            workers.emplace_back([io = &rt->io] { io->run(); });
        }
    } catch (const std::system_error& e) {
        // The work guard still holds run() open, so the workers must be stopped before they can be
        // joined.
        if (rt) rt->io.stop();
        for (auto& t : workers) t.join();
        runtime_build_failed(e);
    }
    // No task exists before this store, so the workers already running cannot reach current() too
    // early.
    current_runtime.store(rt.get(), std::memory_order_release);

    std::exception_ptr failure;
    // The work guard would keep run() going after the main task, hence the stop(). `failure` may
    // be written on a worker, but it is read only after the joins.
    asio::co_spawn(asio::make_strand(rt->io), std::move(main), [&](std::exception_ptr e) {
        failure = e;
        rt->io.stop();
    });
    rt->io.run();
    for (auto& t : workers) t.join();

    // Teardown. Blocking calls in progress are finished, queued ones dropped; then the
    // suspended tasks are destroyed (the pool first, since its queued work resumes
    // tasks of the scheduler), and whatever child outlived its handle is ended.
    rt->blocking->stop();
    rt->blocking->join();
    {
        // The kept objects go while current() still works. Their destructors run under this mutex,
        // so they must not call keep_until_teardown().
        std::lock_guard lock(rt->kept_mutex);
        rt->kept.clear();
    }
    // From here on current() aborts, so destructors of the suspended tasks destroyed below must
    // not use anything that goes through it.
    current_runtime.store(nullptr, std::memory_order_release);
    rt->blocking.reset();
    work.reset();
    rt.reset();
    internal::kill_and_reap_registered_children();
    // Rethrown last, so that the teardown is complete when the caller sees the exception.
    if (failure) std::rethrow_exception(failure);
}

void detail::report_task_failure(const char* what, std::exception_ptr e) {
    // A task that ends normally arrives here with a null pointer.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "morvane-hostd: %s failed with an exception: %s\n", what, ex.what());
    } catch (...) {
        std::fprintf(stderr, "morvane-hostd: %s failed with an unknown exception\n", what);
    }
}

bool running() { return current_runtime.load(std::memory_order_acquire) != nullptr; }

bool stopping() {
    // The scheduler stops before the pool is joined, so a blocking call polling this sees true
    // while the teardown waits for it.
    Runtime* rt = current_runtime.load(std::memory_order_acquire);
    return rt == nullptr || rt->io.stopped();
}

boost::asio::any_io_executor executor() { return current().io.get_executor(); }

boost::asio::any_io_executor task_executor() { return asio::make_strand(current().io); }

boost::asio::any_io_executor blocking_executor() { return current().blocking->get_executor(); }

void spawn(Task<void> task, const char* what) {
    asio::co_spawn(task_executor(), std::move(task), [what](std::exception_ptr e) { detail::report_task_failure(what, e); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void exit_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    // Comes after the stream flushes because std::cout may hand its text to stdio's buffers, which
    // _exit() would discard.
    std::fflush(nullptr);
    internal::kill_registered_children();
    _exit(status);
}

namespace internal {

boost::asio::io_context& io_context() { return current().io; }

void keep_until_teardown(std::shared_ptr<void> object) {
    Runtime& rt = current();
    // Tasks on different threads may register objects at the same time.
    std::lock_guard lock(rt.kept_mutex);
    rt.kept.push_back(std::move(object));
}

}  // namespace internal
}  // namespace morvane::runtime
