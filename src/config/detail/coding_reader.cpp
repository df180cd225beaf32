// Readers of [coding] and [loop_config].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

constexpr ShellGuardPolicy kAcceptedPolicies[] = {ShellGuardPolicy::off, ShellGuardPolicy::prompt,
                                                  ShellGuardPolicy::prompt, ShellGuardPolicy::strict};

using C = CodingConfig;
const Field<C> kCodingFields[] = {
    {"max_rounds", u32<&C::max_rounds>},
    {"shell_guard_policy", [](const Value& v, C& r, const Ctx& c) {
         r.shell_guard_policy = kAcceptedPolicies[read_word(v, kShellGuardPolicyAccepted, c)];
     }},
    {"repeat_stop_rounds", u32<&C::repeat_stop_rounds>},
};

using L = LoopConfig;
const Field<L> kLoopFields[] = {
    {"max_rounds", u32<&L::max_rounds>},
};

}  // namespace

CodingConfig read_coding(const Value& value, const Ctx& ctx) {
    return read_record<C>(value, {"CodingConfig", kCodingFields}, ctx);
}

LoopConfig read_loop(const Value& value, const Ctx& ctx) {
    return read_record<L>(value, {"LoopConfig", kLoopFields}, ctx);
}

}  // namespace quorvel::config::detail
