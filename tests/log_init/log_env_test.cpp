// The logger as the daemon installs it: chosen from the environment and from whether
// standard error is a terminal, writing to standard output. Each case runs in a forked
// child so that every one installs its own process-wide logger.

#include "log_init/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "log_init/support/child.hpp"

namespace morvane::log_init {
namespace {

// The macros below are given no target, yet the lines they produce carry this one. The expected
// JSON and the RUST_LOG cases that name `morvane_log_init_test` must change along with it.
constexpr std::string_view log_target = "morvane_log_init_test::probe";

using test::EnvVar;
using test::Stream;

// The newline that ends the last line adds no empty entry, and empty text yields no lines, so the
// size of the result can be compared with the number of events written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs in the child. Initialisation has to come first, since an event logged before it is dropped.
// The debug event shows what the filter lets through: under the info fallback two lines remain,
// under `debug` three.
void emit_probe_events() {
    init_from_env();
    MORVANE_DEBUG("debug event");
    MORVANE_INFO("info event", {{"turn", 1}});
    MORVANE_WARN("warn event");
}

TEST(LogFromEnv, FormatAndColourFollowLogFormatAndTheErrorStream) {
    // Words are matched exactly, with case and spaces: `Json`, `TEXT`, ` json` and the empty
    // string count as no choice. Standard error then decides, a terminal giving text and anything
    // else JSON. A recognised word such as `text`, `pretty` or `plain` wins over the stream, but
    // colour still needs both the text form and a terminal, so `text` with standard error in a
    // file has none.
    const struct {
        std::optional<std::string> log_format;
        Stream err;
        Stream out;
        bool json;
        bool colour;
    } cases[] = {
        {std::nullopt, Stream::Terminal, Stream::Pipe, false, true},
        {std::nullopt, Stream::File, Stream::Pipe, true, false},
        {std::nullopt, Stream::File, Stream::Terminal, true, false},  // standard output's own kind does not count
        {std::nullopt, Stream::Pipe, Stream::Terminal, true, false},
        {"json", Stream::Terminal, Stream::Pipe, true, false},
        {"JSON", Stream::File, Stream::Pipe, true, false},
        {"text", Stream::File, Stream::Pipe, false, false},
        {"text", Stream::Terminal, Stream::Terminal, false, true},
        {"pretty", Stream::Terminal, Stream::Pipe, false, true},
        {"pretty", Stream::File, Stream::Pipe, false, false},
        {"plain", Stream::File, Stream::Pipe, false, false},
        {"Json", Stream::Terminal, Stream::Pipe, false, true},
        {"Json", Stream::File, Stream::Pipe, true, false},
        {"TEXT", Stream::File, Stream::Pipe, true, false},
        {" json", Stream::Terminal, Stream::Pipe, false, true},
        {"", Stream::File, Stream::Pipe, true, false},
    };
    for (const auto& c : cases) {
        const std::string label =
            c.log_format.value_or("(unset)") + (c.err == Stream::Terminal ? " / terminal" : " / not a terminal");
        const auto run = test::run_in_child(c.out, c.err, {{"LOG_FORMAT", c.log_format}}, emit_probe_events);
        ASSERT_EQ(run.exit_status, 0) << label;
        const auto lines = lines_of(run.out);
        // The child starts without RUST_LOG, so the info fallback drops the debug event and leaves
        // two of the three.
        ASSERT_EQ(lines.size(), 2u) << label << "\n" << run.out;
        if (c.json) {
            EXPECT_TRUE(lines[0].starts_with(R"({"timestamp":")")) << label << ": " << lines[0];
            EXPECT_NE(lines[0].find(R"("level":"INFO","message":"info event","turn":1,)"
                                    R"("target":"morvane_log_init_test::probe"})"),
                      std::string::npos)
                << label << ": " << lines[0];
        } else {
            EXPECT_NE(lines[0].find("INFO"), std::string::npos) << label << ": " << lines[0];
            EXPECT_NE(lines[0].find("info event"), std::string::npos) << label << ": " << lines[0];
            // The probe messages contain no brace, so finding one would mean that JSON was
            // written.
            EXPECT_EQ(lines[0].find('{'), std::string::npos) << label << ": " << lines[0];
        }
        EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.colour) << label << ": " << run.out;
        EXPECT_NE(lines[1].find("warn event"), std::string::npos) << label;
    }
}

TEST(LogFromEnv, ColourIgnoresOtherVariables) {
    // LOG_FORMAT is unset in the child and standard error is a terminal, so text with colour is
    // chosen. NO_COLOR and TERM=dumb, which many programs take as a request for plain output, must
    // not change that.
    const auto run = test::run_in_child(Stream::Pipe, Stream::Terminal, {{"NO_COLOR", "1"}, {"TERM", "dumb"}},
                                        emit_probe_events);
    EXPECT_NE(run.out.find("\x1b[32m"), std::string::npos) << run.out;
}

TEST(LogFromEnv, FilterComesFromRustLogWithInfoAsFallback) {
    // A value that does not parse is dropped whole and the info fallback takes its place:
    // `debug=loud` does not enable debug. `off` is a valid filter, not a failure, and leaves no
    // lines. In the last two cases the longer target decides in both directions, once letting more
    // through than the general level and once less.
    const struct {
        std::optional<std::string> rust_log;
        std::vector<std::string> messages;
    } cases[] = {
        {std::nullopt, {"info event", "warn event"}},
        {"not a=filter", {"info event", "warn event"}},
        {"debug=loud", {"info event", "warn event"}},
        {"\xFF\xFE", {"info event", "warn event"}},
        {"", {"info event", "warn event"}},
        {"debug", {"debug event", "info event", "warn event"}},
        {"warn", {"warn event"}},
        {"off", {}},
        {"error,morvane_log_init_test=debug", {"debug event", "info event", "warn event"}},
        {"debug,morvane_log_init_test::probe=warn", {"warn event"}},
    };
    for (const auto& c : cases) {
        const auto run = test::run_in_child(Stream::Pipe, Stream::File,
                                            {{"RUST_LOG", c.rust_log}, {"LOG_FORMAT", "json"}}, emit_probe_events);
        std::vector<std::string> messages;
        for (const auto& line : lines_of(run.out)) {
            const auto at = line.find(R"("message":")");
            ASSERT_NE(at, std::string::npos) << line;
            // The marker `"message":"` is 11 characters long, so the text starts at `at + 11` and
            // runs to the next quote. For `info event` that quote is at `at + 21`, which gives 10
            // characters. This holds as long as the probe messages contain no quote of their own.
            messages.push_back(line.substr(at + 11, line.find('"', at + 11) - at - 11));
        }
        EXPECT_EQ(messages, c.messages) << c.rust_log.value_or("(unset)");
    }
}

TEST(LogFromEnv, SecondInitialisationChangesNothing) {
    // If the second initialisation took effect, the line would be text or missing; if the third
    // did, it would be missing. The environment is changed inside the child, so other tests do not
    // see it.
    const auto run = test::run_in_child(Stream::Pipe, Stream::Terminal, {{"LOG_FORMAT", "json"}}, [] {
        init_from_env();
        ::setenv("LOG_FORMAT", "text", 1);
        ::setenv("RUST_LOG", "off", 1);
        init_from_env();
        init_with_filter(*Filter::parse("off"));
        MORVANE_INFO("still json");
    });
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("{")) << lines[0];
    EXPECT_NE(lines[0].find("still json"), std::string::npos);
}

TEST(LogFromEnv, NothingIsWrittenBeforeInitialisation) {
    // An error passes the fallback filter, so its absence comes from the missing logger. The event
    // is dropped, not held back until `init_from_env` runs.
    const auto run = test::run_in_child(Stream::Pipe, Stream::File, {}, [] {
        MORVANE_ERROR("too early");
        init_from_env();
        MORVANE_INFO("after");
    });
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_NE(lines[0].find("after"), std::string::npos);
}

TEST(LogFromEnv, EventsFromManyThreadsNeverInterleave) {
    constexpr int THREADS = 8, EVENTS = 400;
    // Long lines make it likelier that output written in pieces would be torn by another thread.
    const std::string padding(300, 'x');
    const auto run = test::run_in_child(Stream::Pipe, Stream::File, {{"LOG_FORMAT", "json"}}, [&] {
        init_from_env();
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // `t` is copied because the loop goes on changing it while the thread runs. The rest
            // is captured by reference, which holds because the threads are joined before the body
            // returns.
            threads.emplace_back([&, t] {
                for (int i = 0; i < EVENTS; ++i) MORVANE_INFO("busy", {{"thread", t}, {"i", i}, {"pad", padding}});
            });
        }
        for (auto& th : threads) th.join();
    });
    const auto lines = lines_of(run.out);
    // The count must come to 8 * 400 = 3200, and a line that starts or ends with part of another
    // one fails the check below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * EVENTS));
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with(R"({"timestamp":")") && line.ends_with(R"("target":"morvane_log_init_test::probe"})"))
            << line;
    }
}

}  // namespace
}  // namespace morvane::log_init
