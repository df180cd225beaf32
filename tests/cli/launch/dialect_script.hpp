// Replies of the scripted model server in each wire dialect: one tool call, or a closing text.
#pragma once

#include <cstdint>
#include <string>

#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/ollama_ndjson.hpp"
#include "peers/responses_sse.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::testing::dialect_script {

// Turns one abstract model round, a tool call or a closing text, into the reply each wire dialect
// would stream, so a test can script the same conversation for all four. Tests queue the results
// of tool_call and answer on a ScriptedModelServer, and use provider_type and base_url to
// configure the client for the same dialect. One Dialect value has to be used throughout a launch,
// or the client would read a format it was not set up for.
enum class Dialect { chat, responses, anthropic, ollama };

inline const char* dialect_name(Dialect dialect) {
    switch (dialect) {
        case Dialect::chat: return "chat-completions";
        case Dialect::responses: return "responses";
        case Dialect::anthropic: return "anthropic";
        case Dialect::ollama: return "ollama";
    }
    // Reached only for a value outside the enumerators; leaving out a default case lets compiler
    // warnings point to a dialect added later.
    return "?";
}

// The provider type a configuration names for the dialect.
inline const char* provider_type(Dialect dialect) {
    switch (dialect) {
        case Dialect::chat: return "openai";
        case Dialect::responses: return "responses";
        case Dialect::anthropic: return "anthropic";
        case Dialect::ollama: return "ollama";
    }
    return "?";
}

// A round that calls `tool` with `arguments` (a JSON object text) as call `id`; usage 100 in, 10 out.
inline test_peers::ScriptedReply tool_call(Dialect dialect, const std::string& id, const std::string& tool,
                                           const std::string& arguments) {
    switch (dialect) {
        case Dialect::chat: {
            namespace s = test_peers::chat_sse;
            // The call is split into two fragments with index 0, the first with id and name, the
            // second with the arguments alone, so the client has to join them by index.
            return s::reply({s::tool_fragment(0, id, tool, ""), s::tool_fragment(0, std::nullopt, std::nullopt, arguments),
                             s::finish("tool_calls"), s::usage(100, 10, 0), s::done()});
        }
        case Dialect::responses: {
            namespace s = test_peers::responses_sse;
            // The item gets an id of its own: call_w is streamed as item fc_call_w with call id
            // call_w, and the two are not interchangeable.
            const std::string item = "fc_" + id;
            return s::reply({s::created("resp_" + id, "gpt-test"), s::call_item(0, item, id, tool),
                             s::arguments_delta(0, item, arguments), s::arguments_done(0, item, arguments),
                             s::call_done(0, item, id, tool, arguments), s::completed("resp_" + id, 100, 10)});
        }
        case Dialect::anthropic: {
            namespace s = test_peers::anthropic_sse;
            // Usage is split here: the 100 input tokens go out with the message start, the 10
            // output tokens with the message delta.
            return s::reply({s::message_start("msg_" + id, 100), s::tool_start(0, id, tool), s::input_delta(0, arguments),
                             s::block_stop(0), s::message_delta("tool_use", 10), s::message_stop()});
        }
        case Dialect::ollama: {
            namespace s = test_peers::ollama_ndjson;
            // The id is not sent in this dialect, and the arguments are spliced in as a JSON
            // object, not as a quoted string, so they must be valid JSON text.
            return s::reply({s::tool_calls({R"({"name":")" + tool + R"(","arguments":)" + arguments + "}"}),
                             s::done("stop", 100, 10)});
        }
    }
    return {};
}

// The closing round: `text`, then the end of the answer.
inline test_peers::ScriptedReply answer(Dialect dialect, const std::string& text) {
    switch (dialect) {
        case Dialect::chat: {
            namespace s = test_peers::chat_sse;
            return s::reply({s::content(text), s::finish("stop"), s::usage(120, 5, 0), s::done()});
        }
        case Dialect::responses: return test_peers::responses_sse::reply(test_peers::responses_sse::text_transcript(text));
        case Dialect::anthropic: return test_peers::anthropic_sse::reply(test_peers::anthropic_sse::text_transcript(text));
        case Dialect::ollama: {
            namespace s = test_peers::ollama_ndjson;
            return s::reply({s::content(text), s::done("stop", 120, 5)});
        }
    }
    return {};
}

// The base URL a configuration gives for the dialect at `server`.
inline std::string base_url(const test_peers::ScriptedModelServer& server, Dialect dialect) {
    // Ollama is addressed at the server root, the other dialects below /v1.
    return dialect == Dialect::ollama ? server.url("/") : server.url("/v1");
}

}  // namespace quorvel::testing::dialect_script
