#pragma once
// Values for the transaction core: one payload per variant of the core, finance,
// portfolio and stake unions (in index order, every record with all its fields set),
// events that carry them, and a transaction that reaches every variant.

#include <cstdint>
#include <optional>
#include <vector>

#include "schema_data_pipeline/support/large_dataflow.hpp"
#include "schema_tx/core/transaction.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx::testing {

inline DynamicData full_dynamic_data() { return DynamicData{"type.example/Note", {1, 0x18, 0xff}, hash_of(3), "cbor"}; }

inline schema_observation::ObservationMetadata sample_observation() {
    return schema_observation::ObservationMetadata{key_at(11), 1, 2, std::nullopt, 3, std::nullopt, 4};
}

// A dataflow with a stage of each of the first few kinds, a source, a sink and overlays.
inline schema_data_pipeline::Dataflow sample_dataflow() { return schema_data_pipeline::testing::large_dataflow(3); }

inline std::vector<Core> core_payloads() {
    return {Core{full_transfer()},       Core{full_escrow()},         Core{sample_dataflow()},
            Core{full_record_element()}, Core{sample_observation()}, Core{full_dynamic_data()}};
}

// A book order priced by a curve, so the curve and its buckets are present too.
inline BookOrder curve_order() {
    BookOrder order = full_order();
    order.limit_strategy = LimitStrategy{LimitPrice{full_curve()}};
    return order;
}

inline std::vector<Finance> finance_payloads() {
    return {Finance{curve_order()},
            Finance{BookOrderMatch{OrderKey{key_at(12), key_at(13), 1}, OrderKey{key_at(14), key_at(15), 2}}},
            Finance{Fulfillment{key_at(16), key_at(17), key_at(18), 3}},
            Finance{Swap{full_transfer(), full_transfer(), key_at(19), "0xabc"}},
            Finance{SwapFulfillment{hash_of(4), "external-1", key_at(20)}}};
}

inline std::vector<Portfolio> portfolio_payloads() { return {Portfolio{full_declaration()}, Portfolio{full_target()}}; }

inline std::vector<Stake> stake_payloads() {
    return {Stake{StakeDeclaration{full_escrow(), -3}}, Stake{StakeWithdrawal{key_at(21), full_escrow()}}};
}

// An event holding `data`, with every other field set.
inline OperationEvent full_event(StandardData data) {
    return OperationEvent{key_at(30), -1, 2, key_at(31), proof_with(5), std::move(data), std::vector<std::uint8_t>{}};
}

// An event with every field set, its payload a stake declaration.
inline OperationEvent every_field_event() { return full_event(StandardData{Standard{StakeData{stake_payloads()[0]}}}); }

// One event per variant of the core, finance, portfolio and stake unions (so through every
// variant of `Standard`), the first with every field set, and a shielded part.
inline Transaction every_variant_transaction() {
    Transaction tx;
    const auto add = [&](Standard standard) {
        OperationEvent event;
        event.operation_type = static_cast<std::int32_t>(tx.operation_events.size());
        event.enriched_data = StandardData{std::move(standard)};
        tx.operation_events.push_back(std::move(event));
    };
    for (auto& c : core_payloads()) add(CoreData{std::move(c)});
    for (auto& f : finance_payloads()) add(FinanceData{std::move(f)});
    for (auto& p : portfolio_payloads()) add(PortfolioData{std::move(p)});
    for (auto& s : stake_payloads()) add(StakeData{std::move(s)});
    tx.operation_events.front() = full_event(*tx.operation_events.front().enriched_data);
    tx.operation_events.front().enriched_data_bytes = {7, 200};
    tx.shielded_transaction = full_shielded();
    return tx;
}

}  // namespace morvane::schema_tx::testing
