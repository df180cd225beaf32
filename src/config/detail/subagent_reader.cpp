// Readers of [subagent], its [[subagent.external]] entries, and [team].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using E = ExternalSubagentConfig;
const Field<E> kExternalFields[] = {
    {"name", text<&E::name>, /*required=*/true},
    {"kind", text<&E::kind>, /*required=*/true},
    {"model", text<&E::model>},
    {"permission", text<&E::permission>},
    {"allow_dangerous", boolean<&E::allow_dangerous>},
    {"timeout_secs", u64<&E::timeout_secs>},
    {"enabled", boolean<&E::enabled>},
};

std::vector<E> read_external(const Value& value, const Ctx& ctx) {
    if (value.kind != toml::Kind::array) invalid_type(value, "a sequence", ctx);
    std::vector<E> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        try {
            out.push_back(read_record<E>(item, {"ExternalSubagentConfig", kExternalFields}, ctx));
        } catch (Failure& failure) {
            if (!failure.error.span) failure.error.span = item.span;
            throw;
        }
    }
    return out;
}

using S = SubAgentConfig;
const Field<S> kSubagentFields[] = {
    {"max_concurrent", u64<&S::max_concurrent, /*Usize=*/true>},
    {"max_rounds", u32<&S::max_rounds>},
    {"codex", text<&S::codex>},
    {"claude", text<&S::claude>},
    {"external", [](const Value& v, S& r, const Ctx& c) { r.external = read_external(v, c); }},
};

using T = TeamConfig;
const Field<T> kTeamFields[] = {
    {"max_members", u64<&T::max_members, /*Usize=*/true>},
};

}  // namespace

SubAgentConfig read_subagent(const Value& value, const Ctx& ctx) {
    return read_record<S>(value, {"SubAgentConfig", kSubagentFields}, ctx);
}

TeamConfig read_team(const Value& value, const Ctx& ctx) {
    return read_record<T>(value, {"TeamConfig", kTeamFields}, ctx);
}

}  // namespace quorvel::config::detail
