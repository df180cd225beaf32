// How a tool puts a request (a question, an approval) to the front end that drives its agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::kernel {

struct FrontEndReply {
    enum class Outcome : std::uint8_t {
        answered,      // the front end sent an answer
        unanswered,    // a front end received the request, but no answer came (time-out, dropped reply)
        no_front_end,  // nobody could be asked
    };
    Outcome outcome = Outcome::no_front_end;
    std::shared_ptr<const nlohmann::json> value;  // set when answered

    // The answer; null unless answered.
    const nlohmann::json& answer() const;

    static FrontEndReply answered_with(nlohmann::json answer);
    static FrontEndReply unanswered() { return {Outcome::unanswered, nullptr}; }
    static FrontEndReply nobody() { return {Outcome::no_front_end, nullptr}; }
};

class FrontEndAsker {
public:
    virtual ~FrontEndAsker() = default;
    // Delivers a request of `kind` and waits for the answer; `cancel` withdraws the request.
    virtual async::Task<FrontEndReply> put(std::string kind, nlohmann::ordered_json request,
                                           async::CancelToken cancel) = 0;
};

}  // namespace quorvel::kernel
