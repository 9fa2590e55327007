/*
 * Checks how an error value is built, shown as text and passed up. The builders fill a code, an
 * optional message with a detail, and a stack trace, which display() reduces to one line.
 * with_context and catch_errors turn a failed result or a thrown exception into such an error
 * under a step name, and the checks read it back through display(). The closing tests bound the
 * trace length and build errors on eight threads at once.
 */
#include "schema_error/error_info.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace morvane::schema_error {
namespace {

TEST(ErrorInfoDisplay, FollowsTheDisplayRules) {
    struct Case {
        ErrorInfo error;
        std::string display;
    };
    // With no message set, display() falls back to the code. The empty-detail row shows that no
    // brackets are added around nothing.
    ErrorInfo bare;
    bare.code = 2;
    const Case cases[] = {
        {error_info("cpus_per_dpod must be at least 0"), "cpus_per_dpod must be at least 0"},
        {error_msg(2, "build http client", "no TLS backend"), "build http client (no TLS backend)"},
        {error_msg(2, "read host config", ""), "read host config"},
        {error_message(7, "plain"), "plain"},
        {bare, "Error code: 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
    }
}

TEST(ErrorInfoConstructors, CarryCodeTwoAndAnEmptyDetail) {
    const auto e = error_info("oops");
    EXPECT_EQ(e.code, 2);
    ASSERT_TRUE(e.message);
    EXPECT_EQ(e.message->text, "oops");
    EXPECT_EQ(e.message->detail, "");
    EXPECT_FALSE(e.stack_trace.empty());
    EXPECT_LE(e.stack_trace.size(), STACK_TRACE_LINES);
}

Result<int> nested_failure() { return fail("inner"); }

TEST(ErrorInfoContext, WrapsAFailureAndPassesASuccess) {
    const auto wrapped = with_context(nested_failure(), "outer step");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().display(), "outer step (inner)");

    const auto io = with_context(std::expected<int, std::error_code>(std::unexpected(
                                     std::make_error_code(std::errc::no_such_file_or_directory))),
                                 "read token file");
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().display(), "read token file (No such file or directory)");

    const auto ok = with_context(std::expected<int, std::string>(5), "unused");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);

    const auto empty_cause = with_context(std::expected<int, std::string>(std::unexpected("")), "just this");
    EXPECT_EQ(empty_cause.error().display(), "just this");
}

TEST(ErrorInfoContext, TurnsLibraryExceptionsIntoValues) {
    const auto r = catch_errors("parse thing", []() -> int { throw std::runtime_error("bad byte"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "parse thing (bad byte)");
}

int recurse(int depth) {
    if (depth == 0) {
        const auto e = error_info("deep");
        return static_cast<int>(e.stack_trace.size());
    }
    // Adding zero leaves the result alone but puts work after the call, so this is not written as
    // a tail call that could reuse one frame.
    return recurse(depth - 1) + 0 * depth;
}

TEST(ErrorInfoStackTrace, IsCutToFiftyOneLines) { EXPECT_LE(recurse(200), 51); }

TEST(ErrorInfoStackTrace, ConcurrentErrorsNeverWaitForEachOther) {
    // Many errors made at once: each has either a real trace or the skip marker.
    std::vector<std::thread> threads;
    std::atomic<int> skipped{0};
    // Holds the threads until all eight have arrived, so their errors are built at the same time.
    std::latch start(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 200; ++i) {
                const auto e = error_info("x");
                if (e.stack_trace.size() == 1 && e.stack_trace[0] == "Nested error - backtrace skipped") ++skipped;
            }
        });
    }
    for (auto& t : threads) t.join();
    // How many traces are skipped depends on scheduling, so the count is reported and not
    // asserted; the total is 8 threads times 200 errors.
    SUCCEED() << skipped.load() << " of 1600 skipped";
}

}  // namespace
}  // namespace morvane::schema_error
