// The request_user_input tool: sends the questions, waits, and turns the answer into a result.
#include "capabilities/tools/request_user_input_tool.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/tools/ask_front_end.hpp"
#include "capabilities/tools/user_input.hpp"
#include "capabilities/tools/user_input_answers.hpp"

namespace quorvel::capabilities::tools {

namespace request_user_input_detail {

// Puts one or more structured questions to the user through the front end and turns the reply into
// a tool result. The arguments are parsed first, and a parse failure ends the call before anyone
// is asked. The parsed questions become a JSON payload, the coroutine waits for the reply, and the
// reply is then tested in a fixed order: no front end, a reported error, a pending question, and
// last the answers. The schema helpers describe a question once for both accepted argument shapes.
constexpr std::string_view kDescription =
    "Ask the user structured question(s) and wait for their answer before continuing. Use ONLY for "
    "decisions that are genuinely the user's to make — a preference, a confirmation, a choice "
    "between approaches — NOT for anything you can decide, look up, or verify yourself. When the "
    "user explicitly asks you to recommend, compare, or offer choices for THEM to pick/select from "
    "(e.g. \"recommend a few X for me to choose\", \"let me pick one\"), surface the concrete options "
    "HERE (set `mode`=\"multiple\" when they may want to select several) instead of writing the list "
    "as prose. For ONE question, set `header`, `question`, and `options` (non-empty for a choice "
    "question); `mode` is optional — omit it and it is inferred (\"single\" when `options` is given, "
    "else \"text\"), but set it explicitly to \"multiple\" when the user may pick several (or \"text\" to "
    "force free-form). To ask up to 4 related questions answered in ONE interaction, pass a "
    "`questions` array of those same objects instead. A free-text \"type your own answer\" row is "
    "always added automatically for single/multiple, so do NOT add your own \"Other\"/catch-all "
    "option. Keep each `header` short (a few words). The host may return pending after a bounded "
    "wait. Pending is not an answer or authorization: continue only independent authorized work, do "
    "not repeat the question, and report the blocker if nothing can proceed. Late replies arrive as "
    "new user input.";

// Returned when the reply's outcome is no_front_end, and as a failure, so that it differs from a
// user who was asked and gave no answer.
constexpr std::string_view kNotSupported = "Interactive questions are not supported in this environment.";

nlohmann::ordered_json typed(std::string_view type, std::string_view description) {
    return nlohmann::ordered_json{{"type", type}, {"description", description}};
}

// Describes the members of one question. The same set serves the top level and the entries of the
// questions array, so a change here reaches both shapes.
nlohmann::ordered_json question_properties() {
    // A choice needs just a label; its description may be left out.
    nlohmann::ordered_json option = {
        {"type", "object"},
        {"required", nlohmann::ordered_json::array({"label"})},
        {"properties", {{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}},
    };
    nlohmann::ordered_json mode = {
        {"type", "string"},
        {"enum", nlohmann::ordered_json::array({"single", "multiple", "text"})},
        {"description", "Optional; if omitted, defaults to \"single\" when `options` is non-empty, else \"text\"."},
    };
    nlohmann::ordered_json options = typed("array", "Choices for single/multiple; omit for text.");
    // The items schema is added afterwards because typed() fills in the type and description
    // alone.
    options["items"] = std::move(option);
    return nlohmann::ordered_json{
        {"header", typed("string", "Very short label (a few words).")},
        {"question", typed("string", "One clear sentence, ideally ending in '?'.")},
        {"mode", std::move(mode)},
        {"options", std::move(options)},
    };
}

// Sets the last member to true, which marks the result as an error; the text is passed on without
// a prefix.
kernel::ToolResult failure(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, true}; }

}  // namespace request_user_input_detail

std::string RequestUserInputTool::description() const {
    return std::string(request_user_input_detail::kDescription);
}

// Accepts two shapes in one object: the members of a single question at the top level, or a
// questions array. The top level has no required list, because requiring header and question there
// would rule out a call that gives the array alone.
nlohmann::ordered_json RequestUserInputTool::input_schema() const {
    const nlohmann::ordered_json properties = request_user_input_detail::question_properties();
    // Inside the array the shape is settled, so header and question can be required for each
    // entry.
    nlohmann::ordered_json question = {{"type", "object"}, {"required", nlohmann::ordered_json::array({"header", "question"})}, {"properties", properties}};
    nlohmann::ordered_json questions = request_user_input_detail::typed(
        "array",
        "Up to 4 questions answered in one interaction. Provide EITHER top-level header/question/mode/options for a "
        "single question, OR this array.");
    // The limit is also stated in the tool description and in the text just above, so the three
    // must change together.
    questions["maxItems"] = 4;
    questions["items"] = std::move(question);
    // Starts from a copy of the question's members and adds the array beside them.
    nlohmann::ordered_json all = properties;
    all["questions"] = std::move(questions);
    return nlohmann::ordered_json{{"type", "object"}, {"properties", std::move(all)}};
}

boost::asio::awaitable<kernel::ToolResult> RequestUserInputTool::execute(std::string arguments,
                                                                         const kernel::ToolContext& context) {
    namespace detail = request_user_input_detail;
    auto parsed = request_user_input::parse_request(arguments);
    if (!parsed) co_return detail::failure(parsed.error().to_string());

    nlohmann::ordered_json payload;
    // The flag from the parser chooses the payload's form: several questions go out as
    // {"questions": [...]}, a single one as the question object itself. The single branch relies
    // on a successful parse holding at least one question.
    if (parsed->several) {
        payload = nlohmann::ordered_json::object();
        payload["questions"] = nlohmann::ordered_json::array();
        for (const UserInputRequest& question : parsed->questions) payload["questions"].push_back(to_json(question));
    } else {
        payload = to_json(parsed->questions.front());
    }
    // Added at the top level in both forms, and left out when the call has no id, so the front end
    // never receives an empty one.
    if (!context.call_id.empty()) payload["question_call_id"] = context.call_id;

    auto asking = approval::ask_front_end(context, "request_user_input", std::move(payload));
    // An asio awaitable can be awaited once and has to be given up as an rvalue, hence the move.
    // The payload was moved away too and must not be read after this point.
    kernel::FrontEndReply reply = co_await std::move(asking);
    // A front end that received the questions but sent nothing back leaves them declined; only
    // the absence of any front end is a failure.
    if (reply.outcome == kernel::FrontEndReply::Outcome::no_front_end) co_return detail::failure(std::string(detail::kNotSupported));
    const nlohmann::json& answer = reply.answer();
    if (answer.is_object()) {
        // Looked at before the other forms, so a reported error is not taken for an answer. A
        // question_error that is not a string is passed over and the reply goes on to the checks
        // below.
        auto error = answer.find("question_error");
        if (error != answer.end() && error->is_string()) co_return detail::failure(error->get<std::string>());
    }
    // Must come before the answers are read, because a pending reply holds no answer and would
    // otherwise be treated as one.
    if (auto pending = request_user_input::parse_pending_question(answer))
        co_return request_user_input::pending_result(*pending);
    // Receives the same questions and the same flag that shaped the payload, so the result is
    // built against what was asked.
    co_return request_user_input::responses_result(parsed->questions, parsed->several, answer);
}

}  // namespace quorvel::capabilities::tools
