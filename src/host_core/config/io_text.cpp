/*
 * Turns a path's text into a shell word, quoting it only when some character needs that.
 */
#include "host_core/config/io_text.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace morvane::host_core::config {

std::string shell_word(const std::filesystem::path& path) {
    const std::string text = path_text(path);
    constexpr std::string_view plain = "_@%+=:,./-";
    // Empty text is not bare, so it becomes '' and still counts as a word.
    const bool bare = !text.empty() && std::ranges::all_of(text, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               plain.find(c) != std::string_view::npos;
    });
    if (bare) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each ' closes them, adds \' and reopens: a'b
    // gives 'a'\''b'.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace morvane::host_core::config
