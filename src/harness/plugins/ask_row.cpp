// The `tool-ask` row and `ask_user`: a checked question with two to five alternatives, asked
// through the `user-questions` seam, with `asked` and `answered` records around the wait.
#include "harness/plugins/ask_row.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/text.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "harness/agent.hpp"
#include "harness/handle/session_questions.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/prompts.hpp"
#include "harness/session.hpp"
#include "harness/user_questions.hpp"

namespace quorvel::harness::ask_row {

namespace ask_row_detail {

namespace tool_args = capabilities::tools::tool_args;
namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;

// Lets the model put a choice to a person and wait for the pick. mount registers the tool and then
// its prompt fragment. execute checks the arguments, finds the user-questions seam, commits the
// question to the session and waits; an answered, failed, parked or unanswered outcome is then
// recorded before the model gets its result. The question exists twice, once for the seam and once
// for the log, both built from the same trimmed text.
constexpr std::size_t kFewestOptions = 2;
// Both bounds are inclusive and are applied after blank options are dropped. The tool description
// and the schema spell out "2 to 5" as text, so a change here has to be made there too.
constexpr std::size_t kMostOptions = 5;

constexpr std::string_view kDescription =
    "Put a choice to the person and wait for their answer.\n\n"
    "For a decision that is theirs rather than yours: which of two designs to build, whether to change something they "
    "did not ask you to touch, which of several things they meant. NOT for anything the repository can tell you — "
    "read it instead; a question you could have answered by looking costs them attention you will need later for a "
    "question you cannot.\n\n"
    "Every question is a choice: give the real alternatives, 2 to 5 of them, each one a thing you would actually do "
    "next. If you cannot name them, you do not know enough to ask yet. The answer comes back as the option they "
    "picked.\n\n"
    "They may not answer — nobody is at the screen, or they declined. That is not consent to anything: decide it "
    "yourself, say which way you went and why, and carry on.\n"
    "A host may return pending after a bounded wait. Pending is not an answer or authorization: continue only "
    "independent authorized work, do not repeat the question, and report the blocker if nothing can proceed. Late "
    "replies arrive as new user input.\n\n"
    "Example: {\"question\":\"`config.toml` has no `[telemetry]` section. Add one, or leave telemetry off?\","
    "\"options\":[\"add the section with defaults\",\"leave it off\"]}";

// By default the result is not an error: a question nobody answered is a normal outcome for the
// model, while bad arguments, a cancelled wait and a failed question set the flag.
kernel::ToolResult answer(std::string text, bool is_error = false) {
    return kernel::ToolResult{{}, std::move(text), {}, is_error};
}

struct AskArgs {
    std::string question;
    std::vector<std::string> options;
};

// Checks only the shape of the arguments; blank text and the number of options are left to
// execute. The first problem found is returned as the error.
Result<AskArgs> read_args(std::string_view text) {
    const Json value = QV_TRY(tool_args::parse(text));
    const tool_args::RecordReader r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"question", "options"}, 1));
    AskArgs args;
    args.question = QV_TRY(r.string("question"));
    const Json& options = r.get("options");
    // Absent options give an empty list here, so execute can reply with its fuller message about
    // naming alternatives. An explicit null is present, and so fails the array check below.
    if (options.is_null() && !r.present("options")) return args;
    if (!options.is_array()) return tool_args::invalid_type(options, "a sequence");
    for (const Json& option : options) {
        // One option of another type rejects the whole list; nothing is converted to text.
        if (!option.is_string()) return tool_args::invalid_type(option, "a string");
        args.options.push_back(option.get<std::string>());
    }
    return args;
}

// The `answered` record of a parked question, in the log that would take the answer.
void commit_parked(const plexus::Context& ctx) {
    // Without a current agent there is no session to write to, and nothing is recorded.
    AgentRef agent = agent::current_realm_agent(ctx);
    if (!agent) return;
    // Carries no answer text and names kPendingBy instead, which tells a parked question apart
    // from one that was answered.
    session::commit(agent->context().core(), agent->context().realm(), *agent->session(),
                    ev::Answered{agent->session()->turn(), std::nullopt, std::string(kPendingBy)});
}

plexus::Async<Result<void>> mount(plexus::Context ctx) {
    auto registered = tool_rows::detail::register_row_tools(ctx, {std::make_shared<AskUserTool>(ctx)});
    if (!registered) co_return std::move(registered).error();
    // Added only after the tool is registered, so the prompt does not speak of a tool that failed
    // to mount.
    system_prompt::add_fragment(ctx, "tool-ask", 54, std::string(kFragment));
    co_return ok();
}

}  // namespace ask_row_detail

std::string AskUserTool::description() const { return std::string(ask_row_detail::kDescription); }

