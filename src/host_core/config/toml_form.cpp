// The TOML file form of HostConfig, driven by the same field list as the JSON form.
//
// Reading: toml++ parses the document; each table is then matched key by key (in
// document order) against the record's fields. Keys that name no field are skipped,
// missing keys keep the defaults, and a value of the wrong kind or range fails with
// the position of the value in the text.
//
// Writing: root keys in declaration order, absent optionals left out, then each nested
// record as a table of its own after an empty line; lists of two or more elements
// spread one element per line.

#include "host_core/config/config.hpp"
#include "host_core/config/toml_nesting.hpp"

#include "text/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <unordered_set>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

// ---- reading ------------------------------------------------------------------------

struct DecodeError {
    std::string message;
    std::optional<toml::source_region> span;
};

using Decoded = std::optional<DecodeError>;  // nullopt: success

// What was found, in the words of the "invalid type" message.
std::string unexpected_text(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string " + text::escape_quoted(*node.value<std::string>());
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", text::float_text(*node.value<double>()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, and dates and times, which arrive as maps
    }
}

DecodeError invalid_type(const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected), node.source()};
}

template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

template <class T>
Decoded decode(const toml::node& node, T& out);

template <json_record::Record R>
Decoded decode_record(const toml::node& node, R& out);

Decoded decode(const toml::node& node, std::string& out) {
    if (!node.is_string()) return invalid_type(node, "a string");
    out = *node.value<std::string>();
    return std::nullopt;
}

Decoded decode(const toml::node& node, fs::path& out) {
    if (!node.is_string()) return invalid_type(node, "path string");
    out = *node.value<std::string>();
    return std::nullopt;
}

Decoded decode(const toml::node& node, bool& out) {
    if (!node.is_boolean()) return invalid_type(node, "a boolean");
    out = *node.value<bool>();
    return std::nullopt;
}

Decoded decode(const toml::node& node, double& out) {
    if (node.is_floating_point()) {
        out = *node.value<double>();
    } else if (node.is_integer()) {
        out = static_cast<double>(*node.value<std::int64_t>());
    } else {
        return invalid_type(node, "f64");
    }
    return std::nullopt;
}

template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
Decoded decode(const toml::node& node, T& out) {
    if (!node.is_integer()) return invalid_type(node, unsigned_name<T>());
    const std::int64_t v = *node.value<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v, unsigned_name<T>()), node.source()};
    out = static_cast<T>(v);
    return std::nullopt;
}

template <class T>
Decoded decode(const toml::node& node, std::optional<T>& out) {
    T value{};
    if (auto e = decode(node, value)) return e;
    out = std::move(value);
    return std::nullopt;
}

template <class T>
Decoded decode(const toml::node& node, std::vector<T>& out) {
    const toml::array* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    out.clear();
    for (const toml::node& element : *array) {
        T value{};
        if (auto e = decode(element, value)) return e;
        out.push_back(std::move(value));
    }
    return std::nullopt;
}

template <class T>
Decoded decode(const toml::node& node, T& out) {
    if constexpr (json_record::Record<T>) {
        return decode_record(node, out);
    } else {
        static_assert(sizeof(T) == 0, "no TOML form for this member type");
    }
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// A table's entries in document order.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        return before(a.second->source().begin, b.second->source().begin);
    });
    return entries;
}

// A record from a table (keys by name, in document order) or from an array (values by
// position; missing trailing values keep their defaults, extra values are ignored).
template <json_record::Record R>
Decoded decode_record(const toml::node& node, R& out) {
    constexpr auto& shape = json_record::shape_of<R>;
    if (const toml::array* array = node.as_array()) {
        Decoded result;
        std::size_t i = 0;
        json_record::for_each_field<R>([&](const auto& f) {
            if (!result && i < array->size()) result = decode(*array->get(i), out.*(f.member));
            ++i;
        });
        return result;
    }
    const toml::table* table = node.as_table();
    if (!table) return invalid_type(node, fmt::format("struct {}", shape.name));

    for (const auto& [key, value] : in_document_order(*table)) {
        Decoded result;
        bool matched = false;
        json_record::for_each_field<R>([&](const auto& f) {
            if (matched || !f.named(key)) return;
            matched = true;
            result = decode(*value, out.*(f.member));
        });
        if (result) return result;
    }
    return std::nullopt;
}

// A key as a reader finds it again in the file: bare when TOML allows it, else quoted.
std::string key_text(std::string_view key) {
    const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(key) : text::escape_quoted(key);
}

