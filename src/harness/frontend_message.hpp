// What a driver sends to an agent's runner, and why a message with a run id can fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/json_value.hpp"
#include "base/async/channel.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness::frontend {

// ---- Why a message with a run id failed ----

struct NotDelivered {  // no pending question with that id
    bool operator==(const NotDelivered&) const = default;
};
struct Withdrawn {  // withdrawn, or nothing to interrupt
    bool operator==(const Withdrawn&) const = default;
};
struct Unreadable {  // a stored session's events could not be read
    bool operator==(const Unreadable&) const = default;
};
struct NoSuchAgent {  // no live agent and no attachable stored session of that name
    bool operator==(const NoSuchAgent&) const = default;
};
struct Unsupported {  // a message kind that cannot be handled there
    bool operator==(const Unsupported&) const = default;
};
using HandleError = std::variant<std::string, NotDelivered, Withdrawn, Unreadable, NoSuchAgent, Unsupported>;

std::string describe_error(const HandleError& error);

// ---- Messages from the driver; the alternative's index is the message kind ----

using Images = std::vector<kernel::ImageContent>;

struct Prompt {  // 0: the person's message
    std::string text;
    Images attachments;
};
struct PromptWithOrigin {  // 1: the person's message with an injection origin made from `origin`
    std::string text;
    Images attachments;
    std::string origin;
};
struct ContinuationInput {  // 2: an input of the continuation sender kind
    std::string text;
};
struct NamedInput {  // 3: an input from a named sender
    std::string sender;
    std::string text;
};
struct Answer {  // 4: the answer to a question
    config::JsonValue value;
    std::uint64_t question_id = 0;
};
struct Transcript {};  // 5
struct Compact {       // 6
    std::optional<std::string> text;
};
struct Interrupt {};  // 7
struct Close {};      // 8
struct WithRunId;     // 9
struct Attach {       // 10: follow an agent, or replay a stored child session
    std::string name;
    std::uint64_t from = 0;
};
struct Detach {  // 11
    std::string name;
};
struct RunCommand {  // 12
    std::string run_id;
    std::string session_id;
    std::string command;
    std::string input;
    Images attachments;
};
struct ToAgent;  // 13

using FrontEndMessage = std::variant<Prompt, PromptWithOrigin, ContinuationInput, NamedInput, Answer, Transcript,
                                     Compact, Interrupt, Close, std::shared_ptr<WithRunId>, Attach, Detach,
                                     RunCommand, std::shared_ptr<ToAgent>>;

struct WithRunId {
    std::string run_id;
    FrontEndMessage inner;
};
struct ToAgent {
    std::string agent;
    FrontEndMessage inner;
};

FrontEndMessage with_run_id(std::string run_id, FrontEndMessage inner);
FrontEndMessage to_agent(std::string agent, FrontEndMessage inner);

// The sending end of an agent runner's message queue, as the agent record keeps it. Weak, so that
// the record never keeps the queue open once the driver has let go.
struct RunnerQueue {
    async::WeakSender<FrontEndMessage> sender;
};

}  // namespace quorvel::harness::frontend
