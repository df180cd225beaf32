// Texts of an unavailable code rewind, and the ledger's replacement.
#include "capabilities/session/rewind_state.hpp"

#include "capabilities/session/rewind_error.hpp"

namespace quorvel::capabilities::session {

// Words the reason a session has no code rewind and replaces the ledger's points. Only an I/O
// failure puts its path before the text.
std::string RewindUnavailable::display() const {
    if (why == Why::disabled) return std::string(kCodeRewindDisabled);
    std::string detail = text;
    if (why == Why::io) detail = path.string() + ": " + text;
    return "Code Rewind unavailable (setup failed): " + detail;
}

namespace rewind {

Result<void> apply_points(const RewindFiles& files, RewindState& state, std::vector<RewindPoint> points) {
    // A failed write returns before the state changes, so memory keeps the old points.
    if (auto written = write_ledger(files.dir, files.session_id, points); !written)
        return ledger(written.error().message());
    state.points = std::move(points);
    return {};
}

}  // namespace rewind

}  // namespace quorvel::capabilities::session
