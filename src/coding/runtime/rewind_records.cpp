// Code rewind notes, finish labels and the recovery sent by an abandoned rewind transaction.
#include "coding/runtime/rewind_records.hpp"

namespace quorvel::coding::runtime {

std::string code_rewind_note_text(const CodeRewindNote& note) {
    if (std::holds_alternative<CodeRewindNote::Disabled>(note.why))
        return std::string(capabilities::session::kCodeRewindDisabled);
    if (std::holds_alternative<CodeRewindNote::NoPersistentSession>(note.why))
        return std::string(kRewindNeedsPersistentSession);
    // std::get relies on SetupFailed being the only alternative left; a new one without its own
    // branch above would make it throw.
    return "Code Rewind unavailable (setup failed): " + std::get<CodeRewindNote::SetupFailed>(note.why).text;
}

std::string_view finish_outcome_label(std::uint8_t outcome) {
    switch (outcome) {
        case 0: return "commit";
        case 1: return "compensation";
        // Any byte above 1 reads as recovery, matching the default branch of finalize_transaction.
        default: return "recovery";
    }
}

RewindTransaction::~RewindTransaction() {
    // take_receipt empties the optional, so a transaction whose receipt was taken sends nothing
    // here. The recovery finish is accepted even if the runtime's generation has changed since.
    if (!receipt_ || !sender_) return;
    auto [reply, ignored] = async::make_oneshot<RuntimeAnswer<void>>();
    command::FinishRewind finish{generation_, static_cast<std::uint8_t>(FinishOutcome::Recovery),
                                 std::make_shared<const RewindReceipt>(std::move(*receipt_)), std::move(reply)};
    (void)sender_->try_send(RuntimeCommand{std::move(finish)});
}

}  // namespace quorvel::coding::runtime
