// The approval question.
#include "kernel/approval_question.hpp"

#include <utility>

namespace quorvel::kernel::approval {

// Builds the question shown before a tool call, with the answers in display order from "allow
// once" to "deny". The standing answers depend on separate conditions, so either, both or neither
// may appear.
session::Question build_question(const std::string& tool, const ToolCall& call, bool grantable,
                                 const std::string& grant_label, const std::optional<std::string>& scope,
                                 std::optional<std::string> asker) {
    session::Question question;
    question.prompt = asker ? "Allow `" + tool + "` to run, asked for by `" + *asker + "`?" : "Allow `" + tool + "` to run?";
    question.options.push_back(session::Answer{"allow", "allow once"});
    if (grantable) question.options.push_back(session::Answer{"allow_always", "always allow"});
    if (scope) question.options.push_back(session::Answer{"allow_always_all", "allow all " + *scope + " this session"});
    question.options.push_back(session::Answer{"deny", "deny"});
    // Moved only now, because the prompt above still reads it.
    question.asker = std::move(asker);
    // The grant label is passed on only when "always allow" is offered.
    question.about = session::AboutCall{tool, call.arguments,
                                        grantable ? std::optional<std::string>(grant_label) : std::nullopt};
    return question;
}

}  // namespace quorvel::kernel::approval
