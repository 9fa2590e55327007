/*
 * Parses a comma-separated directive list into a vector and answers from it whether an event
 * passes. Parsing trims each entry, splits it at the first equals sign, drops an older directive
 * with the same target, and sorts once at the end. The lookup relies on that sort, because it
 * stops at the first directive whose target is a prefix of the event's. One unreadable entry
 * rejects the whole text, so a partly read filter is not returned.
 */
#include "log_init/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace morvane::log_init {
namespace {

struct LevelWord {
    std::string_view word;
    std::optional<Level> level;
};

constexpr std::array<LevelWord, 6> LEVEL_WORDS{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
    {"off", std::nullopt},
}};

// Only `a` is lowered, so `b` must already be lower case, as the words in LEVEL_WORDS are.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

// Nothing when `word` names no level; otherwise the level (itself nothing for "off").
std::optional<std::optional<Level>> level_word(std::string_view word) {
    for (const auto& w : LEVEL_WORDS) {
        if (same_word(word, w.word)) return w.level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ' || c == '\t';
    });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view entry = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) continue;

        Directive d;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (const auto level = level_word(entry)) {
                d.level = *level;
            } else if (valid_target(entry)) {
                d.target = std::string(entry);
                d.level = Level::Trace;
            } else {
                return std::nullopt;
            }
        } else {
            const std::string_view target = entry.substr(0, eq);
            const auto level = level_word(entry.substr(eq + 1));
            // Blanks around the equals sign are not trimmed: "a = debug" fails on the target "a "
            // and "a= debug" on the word " debug".
            if (!level || !valid_target(target)) return std::nullopt;
            d.target = std::string(target);
            d.level = *level;
        }
        // A later directive for the same target replaces the earlier one.
        std::erase_if(filter.directives_, [&](const Directive& old) { return old.target == d.target; });
        filter.directives_.push_back(std::move(d));
    }
    if (filter.directives_.empty()) return std::nullopt;
    // Longest first lets `enabled` stop early: "warn,a::b=debug" becomes a::b, then the empty
    // target, so a Debug event from a::b::c meets a::b first and passes.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

// The literal parses to one directive, so the dereference has a value.
Filter Filter::fallback() { return *parse("info"); }

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        // The first match is final even when it rejects; a shorter target further on is not
        // consulted.
        if (target.starts_with(d.target)) return d.level && level >= *d.level;
    }
    return false;
}

std::optional<Level> Filter::most_verbose() const {
    std::optional<Level> most;
    for (const auto& d : directives_) {
        if (d.level && (!most || *d.level < *most)) most = d.level;
    }
    return most;
}

}  // namespace morvane::log_init
