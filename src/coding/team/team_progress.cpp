// The role index of the team panel.
#include "coding/team/team_progress.hpp"

#include <array>

namespace quorvel::coding::team {

namespace team_progress_detail {
// The position is the value `role_index` returns, so inserting or reordering names changes the
// indexes the panel receives.
constexpr std::array<std::string_view, 14> kRoles{
    "planner",  "architect", "explorer",    "implementer", "rust",            "tui_ux",           "reviewer",
    "tester",   "debugger",  "security",    "performance", "docs_writer",     "release_manager",  "migration_compat"};
}  // namespace team_progress_detail

std::uint8_t role_index(std::string_view role) {
    // The match is exact, case included: "tester" gives 7, "Tester" falls through to the default.
    for (std::size_t i = 0; i < team_progress_detail::kRoles.size(); ++i)
        if (team_progress_detail::kRoles[i] == role) return static_cast<std::uint8_t>(i);
    // The position of "explorer" in `kRoles`; the two must move together.
    return 2;
}

}  // namespace quorvel::coding::team