nlohmann::ordered_json AskUserTool::input_schema() const {
    using Json = ask_row_detail::Json;
    Json properties = Json::object();
    properties["question"] = Json{
        {"type", "string"},
        {"description", "The question, in one or two sentences. State what you are about to do either way."}};
    properties["options"] = Json{{"type", "array"},
                                 {"items", Json{{"type", "string"}}},
                                 {"description", "The alternatives, 2 to 5. Each is what you would do next if it is picked."}};
    // Marks both fields as required, though read_args tolerates missing options for the sake of a
    // clearer error.
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"question", "options"})}};
}

boost::asio::awaitable<kernel::ToolResult> AskUserTool::execute(std::string arguments,
                                                                const kernel::ToolContext& context) {
    namespace detail = ask_row_detail;
    auto args = detail::read_args(arguments);
    if (!args) co_return detail::answer("invalid arguments: " + args.error().message(), /*is_error=*/true);
    // The trimmed copy is what is asked and recorded, so a question made only of spaces counts as
    // missing.
    const std::string question(text::trim(args->question));
    if (question.empty()) co_return detail::answer("`question` is required", /*is_error=*/true);
    std::vector<std::string> options;
    // Blank options do not count: "a", " ", "b" leaves two and passes, while "a", "" leaves one
    // and is refused with "got 1". Duplicates are kept and counted.
    for (const std::string& option : args->options)
        if (std::string_view kept = text::trim(option); !kept.empty()) options.emplace_back(kept);
    if (options.size() < detail::kFewestOptions || options.size() > detail::kMostOptions)
        co_return detail::answer("`options` must name " + std::to_string(detail::kFewestOptions) + " to " +
                                     std::to_string(detail::kMostOptions) + " alternatives; got " +
                                     std::to_string(options.size()) +
                                     ". A question whose alternatives you cannot name is one to answer by reading the "
                                     "code.",
                                 /*is_error=*/true);

    const plexus::Context ctx = plexus::context::current_or(ctx_);
    // Leaves before anything is committed, so a host with no way to ask gets no question in its
    // log.
    if (!service::lookup_user_questions(ctx)) co_return detail::answer(std::string(kNoAnswer));

    plexus::UserQuestion asked;
    asked.question = question;
    kernel::session::Question recorded;
    recorded.prompt = question;
    // One loop fills both copies, which keeps the options and their order the same. Label and
    // value are the same text, so an answer given as either reads the same.
    for (const std::string& option : options) {
        asked.options.push_back(plexus::QuestionOption{option, option});
        recorded.options.push_back(kernel::session::Answer{option, option});
    }
    asked.asker = agent::asker_name(ctx);
    recorded.asker = asked.asker;
    std::optional<std::string> call_id;
    // An empty id is passed on as none, not as an empty string.
    if (!context.call_id.empty()) call_id = context.call_id;

    std::shared_ptr<plexus::UserQuestions> questions = service::lookup_user_questions(ctx);
    if (!questions) co_return detail::answer(std::string(kNoAnswer));
    // Committed before the wait starts, so the question stands in the log ahead of any record of
    // its answer.
    session::commit_asked(ctx, std::move(recorded));

    // Cancelling the call ends the wait, and the seam's question goes with it.
    auto asking = questions->ask_for_call(std::move(asked), std::move(call_id));
    Result<plexus::QuestionOutcome> waited = co_await async::with_cancel(context.cancel, std::move(asking));
    if (!waited) co_return detail::answer(std::string(kernel::kCancelledWhileRunning), /*is_error=*/true);

    plexus::QuestionOutcome::Value& outcome = waited->value;
    if (auto* answered = std::get_if<plexus::QuestionOutcome::Answered>(&outcome)) {
        session::commit_answered(ctx, answered->text);
        co_return detail::answer("The person answered: " + answered->text);
    }
    // The record closes the question without an answer, and the model sees the failure's own
    // message as an error.
    if (auto* failed = std::get_if<plexus::QuestionOutcome::Failed>(&outcome)) {
        session::commit_answered(ctx, std::nullopt);
        co_return detail::answer(std::move(failed->message), /*is_error=*/true);
    }
    // Parked means the wait is over but the question is still open: the call returns a pending
    // result built from it, and the model can go on with other work.
    if (auto* parked = std::get_if<plexus::QuestionOutcome::Parked>(&outcome)) {
        detail::commit_parked(ctx);
        co_return capabilities::tools::request_user_input::pending_result(parked->question);
    }
    // What remains is a question that ended without an answer. It is recorded as such and returned
    // as a normal result, since the model is told to decide for itself in that case.
    session::commit_answered(ctx, std::nullopt);
    co_return detail::answer(std::string(kNoAnswer));
}

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"tool-ask", "`ask_user`: put a choice to the person and wait, through the same seam approvals use",
                             {"tools"}, {"user-questions"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return ask_row_detail::mount(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::ask_row
