/*
 * Builds CBOR inputs by hand from a case value's own encoding and checks what reading them gives.
 * The record check round-trips the value first, then cuts its map into key and value slices and
 * joins them again as altered maps and arrays. The union check does the same with the payload of a
 * one-entry map. Inputs are read through read_both_ways, and a failed ASSERT ends the function it
 * stands in, so later steps can build on earlier results.
 */
#include "schema_base/support/conformance.hpp"

#include <cctype>

namespace morvane::schema_base::testing {

// Gives an empty list for anything but a definite-length map, and also when an entry can't be
// skipped, so partial entries are never returned. An empty map gives the same result.
std::vector<std::pair<Bytes, Bytes>> map_entries(const Bytes& bytes) {
    CborReader r(bytes);
    Item head;
    std::vector<std::pair<Bytes, Bytes>> out;
    if (!r.next(head) || head.kind != ItemKind::Map || head.indefinite) return out;
    for (std::uint64_t i = 0; i < head.arg; ++i) {
        // The slices come from reader positions around each skip. For a1 61 78 01 the key runs
        // from 1 to 3 (61 78) and the value from 3 to 4 (01).
        const std::size_t k = r.position();
        if (!r.skip()) return {};
        const std::size_t v = r.position();
        if (!r.skip()) return {};
        out.emplace_back(Bytes(bytes.begin() + k, bytes.begin() + v), Bytes(bytes.begin() + v, bytes.begin() + r.position()));
    }
    return out;
}

// Writes only the type and count, so the caller must append exactly the announced items: major 5
// with 2 gives a2, which needs two keys and two values.
Bytes head_bytes(std::uint8_t major, std::uint64_t arg) {
    CborWriter w;
    w.head(major, arg);
    return w.take();
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string from_cbor_key_name(const Bytes& key) {
    CborReader r(key);
    Item it;
    if (!r.next(it)) return {};
    return std::string(it.str);
}

namespace {

// `from_cbor`, with the reference reading held to the same result.
CodecResult<HeldRecord> read_both_ways(const RecordOps& ops, const Bytes& input) {
    check_reading_routes(ops, input);
    return ops.read(input, Reading::Fast);
}

}  // namespace

void check_conformance(const HeldConformanceCase& c) {
    const RecordOps& ops = c.value.ops();
    SCOPED_TRACE(c.expected);
    const auto bytes = to_cbor(c.value);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    const auto back = read_both_ways(ops, *bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.value) << "round trip changed the value";
    const auto again = to_cbor(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_hex(*again), to_hex(*bytes)) << "writing the read value gave other bytes";

    const auto entries = map_entries(*bytes);
    // The inputs below reuse these entries, and the array form goes by position, so a field left
    // out here would move the values after it to the wrong place.
    ASSERT_EQ(entries.size(), c.fields) << "the case value must write every field";

    // Empty map and empty array.
    for (const char* empty : {"a0", "80", "bf ff", "9f ff"}) {
        const auto r = read_both_ways(ops, hex(empty));
        // The first hex digit gives the type: a and b are maps, 8 and 9 arrays. With all_optional
        // set and defaulted not, a0 and bf ff must read as the default while 80 and 9f ff must
        // fail.
        const bool is_map = empty[0] != '8' && empty[0] != '9';
        if (c.defaulted || (c.all_optional && is_map)) {
            ASSERT_TRUE(r.has_value()) << empty << ": " << r.error().display();
            EXPECT_TRUE(*r == c.default_value) << empty << " is not the default record";
        } else {
            EXPECT_FALSE(r.has_value()) << empty << " read without its required fields";
        }
    }

    // A key that names no field, holding a nested value.
    {
        Bytes input = head_bytes(5, entries.size() + 1);
        for (const auto& [k, v] : entries) input = concat({input, k, v});
        // The value is an array holding a map, {"x": []}, and a tagged null, so skipping it has to
        // follow nesting and a tag; stopping too early would leave bytes that spoil the read.
        input = concat({input, hex("6d 6e 6f 5f 73 75 63 68 5f 66 69 65 6c 64"), hex("82 a1 61 78 80 c1 f6")});
        const auto r = read_both_ways(ops, input);
        if (c.strict) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with("unknown field `no_such_field`, expected "))
                << r.error().display();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(*r == c.value);
        }
    }

