// Readers of [coding] and [loop_config].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Reads the coding and loop sections through key tables that pair each key with a setter, which
// read_record runs on a default-built record. This array turns the index of the accepted word into
// a policy, so its order must follow kShellGuardPolicyAccepted.
constexpr ShellGuardPolicy kAcceptedPolicies[] = {ShellGuardPolicy::off, ShellGuardPolicy::prompt,
                                                  ShellGuardPolicy::prompt, ShellGuardPolicy::strict};

const Field<CodingConfig> kCodingFields[] = {
    {"max_rounds", u32<&CodingConfig::max_rounds>},
    {"shell_guard_policy", [](const Value& v, CodingConfig& r, const Ctx& c) {
         // Indexes 1 and 2 both give prompt, so casting the index to the enumeration would not do
         // here.
         r.shell_guard_policy = kAcceptedPolicies[read_word(v, kShellGuardPolicyAccepted, c)];
     }},
    {"repeat_stop_rounds", u32<&CodingConfig::repeat_stop_rounds>},
};

const Field<LoopConfig> kLoopFields[] = {
    {"max_rounds", u32<&LoopConfig::max_rounds>},
};

}  // namespace

CodingConfig read_coding(const Value& value, const Ctx& ctx) {
    return read_record<CodingConfig>(value, {"CodingConfig", kCodingFields}, ctx);
}

LoopConfig read_loop(const Value& value, const Ctx& ctx) {
    return read_record<LoopConfig>(value, {"LoopConfig", kLoopFields}, ctx);
}

}  // namespace quorvel::config::detail
