/*
 * Ties the cost, forecast and budget records of work accounting to their CBOR field names. Nothing
 * is computed here: medians, fractions, bands and exhaustion times are plain stored values to
 * these tables, so keeping them consistent is up to the code that fills the records. Each entry
 * pairs a quoted wire name with a member pointer. A member can be renamed in C++ as long as its
 * string stays, and a new member is carried only once it has an entry.
 */
#include "schema_ops_billing/work_forecast.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_ops_billing {

// A pointer beside the wrong name still compiles when the types match, so swapping these two would
// exchange median and p80 without any error.
MORVANE_CBOR_DEFINE(CostRange, record<CostRange>("CostRange",
    field("median", &CostRange::median),
    field("p80", &CostRange::p80)));

MORVANE_CBOR_DEFINE(PlanCostRange, record<PlanCostRange>("PlanCostRange",
    field("backend", &PlanCostRange::backend),
    field("fraction", &PlanCostRange::fraction)));

// Repeats the backend and fraction names of PlanCostRange and adds weighted_tokens. The tables are
// separate, so renaming a shared field in one leaves the other as it was.
MORVANE_CBOR_DEFINE(PlanDrawdown, record<PlanDrawdown>("PlanDrawdown",
    field("backend", &PlanDrawdown::backend),
    field("fraction", &PlanDrawdown::fraction),
    field("weighted_tokens", &PlanDrawdown::weighted_tokens)));

// elapsed_ms is carried beside first_ms and last_ms, and no entry derives one from the others, so
// the code that fills the record has to set all three.
MORVANE_CBOR_DEFINE(WorkActual, record<WorkActual>("WorkActual",
    field("ticket_id", &WorkActual::ticket_id),
    field("workstream_id", &WorkActual::workstream_id),
    field("requests", &WorkActual::requests),
    field("turns", &WorkActual::turns),
    field("weighted_tokens", &WorkActual::weighted_tokens),
    field("spend_microcents", &WorkActual::spend_microcents),
    field("elapsed_ms", &WorkActual::elapsed_ms),
    field("first_ms", &WorkActual::first_ms),
    field("last_ms", &WorkActual::last_ms),
    field("plans", &WorkActual::plans),
    field("complete", &WorkActual::complete)));

// Turns, weighted tokens, spend, elapsed time and plans have the same wire names as in WorkActual,
// so a forecast can be set beside an actual name by name. samples and comparable_ticket_ids are
// separate entries, and nothing in the table ties one to the other.
MORVANE_CBOR_DEFINE(TicketForecast, record<TicketForecast>("TicketForecast",
    field("ticket_id", &TicketForecast::ticket_id),
    field("samples", &TicketForecast::samples),
    field("comparable_ticket_ids", &TicketForecast::comparable_ticket_ids),
    field("cohort", &TicketForecast::cohort),
    field("weighted_tokens", &TicketForecast::weighted_tokens),
    field("spend_microcents", &TicketForecast::spend_microcents),
    field("elapsed_ms", &TicketForecast::elapsed_ms),
    field("turns", &TicketForecast::turns),
    field("plans", &TicketForecast::plans)));

// Requested and recommended turns are separate fields, and plan use appears per turn, per week and
// per week as requested. The table does not multiply them out, so changing a turn rate leaves the
// weekly figures as they were until they are set again.
MORVANE_CBOR_DEFINE(RecurringForecast, record<RecurringForecast>("RecurringForecast",
    field("workstream_id", &RecurringForecast::workstream_id),
    field("samples", &RecurringForecast::samples),
    field("requested_turns_per_week", &RecurringForecast::requested_turns_per_week),
    field("recommended_turns_per_week", &RecurringForecast::recommended_turns_per_week),
    field("minimum_interval_ms", &RecurringForecast::minimum_interval_ms),
    field("plans_per_turn", &RecurringForecast::plans_per_turn),
    field("plans_per_week", &RecurringForecast::plans_per_week),
    field("title", &RecurringForecast::title),
    field("run_mode", &RecurringForecast::run_mode),
    field("enabled", &RecurringForecast::enabled),
    field("requested_plans_per_week", &RecurringForecast::requested_plans_per_week),
    field("limitations", &RecurringForecast::limitations)));

