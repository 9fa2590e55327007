#pragma once
// The fast reading against the reference reading (every item through the general
// reader, pipeline stages through the generic value tree) on the same bytes: both read
// into equal values that write equal bytes, or both fail with the same error. The read
// tables and the conformance rows run every input through it.
//
// The checks of this folder run their assertions in the support library, once for every
// record type: a record type reaches them as its `RecordOps`, its reading, writing and
// equality bound to plain functions over a held value. Only those few functions are
// compiled once per record type.

#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {

struct RecordOps;

// One record of the type its operations are bound to: read by them (and then owned), or
// a case's value (only pointed to). Equal as the record type's own `==` says.
class HeldRecord {
public:
    HeldRecord(const RecordOps& ops, std::shared_ptr<const void> record) : ops_(&ops), record_(std::move(record)) {}
    HeldRecord(const RecordOps& ops, const void* record) : ops_(&ops), record_(std::shared_ptr<const void>(), record) {}

    const RecordOps& ops() const { return *ops_; }
    const void* get() const { return record_.get(); }
    friend bool operator==(const HeldRecord& a, const HeldRecord& b);

private:
    const RecordOps* ops_;
    std::shared_ptr<const void> record_;
};

struct RecordOps {
    CodecResult<HeldRecord> (*read)(std::span<const std::uint8_t> input, Reading reading);
    CodecResult<Bytes> (*write)(const void* record);
    bool (*equal)(const void* a, const void* b);
};

inline bool operator==(const HeldRecord& a, const HeldRecord& b) { return a.ops_->equal(a.get(), b.get()); }
// Beside the record types' own writer, which it must not hide.
using schema_base::to_cbor;
inline CodecResult<Bytes> to_cbor(const HeldRecord& record) { return record.ops().write(record.get()); }

template <class T>
const RecordOps& record_ops() {
    static constexpr RecordOps ops{
        [](std::span<const std::uint8_t> input, Reading reading) -> CodecResult<HeldRecord> {
            auto r = from_cbor<T>(input, reading);
            if (!r) return std::unexpected(std::move(r.error()));
            return HeldRecord(record_ops<T>(), std::make_shared<const T>(std::move(*r)));
        },
        [](const void* record) { return to_cbor(*static_cast<const T*>(record)); },
        [](const void* a, const void* b) -> bool { return *static_cast<const T*>(a) == *static_cast<const T*>(b); },
    };
    return ops;
}

// The record `value` held by reference, for the checks of the support library.
template <class T>
HeldRecord held(const T& value) {
    return HeldRecord(record_ops<T>(), static_cast<const void*>(&value));
}

void check_reading_routes(const RecordOps& ops, std::span<const std::uint8_t> input);

template <class T>
void check_reading_routes(std::span<const std::uint8_t> input) {
    check_reading_routes(record_ops<T>(), input);
}

}  // namespace morvane::schema_base::testing
