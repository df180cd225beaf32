// The answer a front end gives to a tool's request.
#include "kernel/front_end.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::kernel {

const nlohmann::json& FrontEndReply::answer() const {
    static const nlohmann::json none;
    return value ? *value : none;
}

FrontEndReply FrontEndReply::answered_with(nlohmann::json answer) {
    return {Outcome::answered, std::make_shared<const nlohmann::json>(std::move(answer))};
}

}  // namespace quorvel::kernel