// exhausts_before_reset is a field of its own although both times it compares by name are carried
// too; code that changes reset_at_ms or exhaustion_at_ms has to refresh the flag as well.
MORVANE_CBOR_DEFINE(AccountWeekBudget, record<AccountWeekBudget>("AccountWeekBudget",
    field("account_label", &AccountWeekBudget::account_label),
    field("utilization", &AccountWeekBudget::utilization),
    field("reset_at_ms", &AccountWeekBudget::reset_at_ms),
    field("observed_at_ms", &AccountWeekBudget::observed_at_ms),
    field("daily_drawdown_fraction", &AccountWeekBudget::daily_drawdown_fraction),
    field("trend_span_ms", &AccountWeekBudget::trend_span_ms),
    field("exhaustion_at_ms", &AccountWeekBudget::exhaustion_at_ms),
    field("exhausts_before_reset", &AccountWeekBudget::exhausts_before_reset)));

// The missing ids are carried beside the expected and estimated figures, with no entry that makes
// the three agree.
MORVANE_CBOR_DEFINE(ForecastCoverage, record<ForecastCoverage>("ForecastCoverage",
    field("expected_workstreams", &ForecastCoverage::expected_workstreams),
    field("estimated_workstreams", &ForecastCoverage::estimated_workstreams),
    field("missing_workstream_ids", &ForecastCoverage::missing_workstream_ids)));

// Plan fractions and pool fractions run in parallel under close names: used, forecast and known
// forecast exist for both, allowance for plans alone. band and accounts have weekly_ counterparts
// in the same way. Check each string against its member when editing, since a crossed pair of
// equal type compiles.
MORVANE_CBOR_DEFINE(ProviderWeekBudget, record<ProviderWeekBudget>("ProviderWeekBudget",
    field("backend", &ProviderWeekBudget::backend),
    field("band", &ProviderWeekBudget::band),
    field("reason", &ProviderWeekBudget::reason),
    field("accounts", &ProviderWeekBudget::accounts),
    field("used_plan_fraction", &ProviderWeekBudget::used_plan_fraction),
    field("allowance_plan_fraction", &ProviderWeekBudget::allowance_plan_fraction),
    field("forecast_plan_fraction", &ProviderWeekBudget::forecast_plan_fraction),
    field("reset_at_ms", &ProviderWeekBudget::reset_at_ms),
    field("coverage", &ProviderWeekBudget::coverage),
    field("known_forecast_plan_fraction", &ProviderWeekBudget::known_forecast_plan_fraction),
    field("forecast_pool_fraction", &ProviderWeekBudget::forecast_pool_fraction),
    field("known_forecast_pool_fraction", &ProviderWeekBudget::known_forecast_pool_fraction),
    field("used_pool_fraction", &ProviderWeekBudget::used_pool_fraction),
    field("weekly_band", &ProviderWeekBudget::weekly_band),
    field("weekly_accounts", &ProviderWeekBudget::weekly_accounts)));

// since_ms and as_of_ms travel with the figures, so a reader can tell which times they were
// recorded with. unattributed_requests and unattributed_requests_24h are distinct entries, and one
// must not be read in place of the other.
MORVANE_CBOR_DEFINE(WorkstreamForecast, record<WorkstreamForecast>("WorkstreamForecast",
    field("workstream_id", &WorkstreamForecast::workstream_id),
    field("as_of_ms", &WorkstreamForecast::as_of_ms),
    field("since_ms", &WorkstreamForecast::since_ms),
    field("weekly_target_fraction", &WorkstreamForecast::weekly_target_fraction),
    field("actuals", &WorkstreamForecast::actuals),
    field("tickets", &WorkstreamForecast::tickets),
    field("recurring", &WorkstreamForecast::recurring),
    field("providers", &WorkstreamForecast::providers),
    field("unattributed_requests", &WorkstreamForecast::unattributed_requests),
    field("limitations", &WorkstreamForecast::limitations),
    field("admission_hold", &WorkstreamForecast::admission_hold),
    field("enabled_workstreams", &WorkstreamForecast::enabled_workstreams),
    field("observed_workstreams_24h", &WorkstreamForecast::observed_workstreams_24h),
    field("owner_requests_24h", &WorkstreamForecast::owner_requests_24h),
    field("unattributed_requests_24h", &WorkstreamForecast::unattributed_requests_24h),
    field("ledger_scope", &WorkstreamForecast::ledger_scope)));

}  // namespace morvane::schema_ops_billing
