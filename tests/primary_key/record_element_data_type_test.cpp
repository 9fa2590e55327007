// Record kinds: every defined code with its name, and the codes that name no kind.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include "primary_key/record_element_data_type.hpp"

namespace morvane::primary_key {
namespace {

// "code name" pairs of every kind, in code order.
constexpr const char* KINDS = R"(
0 TransactionRecordElement 1 Transfer 2 Dataflow 3 Generic 4 ObservationMetadata 5 OperationEvent
100 BinanceLsr 101 BinanceFunding 102 BinanceDepth 103 BinanceKline 104 BinanceTicker 105 BinanceOi
110 DeribitOptions 120 Mempool 121 EthGas 130 DefiLlama 131 DefiLlamaProtocol 132 DefiLlamaStable
140 MacroIndicator 141 ForexEquity 142 MacroEvent 150 FearGreed 151 Gdelt 160 MiningWeather
170 BitstampTrade 200 GkMarketChart 201 GkOhlc 202 GkCoinMarket 203 GkGlobal 204 GkDerivative
205 GkSparkline 206 GkCoinDetail 220 CgOhlc 221 CgLiquidation 222 CgLsr 223 CgVolume
224 CgWhaleAlert 225 CgWhalePosition 226 CgDaily 240 NsSmartMoneyNetflow 241 NsSmartMoneyHolding
242 NsSmartMoneyHistorical 243 NsDexTrade 244 NsPerpTrade 245 NsTokenScreener 246 NsPerpScreener
247 NsFlowIntelligence 260 CrCoinHistorical 261 CrMarketSnapshot 262 CrGlobalMetrics
263 CrMarketTicker 264 CrCurrencyMetrics 270 CryptoQuantDaily 280 Santiment 281 SantimentDaily
300 VeloFutures 301 VeloSpot 302 VeloOptions 303 VeloBasis 304 VeloCaps 305 VeloTerms
320 HyperliquidL2 321 HyperliquidTrade 322 HyperliquidCandle 323 HlNodeFill 324 HlNodeFillAddr
325 HlNodeTrade 326 HyperliquidWsTrade 400 RealEstateListing 401 RedfinMarketStats
402 PropertyAssessorRecord 410 BreachCredential 411 BreachGeneric 450 OsintUsername 451 OsintEmail
452 OsintDomain 453 OsintPhone 454 OsintWebCrawl 455 OsintFileMeta 456 OsintHttpProbe 457 OsintWhois
458 OsintWayback 459 OsintQuery 460 OsintQueryResponse 500 IdentityPerson 501 IdentityLink
502 IdentityRelationship 503 IdentityBehavioralEvent 504 IdentitySignal 520 ApprovalRecord
521 ApprovalDecisionRecord 522 ApprovalExecutionRecord 530 KanbanTask 540 ConversationMessage
541 ConversationRecord 542 ConversationMessageUser 543 ConversationMessageAiResponse
544 ConversationMessageGateway 545 ConversationMessageClaudeFsnotify 546 ConversationMessageOpencode
547 ConversationMessageCodex 548 ConversationEventAggregated 549 ConversationMessageDispatchAck
550 FeedSentiment 551 ConversationMessageMorvaneTui 552 MorvaneTuiWorkspaceEvent
553 MorvaneTuiCredential 554 MorvaneTuiCredentialAuditEvent 556 MorvaneTuiSettingsEvent
557 MorvaneTuiOutboxEvent 558 ConversationMessageExtracted 559 ConversationCallMetadata
560 StreamEventCompile 561 StreamEventKernel 562 StreamEventShadowGit 563 StreamEventTaskChange
564 StreamEventScheduledJob 565 StreamEventLlmCall 566 StreamEventLlmUsageSummary
567 StreamEventTmuxSession 568 StreamWorkstreamSummary 569 StreamDispatchQueueEvent
570 StreamNotification 580 VisualTestRecord 590 TmuxPaneCapture 591 WorkdirDiff
600 InterpActivationCapture 601 InterpSaeCheckpoint 602 InterpSaeAttribution 700 DataIngestionRecord
710 ToolPolicySet 711 ToolPolicyRetentionSet 712 ToolPolicyAllowlistCapSet
713 TenantProvisionCommand 714 TenantSuspendCommand 715 TenantDeleteCommand
716 TenantRepoOnboardCommand 717 TenantAgentSpawnCommand 718 TenantLifecycleStatusEvent
719 TenantAuditLogEntry 720 TenantDeleteDryRunReport 721 TenantAddMemberCommand
722 TenantRemoveMemberCommand 723 TenantRotateMemberKeyCommand 730 PublicMirrorHealthEvent
731 SmokeGateResult 732 UiE2eHealthEvent 740 StripeWebhookEvent 741 BillingSubscriptionEvent
742 VoiceUsageEvent 743 BillingCreditEvent 744 TenantLlmRequest 745 VoiceCloneArtifact
750 UserConfigUpdate 760 GiteaPullRequestEvent 770 DpodEnvironment 771 DpodInstance 772 RunnerPool
773 CiJobCost 780 EgressGatewayPolicySet 790 TenantE2eHealthEvent 800 ConversationUserPresence
801 StreamModeStateRow 802 StreamInboundDispatchRow 803 StreamQueuedMessageRow 810 DpodUserConfig
811 DpodPodState 812 AgentConfigOverride 820 UserConversationProfile 821 ConversationSegment
822 ConversationStoreIndexEntry 823 ConversationInjectionReceipt 830 Ticket 831 TicketComment
840 Binding 850 ClaudeJsonlLine 851 ClaudeMessage 852 ClaudeSession 853 ClaudeTranscriptCursor
854 ConversationPrRecord 855 SessionLifecycleEvent 856 ConversationInjectLog
857 ConversationSegmentIndex 858 DispatchIdempotencyClaim 859 UiMockPageloadEvent
860 ConversationSummary 861 GiteaCiRun 862 GiteaCiJob 863 GitHubPullRequestEvent 864 GiteaWebhookRaw
865 GitHubWebhookRaw 866 GiteaReviewEvent 867 PrOrchestratorAction 868 PublishVerdict 870 EntityOp
871 EntityEdge 872 EntityExternalRefState 873 EntityClockState 874 EntitySyncBinding
875 EntitySyncCursor 876 AgentNote 880 DaqSourceProvenance 881 ConversationCompactionSummary
882 RawIngestionRecord 883 ConversationMessageSummary 884 ConversationMetricsRollup 890 HumanQuery
891 AgentDecision 892 QueryClassPolicy 893 CodeSymbolSummary 894 CodeFileSummary 895 ReviewFinding
896 ReviewConvention 897 ReviewAreaRisk 898 ReviewTriageDecision 899 ReviewRecord
900 AgentControlCommand 901 AgentControlAck 902 TrajectoryOutcome 903 SearchEvent
904 FixerTriageDecision 905 DpodSlotBinding 906 HumanTask 907 AgentWorkflowRunRequest
908 AgentWorkflowCommand 909 AgentWorkflowEvent 910 AgentWorkflowRunState
911 AgentWorkflowExecutorPresence 912 AgentWorkflowLease 913 DeviceLogRecord
914 ConversationSearchIndex 915 QueryFingerprintTelemetry 916 DatasetLineage 917 AgentRuntimeRequest
918 AgentRuntimePresence 919 ExecutionOperationRequest 920 ExecutionOperationEvent
921 ExecutionOperationState 922 ExecutionOperationCancelRequest 923 ExecutionOperationLease
924 ExecutionWorkspaceHead 925 ExecutorHarnessRun 926 ReviewSessionCost 927 ExpertConsultRecord
928 ProjectBudgetConfig 929 CiCompletion 930 ConfigDriftEvent 931 ClusterNode
932 AgentWorkspacePrompt 933 ClusterPod 934 DispatchRoutingEvidence 935 TuiRuntimeEvent
943 EvalRunRecord
)";

// The table stands apart from the library's own definitions, so adding, renaming or removing a
// kind means changing both, and a new or removed kind also changes the two counts below.
TEST(RecordElementDataType, EveryDefinedCodeHasItsKindAndName) {
    // Reading with >> skips blanks and newlines, so the table's line breaks and its empty first
    // line mean nothing. A name must therefore contain no blank.
    std::istringstream in(KINDS);
    std::int32_t code;
    std::string name;
    // A set serves two purposes: a code listed twice is counted once, which the size check
    // reveals, and the sweep below can ask quickly whether a code is listed.
    std::set<std::int32_t> codes;
    // The loop ends at the first pair it cannot read. That is normal at the end of the text, but a
    // stray word where a number belongs would stop it just the same, with the remaining kinds left
    // untested; the size check after the loop catches this.
    while (in >> code >> name) {
        const auto kind = try_record_element_data_type(code);
        // ASSERT, because the lines below use *kind, which needs a successful lookup. The code is
        // printed since nothing else says which row failed.
        ASSERT_TRUE(kind) << code;
        // Going from code to kind and back must return the same number, so two codes cannot share
        // one kind.
        EXPECT_EQ(code_of(*kind), code);
        EXPECT_EQ(as_str_name(*kind), name) << code;
        // as_str and as_str_name are separate calls for the same name and must agree on every
        // listed kind.
        EXPECT_EQ(as_str(*kind), name);
        codes.insert(code);
    }
    // Guards the table itself: a loop that stopped early or a repeated code would leave fewer than
    // 253 entries.
    EXPECT_EQ(codes.size(), 253u);
    // Guards the library's side. The loop has found 253 distinct codes to be defined, so a kind
    // added to the library and its count but not to the table makes this fail, even when its code
    // lies outside the sweep below.
    EXPECT_EQ(RECORD_ELEMENT_DATA_TYPE_COUNT, 253u);

    // Every other code, inside the blocks' gaps and around them, names no kind.
    for (std::int32_t c = -1000; c <= 2000; ++c) {
        // The sweep covers 3001 codes, both ends included. Skipping the 253 listed ones leaves
        // 2748 that must be refused, among them single holes such as 555 and longer ones such as
        // 936 to 942.
        if (codes.contains(c)) continue;
        const auto kind = try_record_element_data_type(c);
        // Stops here if a code is wrongly accepted, because error() needs a failed lookup.
        ASSERT_FALSE(kind) << c;
        EXPECT_EQ(kind.error(), c);
    }
}

TEST(RecordElementDataType, UnknownCodesComeBackUnchanged) {
    // Most of these sit at edges: 6 follows the first block, 99 comes just before 100, 555 is the
    // hole between 554 and 556, 936 follows 935, 944 follows the last code, and -1 precedes the
    // first. The two limits of the type lie far outside the sweep above and would upset a lookup
    // that does arithmetic on the code before checking its range.
    for (const std::int32_t c : {555, 6, 99, 936, 944, -1, std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::min()}) {
        const auto kind = try_record_element_data_type(c);
        ASSERT_FALSE(kind) << c;
        // The error is the rejected number itself, not 0 or a clamped value, so a caller can still
        // report what it was given.
        EXPECT_EQ(kind.error(), c);
    }
    // Zero is a real kind, so a lookup must not take it for "nothing found". The readable key text
    // names an undefined code as code 0, which means 0 and 555 can be told apart here but not
    // there.
    EXPECT_EQ(try_record_element_data_type(0), RecordElementDataType::TransactionRecordElement);
    // 943 is the highest code and stands alone behind the gap 936 to 942. A range that ended with
    // the run before it, at 935, would lose this kind.
    EXPECT_EQ(try_record_element_data_type(943), RecordElementDataType::EvalRunRecord);
    EXPECT_EQ(try_record_element_data_type(935), RecordElementDataType::TuiRuntimeEvent);
    // The size counts characters without a terminating null: 12 + 7 + 6 + 8 for the four words
    // makes 33.
    EXPECT_EQ(as_str_name(RecordElementDataType::ConversationMessageClaudeFsnotify).size(), 33u);
    EXPECT_EQ(as_str_name(RecordElementDataType::Gdelt), "Gdelt");
}

}  // namespace
}  // namespace morvane::primary_key
