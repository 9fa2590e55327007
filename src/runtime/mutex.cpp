#include "runtime/mutex.hpp"

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace morvane::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using LockHandler = asio::any_completion_handler<void(error_code)>;

struct AsyncMutex::State {
    struct Waiter {
        std::uint64_t id;
        LockHandler handler;
        asio::any_io_executor executor;  // where the handler resumes
    };
    std::mutex m;
    bool locked = false;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;  // in arrival order
};

namespace {

// Resumes a waiter on its own executor, never inline in the releasing thread.
void complete(LockHandler handler, const asio::any_io_executor& executor, error_code ec) {
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void cancel_waiter(const std::weak_ptr<AsyncMutex::State>& weak, std::uint64_t id) {
    auto state = weak.lock();
    if (!state) return;
    std::optional<AsyncMutex::State::Waiter> waiter;
    {
        std::lock_guard lock(state->m);
        for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
            if (it->id == id) {
                waiter = std::move(*it);
                state->waiters.erase(it);
                break;
            }
        }
    }
    // Not found: the lock was already handed to this waiter, which then owns it.
    if (waiter) complete(std::move(waiter->handler), waiter->executor, asio::error::operation_aborted);
}

void enqueue(const std::shared_ptr<AsyncMutex::State>& state, LockHandler handler, asio::any_io_executor executor) {
    std::unique_lock lock(state->m);
    if (!state->locked) {
        state->locked = true;
        lock.unlock();
        complete(std::move(handler), executor, {});
        return;
    }
    const std::uint64_t id = state->next_id++;
    if (auto slot = handler.get_cancellation_slot(); slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) { cancel_waiter(weak, id); });
    }
    state->waiters.push_back({id, std::move(handler), std::move(executor)});
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiation = [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        enqueue(state_, LockHandler(std::move(handler)), std::move(executor));
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
}

void AsyncMutex::release() {
    std::optional<State::Waiter> next;
    {
        std::lock_guard lock(state_->m);
        if (state_->waiters.empty()) {
            state_->locked = false;
            return;
        }
        // The lock passes straight to the first waiter and stays taken meanwhile.
        next = std::move(state_->waiters.front());
        state_->waiters.pop_front();
    }
    complete(std::move(next->handler), next->executor, {});
}

}  // namespace morvane::runtime
