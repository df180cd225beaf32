// Preparing the person's answer to a `request_user_input` question before the engine gets it:
// each of its responses goes through the session's user-input response store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/async/task.hpp"
#include "config/json_value.hpp"

namespace quorvel::coding::parts {
struct RuntimeParts;
}  // namespace quorvel::coding::parts

namespace quorvel::coding::runtime {

// Where a session keeps what answers carry; prepares one response value (declined, selected
// options, pictures) for the engine.
class UserInputResponseStore {
public:
    virtual ~UserInputResponseStore() = default;
    virtual async::Task<nlohmann::json> prepare_response(nlohmann::json response,
                                                         std::optional<std::string> session_id) = 0;
};

// The answer with every element of its `responses` array prepared, concurrently and put back in
// the order asked. Passed on unchanged for another tool than `request_user_input`, without parts,
// with the parts' preparation switched off or without a response store. A preparation that fails
// keeps its response as it came, so the person's answer is never lost.
async::Task<config::JsonValue> prepare_user_input_answer(std::string_view tool_name, config::JsonValue answer,
                                                         const std::optional<parts::RuntimeParts>& parts);

}  // namespace quorvel::coding::runtime
