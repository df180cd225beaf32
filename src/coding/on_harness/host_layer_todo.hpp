// The two values the `todo-eager` hook gets from the todo mode, the model and the provider kind.
#pragma once

#include <string_view>

#include "config/tools.hpp"

namespace quorvel::coding::on_harness {

struct TodoEagerValues {
    config::TodoEager mode = config::TodoEager::auto_;
    bool flash_model = false;  // a DeepSeek V4 flash model in automatic mode, off for ollama
    bool operator==(const TodoEagerValues&) const = default;
};

// Ollama cannot honour the eager mode, which falls back to preferred; a DeepSeek V4 model in
// automatic mode is preferred exactly when it is a flash model.
TodoEagerValues todo_eager_values(config::TodoEager mode, std::string_view model, std::string_view provider_kind);

}  // namespace quorvel::coding::on_harness
