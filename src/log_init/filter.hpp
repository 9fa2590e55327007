#pragma once
// Which events pass: a list of directives, written as in `RUST_LOG`.
//
//   "info"                                 every target at info and above
//   "warn,morvane_host_core::run=debug"    warn everywhere, debug for one module path
//   "morvane_host_core=off"                nothing from that module path
//   "morvane_host_core"                    everything from that module path
//
// Entries are separated by commas; blanks around an entry and empty entries are
// ignored. A level is one of trace, debug, info, warn, error, off, in any letter case.
// An entry without "=" is a level when it names one and a target otherwise (all
// levels). A target matches every event whose target begins with it; for each event
// the directive with the longest matching target decides, a later directive replacing
// an earlier one with the same target. An event no directive matches is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_init/event.hpp"

namespace morvane::log_init {

class Filter {
public:
    // The directives in `text`, or nothing when an entry cannot be read (a word that
    // is not a level after "=", an empty target, a span or field selector) or when
    // there are no entries at all.
    static std::optional<Filter> parse(std::string_view text);

    // The filter used when the environment gives none: "info".
    static Filter fallback();

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any target can pass; nothing when every event is dropped.
    std::optional<Level> most_verbose() const;

private:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nothing: off
    };
    std::vector<Directive> directives_;  // sorted by target length, longest first
};

}  // namespace morvane::log_init
