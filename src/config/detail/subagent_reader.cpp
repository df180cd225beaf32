// Readers of [subagent], its [[subagent.external]] entries, and [team].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Turns the parsed [subagent] and [team] values into records, using tables that pair each key with
// a function storing its value in one member. read_subagent hands its table to read_record, whose
// "external" entry calls read_external, and that runs read_record once more for each array
// element. Records are returned by value and errors travel as exceptions, so a failing element
// discards the whole list.
const Field<ExternalSubagentConfig> kExternalFields[] = {
    {"name", text<&ExternalSubagentConfig::name>, /*required=*/true},
    {"kind", text<&ExternalSubagentConfig::kind>, /*required=*/true},
    {"model", text<&ExternalSubagentConfig::model>},
    {"permission", text<&ExternalSubagentConfig::permission>},
    {"allow_dangerous", boolean<&ExternalSubagentConfig::allow_dangerous>},
    {"timeout_secs", u64<&ExternalSubagentConfig::timeout_secs>},
    {"enabled", boolean<&ExternalSubagentConfig::enabled>},
};

std::vector<ExternalSubagentConfig> read_external(const Value& value, const Ctx& ctx) {
    // An empty array passes and gives an empty list, while a single table written in place of the
    // array is refused.
    if (value.kind != toml::Kind::array) invalid_type(value, "a sequence", ctx);
    std::vector<ExternalSubagentConfig> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        try {
            out.push_back(read_record<ExternalSubagentConfig>(item, {"ExternalSubagentConfig", kExternalFields}, ctx));
        } catch (Failure& failure) {
            // A failure without a position gets the span of its element, so the message can point
            // at the entry at fault; a span set deeper down is more exact and is kept.
            if (!failure.error.span) failure.error.span = item.span;
            // The failure was caught by reference, so the bare throw passes on the same object
            // with the span filled in.
            throw;
        }
    }
    return out;
}

const Field<SubAgentConfig> kSubagentFields[] = {
    {"max_concurrent", u64<&SubAgentConfig::max_concurrent, /*Usize=*/true>},
    {"max_rounds", u32<&SubAgentConfig::max_rounds>},
    {"codex", text<&SubAgentConfig::codex>},
    {"claude", text<&SubAgentConfig::claude>},
    {"external", [](const Value& v, SubAgentConfig& r, const Ctx& c) { r.external = read_external(v, c); }},
};

const Field<TeamConfig> kTeamFields[] = {
    {"max_members", u64<&TeamConfig::max_members, /*Usize=*/true>},
};

}  // namespace

SubAgentConfig read_subagent(const Value& value, const Ctx& ctx) {
    return read_record<SubAgentConfig>(value, {"SubAgentConfig", kSubagentFields}, ctx);
}

TeamConfig read_team(const Value& value, const Ctx& ctx) {
    return read_record<TeamConfig>(value, {"TeamConfig", kTeamFields}, ctx);
}

}  // namespace quorvel::config::detail
