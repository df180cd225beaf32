// Display and debug texts of runtime errors and of the reasons a runtime has no provider.
#include "coding/runtime/runtime_error.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

// Builds runtime errors through their named factories and compares each one's number, display text
// and debug text with a table. The second test covers the reasons for having no provider: their
// texts, and the single byte that carries a reason to a handle. Both tests pin exact wording and
// numbering, so a reworded message or a reordered enumerator shows up here. No state is shared
// between the tests.
TEST(RuntimeErrorText, EveryVariantDisplaysAndDebugsItsPayload) {
    struct Case {
        RuntimeError error;
        // Compared with the number behind kind(). The rows run from 0 to 17 in order, so an
        // enumerator inserted in the middle shifts the later ones and fails their rows.
        std::uint8_t tag;
        const char* display;
        const char* debug;
    };
    // Display shows a text payload as it is, while debug puts it in quotes and escapes the quotes
    // inside it. For say "no" the display has no backslashes, and the debug form has one before
    // each inner quote.
    const Case cases[] = {
        {RuntimeError::goal_unavailable("no goal"), 0, "no goal", R"(GoalUnavailable("no goal"))"},
        {RuntimeError::busy(), 1, "coding runtime is busy", "Busy"},
        {RuntimeError::cancelled(), 2, "coding runtime operation was cancelled", "Cancelled"},
        {RuntimeError::session_in_use("s-1"), 3, "session s-1 is already in use by another runtime",
         R"(SessionInUse { id: "s-1" })"},
        {RuntimeError::stale_request(42), 4, "runtime request 42 is stale", "StaleRequest { id: 42 }"},
        {RuntimeError::no_pending_policy_intervention(), 5, "no security policy intervention is pending",
         "NoPendingPolicyIntervention"},
        {RuntimeError::invalid_policy_recovery_action(), 6, "security policy recovery action is not available",
         "InvalidPolicyRecoveryAction"},
        {RuntimeError::delivery_failed(), 7, "kernel command delivery failed", "DeliveryFailed"},
        {RuntimeError::command_refused("say \"no\""), 8, "say \"no\"", R"(CommandRefused("say \"no\""))"},
        {RuntimeError::unavailable(), 9, "coding runtime is unavailable", "Unavailable"},
        {RuntimeError::provider_unavailable(ProviderUnavailableReason::AuthenticationRequired), 10,
         "provider unavailable: provider authentication required — run /login",
         "ProviderUnavailable(AuthenticationRequired)"},
        {RuntimeError::snapshot_unavailable("gone"), 11, "snapshot unavailable: gone", R"(SnapshotUnavailable("gone"))"},
        {RuntimeError::session_reference_unavailable("x"), 12, "session reference unavailable: x",
         R"(SessionReferenceUnavailable("x"))"},
        {RuntimeError::reconfigure_failed("bad"), 13, "runtime reconfiguration failed: bad",
         R"(ReconfigureFailed("bad"))"},
        {RuntimeError::invalid_working_directory("no dir"), 14, "no dir", R"(InvalidWorkingDirectory("no dir"))"},
        {RuntimeError::undo_out_of_range(5, 2), 15, "cannot undo prompt 5; only 2 user prompts are available",
         "UndoOutOfRange { requested: 5, available: 2 }"},
        {RuntimeError::rewind_point_unavailable(7), 16, "rewind point for turn 7 is unavailable",
         "RewindPointUnavailable { turn_id: 7 }"},
        {RuntimeError::code_rewind_unavailable("off"), 17, "code rewind is unavailable: off",
         R"(CodeRewindUnavailable("off"))"},
    };
    for (const Case& c : cases) {
        // Adds the debug text to a failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(RuntimeErrorText, ProviderReasonsAndTheHandlesProviderByte) {
    EXPECT_EQ(provider_unavailable_text(ProviderUnavailableReason::NotConfigured),
              "no provider configured — run /login or /provider");
    EXPECT_EQ(provider_unavailable_text(ProviderUnavailableReason::UnsupportedBuild),
              "this build cannot access the Verrow gateway — use an official build or switch provider");
    EXPECT_EQ(provider_state_of(std::nullopt), 0);
    // Zero is taken by "no reason", so a reason is stored as its own number plus one: 0, 1 and 2
    // become 1, 2 and 3. Decoding has to undo that shift exactly.
    for (std::uint8_t reason = 0; reason < 3; ++reason) {
        const auto r = static_cast<ProviderUnavailableReason>(reason);
        EXPECT_EQ(provider_state_of(r), reason + 1);
        EXPECT_EQ(reason_from_provider_state(provider_state_of(r)), r);
    }
    EXPECT_EQ(reason_from_provider_state(0), std::nullopt);
    // Four is the first byte past the last reason. It decodes to nothing, as zero does, and not to
    // an enumerator that has no name.
    EXPECT_EQ(reason_from_provider_state(4), std::nullopt);
}

}  // namespace
}  // namespace quorvel::coding::runtime
