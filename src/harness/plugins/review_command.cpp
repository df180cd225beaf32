// `/review` over a given review tool.
#include "harness/plugins/review_command.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/world.hpp"
#include "harness/agent.hpp"
#include "i18n/lookup.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::review_command {

namespace review_command_detail {

// Lets a person start a review tool from a command. The typed text is first turned into JSON
// arguments, and refused text ends the run before the tool is called. The tool then executes in
// the filesystem root of the agent the command runs for, its output becomes the command's result,
// and an error result becomes a command error with the same text. One tool handle serves all runs
// of a command.
std::filesystem::path working_dir_of(const AgentRef& agent) {
    if (!agent) return ".";
    // Looked up in the agent's own context on each run, so a single registered command can work in
    // different roots for different agents.
    auto fs = plexus::service::lookup<plexus::seams::Fs>(agent->context());
    if (!fs || !fs->backend()) return ".";
    return fs->backend()->root();
}

class ReviewCommand final : public Command {
public:
    explicit ReviewCommand(kernel::ToolHandle tool) : tool_(std::move(tool)) {}

    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = "review";
        spec.description = i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::HaveTheReviewerLook)).into_string();
        spec.usage = "[staged | <base>]";
        return spec;
    }

    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        auto arguments = review_arguments(input);
        if (!arguments) co_return std::move(arguments).error();
        kernel::ToolContext context;
        context.working_dir = working_dir_of(agent);
        context.cancel = async::CancelToken();
        // `context` lives in this coroutine's frame and so stays valid until the tool has
        // finished, even if the tool keeps only a reference to it.
        auto executing = tool_->execute(std::move(*arguments), context);
        kernel::ToolResult result = co_await std::move(executing);
        if (result.is_error) co_return Error(ErrorKind::other, std::move(result.output));
        co_return std::move(result.output);
    }

private:
    kernel::ToolHandle tool_;
};

}  // namespace review_command_detail

Result<std::string> review_arguments(std::string_view input) {
    const std::string_view text = quorvel::text::trim(input);
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    // The match is exact after trimming: "  staged " gives {"staged":true}, while "Staged" is
    // taken as a base.
    if (text == "staged") {
        arguments["staged"] = true;
    } else if (!text.empty()) {
        if (text.starts_with('-'))
            return Error(ErrorKind::invalid_input, "A review base cannot begin with \"-\": " + std::string(text));
        // The whole trimmed text is one base and is not split at spaces. JSON serialisation takes
        // care of quotes and backslashes in it.
        arguments["base"] = std::string(text);
    }
    return json::dump_compact(arguments);
}

CommandHandle make(kernel::ToolHandle tool) {
    return std::make_shared<review_command_detail::ReviewCommand>(std::move(tool));
}

Result<void> register_review(const plexus::Context& ctx, kernel::ToolHandle tool) {
    return commands::register_command(ctx, make(std::move(tool)));
}

}  // namespace quorvel::harness::review_command
