#pragma once
// One log event: a level, the target (module path of the code that emitted it), a
// message and named fields. Events are built on the caller's stack and only live
// for the duration of the call that writes them.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace morvane::log_init {

// Severity, from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

template <class T>
concept HasDisplay = requires(const T& v) {
    { v.display() } -> std::convertible_to<std::string>;
};

// The value of a named field. Integers keep their signedness, text is owned so that
// temporaries (formatted text, paths, error displays) can be passed directly.
class FieldValue {
public:
    using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

    template <class T>
        requires std::same_as<std::remove_cvref_t<T>, bool>
    FieldValue(T v) : value_(bool{v}) {}

    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FieldValue(T v) : value_(static_cast<std::int64_t>(v)) {}

    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FieldValue(T v) : value_(static_cast<std::uint64_t>(v)) {}

    template <std::floating_point T>
    FieldValue(T v) : value_(static_cast<double>(v)) {}

    template <class T>
        requires std::convertible_to<const T&, std::string_view>
    FieldValue(const T& v) : value_(std::string(std::string_view(v))) {}

    // Paths are shown as their text, ill-formed UTF-8 replaced.
    FieldValue(const std::filesystem::path& p);

    // Anything with a display text, such as an error record.
    template <HasDisplay T>
        requires(!std::convertible_to<const T&, std::string_view>)
    FieldValue(const T& v) : value_(std::string(v.display())) {}

    const Storage& get() const { return value_; }

private:
    Storage value_;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

struct Event {
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

}  // namespace morvane::log_init
