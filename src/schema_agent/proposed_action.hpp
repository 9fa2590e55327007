#pragma once
// The side effect an approval request proposes: one of 28 kinds of action, each with its
// own record, or a standing approval for repeated actions of one kind. The kinds' order
// is their index on the wire; a new kind goes at the end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "schema_agent/communication_actions.hpp"
#include "schema_agent/data_actions.hpp"
#include "schema_agent/infrastructure_actions.hpp"
#include "schema_agent/money_actions.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// Repeated actions of `target_action_type` up to `max_risk_level`, for `duration_hours`,
// optionally capped in number and total spend (a money amount as text).
struct RecurringApprovalAction {
    std::string target_action_type;
    std::int32_t max_risk_level = 0;
    std::uint32_t duration_hours = 0;
    std::optional<std::uint32_t> max_count;
    std::optional<std::string> max_total_spend;
    std::map<std::string, std::string> constraints;
    bool operator==(const RecurringApprovalAction&) const = default;
};
MORVANE_CBOR_DECLARE(RecurringApprovalAction);

namespace proposed_action {
// Every kind carries its record, so a bare kind name never reads.
struct Action : std::variant<SendEmailAction, HttpRequestAction, ShellCommandAction, FileWriteAction,
                             FileDeleteAction, GitCommitAction, GitPushAction, KubeApplyAction, DnsChangeAction,
                             PaymentAction, AccountRegistrationAction, ApiCallAction, MessageSendAction, CronJobAction,
                             SecretUpdateAction, CloudComputeAction, CryptoTradeAction, CryptoTransferAction,
                             DataExportAction, AccessGrantAction, SocialPostAction, RecurringApprovalAction,
                             KubeDeleteAction, DatabaseMutationAction, AgentSpawnAction, DataPurgeAction,
                             EvalRunAction, CustomAction> {
    using variant::variant;
    bool operator==(const Action& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(Action);
}  // namespace proposed_action

// No action when none is given; always written, null when absent.
struct ProposedAction {
    std::optional<proposed_action::Action> action;
    bool operator==(const ProposedAction&) const = default;
};
MORVANE_CBOR_DECLARE(ProposedAction);

}  // namespace morvane::schema_agent
