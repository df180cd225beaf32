// Putting a request from a tool call to the front end that drives its agent.
#pragma once

#include <string>

#include "kernel/front_end.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools::approval {

// The call's front end answers, or says it received the request and no answer came; with no
// front end attached the request is dropped at once. Dropping the wait withdraws the request.
async::Task<kernel::FrontEndReply> ask_front_end(const kernel::ToolContext& context, std::string kind,
                                                 nlohmann::ordered_json request);

}  // namespace quorvel::capabilities::tools::approval
