/*
 * Holds two out-of-line parts of the writer: the UTF-8 check for text that is not all ASCII, and
 * byte vectors written element by element straight into the buffer.
 */
#include "schema_base/canonical_writer.hpp"

#include <algorithm>

#include "schema_base/utf8.hpp"

namespace morvane::schema_base {

void CanonicalWriter::check_utf8(std::string_view utf8) {
    if (valid_utf8_prefix(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()) != utf8.size()) decline();
}

void CanonicalWriter::byte_array(std::span<const std::uint8_t> bytes) {
    head(4, bytes.size());
    // At most two bytes per element; fill the buffer a stretch at a time.
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Leaves space for at least one element, so each pass advances.
        room(2);
        std::uint8_t* p = buf_.data() + used_;
        const std::size_t stretch = std::min(bytes.size() - i, (buf_.size() - used_) / 2);
        for (const std::size_t end = i + stretch; i < end; ++i) {
            // 23 is written as 17, 200 as 18 c8.
            if (bytes[i] >= 24) *p++ = 0x18;
            *p++ = bytes[i];
        }
        used_ = static_cast<std::size_t>(p - buf_.data());
    }
}

}  // namespace morvane::schema_base
