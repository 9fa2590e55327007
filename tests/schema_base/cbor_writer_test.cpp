// What the writer puts on the wire: shortest heads, floats in their shortest lossless
// width, byte vectors as arrays of small integers, and refusals of unwritable values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "schema_base/cbor_value.hpp"
#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

std::string written(auto&& write) {
    CborWriter w;
    write(w);
    EXPECT_FALSE(w.failed());
    return to_hex(w.take());
}

TEST(CborWriter, FloatsTakeTheShortestLosslessWidth) {
    struct Case {
        double value;
        const char* bytes;
    };
    const Case cases[] = {
        {1.5, "f9 3e 00"},
        {0.1, "fb 3f b9 99 99 99 99 99 9a"},
        {100000.0, "fa 47 c3 50 00"},
        {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
        {-std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
        {std::numeric_limits<double>::infinity(), "f9 7c 00"},
        {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
        {-0.0, "f9 80 00"},
        {0.0, "f9 00 00"},
        {65504.0, "f9 7b ff"},
        {5.960464477539063e-8, "f9 00 01"},  // smallest half subnormal
        {6.103515625e-05, "f9 04 00"},       // smallest half normal
        {65505.0, "fa 47 7f e1 00"},
        {1e300, "fb 7e 37 e4 3c 88 00 75 9c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](CborWriter& w) { w.float64(c.value); }), c.bytes) << c.value;
    }
}

TEST(CborWriter, IntegersUseTheShortestHead) {
    struct Case {
        std::int64_t value;
        const char* bytes;
    };
    const Case cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {255, "18 ff"},
        {256, "19 01 00"},
        {65536, "1a 00 01 00 00"},
        {4294967295, "1a ff ff ff ff"},
        {4294967296, "1b 00 00 00 01 00 00 00 00"},
        {-1, "20"},
        {-25, "38 18"},
        {-2147483648, "3a 7f ff ff ff"},
        {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](CborWriter& w) { w.signed_int(c.value); }), c.bytes) << c.value;
    }
    EXPECT_EQ(written([](CborWriter& w) { w.unsigned_int(std::numeric_limits<std::uint64_t>::max()); }),
              "1b ff ff ff ff ff ff ff ff");
}

TEST(CborWriter, ByteVectorsAreArraysOfSmallIntegers) {
    EXPECT_EQ(written([](CborWriter& w) { w.byte_array(std::vector<std::uint8_t>{0x00, 0x17, 0x18, 0xff}); }),
              "84 00 17 18 18 18 ff");
    EXPECT_EQ(written([](CborWriter& w) { w.byte_array({}); }), "80");
}

TEST(RecordWriter, WritesAFixedMapInDeclarationOrder) {
    const auto bytes = to_cbor(HashLike{{0x01, 0x02}, 0});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(to_hex(*bytes),
              "a2 6a 62 79 74 65 73 5f 64 61 74 61 82 01 02 69 68 61 73 68 5f 74 79 70 65 00");
    EXPECT_EQ(bytes->size(), 26u);
}

TEST(RecordWriter, CountedMapLeavesOutAbsentAndEmptyFields) {
    Options o;
    auto bytes = to_cbor(o);
    ASSERT_TRUE(bytes.has_value());
    // 8 of 10 entries: note (absent) and codes (empty) are left out; absent optionals
    // of the other fields are null.
    EXPECT_EQ(to_hex(*bytes),
              "a8 63 66 65 65 00 65 73 74 61 67 65 60 64 62 6c 6f 62 40 66 74 6f 74 61 6c 73 a0"
              " 66 65 73 63 61 70 65 61 5c 69 64 69 72 65 63 74 69 6f 6e f6 65 73 68 61 70 65 f6"
              " 69 66 75 6e 63 74 69 6f 6e 73 80");
    o.note = "";
    o.codes = {-1};
    o.totals = {{"b", 1}, {"a", 2}};
    bytes = to_cbor(o);
    ASSERT_TRUE(bytes.has_value());
    const auto text = to_hex(*bytes);
    EXPECT_TRUE(text.starts_with("aa 64 6e 6f 74 65 60 65 63 6f 64 65 73 81 20")) << text;
    EXPECT_NE(text.find("66 74 6f 74 61 6c 73 a2 61 61 02 61 62 01"), std::string::npos) << "map keys not sorted";
}

TEST(RecordWriter, RefusesValuesThatCannotBeReadBack) {
    Sample bad_text;
    bad_text.name = "a\xff";
    const auto r = to_cbor(bad_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid UTF-8");

    Options bad_char;
    bad_char.escape = 0xd800;
    EXPECT_FALSE(to_cbor(bad_char).has_value());

    // Each Expr costs two levels (its map and its argument list): 63 nest to 126
    // levels and read back; 64 would be the 128th level, which no reader accepts.
    const auto nested = [](int depth) {
        Expr e{"leaf", {}};
        for (int i = 1; i < depth; ++i) e = Expr{"op", {Box<Expr>(std::move(e))}};
        return e;
    };
    const auto ok = to_cbor(nested(63));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_TRUE(from_cbor<Expr>(*ok).has_value());
    const auto deep = to_cbor(nested(64));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded");

    // Far deeper: the writer stops at the limit instead of writing (and recursing
    // through) every level below it.
    Expr far{"leaf", {}};
    for (int i = 1; i < 2000; ++i) {
        Expr up{"op", {}};
        up.args.emplace_back(std::move(far));
        far = std::move(up);
    }
    CborWriter w;
    cbor_write(w, far);
    ASSERT_TRUE(w.failed());
    EXPECT_EQ(w.error().display(), "recursion limit exceeded");
    EXPECT_LT(w.bytes().size(), ok->size() + 64);
}

// A large value goes through the thread's kept buffer once its kind has come out large,
// and comes back as an exact-size copy; small ones are written in a buffer of their own.
// The buffer holds no more than the largest value among the thread's recent writes: a
// large one is kept while recent (at its size, not at what growth doubled to) and given
// up once it has left both windows; one past the cap is handed out as it was written
// (with the room its growth left) and nothing is kept.
TEST(KeptBuffer, HoldsNoMoreThanTheLargestRecentValue) {
    const auto write = [](std::size_t name_bytes) {
        Sample s;
        s.name.assign(name_bytes, 'n');
        s.data = {1, 200, 3};
        auto bytes = to_cbor(s);
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or(Bytes{});
    };
    // A thread of its own: it starts with nothing kept, whatever ran before.
    std::thread([&] {
        EXPECT_EQ(kept_buffer_capacity(), 0u);
        write(10);
        write(1 << 20);  // the first large Sample here, or one after a small one
        for (int i = 0; i < 3; ++i) write(10);
        EXPECT_LE(kept_buffer_capacity(), KEPT_BUFFER_FLOOR);

        write(1 << 20);
        const Bytes large = write(1 << 20);
        EXPECT_EQ(large.capacity(), large.size());
        EXPECT_EQ(kept_buffer_capacity(), large.size());
        for (int i = 0; i < 10; ++i) write(10);
        write(20000);
        EXPECT_EQ(kept_buffer_capacity(), large.size());

        for (std::uint32_t i = 0; i < 2 * KEPT_BUFFER_WINDOW; ++i) write(10);
        EXPECT_EQ(kept_buffer_capacity(), KEPT_BUFFER_FLOOR);

        // A failed write gives the buffer back as well, fitted to what it wrote.
        write(5000);
        Sample bad;
        bad.name = std::string(5000, 'b') + "\xff";
        EXPECT_FALSE(to_cbor(bad).has_value());
        EXPECT_GT(kept_buffer_capacity(), 5000u);
        EXPECT_LT(kept_buffer_capacity(), 2 * KEPT_BUFFER_FLOOR);

        // A byte string, which is copied whole rather than checked byte by byte; the
        // second one surely goes through the kept buffer.
        const CborValue huge = CborValue::bytes(std::string(KEPT_BUFFER_CAP, 'h'));
        for (int i = 0; i < 2; ++i) EXPECT_GT(encode_value(huge).value_or(Bytes{}).size(), KEPT_BUFFER_CAP);
        EXPECT_EQ(kept_buffer_capacity(), 0u);
    }).join();
}

// A record whose writer writes another record whole, as a byte string: the inner writer
// borrows while the outer one holds the kept buffer, and both come out right.
struct Wrapped {
    Sample inner;
};
void cbor_write(CborWriter& w, const Wrapped& v) {
    const auto inner = to_cbor(v.inner);
    if (!inner) return w.fail_message(inner.error().display());
    w.byte_string(*inner);
}

TEST(KeptBuffer, AWriterInsideAnotherGetsABufferOfItsOwn) {
    std::thread([] {
        Wrapped w;
        w.inner.name.assign(100000, 'w');
        CborWriter expected;
        expected.byte_string(to_cbor(w.inner).value_or(Bytes{}));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(to_cbor(w).value_or(Bytes{}), expected.bytes());
            EXPECT_LE(kept_buffer_capacity(), expected.bytes().size());
        }
    }).join();
}

}  // namespace
}  // namespace morvane::schema_base::testing
