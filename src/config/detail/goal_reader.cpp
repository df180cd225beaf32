// Readers of [goal], [skills], [compaction] and [modes].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

#include <limits>

namespace quorvel::config::detail {
namespace {

// Reads the goal, skills, compaction and modes sections, with the innermost tables defined first
// because the outer ones refer to them. A nested record is read by a lambda that calls read_record
// again and assigns the finished record whole. Whether an unknown key is refused is set per
// record, so a parent and its child can differ.
const Field<GoalLongWaitConfig> kLongWaitFields[] = {
    {"max_attempts", u32<&GoalLongWaitConfig::max_attempts>},
    {"max_elapsed_secs", u64<&GoalLongWaitConfig::max_elapsed_secs>},
    {"interval_secs", u64<&GoalLongWaitConfig::interval_secs>},
};

const Field<GoalRecoveryConfig> kRecoveryFields[] = {
    {"long_wait", [](const Value& v, GoalRecoveryConfig& r, const Ctx& c) {
         // The whole record is replaced, so keys absent from a written long_wait table take the
         // defaults of GoalLongWaitConfig.
         r.long_wait = read_record<GoalLongWaitConfig>(v, {"GoalLongWaitConfig", kLongWaitFields, /*refuse_unknown=*/true}, c);
     }},
    {"max_attempts", u32<&GoalRecoveryConfig::max_attempts>},
    {"max_elapsed_secs", u64<&GoalRecoveryConfig::max_elapsed_secs>},
    {"base_delay_secs", u64<&GoalRecoveryConfig::base_delay_secs>},
    {"max_delay_secs", u64<&GoalRecoveryConfig::max_delay_secs>},
    {"evaluator_max_attempts", u32<&GoalRecoveryConfig::evaluator_max_attempts>},
    {"evaluator_timeout_secs", u64<&GoalRecoveryConfig::evaluator_timeout_secs>},
};

const Field<GoalConfig> kGoalFields[] = {
    {"recovery", [](const Value& v, GoalConfig& r, const Ctx& c) {
         // Unknown keys are refused from here down, while the enclosing GoalConfig leaves that
         // flag off.
         r.recovery = read_record<GoalRecoveryConfig>(v, {"GoalRecoveryConfig", kRecoveryFields, /*refuse_unknown=*/true}, c);
     }},
};

const Field<SkillsConfig> kSkillsFields[] = {
    {"extra_dirs", text_list<&SkillsConfig::extra_dirs>},
};

const Field<CompactionConfig> kCompactionFields[] = {
    {"token_limit", [](const Value& v, CompactionConfig& r, const Ctx& c) {
         // The range is checked on the 64-bit value before the cast, so nothing is cut off: 0 is
         // refused, 4294967295 is accepted and 4294967296 is refused. The quoted type name is what
         // the error says was expected.
         r.token_limit = static_cast<std::uint32_t>(
             read_unsigned(v, c, 1, std::numeric_limits<std::uint32_t>::max(), "a nonzero u32"));
     }},
};

const Field<ModeModelBinding> kBindingFields[] = {
    {"model", text<&ModeModelBinding::model>},
    {"reasoning_effort", text<&ModeModelBinding::reasoning_effort>},
};

// Shared by both modes, so `plan` and `build` accept the same keys and refuse the same unknown
// ones.
ModeModelBinding read_binding(const Value& v, const Ctx& c) {
    return read_record<ModeModelBinding>(v, {"ModeModelBinding", kBindingFields, /*refuse_unknown=*/true}, c);
}

const Field<ModeModels> kModesFields[] = {
    {"plan", [](const Value& v, ModeModels& r, const Ctx& c) { r.plan = read_binding(v, c); }},
    {"build", [](const Value& v, ModeModels& r, const Ctx& c) { r.build = read_binding(v, c); }},
};

}  // namespace

GoalConfig read_goal(const Value& value, const Ctx& ctx) {
    return read_record<GoalConfig>(value, {"GoalConfig", kGoalFields}, ctx);
}

SkillsConfig read_skills(const Value& value, const Ctx& ctx) {
    // Without refuse_unknown, a stray key is noted only when the context collects unknown keys.
    return read_record<SkillsConfig>(value, {"SkillsConfig", kSkillsFields}, ctx);
}

CompactionConfig read_compaction(const Value& value, const Ctx& ctx) {
    return read_record<CompactionConfig>(value, {"CompactionConfig", kCompactionFields, /*refuse_unknown=*/true}, ctx);
}

ModeModels read_modes(const Value& value, const Ctx& ctx) {
    return read_record<ModeModels>(value, {"ModeModels", kModesFields, /*refuse_unknown=*/true}, ctx);
}

}  // namespace quorvel::config::detail
