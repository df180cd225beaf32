// The stream contract and the blocking-source event stream.
#include "capabilities/provider/provider.hpp"

#include <deque>

#include "base/async/runtime.hpp"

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

struct PullOnce {
    std::shared_ptr<std::function<std::optional<StreamEvent>()>> pull;
    std::optional<StreamEvent> operator()() const { return (*pull)(); }
};

class BlockingStream final : public EventStream {
public:
    explicit BlockingStream(std::function<std::optional<StreamEvent>()> pull)
        : pull_(std::make_shared<std::function<std::optional<StreamEvent>()>>(std::move(pull))) {}

    async::Task<std::optional<StreamEvent>> next() override {
        while (ready_.empty()) {
            if (contract_.ended() || source_done_) co_return std::nullopt;
            // A named callable: g++ 12 mishandles capturing lambdas written inside co_await expressions.
            PullOnce once{pull_};
            std::optional<StreamEvent> raw = co_await async::spawn_blocking(once);
            if (!raw) {
                source_done_ = true;
                co_return std::nullopt;
            }
            for (auto& e : contract_.push(std::move(*raw))) ready_.push_back(std::move(e));
        }
        StreamEvent e = std::move(ready_.front());
        ready_.pop_front();
        co_return e;
    }

private:
    std::shared_ptr<std::function<std::optional<StreamEvent>()>> pull_;
    StreamContract contract_;
    std::deque<StreamEvent> ready_;
    bool source_done_ = false;
};

}  // namespace

std::vector<StreamEvent> StreamContract::push(StreamEvent event) {
    std::vector<StreamEvent> out;
    if (ended_) return out;
    if (auto* id = std::get_if<ev::ResponseId>(&event)) {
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
    if (is_content(event) || is_terminal(event)) {
        content_seen_ = content_seen_ || is_content(event);
        for (auto& h : held_) out.push_back(std::move(h));
        held_.clear();
    }
    ended_ = is_terminal(event);
    out.push_back(std::move(event));
    return out;
}

EventStreamPtr make_blocking_stream(std::function<std::optional<StreamEvent>()> pull) {
    return std::make_unique<BlockingStream>(std::move(pull));
}

}  // namespace quorvel::capabilities::provider
