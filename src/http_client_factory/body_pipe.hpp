#pragma once
// A request body that is still arriving while the request goes out: a task of the runtime
// writes it in pieces, and the transfer reads it on its thread of the blocking pool. At
// most about `capacity` bytes wait in between, so a body of any size takes bounded memory.
//
//   auto pipe = std::make_shared<BodyPipe>(length);         // nullopt: sent chunked
//   request.body_stream = pipe;
//   co_await (client.send(std::move(request)) && [&]() -> Task<void> {
//       while (...) if (!co_await pipe->write(std::move(piece))) co_return;  // reader gone
//       pipe->finish();                                        // or pipe->fail("why")
//   }());
//
// A writer waits for room only while the transfer reads; once the transfer has ended
// (answered, failed, timed out) every write fails at once. A transfer waits for the next
// piece at most the client's progress limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/task.hpp"

namespace morvane::http_client_factory {

class BodyPipe : public std::enable_shared_from_this<BodyPipe> {
public:
    // Room between writer and reader when none is given.
    static constexpr std::size_t DEFAULT_CAPACITY = 1024 * 1024;

    explicit BodyPipe(std::optional<std::uint64_t> length, std::size_t capacity = DEFAULT_CAPACITY);
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    // The body's length when it is known beforehand.
    std::optional<std::uint64_t> length() const { return length_; }

    // Writer side, from one task at a time.
    // Hands `piece` over once fewer than `capacity` bytes wait; false when the reader has
    // gone (the piece is dropped).
    runtime::Task<bool> write(std::string piece);
    // The body is complete.
    void finish();
    // The body will not be complete; the transfer fails with `why`.
    void fail(std::string why);

    // Reader side, on the transfer's thread.
    enum class Read { Bytes, End, Failed };
    struct ReadResult {
        Read outcome = Read::End;
        std::size_t bytes = 0;
    };
    // Copies up to `size` bytes into `out`, waiting for them at most `patience` (forever when
    // zero). `Failed` when the writer failed or did not write in time.
    ReadResult read(char* out, std::size_t size, std::chrono::milliseconds patience);
    // Why the body failed, once it has.
    std::optional<std::string> failure() const;
    // The transfer is over: writers are told, pending and later pieces are dropped.
    void close_reader();

private:
    // Wakes a writer that waits for room; called with the lock held.
    void wake_writer();

    const std::optional<std::uint64_t> length_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable readable_;
    std::deque<std::string> pieces_;
    std::size_t offset_ = 0;    // bytes of the front piece already read
    std::size_t buffered_ = 0;  // bytes waiting to be read
    bool finished_ = false;
    bool reader_closed_ = false;
    std::optional<std::string> failure_;
    // A writer waiting for room: the timer in its frame, cancelled on its executor (where
    // the writer runs) to wake it.
    void* waiting_timer_ = nullptr;
    boost::asio::any_io_executor waiting_executor_;
    bool wake_posted_ = false;
};

}  // namespace morvane::http_client_factory
