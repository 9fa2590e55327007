/*
 * Builds error records with a symbolised stack trace and renders them as text. The shorter
 * constructors end in error_msg, which takes the trace through capture_trace and fills in the
 * message. A process-wide flag lets one capture run at a time, so making an error can cost a full
 * stack walk or almost nothing.
 */
#include "schema_error/error_info.hpp"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <memory>

namespace morvane::schema_error {
namespace {

// Process-wide, not per thread: while one thread symbolises a trace, errors made
// elsewhere at the same moment skip theirs instead of waiting.
std::atomic<bool> IS_CAPTURING{false};

std::string symbol_name(void* address) {
    Dl_info info{};
    // dladdr can find the containing library yet no nearby symbol, which leaves dli_sname null;
    // the raw address is printed in both cases.
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
        return fmt::format("{}", address);
    }
    int status = 0;
    // __cxa_demangle returns a malloc buffer, hence std::free as the deleter; a name that is not a
    // mangled C++ one fails and is returned as it stands.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && demangled ? demangled.get() : info.dli_sname;
}

std::vector<std::string> capture_trace() {
    // exchange sets the flag and tests it in one step, so of two simultaneous callers exactly one
    // sees false and goes on.
    if (IS_CAPTURING.exchange(true)) {
        return {"Nested error - backtrace skipped"};
    }
    std::vector<std::string> lines;
    try {
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        // Up to 64 frames are collected but the loop stops at 51 lines, so the last one kept is
        // frame 50.
        for (int i = 0; i < count && lines.size() < STACK_TRACE_LINES; ++i) {
            lines.push_back(fmt::format("{:4}: {}", i, symbol_name(frames[i])));
        }
    } catch (...) {
        // A failure while tracing replaces the partial trace, so that the error being built still
        // reaches its caller.
        lines = {"backtrace capture panicked - skipped"};
    }
    IS_CAPTURING.store(false);
    return lines;
}

}  // namespace

std::string ErrorInfo::display() const {
    // The constructors below always set a message, so this branch serves records filled in some
    // other way; a default one gives "Error code: 2".
    if (!message) {
        return fmt::format("Error code: {}", code);
    }
    if (message->detail.empty()) {
        return message->text;
    }
    // Text "read host config" with detail "not found" gives "read host config (not found)".
    return fmt::format("{} ({})", message->text, message->detail);
}

ErrorInfo error_msg(std::int32_t code, std::string message, std::string detail) {
    ErrorInfo error;
    error.code = code;
    error.stack_trace = capture_trace();
    error.message = ErrorMessage{"", "", std::move(message), std::move(detail)};
    return error;
}

ErrorInfo error_message(std::int32_t code, std::string message) { return error_msg(code, std::move(message), ""); }

ErrorInfo error_info(std::string message) { return error_message(2, std::move(message)); }

}  // namespace morvane::schema_error