// The keys of a table read as record R that name none of its fields, in document order,
// after `prefix`; a table that names a nested record is looked into too.
template <json_record::Record R>
void collect_unknown(const toml::table& table, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& [key, value] : in_document_order(table)) {
        bool known = false;
        json_record::for_each_field<R>([&](const auto& f) {
            if (known || !f.named(key)) return;
            known = true;
            using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
            if constexpr (json_record::Record<M>) {
                if (const toml::table* nested = value->as_table())
                    collect_unknown<M>(*nested, prefix + key_text(key) + ".", out);
            }
        });
        if (!known) out.push_back(prefix + key_text(key));
    }
}

// "TOML parse error at line {}, column {}", the offending line, a marker under the
// offending part, then the message; every line ends with a line break. A line longer
// than `max_chars` characters (or than 20 past the marker) is cut there, then " …".
std::string framed(std::string_view text, const toml::source_region& span, std::string_view message,
                   std::size_t max_chars = std::numeric_limits<std::size_t>::max()) {
    const std::size_t line = span.begin.line;
    const std::size_t column = span.begin.column;  // 1-based, in characters
    std::string content;
    {
        std::size_t start = 0;
        for (std::size_t l = 1; l < line && start != std::string_view::npos; ++l) {
            start = text.find('\n', start);
            if (start != std::string_view::npos) ++start;
        }
        if (start != std::string_view::npos && start <= text.size()) {
            const std::size_t end = text.find('\n', start);
            content = std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        }
    }
    if (const std::size_t keep = std::max(max_chars, column + 20); text::char_count(content) > keep) {
        content = text::truncate_chars(content, keep) + " …";
    }
    // The marker covers the span, or the rest of the line when the span runs past it.
    const std::size_t line_chars = text::char_count(content);
    std::size_t highlight = span.end.line != span.begin.line ? std::numeric_limits<std::size_t>::max()
                            : span.end.column > span.begin.column ? span.end.column - span.begin.column
                                                                   : 1;
    const std::size_t rest_of_line = line_chars + 1 > column ? line_chars + 1 - column : 0;
    highlight = std::max<std::size_t>(1, std::min(highlight, rest_of_line));

    const std::string gutter(fmt::format("{}", line).size() + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", line, content);
    out += gutter + "|" + std::string(column, ' ') + std::string(highlight, '^') + "\n";
    out += message;
    out += '\n';
    return out;
}

// The lines quoted with a nesting fault are cut: such a line may be a whole file long.
constexpr std::size_t QUOTED_LINE_CHARS = 80;

// The line and column (both 1-based, the column in characters) of a byte offset.
toml::source_region point_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    toml::source_position at{};
    at.line = static_cast<toml::source_index>(std::ranges::count(before, '\n') + 1);
    at.column = static_cast<toml::source_index>(text::char_count(before.substr(line_start)) + 1);
    return toml::source_region{at, at, nullptr};
}

// ---- a key defined twice ------------------------------------------------------------
//
// toml++ reports a key or table defined twice as "cannot redefine existing ...", naming
// the key as written but not the table it sits in. The reader's message is "duplicate
// key `{}` in table `{}`" (or "in document root"): the key is found again from the text
// at the failure, and the table from the part of the document before that line, which
// parsed cleanly.

std::optional<toml::table> try_parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// Line `line` (1-based) of `text`, and the offset at which it starts.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t eol = text.find('\n', start);
        if (eol == std::string_view::npos) return {{}, text.size()};
        start = eol + 1;
    }
    const std::size_t end = text.find('\n', start);
    return {text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), start};
}

// The key segments of `fragment`, a key-value pair or a table header standing alone:
// "a.\"b c\" = 0" gives {a, b c}, "[[x.y]]" gives {x, y}.
std::optional<std::vector<std::string>> key_segments(std::string_view fragment) {
    const auto parsed = try_parse(fragment);
    if (!parsed) return std::nullopt;
    std::vector<std::string> segments;
    const toml::table* table = &*parsed;
    while (table && table->size() == 1) {
        const auto entry = table->begin();  // its pair lives in the iterator
        segments.emplace_back(entry->first.str());
        const toml::node& value = entry->second;
        const toml::array* array = value.as_array();
        table = array && array->size() == 1 ? (*array)[0].as_table() : value.as_table();
    }
    if (segments.empty() || (table && !table->empty())) return std::nullopt;
    return segments;
}

