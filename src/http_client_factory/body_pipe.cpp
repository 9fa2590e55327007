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
}  // namespace

BodyPipe::BodyPipe(std::optional<std::uint64_t> length, std::size_t capacity)
    : length_(length), capacity_(std::max<std::size_t>(capacity, 1)) {}

runtime::Task<bool> BodyPipe::write(std::string piece) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Forgets the timer however this frame ends, before the timer goes.
    struct Forget {
        BodyPipe& pipe;
        void* timer;
        ~Forget() {
            std::lock_guard lock(pipe.mutex_);
            if (pipe.waiting_timer_ == timer) pipe.waiting_timer_ = nullptr;
        }
    } forget{*this, &timer};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (reader_closed_ || failure_) co_return false;
            if (buffered_ < capacity_) {
                waiting_timer_ = nullptr;
                buffered_ += piece.size();
                pieces_.push_back(std::move(piece));
                readable_.notify_one();
                co_return true;
            }
            waiting_timer_ = &timer;
            waiting_executor_ = executor;
            wake_posted_ = false;
        }
        // A wake-up posted before this wait starts runs after it: both run on `executor`.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void BodyPipe::wake_writer() {
    if (waiting_timer_ == nullptr || wake_posted_) return;
    wake_posted_ = true;
    asio::post(waiting_executor_, [self = shared_from_this(), timer = waiting_timer_] {
        // Only while the writer still waits on it: a writer clears it (on this executor)
        // before its frame, and with it the timer, goes.
        std::lock_guard lock(self->mutex_);
        if (self->waiting_timer_ == timer) static_cast<asio::steady_timer*>(timer)->cancel();
    });
}

void BodyPipe::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    readable_.notify_one();
}

void BodyPipe::fail(std::string why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
    readable_.notify_one();
    wake_writer();
}

BodyPipe::ReadResult BodyPipe::read(char* out, std::size_t size, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !pieces_.empty() || finished_ || failure_ || reader_closed_; };
    // Waits in slices, so that a writer whose runtime has stopped is not waited for.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!readable_.wait_for(lock, WAIT_SLICE, ready)) {
        if (runtime::stopping()) {
            failure_ = "the runtime stopped";
            return {Read::Failed, 0};
        }
        if (patience.count() > 0 && std::chrono::steady_clock::now() >= until) {
            failure_ = fmt::format("no request body for {} ms", patience.count());
            wake_writer();
            return {Read::Failed, 0};
        }
    }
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
    if (buffered_ < capacity_) wake_writer();
    return {Read::Bytes, n};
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
    wake_writer();
}

}  // namespace morvane::http_client_factory
