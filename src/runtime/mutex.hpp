#pragma once
// Asynchronous mutexes: waiting for the lock suspends the task, not the thread.
//
//   runtime::AsyncMutex m;
//   auto guard = co_await m.lock();   // released when `guard` is dropped, or guard.unlock()
//
//   runtime::Mutex<DaemonState> state;
//   auto s = co_await state.lock();    // *s / s-> reach the guarded value
//
// The lock is handed to waiters strictly in the order they asked (first come, first
// served): a task that calls lock() while others wait queues behind them even if the
// lock happens to be free at that moment. Guards may be released on any thread. A
// waiting lock() that is cancelled (for instance by a time-out) leaves the queue and
// throws boost::system::system_error(operation_aborted), like other Asio operations.
// The mutex must outlive its guards.

#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace morvane::runtime {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        // Releases the lock now; the guard then holds nothing.
        void unlock() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
        }
        bool owns_lock() const { return mutex_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock, after everyone who asked before.
    Task<Guard> lock();
    // The lock when it is free and nobody waits, otherwise nullopt.
    std::optional<Guard> try_lock();

    struct State;  // the waiters' queue; shared with pending cancellations

private:
    void release();
    std::shared_ptr<State> state_;
};

// A value reachable only through the lock: the asynchronous counterpart of a value
// with its std::mutex.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }

    private:
        AsyncMutex::Guard lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto lock = mutex_.try_lock();
        if (!lock) return std::nullopt;
        return Guard(std::move(*lock), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace morvane::runtime
