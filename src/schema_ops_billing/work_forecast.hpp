#pragma once
// The work and spend forecast of one workstream at one moment: observed work per ticket,
// the forecast of each ticket and of each recurring workstream, and the weekly budget of
// each provider backend and its accounts.
//
// Plain data: nothing here computes or checks a value. Every record has a default (a
// missing field takes it), skips keys that name no field and writes every field, absent
// optionals as null. An absent optional list and a present empty one are different
// values and each survives a round trip.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_ops_billing {

// One forecast quantity as its median and 80th-percentile estimates.
struct CostRange {
    double median = 0.0;
    double p80 = 0.0;
    bool operator==(const CostRange&) const = default;
};
MORVANE_CBOR_DECLARE(CostRange);

struct PlanCostRange {
    std::string backend;
    std::optional<CostRange> fraction;
    bool operator==(const PlanCostRange&) const = default;
};
MORVANE_CBOR_DECLARE(PlanCostRange);

// The share of one plan backend that a ticket's work drew.
struct PlanDrawdown {
    std::string backend;
    std::optional<double> fraction;
    std::int64_t weighted_tokens = 0;
    bool operator==(const PlanDrawdown&) const = default;
};
MORVANE_CBOR_DECLARE(PlanDrawdown);

// The observed work of one ticket.
struct WorkActual {
    std::string ticket_id;
    std::string workstream_id;
    std::int64_t requests = 0;
    std::int64_t turns = 0;
    std::int64_t weighted_tokens = 0;
    std::optional<std::int64_t> spend_microcents;
    std::int64_t elapsed_ms = 0;
    std::optional<std::int64_t> first_ms;
    std::optional<std::int64_t> last_ms;
    std::vector<PlanDrawdown> plans;
    bool complete = false;
    bool operator==(const WorkActual&) const = default;
};
MORVANE_CBOR_DECLARE(WorkActual);

struct TicketForecast {
    std::string ticket_id;
    std::uint64_t samples = 0;
    std::vector<std::string> comparable_ticket_ids;
    std::string cohort;
    std::optional<CostRange> weighted_tokens;
    std::optional<CostRange> spend_microcents;
    std::optional<CostRange> elapsed_ms;
    std::optional<CostRange> turns;
    std::vector<PlanCostRange> plans;
    bool operator==(const TicketForecast&) const = default;
};
MORVANE_CBOR_DECLARE(TicketForecast);

struct RecurringForecast {
    std::string workstream_id;
    std::uint64_t samples = 0;
    std::optional<double> requested_turns_per_week;
    std::optional<double> recommended_turns_per_week;
    std::optional<std::int64_t> minimum_interval_ms;
    std::vector<PlanCostRange> plans_per_turn;
    std::vector<PlanCostRange> plans_per_week;
    std::optional<std::string> title;
    std::optional<std::string> run_mode;
    std::optional<bool> enabled;
    std::optional<std::vector<PlanCostRange>> requested_plans_per_week;
    std::optional<std::vector<std::string>> limitations;
    bool operator==(const RecurringForecast&) const = default;
};
MORVANE_CBOR_DECLARE(RecurringForecast);

struct AccountWeekBudget {
    std::string account_label;
    double utilization = 0.0;
    std::int64_t reset_at_ms = 0;
    std::int64_t observed_at_ms = 0;
    std::optional<double> daily_drawdown_fraction;
    std::optional<std::int64_t> trend_span_ms;
    std::optional<std::int64_t> exhaustion_at_ms;
    std::optional<bool> exhausts_before_reset;
    bool operator==(const AccountWeekBudget&) const = default;
};
MORVANE_CBOR_DECLARE(AccountWeekBudget);

// How many workstreams a provider's forecast covers.
struct ForecastCoverage {
    std::uint64_t expected_workstreams = 0;
    std::uint64_t estimated_workstreams = 0;
    std::vector<std::string> missing_workstream_ids;
    bool operator==(const ForecastCoverage&) const = default;
};
MORVANE_CBOR_DECLARE(ForecastCoverage);

struct ProviderWeekBudget {
    std::string backend;
    std::string band;
    std::string reason;
    std::uint64_t accounts = 0;
    std::optional<double> used_plan_fraction;
    std::optional<double> allowance_plan_fraction;
    std::optional<double> forecast_plan_fraction;
    std::optional<std::int64_t> reset_at_ms;
    std::optional<ForecastCoverage> coverage;
    std::optional<CostRange> known_forecast_plan_fraction;
    std::optional<CostRange> forecast_pool_fraction;
    std::optional<CostRange> known_forecast_pool_fraction;
    std::optional<double> used_pool_fraction;
    std::optional<std::string> weekly_band;
    std::optional<std::vector<AccountWeekBudget>> weekly_accounts;
    bool operator==(const ProviderWeekBudget&) const = default;
};
MORVANE_CBOR_DECLARE(ProviderWeekBudget);

struct WorkstreamForecast {
    std::string workstream_id;
    std::int64_t as_of_ms = 0;
    std::int64_t since_ms = 0;
    double weekly_target_fraction = 0.0;
    std::vector<WorkActual> actuals;
    std::vector<TicketForecast> tickets;
    std::vector<RecurringForecast> recurring;
    std::vector<ProviderWeekBudget> providers;
    std::int64_t unattributed_requests = 0;
    std::vector<std::string> limitations;
    std::optional<std::string> admission_hold;
    std::optional<std::uint64_t> enabled_workstreams;
    std::optional<std::vector<WorkActual>> observed_workstreams_24h;
    std::optional<std::int64_t> owner_requests_24h;
    std::optional<std::int64_t> unattributed_requests_24h;
    std::optional<std::string> ledger_scope;
    bool operator==(const WorkstreamForecast&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamForecast);

}  // namespace morvane::schema_ops_billing