    if (!entries.empty()) {
        const auto& [key, value] = entries.front();
        const auto name = from_cbor_key_name(key);
        // Index 00 names the first field just as its text key does, so both repeats must report
        // the same name. The duplicate must be reported even if other required fields are absent
        // from this two-entry map.
        for (const Bytes& second_key : {key, hex("00")}) {
            const auto r = read_both_ways(ops, concat({head_bytes(5, 2), key, value, second_key, value}));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "duplicate field `" + name + "`");
        }
    }

    {
        const auto r = read_both_ways(ops, hex("f5"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid type: boolean `true`, expected " + c.expected);
    }

    // Array form: the values in declaration order read like the map; one more fails.
    {
        Bytes array = head_bytes(4, entries.size());
        for (const auto& [k, v] : entries) array = concat({array, v});
        const auto r = read_both_ways(ops, array);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(*r == c.value);

        Bytes longer = head_bytes(4, entries.size() + 1);
        for (const auto& [k, v] : entries) longer = concat({longer, v});
        // Taken before the extra item is added, so it is that item's offset. With one field whose
        // value is 0c, the input is 82 0c 00 and the error must name offset 2.
        const std::size_t surplus_at = longer.size();
        longer = concat({longer, hex("00")});
        const auto too_long = read_both_ways(ops, longer);
        ASSERT_FALSE(too_long.has_value());
        EXPECT_EQ(too_long.error().display(), "trailing data at offset " + std::to_string(surplus_at));
    }

    // The function casts this untyped pointer back to the row's record type, so the value and the
    // function must come from the same type.
    c.check_canonical_routes(c.value.get());
}

void check_union_conformance(const RecordOps& ops, const std::vector<HeldUnionVariantCase>& variants) {
    const std::size_t n = variants.size();
    // Builds the list as the error text spells it: `A` for one variant, `A` or `B` for two, one of
    // `A`, `B`, `C` for three.
    std::string names = n > 2 ? "one of " : "";
    for (std::size_t i = 0; i < n; ++i) {
        names += (i == 0 ? "" : n == 2 ? " or " : ", ") + ("`" + variants[i].name + "`");
    }
    const auto text = [](const std::string& s) { return hex(text_hex(s)); };
    // An ASSERT in here leaves only the lambda, so the checks after a failed call still run.
    const auto fails = [&ops](const Bytes& input, const std::string& error) {
        const auto r = read_both_ways(ops, input);
        ASSERT_FALSE(r.has_value()) << "read although it should fail with: " << error;
        EXPECT_EQ(r.error().display(), error);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = variants[i];
        SCOPED_TRACE(c.name);
        // The loop counter serves below as the variant's wire index, so samples out of order would
        // test the wrong key.
        ASSERT_EQ(c.index, i) << "one sample per variant, in index order";
        const auto bytes = to_cbor(c.sample);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        const Bytes head = concat({hex("a1"), text(c.name)});
        // Guards the slices below, which would run past the end if the output were shorter than
        // the head. For a variant named Ab the head is a1 62 41 62 and the payload starts at
        // offset 4.
        ASSERT_GT(bytes->size(), head.size());
        ASSERT_EQ(to_hex(Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(head.size()))), to_hex(head));
        const Bytes payload(bytes->begin() + static_cast<std::ptrdiff_t>(head.size()), bytes->end());
        const Bytes index = head_bytes(0, i);

        // The payload bytes stay the same in each form, so a different result can only come from
        // the wrapping.
        for (const Bytes& form : {*bytes, concat({hex("82"), text(c.name), payload}),
                                  concat({hex("9f"), text(c.name), payload, hex("ff")}),
                                  concat({hex("a1"), index, payload})}) {
            const auto r = read_both_ways(ops, form);
            ASSERT_TRUE(r.has_value()) << to_hex(form) << ": " << r.error().display();
            EXPECT_TRUE(*r == c.sample) << to_hex(form) << " read another value";
        }
        fails(text(c.name), "invalid type: unit variant, expected newtype variant");
        fails(index, "invalid type: unit variant, expected newtype variant");
        const Bytes short_form = concat({hex("81"), text(c.name)});
        // The name itself is complete, so the error points at the end of the input: 81 62 41 62
        // gives offset 4.
        fails(short_form, "array too short at offset " + std::to_string(short_form.size()));
        fails(concat({head, hex("f6")}), "invalid type: null, expected " + c.expected);

        // Needs a name that starts with a letter; otherwise nothing changes and the input is the
        // valid form. The casts matter because the cctype functions are undefined for negative
        // char values.
        std::string other_case = c.name;
        other_case[0] = static_cast<char>(std::islower(static_cast<unsigned char>(other_case[0]))
                                              ? std::toupper(static_cast<unsigned char>(other_case[0]))
                                              : std::tolower(static_cast<unsigned char>(other_case[0])));
        fails(concat({hex("a1"), text(other_case), payload}),
              "unknown variant `" + other_case + "`, expected " + names);
    }
    // The count is the first index out of range: two variants give a1 02 a0 and the range 0 <= i <
    // 2.
    fails(concat({hex("a1"), head_bytes(0, n), hex("a0")}),
          "invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " + std::to_string(n));
}

}  // namespace morvane::schema_base::testing
