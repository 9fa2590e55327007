// Writes the seeds of every codec root from the tests' sample records:
//   record_codec_fuzz_seeds DIR
// For each root, "<root>-default" holds its default record and "<root>-full" one with
// its fields set; a few roots get more (the dataflow's stage kinds, an event per payload
// family). Each file is the entry's selector byte followed by the record's bytes. Seeds
// that do not come from a record (the test records', the generic value's, findings) are
// kept in the corpus by hand.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "fuzz/entries.hpp"
#include "primary_key/support/key_samples.hpp"
#include "schema_agent/support/root_samples.hpp"
#include "schema_base/base/keys.hpp"
#include "schema_base/support/test_records.hpp"
#include "schema_data_pipeline/support/binding_sample.hpp"
#include "schema_data_pipeline/support/large_dataflow.hpp"
#include "schema_tx/support/core_samples.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;

fs::path out_dir;

// The stage kinds of the sample dataflow's repeating mix.
constexpr std::size_t STAGE_KINDS = 14;

template <class T>
void seed(const char* variant, const T& value) {
    const auto want = schema_base::codec_root<T>().to_cbor;
    const auto all = fuzz::entries();
    std::size_t at = 0;
    while (at < all.size() && (all[at].raw != nullptr || all[at].root.codec.to_cbor != want)) ++at;
    const auto bytes = schema_base::to_cbor(value);
    if (at == all.size() || !bytes) {
        std::fprintf(stderr, "no entry for a %s seed, or it does not write\n", variant);
        std::exit(1);
    }
    const fs::path path = out_dir / (std::string(all[at].name) + "-" + variant);
    std::ofstream out(path, std::ios::binary);
    out.put(static_cast<char>(at));
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

template <class T>
void seeds(const T& full) {
    seed("default", T{});
    seed("full", full);
}

template <class Family, class Payloads>
void event_seeds(const char* family, Payloads payloads) {
    for (auto& payload : payloads) {
        const std::string variant = std::string(family) + "-" + std::to_string(payload.index());
        seed(variant.c_str(), schema_tx::testing::full_event(
                                  schema_tx::StandardData{schema_tx::Standard{Family{std::move(payload)}}}));
    }
}

template <class... A>
std::integral_constant<std::size_t, sizeof...(A)> alternatives(const std::variant<A...>&);

// The request with each kind of proposed action in turn, each action its default.
template <std::size_t... I>
void action_seeds(schema_agent::ApprovalRequest request, std::index_sequence<I...>) {
    using schema_agent::proposed_action::Action;
    ((request.action = schema_agent::ProposedAction{Action{std::in_place_index<I>}},
      seed(("action-" + std::to_string(I)).c_str(), request)),
     ...);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    fs::create_directories(out_dir);

    // The value of the base records' conformance row.
    seeds(schema_base::PublicKey{{1}, -3, {2}});

    seeds(primary_key::testing::full_element().dataset_reference.value());
    seeds(primary_key::testing::full_key());

    seeds(schema_tx::Transaction{{schema_tx::testing::every_field_event(), schema_tx::OperationEvent{}},
                                 schema_tx::testing::full_shielded()});
    seeds(schema_tx::testing::every_field_event());
    // An event for each payload of each family, so that every variant is a seed away.
    event_seeds<schema_tx::CoreData>("core", schema_tx::testing::core_payloads());
    event_seeds<schema_tx::FinanceData>("finance", schema_tx::testing::finance_payloads());
    event_seeds<schema_tx::PortfolioData>("portfolio", schema_tx::testing::portfolio_payloads());
    event_seeds<schema_tx::StakeData>("stake", schema_tx::testing::stake_payloads());

    // A dataflow with its source, sink and overlays, then one for each stage kind: each
    // alone keeps the seeds small.
    using schema_data_pipeline::testing::large_dataflow;
    seeds(large_dataflow(1));
    for (std::size_t kind = 1; kind < STAGE_KINDS; ++kind) {
        auto dataflow = large_dataflow(kind + 1);
        dataflow.stages.erase(dataflow.stages.begin(), dataflow.stages.end() - 1);
        seed(("stage-" + std::to_string(kind)).c_str(), dataflow);
    }
    seeds(schema_data_pipeline::testing::full_binding());

    schema_agent::testing::for_each_root_sample([](const auto& value) {
        seeds(value);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, schema_agent::ApprovalRequest>) {
            using Action = schema_agent::proposed_action::Action;
            constexpr std::size_t kinds = decltype(alternatives(std::declval<const Action&>()))::value;
            action_seeds(value, std::make_index_sequence<kinds>{});
        }
    });

    // The test records' defaults; their other seeds are kept by hand.
    using namespace schema_base::testing;
    seed("default", Sample{});
    seed("default", Options{});
    seed("default", Expr{});
    seed("default", Shape{});
    seed("default", StrictPair{});
    return 0;
}
