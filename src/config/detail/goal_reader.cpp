// Readers of [goal], [skills], [compaction] and [modes].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

#include <limits>

namespace quorvel::config::detail {
namespace {

using W = GoalLongWaitConfig;
const Field<W> kLongWaitFields[] = {
    {"max_attempts", u32<&W::max_attempts>},
    {"max_elapsed_secs", u64<&W::max_elapsed_secs>},
    {"interval_secs", u64<&W::interval_secs>},
};

using R = GoalRecoveryConfig;
const Field<R> kRecoveryFields[] = {
    {"long_wait", [](const Value& v, R& r, const Ctx& c) {
         r.long_wait = read_record<W>(v, {"GoalLongWaitConfig", kLongWaitFields, /*refuse_unknown=*/true}, c);
     }},
    {"max_attempts", u32<&R::max_attempts>},
    {"max_elapsed_secs", u64<&R::max_elapsed_secs>},
    {"base_delay_secs", u64<&R::base_delay_secs>},
    {"max_delay_secs", u64<&R::max_delay_secs>},
    {"evaluator_max_attempts", u32<&R::evaluator_max_attempts>},
    {"evaluator_timeout_secs", u64<&R::evaluator_timeout_secs>},
};

using G = GoalConfig;
const Field<G> kGoalFields[] = {
    {"recovery", [](const Value& v, G& r, const Ctx& c) {
         r.recovery = read_record<R>(v, {"GoalRecoveryConfig", kRecoveryFields, /*refuse_unknown=*/true}, c);
     }},
};

using S = SkillsConfig;
const Field<S> kSkillsFields[] = {
    {"extra_dirs", text_list<&S::extra_dirs>},
};

using C = CompactionConfig;
const Field<C> kCompactionFields[] = {
    {"token_limit", [](const Value& v, C& r, const Ctx& c) {
         r.token_limit = static_cast<std::uint32_t>(
             read_unsigned(v, c, 1, std::numeric_limits<std::uint32_t>::max(), "a nonzero u32"));
     }},
};

using B = ModeModelBinding;
const Field<B> kBindingFields[] = {
    {"model", text<&B::model>},
    {"reasoning_effort", text<&B::reasoning_effort>},
};

B read_binding(const Value& v, const Ctx& c) {
    return read_record<B>(v, {"ModeModelBinding", kBindingFields, /*refuse_unknown=*/true}, c);
}

using M = ModeModels;
const Field<M> kModesFields[] = {
    {"plan", [](const Value& v, M& r, const Ctx& c) { r.plan = read_binding(v, c); }},
    {"build", [](const Value& v, M& r, const Ctx& c) { r.build = read_binding(v, c); }},
};

}  // namespace

GoalConfig read_goal(const Value& value, const Ctx& ctx) {
    return read_record<G>(value, {"GoalConfig", kGoalFields}, ctx);
}

SkillsConfig read_skills(const Value& value, const Ctx& ctx) {
    return read_record<S>(value, {"SkillsConfig", kSkillsFields}, ctx);
}

CompactionConfig read_compaction(const Value& value, const Ctx& ctx) {
    return read_record<C>(value, {"CompactionConfig", kCompactionFields, /*refuse_unknown=*/true}, ctx);
}

ModeModels read_modes(const Value& value, const Ctx& ctx) {
    return read_record<M>(value, {"ModeModels", kModesFields, /*refuse_unknown=*/true}, ctx);
}

}  // namespace quorvel::config::detail
