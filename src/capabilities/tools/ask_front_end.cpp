// Putting a request from a tool call to its front end.
#include "capabilities/tools/ask_front_end.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools::approval {

// Passes a request and the call's cancel token to the asker in the context and returns its reply,
// or answers nobody at once when there is no asker.
async::Task<kernel::FrontEndReply> ask_front_end(const kernel::ToolContext& context, std::string kind,
                                                 nlohmann::ordered_json request) {
    // This copy keeps the asker alive while the reply is awaited.
    std::shared_ptr<kernel::FrontEndAsker> asker = context.asker;
    if (!asker) co_return kernel::FrontEndReply::nobody();
    auto asking = asker->put(std::move(kind), std::move(request), context.cancel);
    kernel::FrontEndReply reply = co_await std::move(asking);
    co_return reply;
}

}  // namespace quorvel::capabilities::tools::approval
