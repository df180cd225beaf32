// Display and debug texts of RuntimeError and ProviderUnavailableReason.
#include "coding/runtime/runtime_error.hpp"

#include "base/debug_quote.hpp"

namespace quorvel::coding::runtime {

// Turns runtime errors and provider reasons into text, and packs a provider reason into one byte
// and back. display() builds the sentence for people and debug() the variant name with its
// payload; both switch on the kind and read just the fields that kind's factory filled. For an
// unavailable provider they pass the reason on, display() to the sentence lookup and debug() to
// the name lookup. A new kind therefore needs a case in display(), in debug() if it carries a
// payload, and in the name table.
std::string_view provider_unavailable_text(ProviderUnavailableReason reason) {
    switch (reason) {
        case ProviderUnavailableReason::NotConfigured:
            return "no provider configured — run /login or /provider";
        case ProviderUnavailableReason::AuthenticationRequired:
            return "provider authentication required — run /login";
        case ProviderUnavailableReason::UnsupportedBuild:
            return "this build cannot access the Verrow gateway — use an official build or switch provider";
    }
    // Reached just by a value outside the enumerators, such as one cast from a stray byte. With no
    // default label, a compiler can warn when a new reason has no case.
    return {};
}

std::string_view provider_unavailable_name(ProviderUnavailableReason reason) {
    switch (reason) {
        case ProviderUnavailableReason::NotConfigured: return "NotConfigured";
        case ProviderUnavailableReason::AuthenticationRequired: return "AuthenticationRequired";
        case ProviderUnavailableReason::UnsupportedBuild: return "UnsupportedBuild";
    }
    return {};
}

std::optional<ProviderUnavailableReason> reason_from_provider_state(std::uint8_t state) {
    // The bound 3 is the highest reason plus 1: byte 3 gives UnsupportedBuild and byte 4 gives
    // none. A new reason needs the bound raised, or its byte would read the same as an available
    // provider.
    if (state == 0 || state > 3) return std::nullopt;
    return static_cast<ProviderUnavailableReason>(state - 1);
}

std::uint8_t provider_state_of(std::optional<ProviderUnavailableReason> reason) {
    // The inverse of the function above: AuthenticationRequired is 1 and becomes 2, and no reason
    // becomes 0. Adding 1 promotes the byte to int, hence the outer cast back.
    return reason ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*reason) + 1) : std::uint8_t{0};
}

std::string RuntimeError::display() const {
    switch (kind_) {
        case Kind::GoalUnavailable:
        case Kind::CommandRefused:
        // These three show their text bare, with no prefix, so whoever creates the error has to
        // pass a complete message.
        case Kind::InvalidWorkingDirectory: return text_;
        case Kind::Busy: return "coding runtime is busy";
        case Kind::Cancelled: return "coding runtime operation was cancelled";
        case Kind::SessionInUse: return "session " + text_ + " is already in use by another runtime";
        case Kind::StaleRequest: return "runtime request " + std::to_string(first_) + " is stale";
        case Kind::NoPendingPolicyIntervention: return "no security policy intervention is pending";
        case Kind::InvalidPolicyRecoveryAction: return "security policy recovery action is not available";
        case Kind::DeliveryFailed: return "kernel command delivery failed";
        case Kind::Unavailable: return "coding runtime is unavailable";
        case Kind::ProviderUnavailable:
            return "provider unavailable: " + std::string(provider_unavailable_text(reason_));
        case Kind::SnapshotUnavailable: return "snapshot unavailable: " + text_;
        case Kind::SessionReferenceUnavailable: return "session reference unavailable: " + text_;
        case Kind::ReconfigureFailed: return "runtime reconfiguration failed: " + text_;
        case Kind::UndoOutOfRange:
            // The first number is the requested prompt and the second the available count, so 5
            // and 2 give "cannot undo prompt 5; only 2 user prompts are available".
            return "cannot undo prompt " + std::to_string(first_) + "; only " + std::to_string(second_) +
                   " user prompts are available";
        case Kind::RewindPointUnavailable:
            return "rewind point for turn " + std::to_string(first_) + " is unavailable";
        case Kind::CodeRewindUnavailable: return "code rewind is unavailable: " + text_;
    }
    return {};
}

namespace runtime_error_detail {
std::string_view runtime_error_name(RuntimeError::Kind kind) {
    using K = RuntimeError::Kind;
    switch (kind) {
        case K::GoalUnavailable: return "GoalUnavailable";
        case K::Busy: return "Busy";
        case K::Cancelled: return "Cancelled";
        case K::SessionInUse: return "SessionInUse";
        case K::StaleRequest: return "StaleRequest";
        case K::NoPendingPolicyIntervention: return "NoPendingPolicyIntervention";
        case K::InvalidPolicyRecoveryAction: return "InvalidPolicyRecoveryAction";
        case K::DeliveryFailed: return "DeliveryFailed";
        case K::CommandRefused: return "CommandRefused";
        case K::Unavailable: return "Unavailable";
        case K::ProviderUnavailable: return "ProviderUnavailable";
        case K::SnapshotUnavailable: return "SnapshotUnavailable";
        case K::SessionReferenceUnavailable: return "SessionReferenceUnavailable";
        case K::ReconfigureFailed: return "ReconfigureFailed";
        case K::InvalidWorkingDirectory: return "InvalidWorkingDirectory";
        case K::UndoOutOfRange: return "UndoOutOfRange";
        case K::RewindPointUnavailable: return "RewindPointUnavailable";
        case K::CodeRewindUnavailable: return "CodeRewindUnavailable";
    }
    return {};
}
}  // namespace runtime_error_detail

// The payload's shape picks the form: a lone text goes quoted in parentheses, while ids and counts
// go in braces with their field names.
std::string RuntimeError::debug() const {
    std::string name(runtime_error_detail::runtime_error_name(kind_));
    switch (kind_) {
        case Kind::GoalUnavailable:
        case Kind::CommandRefused:
        case Kind::SnapshotUnavailable:
        case Kind::SessionReferenceUnavailable:
        case Kind::ReconfigureFailed:
        case Kind::InvalidWorkingDirectory:
        case Kind::CodeRewindUnavailable: return name + "(" + debug_quoted(text_) + ")";
        case Kind::ProviderUnavailable:
            return name + "(" + std::string(provider_unavailable_name(reason_)) + ")";
        case Kind::SessionInUse: return name + " { id: " + debug_quoted(text_) + " }";
        case Kind::StaleRequest: return name + " { id: " + std::to_string(first_) + " }";
        case Kind::UndoOutOfRange:
            return name + " { requested: " + std::to_string(first_) + ", available: " + std::to_string(second_) +
                   " }";
        case Kind::RewindPointUnavailable: return name + " { turn_id: " + std::to_string(first_) + " }";
        // Taken by the six variants without a payload, such as Busy. A new variant that carries
        // one would also land here and print its name alone, and the default label keeps the
        // compiler from warning about it.
        default: return name;
    }
}

}  // namespace quorvel::coding::runtime
