#include "http_client_factory/body_pipe.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace morvane::http_client_factory {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds WAIT_SLICE{200};
// Pieces put by a transfer (a few kilobytes each) are joined up to this size, so that the
// task takes them in few steps.
constexpr std::size_t JOINED_PIECE_BYTES = 256 * 1024;
}  // namespace

// The task side's wait: a timer in the waiting frame, which the thread side cancels (on the
// task's executor) when something changed. Forgets the timer however the frame ends.
struct BodyPipe::TaskWait {
    BodyPipe& pipe;
    asio::steady_timer timer;

    TaskWait(BodyPipe& pipe, asio::any_io_executor executor) : pipe(pipe), timer(std::move(executor)) {}
    TaskWait(const TaskWait&) = delete;
    TaskWait& operator=(const TaskWait&) = delete;
    ~TaskWait() {
        std::lock_guard lock(pipe.mutex_);
        if (pipe.waiting_timer_ == &timer) pipe.waiting_timer_ = nullptr;
    }

    // With the pipe's lock held: the next wake-up is this wait's.
    void arm() {
        pipe.waiting_timer_ = &timer;
        pipe.waiting_executor_ = timer.get_executor();
        pipe.wake_posted_ = false;
    }

    // A wake-up posted before this wait starts runs after it: both run on the task's executor.
    runtime::Task<void> wait() {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

BodyPipe::BodyPipe(std::optional<std::uint64_t> length, std::size_t capacity)
    : length_(length), capacity_(std::max<std::size_t>(capacity, 1)) {}

runtime::Task<bool> BodyPipe::write(std::string piece) {
    TaskWait wait(*this, co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (reader_closed_ || failure_) co_return false;
            if (buffered_ < capacity_) {
                buffered_ += piece.size();
                pieces_.push_back(std::move(piece));
                changed_.notify_all();
                co_return true;
            }
            wait.arm();
        }
        co_await wait.wait();
    }
}

runtime::Task<BodyPipe::Taken> BodyPipe::take(std::size_t most) {
    TaskWait wait(*this, co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // What came before a failure is handed on first: the reader decides what a body
            // that breaks off there means.
            if (!pieces_.empty()) {
                Taken taken{Read::Bytes, {}};
                if (offset_ == 0 && pieces_.front().size() <= most) {
                    taken.bytes = std::move(pieces_.front());
                    pieces_.pop_front();
                }
                while (!pieces_.empty() && taken.bytes.size() < most) {
                    const std::string& front = pieces_.front();
                    const std::size_t n = std::min(most - taken.bytes.size(), front.size() - offset_);
                    taken.bytes.append(front, offset_, n);
                    offset_ += n;
                    if (offset_ == front.size()) {
                        pieces_.pop_front();
                        offset_ = 0;
                    }
                }
                buffered_ -= taken.bytes.size();
                changed_.notify_all();
                co_return taken;
            }
            if (failure_ || reader_closed_) co_return Taken{Read::Failed, {}};
            if (finished_) co_return Taken{Read::End, {}};
            wait.arm();
        }
        co_await wait.wait();
    }
}

runtime::Task<void> BodyPipe::ready() {
    TaskWait wait(*this, co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!pieces_.empty() || finished_ || failure_ || reader_closed_) co_return;
            wait.arm();
        }
        co_await wait.wait();
    }
}

void BodyPipe::wake_task() {
    if (waiting_timer_ == nullptr || wake_posted_) return;
    wake_posted_ = true;
    asio::post(waiting_executor_, [self = shared_from_this(), timer = waiting_timer_] {
        // Only while the task still waits on it: a task clears it (on this executor) before
        // its frame, and with it the timer, goes.
        std::lock_guard lock(self->mutex_);
        if (self->waiting_timer_ == timer) static_cast<asio::steady_timer*>(timer)->cancel();
    });
}

template <class Ready>
bool BodyPipe::thread_wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience, Ready ready,
                           std::string_view late) {
    // Waits in slices, so that a task whose runtime has stopped is not waited for.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!changed_.wait_for(lock, WAIT_SLICE, ready)) {
        if (runtime::stopping()) {
            failure_ = "the runtime stopped";
            return false;
        }
        if (patience.count() > 0 && std::chrono::steady_clock::now() >= until) {
            failure_ = fmt::format("{} for {} ms", late, patience.count());
            wake_task();
            return false;
        }
    }
    return true;
}

void BodyPipe::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
    wake_task();
}

void BodyPipe::fail(std::string why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
    changed_.notify_all();
    wake_task();
}

BodyPipe::ReadResult BodyPipe::read(char* out, std::size_t size, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !pieces_.empty() || finished_ || failure_ || reader_closed_; };
    if (!thread_wait(lock, patience, ready, "no request body")) return {Read::Failed, 0};
    if (failure_ || reader_closed_) return {Read::Failed, 0};
    if (pieces_.empty()) return {Read::End, 0};
    const std::string& front = pieces_.front();
    const std::size_t n = std::min(size, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, n);
    offset_ += n;
    buffered_ -= n;
    if (offset_ == front.size()) {
        pieces_.pop_front();
        offset_ = 0;
    }
    if (buffered_ < capacity_) wake_task();
    return {Read::Bytes, n};
}

bool BodyPipe::put(std::string_view bytes, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    auto room = [&] { return buffered_ < capacity_ || failure_ || reader_closed_; };
    if (!thread_wait(lock, patience, room, "the answer was not read")) return false;
    if (failure_ || reader_closed_) return false;
    if (!pieces_.empty() && pieces_.back().size() + bytes.size() <= JOINED_PIECE_BYTES) {
        pieces_.back().append(bytes);
    } else {
        pieces_.emplace_back(bytes);
    }
    buffered_ += bytes.size();
    wake_task();
    return true;
}

std::optional<std::string> BodyPipe::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void BodyPipe::close_reader() {
    std::lock_guard lock(mutex_);
    reader_closed_ = true;
    pieces_.clear();
    offset_ = 0;
    buffered_ = 0;
    changed_.notify_all();
    wake_task();
}

}  // namespace morvane::http_client_factory
