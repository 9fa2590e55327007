// An action run is marked done however its task ends, so later turns plan again.

#include <gtest/gtest.h>

#include <stdexcept>

#include "host_core/run/daemon.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::run {
namespace {

Task<std::vector<std::string>> finishing() { co_return std::vector<std::string>{"start mv-dpod-a: gone"}; }

Task<std::vector<std::string>> throwing() {
    throw std::runtime_error("engine answer out of shape");
    // Never reached, but it makes this a coroutine. Without it the exception would leave the plain
    // call to work() before run_to_end had a task to await.
    co_return std::vector<std::string>{};
}

TEST(ActionRun, EndsDoneWhetherItsWorkFinishesOrThrows) {
    struct Case {
        const char* name;
        // A function and not a task, so the work is only created inside the running coroutine.
        Task<std::vector<std::string>> (*work)();
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"finishes", &finishing, {"start mv-dpod-a: gone"}},
        {"throws", &throwing, {"container actions failed unexpectedly: engine answer out of shape"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<SharedState>();
        auto run = runtime::block_on([&]() -> Task<std::optional<ActionRun>> {
            {
                // The inner block gives the lock back before run_to_end, which has to update this
                // same run.
                auto guard = co_await state->state.lock();
                guard->run =
                    ActionRun{.applying = {"start mv-dpod-a"}, .errors = {}, .done = false, .stop = {}, .ended = {}};
            }
            co_await SharedState::run_to_end(state, c.work());
            auto guard = co_await state->state.lock();
            co_return guard->run;
        }());
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->done);
        EXPECT_TRUE(run->applying.empty());
        // A thrown exception becomes a single error made of a fixed prefix and its text, while
        // errors the work returns are kept unchanged.
        EXPECT_EQ(run->errors, c.errors);
    }
}

}  // namespace
}  // namespace morvane::host_core::run
