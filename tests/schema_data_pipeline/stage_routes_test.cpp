// The stage reader's routes held to one another. The reference reads a stage entry as
// the reading rules state it: the generic value tree with sorted maps, written back and
// read as the wire record. The two readings with the sorted form written in one pass
// must give the same value, or the same error at the same position; the direct reading,
// wherever it reads, the same value and position, and it must read the stages that
// writers write. Whole dataflows (the fuzz seeds and random edits of them) read alike on
// the fast and the reference reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "canonical_cbor/support/corpus.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/reading_routes.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/support/large_dataflow.hpp"

namespace morvane::schema_data_pipeline::stage_routes_test {
namespace {

using schema_base::Bytes;
using schema_base::CborReader;
using schema_base::CborValue;
using schema_base::testing::hex;
using schema_base::testing::to_hex;

using Route = bool (*)(CborReader&, PipelineStage&);

struct StageRead {
    bool read = false;
    PipelineStage value;
    std::string written;  // the value's bytes, or the error's display text
    std::size_t position = 0;
};

StageRead read_by(Route route, const Bytes& input) {
    CborReader r(input);
    StageRead out;
    out.read = route(r, out.value);
    out.position = r.position();
    if (out.read) {
        const auto bytes = schema_base::to_cbor(out.value);
        out.written = bytes ? to_hex(*bytes) : "unwritable: " + bytes.error().display();
    } else {
        out.written = r.error().display();
    }
    return out;
}

// Holds the routes to the reference on one stage item; true when the direct one read it.
bool check_stage_routes(const Bytes& input) {
    SCOPED_TRACE(to_hex(input));
    const StageRead tree = read_by(&read_stage_by_tree, input);
    const StageRead sorted = read_by(&read_stage_sorted, input);
    EXPECT_EQ(sorted.read, tree.read);
    EXPECT_EQ(sorted.written, tree.written);
    if (sorted.read && tree.read) {
        EXPECT_TRUE(sorted.value == tree.value);
        EXPECT_EQ(sorted.position, tree.position);
    }
    const StageRead direct = read_by(&read_stage_direct, input);
    if (!direct.read) {
        EXPECT_EQ(direct.position, 0u) << "a declined direct reading must leave the reader where it was";
        return false;
    }
    EXPECT_TRUE(tree.read) << "read directly what the reference refuses with " << tree.written;
    EXPECT_TRUE(direct.value == tree.value);
    EXPECT_EQ(direct.written, tree.written);
    EXPECT_EQ(direct.position, tree.position);
    return true;
}

Bytes written_stage(const PipelineStage& stage) { return *schema_base::to_cbor(stage); }

TEST(StageRoutes, WrittenStagesOfEveryKindReadDirectly) {
    const Dataflow d = testing::large_dataflow(140);  // every kind ten times over
    std::size_t direct = 0;
    for (const PipelineStage& stage : d.stages) direct += check_stage_routes(written_stage(stage)) ? 1 : 0;
    EXPECT_EQ(direct, d.stages.size());
}

TEST(StageRoutes, FormsThatNeedTheSortedReading) {
    // Bayesian weights of a project stage are a text map: a byte-string key naming the
    // same text as a text key reads in key order, bytes first, so the text's value wins.
    const auto weights_stage = [] {
        const PipelineStage s{"p", PipelineOperation{std::in_place_index<PipelineOperation::Project>, testing::project(0)}};
        std::string h = to_hex(written_stage(s));
        const std::string single = "a2 61 61 01 68";  // {"a": 1, "verified": ...}
        const auto at = h.find(single);
        if (at != std::string::npos) h.replace(at, single.size(), "a3 61 61 01 41 61 02 68");
        return hex(h);
    };
    struct Case {
        const char* what;
        Bytes input;
        bool direct;
    };
    const std::string label = " 6b 73 74 61 67 65 5f 6c 61 62 65 6c ";  // "stage_label"
    const Case cases[] = {
        {"the written form, no operation", hex("a2" + label + "61 61 65 73 74 61 67 65 f6"), true},
        {"flat form under a second name", hex("a2" + label + "61 61 63 6d 61 70 a0"), true},
        {"array form", hex("82 61 61 f6"), true},
        {"empty map", hex("a0"), true},
        {"indefinite map and label", hex("bf" + label + "7f 61 61 ff 66 66 69 6c 74 65 72 a0 ff"), true},
        {"a key repeated verbatim keeps its last value", hex("a3" + label + "61 61" + label + "61 62 64 6c 69 6d 69 74 a0"),
         false},
        {"a tag around the stage", hex("c1 a1 66 66 69 6c 74 65 72 a0"), false},
        {"a tag inside an operation", hex("a1 65 6c 69 6d 69 74 a1 65 6c 69 6d 69 74 c1 05"), false},
        {"undefined leaves an operation absent", hex("a1 66 66 69 6c 74 65 72 f7"), false},
        {"undefined inside a skipped value", hex("a1 63 7a 7a 7a 81 f7"), false},
        {"a byte-string key beside its text in a text map", weights_stage(), false},
        {"two operations", hex("a2 66 66 69 6c 74 65 72 a0 65 6c 69 6d 69 74 a0"), false},
        {"both names of one field", hex("a2 69 74 72 61 6e 73 66 6f 72 6d a0 63 6d 61 70 a0"), false},
        {"a faulty value under the shorter name", hex("a2 69 74 72 61 6e 73 66 6f 72 6d a0 63 6d 61 70 05"), false},
        {"not a map", hex("05"), false},
        {"truncated", hex("a2" + label + "61"), false},
        {"invalid UTF-8 in a label", hex("a1" + label + "62 c3 28"), false},
        {"eighteen elements", hex("92 60 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_stage_routes(c.input), c.direct);
    }
    // The weights case is the one it claims to be: the text key's value is kept.
    const StageRead weights = read_by(&read_stage_sorted, weights_stage());
    ASSERT_TRUE(weights.read) << weights.written;
    const auto& project = *std::get<PipelineOperation::Project>(*weights.value.stage);
    EXPECT_EQ(project.expression->bayesian_score->weights.at("a"), 1u);
}

// The value written again with the freedoms a writer has and the sorted form takes away:
// entries shuffled, some repeated with another value first, heads in longer widths,
// indefinite lengths, tags, undefined for null, text keys as byte strings.
class Rewriter {
public:
    explicit Rewriter(std::uint32_t seed) : rng_(seed) {}

    Bytes operator()(const CborValue& v) {
        Bytes out;
        write(v, out);
        return out;
    }

private:
    bool one_in(unsigned n) { return rng_() % n == 0; }

    void head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
        if (one_in(300)) out.push_back(0xc1);  // a tag in front
        unsigned width = arg < 24 ? 0 : arg < 256 ? 1 : arg < 65536 ? 2 : arg < 4294967296ULL ? 3 : 4;
        if (one_in(12) && width < 4) ++width;
        if (width == 0) {
            out.push_back(static_cast<std::uint8_t>(major << 5 | arg));
            return;
        }
        const std::size_t n = std::size_t{1} << (width - 1);
        out.push_back(static_cast<std::uint8_t>(major << 5 | (23 + width)));
        for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
    }

    void write(const CborValue& v, Bytes& out) {
        using K = CborValue::Kind;
        switch (v.kind) {
            case K::Integer: head(out, v.negative ? 1 : 0, v.arg); break;
            case K::Text:
            case K::Bytes:
                head(out, v.kind == K::Text ? 3 : 2, v.str.size());
                out.insert(out.end(), v.str.begin(), v.str.end());
                break;
            case K::Null: out.push_back(one_in(60) ? 0xf7 : 0xf6); break;
            case K::Array: {
                const bool indefinite = one_in(15);
                if (indefinite) out.push_back(0x9f);
                else head(out, 4, v.items.size());
                for (const auto& e : v.items) write(e, out);
                if (indefinite) out.push_back(0xff);
                break;
            }
            case K::Map: {
                std::vector<const schema_base::CborEntry*> entries;
                for (const auto& e : v.entries) entries.push_back(&e);
                if (one_in(6)) std::shuffle(entries.begin(), entries.end(), rng_);
                std::vector<std::pair<const CborValue*, const CborValue*>> written;
                for (const auto* e : entries) {
                    if (one_in(80)) written.emplace_back(&e->key, &v.entries[rng_() % v.entries.size()].value);
                    written.emplace_back(&e->key, &e->value);
                }
                const bool indefinite = one_in(15);
                if (indefinite) out.push_back(0xbf);
                else head(out, 5, written.size());
                for (const auto& [key, value] : written) {
                    if (key->kind == K::Text && one_in(80)) {
                        CborValue bytes_key = *key;
                        bytes_key.kind = K::Bytes;
                        write(bytes_key, out);
                    } else {
                        write(*key, out);
                    }
                    write(*value, out);
                }
                if (indefinite) out.push_back(0xff);
                break;
            }
            default: {  // floats, booleans: as the value writer writes them
                const auto bytes = schema_base::encode_value(v);
                out.insert(out.end(), bytes->begin(), bytes->end());
            }
        }
    }

    std::mt19937 rng_;
};

TEST(StageRoutes, RandomRewritesOfWrittenStages) {
    const Dataflow d = testing::large_dataflow(56);
    Rewriter rewrite(20261214);
    std::size_t direct = 0, total = 0;
    for (int round = 0; round < 8; ++round) {
        for (const PipelineStage& stage : d.stages) {
            const auto tree = schema_base::decode_value(written_stage(stage), false);
            ASSERT_TRUE(tree.has_value());
            direct += check_stage_routes(rewrite(*tree)) ? 1 : 0;
            ++total;
        }
    }
    // Both routes have had their share.
    EXPECT_GT(direct, total / 5);
    EXPECT_LT(direct, total);
}

TEST(StageRoutes, DataflowsReadAlikeOnTheFastAndTheReferenceReading) {
    const auto seeds = canonical_cbor::testing::codec_corpus();
    for (const Bytes& seed : seeds) schema_base::testing::check_reading_routes<Dataflow>(seed);
    std::mt19937 rng(57);
    for (int i = 0; i < 4000; ++i) {
        schema_base::testing::check_reading_routes<Dataflow>(canonical_cbor::testing::mutated(seeds, rng));
        if (::testing::Test::HasFailure()) break;
    }
    schema_base::testing::check_reading_routes<Dataflow>(*schema_base::to_cbor(testing::large_dataflow(300)));
}

}  // namespace
}  // namespace morvane::schema_data_pipeline::stage_routes_test
