/*
 * Checks how a comma-separated directive string turns into a `Filter` and what that filter then
 * lets through. Text goes through `Filter::parse`, which yields an empty optional for what it
 * rejects, and then to `enabled` with a level and a target. Further tests cover the built-in
 * fallback and `most_verbose`, the upper bound over the targets.
 */
#include "log_init/filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::log_init {
namespace {

constexpr Level T = Level::Trace, D = Level::Debug, I = Level::Info, W = Level::Warn, E = Level::Error;

struct Probe {
    Level level;
    std::string_view target;
    bool passes;
};

TEST(LogFilter, DirectivesDecideByTheLongestMatchingTarget) {
    // Spaces round a directive and empty items between commas are skipped as long as a directive
    // remains: " info , , a=trace ," leaves info in general and trace for `a`, so `a::b` passes at
    // Trace while `b` fails at Debug.
    const struct {
        std::string_view directives;
        std::vector<Probe> probes;
    } cases[] = {
        {"info", {{I, "morvane_host_core::run", true}, {W, "x", true}, {D, "morvane_host_core::run", false}}},
        {"WARN", {{W, "a", true}, {I, "a", false}}},
        {"off", {{E, "a", false}}},
        {"trace", {{T, "a", true}}},
        {"warn,morvane_host_core::run=debug",
         {{D, "morvane_host_core::run", true},
          {D, "morvane_host_core::run::converge", true},
          {T, "morvane_host_core::run", false},
          {I, "morvane_host_core::config", false},
          {W, "morvane_host_core::config", true}}},
        // A more general directive written later does not override a longer target.
        {"morvane_host_core=debug,morvane_host_core::backup=off,info",
         {{D, "morvane_host_core::run", true}, {E, "morvane_host_core::backup", false}, {D, "hyper", false},
          {I, "hyper", true}}},
        // Only targets named: everything else is dropped.
        {"morvane_host_core=info", {{I, "morvane_host_core", true}, {E, "other", false}}},
        // A bare word that is no level names a target at every level.
        {"morvane_host_core", {{T, "morvane_host_core::run", true}, {E, "other", false}}},
        // The later directive for the same target wins.
        {"debug,error", {{W, "a", false}, {E, "a", true}}},
        {" info , , a=trace ,", {{T, "a::b", true}, {D, "b", false}}},
    };
    for (const auto& c : cases) {
        const auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << c.directives;
        for (const auto& p : c.probes) {
            EXPECT_EQ(filter->enabled(p.level, p.target), p.passes)
                << c.directives << " / " << level_name(p.level) << " " << p.target;
        }
    }
}

TEST(LogFilter, RejectsWhatItCannotRead) {
    // One unreadable directive rejects the whole text: "info,verbose=yes" fails although "info"
    // alone parses. Blank items alone fail as well, so a parsed filter has at least one directive
    // behind it.
    for (const std::string_view text : {"", " , ", "a=loud", "=info", "a=b=info", "a[span]=info", "x{f=1}=debug",
                                        "info,verbose=yes"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    }
}

TEST(LogFilter, FallbackPassesInfoAndAboveOnly) {
    const Filter f = Filter::fallback();
    EXPECT_TRUE(f.enabled(Level::Info, "any::target"));
    EXPECT_TRUE(f.enabled(Level::Error, ""));
    EXPECT_FALSE(f.enabled(Level::Debug, "any::target"));
    EXPECT_EQ(f.most_verbose(), Level::Info);
}

TEST(LogFilter, MostVerboseLevelAcrossTargets) {
    EXPECT_EQ(Filter::parse("warn,a=trace,b=off")->most_verbose(), Level::Trace);
    // When nothing can pass there is no level to report, so the answer is an empty optional rather
    // than `Error`.
    EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace morvane::log_init
