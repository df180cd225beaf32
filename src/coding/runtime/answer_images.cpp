// Normalising an answer to a user-input question, with its pictures described first.
#include "coding/runtime/answer_images.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "capabilities/tools/user_input.hpp"

namespace quorvel::coding::runtime {

async::Task<NormalisedAnswer> normalise_user_input_answer(config::JsonValue answer,
                                                          const ImagePredescriber& describer) {
    Result<capabilities::tools::UserInputResponse> read =
        capabilities::tools::UserInputResponse::deserialize(answer.get());
    if (!read) co_return NormalisedAnswer{std::move(answer), std::nullopt};
    capabilities::tools::UserInputResponse response = std::move(*read);
    std::optional<std::string> notice;
    std::optional<PredescribedAnswer> described;
    if (!response.images.empty() && describer) {
        // The question was already taken off the open list: a describer that fails must not cost
        // the engine its answer, so the pictures then go on as they came.
        try {
            auto describing = describer(response.text, response.images);
            described = co_await std::move(describing);
        } catch (...) {
            QV_WARN("runtime", "describing the pictures of an answer failed; they are passed on as they are",
                    {"images", response.images.size()});
        }
    }
    if (described) {
        response.text.reset();
        if (!described->text.empty()) response.text = std::move(described->text);
        response.images = std::move(described->images);
        notice = std::move(described->notice);
    }
    co_return NormalisedAnswer{config::JsonValue(nlohmann::json(capabilities::tools::to_json(response))),
                               std::move(notice)};
}

}  // namespace quorvel::coding::runtime
