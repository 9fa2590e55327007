#pragma once
// A body on its way between a task of the runtime and a transfer on the blocking pool, in
// pieces: a request body that is still arriving while the request goes out (the task
// writes, the transfer reads), or an answer's body that is handed on while it arrives
// (the transfer puts, the task takes). At most about `capacity` bytes wait in between, so
// a body of any size takes bounded memory.
//
//   auto pipe = std::make_shared<BodyPipe>(length);         // nullopt: sent chunked
//   request.body_stream = pipe;
//   co_await (client.send(std::move(request)) && [&]() -> Task<void> {
//       while (...) if (!co_await pipe->write(std::move(piece))) co_return;  // reader gone
//       pipe->finish();                                        // or pipe->fail("why")
//   }());
//
//   auto response = co_await client.open(std::move(request));  // an answer's body
//   for (;;) {
//       auto piece = co_await response->body_stream->take(limit);
//       if (piece.outcome != BodyPipe::Read::Bytes) break;      // End, or Failed: failure()
//       ...
//   }
//
// A side waits for the other only while the other is there: once the reading side has
// gone (the transfer ended, the task dropped the answer) every write fails at once, and
// once the writing side has finished or failed every read says so. The thread side waits
// at most the patience it is given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

    enum class Read { Bytes, End, Failed };

    // Task side, from one task at a time.
    // Hands `piece` over once fewer than `capacity` bytes wait; false when the reader has
    // gone (the piece is dropped).
    runtime::Task<bool> write(std::string piece);
    struct Taken {
        Read outcome = Read::End;
        std::string bytes;
    };
    // Up to `most` bytes of what waits, once something does. `Failed` once nothing waits
    // and the writer has failed (see failure()), or when the reading side was closed.
    runtime::Task<Taken> take(std::size_t most);
    // Until bytes wait, the body has ended, or it has failed; takes nothing.
    runtime::Task<void> ready();

    // Thread side.
    struct ReadResult {
        Read outcome = Read::End;
        std::size_t bytes = 0;
    };
    // Copies up to `size` bytes into `out`, waiting for them at most `patience` (forever when
    // zero). `Failed` when the writer failed or did not write in time.
    ReadResult read(char* out, std::size_t size, std::chrono::milliseconds patience);
    // Hands `bytes` over once fewer than `capacity` bytes wait, waiting for room at most
    // `patience` (forever when zero); false when the reader has gone or did not take in
    // time (the body has then failed).
    bool put(std::string_view bytes, std::chrono::milliseconds patience);

    // Either side, whichever writes.
    // The body is complete.
    void finish();
    // The body will not be complete; the reader learns `why`.
    void fail(std::string why);

    // Why the body failed, once it has.
    std::optional<std::string> failure() const;
    // The reader is done: the writer is told, pending and later pieces are dropped.
    void close_reader();

private:
    struct TaskWait;

    // Waits on the thread side until `ready` holds, at most `patience` (forever when zero);
    // false after failing the body with `late` when the patience ran out or the runtime
    // stopped. Called with the lock held.
    template <class Ready>
    bool thread_wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience, Ready ready,
                     std::string_view late);
    // Wakes the task side, should it wait; called with the lock held.
    void wake_task();

    const std::optional<std::uint64_t> length_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the thread side waits on it
    std::deque<std::string> pieces_;
    std::size_t offset_ = 0;    // bytes of the front piece already read
    std::size_t buffered_ = 0;  // bytes waiting to be read
    bool finished_ = false;
    bool reader_closed_ = false;
    std::optional<std::string> failure_;
    // The task side waiting (for room or for bytes): the timer in its frame, cancelled on
    // its executor (where the task runs) to wake it.
    void* waiting_timer_ = nullptr;
    boost::asio::any_io_executor waiting_executor_;
    bool wake_posted_ = false;
};

}  // namespace morvane::http_client_factory
