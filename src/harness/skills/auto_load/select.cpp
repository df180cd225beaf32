// Choosing the skill to load unasked.
#include "harness/skills/auto_load/select.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "harness/skills/auto_load/phrases.hpp"
#include "harness/skills/auto_load/prompt.hpp"

namespace quorvel::harness::skills::auto_load {

namespace select_detail {

// Picks at most one skill to load unasked and offers a test of its body. Each registered skill
// gets a rank from its mode, or from its name and description when no mode is set. choose_skill
// keeps those sharing the highest rank and succeeds only when exactly one is left. It does not run
// body_problem, so a caller has to ask for that check on the chosen skill.
bool describes_debugging(std::string_view description) {
    const std::string lower = quorvel::text::ascii_lower(description);
    return std::any_of(phrases::kDebuggingDescription.begin(), phrases::kDebuggingDescription.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// 2 for an opted-in skill, 1 for a known debugging workflow without a mode, 0 for none.
int priority(const Skill& skill) {
    switch (skill.auto_load) {
    case SkillAutoLoad::Debugging: return 2;
    case SkillAutoLoad::Off: return 0;
    case SkillAutoLoad::Unset: break;
    }
    const std::string_view name = skill.name;
    const std::size_t colon = name.rfind(':');
    const std::string_view base = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // The first name is compared without its qualifier, so "x:systematic-debugging" counts; the
    // second must match in full.
    const bool known = base == "systematic-debugging" || name == "quorvel-workflows:debug";
    return known && describes_debugging(skill.description) ? 1 : 0;
}

bool has_digit_argument(std::string_view body) {
    for (std::size_t at = body.find('$'); at != std::string_view::npos; at = body.find('$', at + 1))
        if (at + 1 < body.size() && body[at + 1] >= '0' && body[at + 1] <= '9') return true;
    return false;
}

}  // namespace select_detail

std::variant<SkillHandle, Reason> choose_skill(const SkillRegistry& registry) {
    std::vector<SkillHandle> best;
    int top = 0;
    for (SkillHandle& skill : registry::all_skills(registry)) {
        const int p = select_detail::priority(*skill);
        // Ranks 1, 2, 2 in turn: the first 2 clears the list, the second joins it, and the result
        // is ambiguous.
        if (p == 0 || p < top) continue;
        if (p > top) best.clear();
        top = p;
        best.push_back(std::move(skill));
    }
    if (best.empty()) return Reason::NoEligibleSkill;
    if (best.size() > 1) return Reason::AmbiguousSkills;
    return std::move(best.front());
}

std::optional<Reason> body_problem(const Skill& skill) {
    const std::string_view body = skill.body;
    // The order decides which reason is given: a body with both "!`" and "$1" reports
    // DynamicShell.
    if (body.find("!`") != std::string_view::npos) return Reason::DynamicShell;
    if (skill.args == SkillArgs::Required || body.find("$ARGUMENTS") != std::string_view::npos ||
        select_detail::has_digit_argument(body))
        return Reason::ArgumentsRequired;
    if (body.size() > kBodyLimit) return Reason::BodyBudget;
    return std::nullopt;
}

}  // namespace quorvel::harness::skills::auto_load
