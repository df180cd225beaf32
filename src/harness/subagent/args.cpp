// Reading the subagent task tool's argument text.
#include "harness/subagent/args.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/tools/tool_args.hpp"

namespace quorvel::harness::subagent {

// Parses the text, opens it as a record over a fixed field list and copies the fields out; the
// first failing step returns its error, so a caller never gets a half-filled `TaskArgs`.
Result<TaskArgs> parse_task_args(std::string_view text) {
    namespace args = capabilities::tools::tool_args;
    const args::Json value = QV_TRY(args::parse(text));
    // Array arguments are matched by position in this list, so reordering it changes their
    // meaning.
    const args::RecordReader r = QV_TRY(
        args::RecordReader::open(value, "TaskArgs", {"task", "instructions", "description", "model", "effort"}, 1));
    TaskArgs out;
    out.task = QV_TRY(r.string("task"));
    out.instructions = QV_TRY(r.opt_string("instructions"));
    out.description = QV_TRY(r.opt_string("description"));
    out.model = QV_TRY(r.opt_string("model"));
    out.effort = QV_TRY(r.opt_string("effort"));
    return out;
}

}  // namespace quorvel::harness::subagent
