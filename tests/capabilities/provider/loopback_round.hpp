// Shared fixtures of the back-end tests: events shown as text, a parser fed in pieces as the wire
// stream feeds it, and whole rounds against the scripted model server over loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/provider/dialect.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/line_framer.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/retry.hpp"
#include "peers/scripted_model_server.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider::test {

namespace stream_ev = kernel::provider::event;

// One event with what it carries: "T(hi)", "Call(id,name,args)", "Usage(p,c,cached)" and so on.
inline std::string shown(const StreamEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, stream_ev::Text>) return "T(" + v.text + ")";
            else if constexpr (std::is_same_v<T, stream_ev::Reasoning>) return "R(" + v.text + ")";
            else if constexpr (std::is_same_v<T, stream_ev::ReasoningBlock>) return "Block(" + v.opaque + "," + v.provider + ")";
            else if constexpr (std::is_same_v<T, stream_ev::ToolCall>) return "Call(" + v.id + "," + v.name + "," + v.arguments + ")";
            else if constexpr (std::is_same_v<T, stream_ev::ToolCallDelta>)
                return "Delta(" + std::to_string(v.index) + "," + v.id.value_or("") + "," + v.name.value_or("") + "," +
                       v.arguments + ")";
            else if constexpr (std::is_same_v<T, stream_ev::Usage>)
                return "Usage(" + std::to_string(v.usage.prompt) + "," + std::to_string(v.usage.completion) + "," +
                       std::to_string(v.usage.cached) + ")";
            else if constexpr (std::is_same_v<T, stream_ev::ResponseId>) return "Id(" + v.id + ")";
            else if constexpr (std::is_same_v<T, stream_ev::ResponseModel>) return "Model(" + v.model + ")";
            else if constexpr (std::is_same_v<T, stream_ev::Error>) return "Error(" + v.error.code + "," + v.error.message + ")";
            else if constexpr (std::is_same_v<T, stream_ev::Malformed>) return "Malformed";
            else return std::string("Done(") + (v.truncated ? "truncated" : "complete") + ")";
        },
        e);
}

// The kinds of the events, space-separated; tool-call progress left out.
inline std::string kinds(const std::vector<StreamEvent>& events) {
    static const char* names[] = {"Text", "Reasoning", "ReasoningBlock", "ToolCall", "ToolCallDelta", "Usage",
                                  "ResponseId", "ResponseModel", "Error", "Malformed", "Done"};
    std::string out;
    for (auto& e : events)
        if (!std::holds_alternative<stream_ev::ToolCallDelta>(e)) out += std::string(out.empty() ? "" : " ") + names[e.index()];
    return out;
}

// Feeds the body in pieces of `piece` bytes through the framer into the parser, then ends it.
inline std::vector<std::string> parse_in_pieces(DialectParser& parser, std::string_view body, std::size_t piece) {
    LineFramer framer;
    Events out;
    for (std::size_t i = 0; i < body.size() && !parser.finished(); i += piece)
        framer.feed(body.substr(i, piece), [&](std::string_view line) {
            if (!parser.finished()) parser.feed_line(line, out);
            return true;
        });
    if (!parser.finished()) {
        if (auto rest = framer.take_rest()) parser.feed_line(*rest, out);
        parser.end_of_body(out);
    }
    std::vector<std::string> shown_events;
    for (auto& e : out) shown_events.push_back(shown(e));
    return shown_events;
}

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (auto& p : pieces) out += p;
    return out;
}

using RoundResult = std::variant<std::vector<StreamEvent>, ProviderError>;

// A runtime, the scripted server, a shared client, a recording clock and a log capture; rounds
// run to their end and hand back every event, or the failure of the opening.
class LoopbackRound : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClientHolder::Options opts;
        opts.env = &env_;
        holder_ = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    }

    // Gives a back end the fixture's clock and environment.
    template <typename Backend>
    std::unique_ptr<Backend> wired(std::unique_ptr<Backend> p) {
        p->set_clock(&clock_);
        p->set_env(&env_);
        return p;
    }

    // Fast retries and generous limits for a settings record of any back end.
    template <typename BackendSettings>
    static void quick(BackendSettings& s) {
        using namespace std::chrono_literals;
        s.retry_policy = RetryPolicy{1ms, 2ms, 3};
        s.header_timeout = 5s;
        s.first_content_limit = 5s;
        s.stream_idle_limit = 5s;
    }

    static async::Task<RoundResult> collect(Provider& provider, std::vector<kernel::Message> messages,
                                            std::vector<kernel::ToolDef> tools, RequestOptions options) {
        std::variant<EventStreamPtr, ProviderError> opened = co_await provider.request(messages, tools, options);
        if (std::holds_alternative<ProviderError>(opened)) co_return std::get<ProviderError>(opened);
        EventStreamPtr stream = std::move(std::get<EventStreamPtr>(opened));
        std::vector<StreamEvent> events;
        for (;;) {
            std::optional<StreamEvent> e = co_await stream->next();
            if (!e) break;
            events.push_back(std::move(*e));
        }
        co_return events;
    }

    RoundResult run(Provider& p, std::vector<kernel::Message> messages, std::vector<kernel::ToolDef> tools = {},
                    RequestOptions options = {}) {
        return runtime_.block_on(collect(p, std::move(messages), std::move(tools), std::move(options)));
    }

    // The events of a round that must open.
    std::vector<StreamEvent> events(Provider& p, std::vector<kernel::Message> messages,
                                    std::vector<kernel::ToolDef> tools = {}, RequestOptions options = {}) {
        RoundResult r = run(p, std::move(messages), std::move(tools), std::move(options));
        if (auto* e = std::get_if<ProviderError>(&r)) {
            ADD_FAILURE() << e->message;
            return {};
        }
        return std::get<0>(std::move(r));
    }

    static kernel::Message message(kernel::Role role, std::string text) {
        kernel::Message m;
        m.role = role;
        m.text = std::move(text);
        return m;
    }
    static kernel::Message user(std::string text) { return message(kernel::Role::User, std::move(text)); }

    EnvSnapshot env_ = EnvSnapshot::from_map({});
    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
    test_peers::ScriptedModelServer server_;
    std::shared_ptr<HttpClientHolder> holder_;
    RecordingClock clock_;
    LogCapture logs_;
};

}  // namespace quorvel::capabilities::provider::test
