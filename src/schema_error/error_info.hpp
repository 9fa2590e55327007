#pragma once
// The one error record of the system and the result type every fallible call returns.
//
//   Result<Config> load(...);                       // value or ErrorInfo
//   return error_info("cpus_per_dpod must be ...");  // an error with no cause
//   auto text = with_context(read_file(p), "read host config");   // wrap a cause
//
// The display text is what the command line prints and the status file stores:
// the context text, then " (cause)" when the cause has a text.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace morvane::schema_error {

struct ErrorMessage {
    // Two leading texts kept for the wire shape of the record; this system leaves them empty.
    std::string category;
    std::string origin;
    std::string text;    // what failed, e.g. "parse host config"
    std::string detail;  // display text of the failure that caused it, or empty
};

struct ErrorInfo {
    std::int32_t code = 2;
    std::optional<ErrorMessage> message;
    std::vector<std::string> stack_trace;  // at most 51 lines, taken where the error was made

    std::string display() const;
};

template <class T>
using Result = std::expected<T, ErrorInfo>;
using Status = Result<void>;

inline constexpr std::size_t STACK_TRACE_LINES = 51;

// The three constructors. Every error takes a stack trace; while another capture is
// running anywhere in the process the trace is a one-line marker instead.
ErrorInfo error_msg(std::int32_t code, std::string message, std::string detail);
ErrorInfo error_message(std::int32_t code, std::string message);
ErrorInfo error_info(std::string message);

// Builds the error with `std::unexpected` around it, for `return fail("...")`.
inline std::unexpected<ErrorInfo> fail(std::string message) { return std::unexpected(error_info(std::move(message))); }

// Display text of a causing failure.
inline std::string describe(const ErrorInfo& e) { return e.display(); }
inline std::string describe(const std::error_code& e) { return e.message(); }
inline std::string describe(const std::string& e) { return e; }
inline std::string describe(std::string_view e) { return std::string(e); }
inline std::string describe(const char* e) { return e; }
inline std::string describe(const std::exception& e) { return e.what(); }

// Wraps a failure with a context text: the context becomes the message, the failure's
// display text the detail.
template <class E>
ErrorInfo context_error(const E& cause, std::string context) {
    return error_msg(2, std::move(context), describe(cause));
}

template <class T, class E>
Result<T> with_context(std::expected<T, E>&& result, std::string context) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }
    return std::unexpected(context_error(result.error(), std::move(context)));
}

// Runs `fn` and turns an exception thrown by a library inside it into an error with the
// given context, so that no exception crosses a component boundary.
template <class F>
auto catch_errors(std::string context, F&& fn) -> Result<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(fn)();
            return {};
        } else {
            return std::forward<F>(fn)();
        }
    } catch (const std::exception& e) {
        return std::unexpected(context_error(e, std::move(context)));
    } catch (...) {
        return std::unexpected(error_msg(2, std::move(context), "unknown failure"));
    }
}

}  // namespace morvane::schema_error

namespace morvane {
using schema_error::ErrorInfo;
using schema_error::Result;
using schema_error::Status;
}  // namespace morvane
