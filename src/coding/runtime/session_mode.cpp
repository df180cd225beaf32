// Session mode names and switches.
#include "coding/runtime/session_mode.hpp"

#include <array>

#include "coding/parts/runtime_parts.hpp"

namespace quorvel::coding::runtime {

namespace session_mode_detail {
// Maps session modes to names, bytes and three shared atomic switches. The position of each name
// is the numeric value of its mode, so this array and the enum must keep the same order and
// length. Build has no switch of its own: it is what remains when the other three are off or
// absent.
constexpr std::array<std::string_view, 4> kModeNames{"build", "accept-edits", "auto", "plan"};
}  // namespace session_mode_detail

std::string_view mode_name(SessionMode mode) {
    return session_mode_detail::kModeNames.at(static_cast<std::size_t>(mode));
}

std::optional<SessionMode> session_mode_from_byte(std::uint8_t byte) {
    // The bound comes from the name table: with four names, 3 gives plan and 4 gives none.
    if (byte >= session_mode_detail::kModeNames.size()) return std::nullopt;
    return static_cast<SessionMode>(byte);
}

SessionMode current_mode(const parts::RuntimeParts& parts) {
    const auto on = [](const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); };
    if (on(parts.plan_mode)) return SessionMode::plan;
    if (on(parts.auto_mode)) return SessionMode::auto_;
    if (on(parts.accept_edits_mode)) return SessionMode::accept_edits;
    return SessionMode::build;
}

void set_mode_flags(const parts::RuntimeParts& parts, SessionMode mode) {
    // A switch that is absent is skipped, so asking for plan without a plan switch turns the
    // others off and reads back as build.
    if (parts.plan_mode) parts.plan_mode->store(mode == SessionMode::plan);
    if (parts.auto_mode) parts.auto_mode->store(mode == SessionMode::auto_);
    if (parts.accept_edits_mode) parts.accept_edits_mode->store(mode == SessionMode::accept_edits);
}

}  // namespace quorvel::coding::runtime
