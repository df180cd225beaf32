// RuntimeError, the error every request to a coding runtime can answer, and why a runtime has no provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

// The handle's provider byte stores the reason plus 1, 0 meaning a provider is available.
enum class ProviderUnavailableReason : std::uint8_t {
    NotConfigured = 0,
    AuthenticationRequired = 1,
    UnsupportedBuild = 2,
};

// "no provider configured — run /login or /provider" and the like.
std::string_view provider_unavailable_text(ProviderUnavailableReason reason);
// "NotConfigured", "AuthenticationRequired", "UnsupportedBuild".
std::string_view provider_unavailable_name(ProviderUnavailableReason reason);
// The reason a provider byte holds (byte - 1); none for 0 or an unknown byte.
std::optional<ProviderUnavailableReason> reason_from_provider_state(std::uint8_t state);
std::uint8_t provider_state_of(std::optional<ProviderUnavailableReason> reason);

class RuntimeError {
public:
    // The tag byte of each variant.
    enum class Kind : std::uint8_t {
        GoalUnavailable = 0,
        Busy = 1,
        Cancelled = 2,
        SessionInUse = 3,
        StaleRequest = 4,
        NoPendingPolicyIntervention = 5,
        InvalidPolicyRecoveryAction = 6,
        DeliveryFailed = 7,
        CommandRefused = 8,
        Unavailable = 9,
        ProviderUnavailable = 10,
        SnapshotUnavailable = 11,
        SessionReferenceUnavailable = 12,
        ReconfigureFailed = 13,
        InvalidWorkingDirectory = 14,
        UndoOutOfRange = 15,
        RewindPointUnavailable = 16,
        CodeRewindUnavailable = 17,
    };

    static RuntimeError goal_unavailable(std::string text) { return {Kind::GoalUnavailable, std::move(text)}; }
    static RuntimeError busy() { return RuntimeError(Kind::Busy); }
    static RuntimeError cancelled() { return RuntimeError(Kind::Cancelled); }
    static RuntimeError session_in_use(std::string id) { return {Kind::SessionInUse, std::move(id)}; }
    static RuntimeError stale_request(std::uint64_t id) { return {Kind::StaleRequest, {}, id}; }
    static RuntimeError no_pending_policy_intervention() { return RuntimeError(Kind::NoPendingPolicyIntervention); }
    static RuntimeError invalid_policy_recovery_action() { return RuntimeError(Kind::InvalidPolicyRecoveryAction); }
    static RuntimeError delivery_failed() { return RuntimeError(Kind::DeliveryFailed); }
    static RuntimeError command_refused(std::string text) { return {Kind::CommandRefused, std::move(text)}; }
    static RuntimeError unavailable() { return RuntimeError(Kind::Unavailable); }
    static RuntimeError provider_unavailable(ProviderUnavailableReason reason) {
        RuntimeError e(Kind::ProviderUnavailable);
        e.reason_ = reason;
        return e;
    }
    static RuntimeError snapshot_unavailable(std::string text) { return {Kind::SnapshotUnavailable, std::move(text)}; }
    static RuntimeError session_reference_unavailable(std::string text) {
        return {Kind::SessionReferenceUnavailable, std::move(text)};
    }
    static RuntimeError reconfigure_failed(std::string text) { return {Kind::ReconfigureFailed, std::move(text)}; }
    static RuntimeError invalid_working_directory(std::string text) {
        return {Kind::InvalidWorkingDirectory, std::move(text)};
    }
    static RuntimeError undo_out_of_range(std::uint64_t requested, std::uint64_t available) {
        return {Kind::UndoOutOfRange, {}, requested, available};
    }
    static RuntimeError rewind_point_unavailable(std::uint64_t turn_id) {
        return {Kind::RewindPointUnavailable, {}, turn_id};
    }
    static RuntimeError code_rewind_unavailable(std::string text) {
        return {Kind::CodeRewindUnavailable, std::move(text)};
    }

    Kind kind() const { return kind_; }
    // The payload text of the text variants, the session id of SessionInUse; empty otherwise.
    const std::string& text() const { return text_; }
    // StaleRequest's id, UndoOutOfRange's requested count, RewindPointUnavailable's turn id.
    std::uint64_t first_number() const { return first_; }
    std::uint64_t second_number() const { return second_; }
    ProviderUnavailableReason reason() const { return reason_; }

    // What every front end shows: "coding runtime is busy", "session x is already in use by another runtime".
    std::string display() const;
    // The variant by name with its payload: `Busy`, `CommandRefused("x")`,
    // `UndoOutOfRange { requested: 5, available: 2 }`.
    std::string debug() const;

    bool operator==(const RuntimeError&) const = default;

private:
    explicit RuntimeError(Kind kind) : kind_(kind) {}
    RuntimeError(Kind kind, std::string text, std::uint64_t first = 0, std::uint64_t second = 0)
        : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

    Kind kind_;
    std::string text_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    ProviderUnavailableReason reason_ = ProviderUnavailableReason::NotConfigured;
};

}  // namespace quorvel::coding::runtime
