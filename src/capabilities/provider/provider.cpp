// The stream contract: what every back end's stream keeps.
#include "capabilities/provider/provider.hpp"

namespace quorvel::capabilities::provider {

namespace ev = kernel::provider::event;

namespace {

bool is_metadata(const StreamEvent& e) {
    return std::holds_alternative<ev::Usage>(e) || std::holds_alternative<ev::ResponseId>(e) ||
           std::holds_alternative<ev::ResponseModel>(e);
}

bool is_terminal(const StreamEvent& e) { return std::holds_alternative<ev::Error>(e) || std::holds_alternative<ev::Done>(e); }

bool is_content(const StreamEvent& e) {
    return std::holds_alternative<ev::Text>(e) || std::holds_alternative<ev::Reasoning>(e) ||
           std::holds_alternative<ev::ReasoningBlock>(e) || std::holds_alternative<ev::ToolCallDelta>(e) ||
           std::holds_alternative<ev::ToolCall>(e);
}

}  // namespace

// For ResponseId, Usage, Text the first two calls return nothing and the third returns all three
// in that order. Once content has been seen, metadata passes straight through.
std::vector<StreamEvent> StreamContract::push(StreamEvent event) {
    std::vector<StreamEvent> out;
    if (ended_) return out;
    if (auto* id = std::get_if<ev::ResponseId>(&event)) {
        // An empty id is dropped without setting the flag, so a later event with a real id still
        // passes. The model below is treated alike.
        if (response_id_seen_ || id->id.empty()) return out;
        response_id_seen_ = true;
    }
    if (auto* m = std::get_if<ev::ResponseModel>(&event)) {
        if (response_model_seen_ || m->model.empty()) return out;
        response_model_seen_ = true;
    }
    if (is_metadata(event) && !content_seen_) {
        held_.push_back(std::move(event));
        return out;
    }
    // Held events go out before the event that releases them. An event that is neither metadata,
    // content nor terminal would skip this block and pass ahead of them.
    if (is_content(event) || is_terminal(event)) {
        content_seen_ = content_seen_ || is_content(event);
        for (auto& h : held_) out.push_back(std::move(h));
        held_.clear();
    }
    ended_ = is_terminal(event);
    out.push_back(std::move(event));
    return out;
}

}  // namespace quorvel::capabilities::provider
