// What a front end's rewind exchanges with the runtime: the listing of rewind points with the
// reason code rewind is unavailable, and the open transaction that always gets finished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capabilities/session/rewind_points.hpp"
#include "coding/runtime/rewind_receipt.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

// Why code rewind is unavailable, as front ends show it.
struct CodeRewindNote {
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };
    struct NoPersistentSession {
        bool operator==(const NoPersistentSession&) const = default;
    };
    struct SetupFailed {
        std::string text;
        bool operator==(const SetupFailed&) const = default;
    };
    std::variant<Disabled, NoPersistentSession, SetupFailed> why;
    bool operator==(const CodeRewindNote&) const = default;
};

inline constexpr std::string_view kRewindNeedsPersistentSession = "rewind requires a persistent session";

std::string code_rewind_note_text(const CodeRewindNote& note);

struct RewindListing {
    std::vector<RewindPoint> points;
    std::optional<CodeRewindNote> note;  // none: code rewind is available
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
};

// What a rewind to a turn did.
struct RewindOutcome {
    RewindPoint point;
    std::vector<std::string> restored_files;
    std::optional<std::string> prompt;  // the taken-back prompt, to put back into the input line
    std::shared_ptr<const kernel::SessionSnapshot> snapshot;
    std::uint64_t generation = 0;
    bool code_only = false;
};

// The outcome byte of a finish: the rewind kept, undone after a failed conversation commit, or
// settled for a transaction nobody finished.
enum class FinishOutcome : std::uint8_t { Commit = 0, Compensation = 1, Recovery = 2 };
// "commit", "compensation", "recovery"
std::string_view finish_outcome_label(std::uint8_t outcome);

// The answer to a rewind checkpoint while the transaction is open. Released while it still holds
// its receipt, it sends the finish as a recovery through the runtime's own sender, with a reply
// nobody waits for: an abandoned transaction is always finished by the runtime.
class RewindTransaction {
public:
    RewindTransaction(RewindReceipt receipt, std::shared_ptr<RuntimeCommandSender> sender, std::uint64_t generation)
        : receipt_(std::move(receipt)), sender_(std::move(sender)), generation_(generation) {}
    RewindTransaction(const RewindTransaction&) = delete;
    RewindTransaction& operator=(const RewindTransaction&) = delete;
    ~RewindTransaction();

    const std::optional<RewindReceipt>& receipt() const { return receipt_; }
    std::optional<RewindReceipt> take_receipt() { return std::exchange(receipt_, std::nullopt); }
    std::uint64_t generation() const { return generation_; }

private:
    std::optional<RewindReceipt> receipt_;
    std::shared_ptr<RuntimeCommandSender> sender_;
    std::uint64_t generation_ = 0;
};

}  // namespace quorvel::coding::runtime
