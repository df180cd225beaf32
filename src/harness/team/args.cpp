// Reading the `team` tool's argument text.
#include "harness/team/args.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/tools/tool_args.hpp"

namespace quorvel::harness::team {

// Turns the tool's JSON text into `TeamArgs` by opening it as a record and reading field after
// field, stopping at the first error. Only `action` is required; another field left out stays
// empty, and whether the action can do without it is for the caller to check.
Result<TeamArgs> parse_args(std::string_view text) {
    namespace args = capabilities::tools::tool_args;
    const args::Json value = QV_TRY(args::parse(text));
    const args::RecordReader r = QV_TRY(args::RecordReader::open(
        value, "TeamArgs", {"action", "name", "role", "task", "text", "model", "effort", "scope"}, 1));
    TeamArgs out;
    out.action = QV_TRY(r.string("action"));
    out.name = QV_TRY(r.opt_string("name"));
    out.role = QV_TRY(r.opt_string("role"));
    out.task = QV_TRY(r.opt_string("task"));
    out.text = QV_TRY(r.opt_string("text"));
    out.model = QV_TRY(r.opt_string("model"));
    out.effort = QV_TRY(r.opt_string("effort"));
    out.scope = QV_TRY(r.opt_strings("scope"));
    return out;
}

}  // namespace quorvel::harness::team
