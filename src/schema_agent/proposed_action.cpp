/*
 * Defines the codecs for the proposal wrapper, the choice among action kinds and the standing
 * approval. A `ProposedAction` holds at most one `Action`, whose index selects the record that
 * carries the details.
 */
#include "schema_agent/proposed_action.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// An absent `max_count` means no cap in number, while 0 is a present cap, so the two must not be
// merged.
MORVANE_CBOR_DEFINE(RecurringApprovalAction, record<RecurringApprovalAction>("RecurringApprovalAction",
    field("target_action_type", &RecurringApprovalAction::target_action_type),
    field("max_risk_level", &RecurringApprovalAction::max_risk_level),
    field("duration_hours", &RecurringApprovalAction::duration_hours),
    field("max_count", &RecurringApprovalAction::max_count),
    field("max_total_spend", &RecurringApprovalAction::max_total_spend),
    field("constraints", &RecurringApprovalAction::constraints)));

namespace proposed_action {
// Each number must equal the position of its type in the `std::variant` list in the header: 7 is
// `KubeApplyAction`, 22 is `KubeDeleteAction`. Inserting a kind in the middle would shift later
// ones and make existing data decode as another kind.
MORVANE_CBOR_DEFINE(Action, variants<Action>("Action",
    newtype<0>("SendEmail"),
    newtype<1>("HttpRequest"),
    newtype<2>("ShellCommand"),
    newtype<3>("FileWrite"),
    newtype<4>("FileDelete"),
    newtype<5>("GitCommit"),
    newtype<6>("GitPush"),
    newtype<7>("KubeApply"),
    newtype<8>("DnsChange"),
    newtype<9>("Payment"),
    newtype<10>("AccountRegistration"),
    newtype<11>("ApiCall"),
    newtype<12>("MessageSend"),
    newtype<13>("CronJob"),
    newtype<14>("SecretUpdate"),
    newtype<15>("CloudCompute"),
    newtype<16>("CryptoTrade"),
    newtype<17>("CryptoTransfer"),
    newtype<18>("DataExport"),
    newtype<19>("AccessGrant"),
    newtype<20>("SocialPost"),
    newtype<21>("RecurringApproval"),
    newtype<22>("KubeDelete"),
    newtype<23>("DatabaseMutation"),
    newtype<24>("AgentSpawn"),
    newtype<25>("DataPurge"),
    newtype<26>("EvalRun"),
    newtype<27>("Custom")));
}  // namespace proposed_action

MORVANE_CBOR_DEFINE(ProposedAction, record<ProposedAction>("ProposedAction",
    field("action", &ProposedAction::action)));

}  // namespace morvane::schema_agent
