/*
 * Gives a failure reason its readable text and wraps driver messages in envelopes. Both wrappers
 * return a message again, so they nest: the result of one can be the inner message of the other.
 */
#include "harness/frontend.hpp"

namespace quorvel::harness::frontend {

std::string describe_error(const HandleError& error) {
    // One overload for each alternative and no catch-all, so a new alternative without a text here
    // does not compile.
    struct Describe {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(NotDelivered) const { return "no pending question with that id"; }
        std::string operator()(Withdrawn) const { return "withdrawn"; }
        std::string operator()(Unreadable) const { return "the stored session could not be read"; }
        std::string operator()(NoSuchAgent) const { return "no such agent"; }
        std::string operator()(Unsupported) const { return "unsupported here"; }
    };
    return std::visit(Describe{}, error);
}

FrontEndMessage with_run_id(std::string run_id, FrontEndMessage inner) {
    return std::make_shared<WithRunId>(WithRunId{std::move(run_id), std::move(inner)});
}

FrontEndMessage to_agent(std::string agent, FrontEndMessage inner) {
    return std::make_shared<ToAgent>(ToAgent{std::move(agent), std::move(inner)});
}

}  // namespace quorvel::harness::frontend