const toml::node* find_path(const toml::table& root, std::span<const std::string> path) {
    const toml::node* node = &root;
    for (const auto& segment : path) {
        const toml::table* table = node->as_table();
        if (const toml::array* array = node->as_array(); array && !array->empty() && array->back().is_table())
            table = array->back().as_table();  // an array of tables: its latest element
        if (!table) return nullptr;
        node = table->get(segment);
        if (!node) return nullptr;
    }
    return node;
}

// The lines on which a table that a header can name begins: the tables `find_path`
// reaches, through tables and the latest element of each array of tables. Only such a
// line can be the header `current_table` looks for.
std::unordered_set<std::size_t> header_lines(const toml::table& root) {
    std::unordered_set<std::size_t> lines;
    std::vector<const toml::table*> pending{&root};
    while (!pending.empty()) {
        const toml::table* table = pending.back();
        pending.pop_back();
        lines.insert(table->source().begin.line);
        for (const auto& entry : *table) {
            const toml::node* child = &entry.second;
            if (const toml::array* array = child->as_array(); array && !array->empty()) child = &array->back();
            if (const toml::table* nested = child->as_table()) pending.push_back(nested);
        }
    }
    return lines;
}

// Whether `content`, a trimmed line that starts with a bracket, may be a table header
// standing alone: brackets around dotted bare or quoted keys, then at most a comment.
// It errs towards yes; a no spares the parser, and the exception it throws, the lines of
// multi-line arrays that merely start with a bracket.
bool may_be_header(std::string_view content) {
    std::size_t at = 1;
    const auto blanks = [&] {
        while (at < content.size() && (content[at] == ' ' || content[at] == '\t')) ++at;
    };
    const auto bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    blanks();
    const bool array_of_tables = at < content.size() && content[at] == '[';
    if (array_of_tables) ++at;
    for (;;) {
        blanks();
        if (at >= content.size()) return false;
        if (const char quote = content[at]; quote == '"' || quote == '\'') {
            for (++at; at < content.size() && content[at] != quote; ++at)
                if (quote == '"' && content[at] == '\\') ++at;
            if (at >= content.size()) return false;
            ++at;
        } else if (bare(quote)) {
            while (at < content.size() && bare(content[at])) ++at;
        } else {
            return false;
        }
        blanks();
        if (at >= content.size() || content[at] != '.') break;
        ++at;
    }
    for (int closing = array_of_tables ? 2 : 1; closing > 0; --closing) {
        blanks();
        if (at >= content.size() || content[at] != ']') return false;
        ++at;
    }
    blanks();
    return at == content.size() || content[at] == '#';
}

// The table that key-value lines before line `line` fall into: the path of the last
// table header above it (empty for the document root). The lines are found in one pass
// and only those on which a table begins are read as a header, so a large document
// costs no more than its length.
std::vector<std::string> current_table(std::string_view text, const toml::table& before, std::size_t line) {
    std::vector<std::size_t> starts;  // starts[l - 1]: where line l begins
    for (std::size_t start = 0; starts.size() + 1 < line;) {
        starts.push_back(start);
        const std::size_t eol = text.find('\n', start);
        if (eol == std::string_view::npos) break;
        start = eol + 1;
    }
    const auto candidates = header_lines(before);
    for (std::size_t l = std::min(starts.size(), line - 1); l >= 1; --l) {
        if (!candidates.contains(l)) continue;
        const std::string_view rest = text.substr(starts[l - 1]);
        const std::string_view content = text::trim_ascii(rest.substr(0, rest.find('\n')));
        if (!content.starts_with('[') || !may_be_header(content)) continue;
        auto segments = key_segments(content);
        // A line of a multi-line array may start with a bracket too; a header is one
        // whose table the document places on this very line.
        const toml::node* node = segments ? find_path(before, *segments) : nullptr;
        if (const toml::array* array = node ? node->as_array() : nullptr; array && !array->empty())
            node = &array->back();
        if (node && node->is_table() && node->source().begin.line == l) return *segments;
    }
    return {};
}

std::optional<std::string> duplicate_key_message(std::string_view text, const toml::source_position& at) {
    const auto [line, line_start] = line_at(text, at.line);
    const auto earlier = try_parse(text.substr(0, line_start));
    if (!earlier) return std::nullopt;
    const std::string_view content = text::trim_ascii(line);
    std::vector<std::string> path;
    if (content.starts_with('[')) {
        auto header = key_segments(content);
        if (!header) return std::nullopt;
        path = std::move(*header);
    } else {
        // A key-value pair: the failure points at its value, so the key is what precedes
        // the last '=' before it.
        const std::string_view head = line.substr(0, std::min<std::size_t>(line.size(), at.column - 1));
        const std::size_t equals = head.rfind('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto key = key_segments(std::string(head.substr(0, equals)) + "= 0");
        if (!key) return std::nullopt;
        path = current_table(text, *earlier, at.line);
        path.insert(path.end(), key->begin(), key->end());
    }
    if (!find_path(*earlier, path)) return std::nullopt;
    const std::string key = path.back();
    path.pop_back();
    if (path.empty()) return fmt::format("duplicate key `{}` in document root", key);
    return fmt::format("duplicate key `{}` in table `{}`", key, fmt::join(path, "."));
}

// ---- writing ------------------------------------------------------------------------

struct Encoder {
    std::string out;
    std::optional<std::string> failure;

    void fail(std::string message) {
        if (!failure) failure = std::move(message);
    }

    void string(std::string_view v) {
        std::string lossy;
        if (!text::is_valid_utf8(v)) {
            lossy = text::from_utf8_lossy(v);
            v = lossy;
        }
        out += '"';
        for (const char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += fmt::format("\\u{:04X}", c);
                    else
                        out += ch;
            }
        }
        out += '"';
    }

    void value(const std::string& v) { string(v); }
    void value(const fs::path& v) {
        if (!text::is_valid_utf8(v.native())) return fail("path contains invalid UTF-8 characters");
        string(v.native());
    }
    void value(bool v) { out += v ? "true" : "false"; }
    void value(double v) {
        if (std::isnan(v)) out += std::signbit(v) ? "-nan" : "nan";
        else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
        else out += text::float_text(v);
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    void value(T v) {
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("out-of-range value for {} type", unsigned_name<T>()));
        out += fmt::format("{}", v);
    }
    template <class T>
    void value(const std::vector<T>& list) {
        if (list.size() < 2) {
            out += '[';
            for (const auto& e : list) value(e);
            out += ']';
            return;
        }
        out += "[\n";
        for (const auto& e : list) {
            out += "    ";
            value(e);
            out += ",\n";
        }
        out += ']';
    }

    // The plain keys of one table; nested records are returned through `tables`.
    template <json_record::Record R>
    void keys(const R& r, std::vector<std::function<void()>>& tables) {
        json_record::for_each_field<R>([&](const auto& f) {
            const auto& member = r.*(f.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (json_record::Record<M>) {
                tables.push_back([this, &member, name = f.name] {
                    out += fmt::format("\n[{}]\n", name);
                    std::vector<std::function<void()>> nested;
                    keys(member, nested);
                    for (auto& t : nested) t();
                });
            } else if constexpr (requires { member.has_value(); }) {
                if (!member) return;
                out += fmt::format("{} = ", f.name);
                value(*member);
                out += '\n';
            } else {
                out += fmt::format("{} = ", f.name);
                value(member);
                out += '\n';
            }
        });
    }
};

}  // namespace

Result<HostConfig> decode_toml(std::string_view text, std::vector<std::string>* unknown_keys) {
    if (const auto fault = toml_nesting_fault(text)) {
        return schema_error::fail(framed(text, point_at(text, fault->offset), fault->message, QUOTED_LINE_CHARS));
    }
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const toml::source_region& at = e.source();
        toml::source_region point{at.begin, at.begin, nullptr};
        std::optional<std::string> message;
        if (e.description().find("cannot redefine existing") != std::string_view::npos)
            message = duplicate_key_message(text, at.begin);
        return schema_error::fail(framed(text, point, message ? *message : e.description()));
    }
    HostConfig cfg;
    if (auto e = decode_record(document, cfg)) {
        if (e->span) return schema_error::fail(framed(text, *e->span, e->message));
        return schema_error::fail(e->message + "\n");
    }
    if (unknown_keys) collect_unknown<HostConfig>(document, "", *unknown_keys);
    return cfg;
}

Result<std::string> HostConfig::to_toml() const {
    Encoder encoder;
    std::vector<std::function<void()>> tables;
    encoder.keys(*this, tables);
    for (auto& t : tables) t();
    if (encoder.failure) return std::unexpected(schema_error::context_error(*encoder.failure, "encode host config"));
    return std::move(encoder.out);
}

}  // namespace morvane::host_core::config
