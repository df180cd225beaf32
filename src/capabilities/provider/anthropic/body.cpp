// Building the Anthropic messages body, with the DeepSeek dialect's changes and cache breakpoints.
#include "capabilities/provider/anthropic/body.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/message_convert.hpp"

namespace quorvel::capabilities::provider::anthropic {
namespace {

using Json = nlohmann::ordered_json;
using kernel::Role;
using Kind = kernel::ToolChoice::Kind;

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// Gives a plain string unless there is at least one usable image. A message with no text whose
// only image has no data leaves the block list empty and falls through to the string form.
Json user_content(const Settings& s, const kernel::Message& m) {
    if (s.supports_images && !m.images.empty()) {
        Json blocks = Json::array();
        if (!m.text.empty()) blocks.push_back(text_block(m.text));
        for (const auto& image : m.images) {
            if (image.data.empty()) continue;
            Json source = {{"type", "base64"},
                           {"media_type", image.media_type.empty() ? "application/octet-stream" : image.media_type},
                           {"data", image.data}};
            blocks.push_back(Json{{"type", "image"}, {"source", std::move(source)}});
        }
        if (!blocks.empty()) return blocks;
    }
    return m.text;
}

// Outside the DeepSeek dialect a block without readable text is sent as redacted, with its opaque
// value as the data; with text, the same value is the signature. The DeepSeek form is a thinking
// block in both cases and carries a signature only when there is one.
Json reasoning_block(const Settings& s, const kernel::ReasoningBlock& b) {
    const std::string opaque = b.opaque.value_or("");
    if (s.deepseek) {
        Json block = {{"type", "thinking"}, {"thinking", b.text}};
        if (!opaque.empty()) block["signature"] = opaque;
        return block;
    }
    if (b.text.empty()) return Json{{"type", "redacted_thinking"}, {"data", opaque}};
    return Json{{"type", "thinking"}, {"thinking", b.text}, {"signature", opaque}};
}

Json assistant_message(const Settings& s, const std::string& label, const kernel::Message& m) {
    // Pointers into the message's own list, which outlives this call; nothing is copied until the
    // blocks are built.
    std::vector<const kernel::ReasoningBlock*> kept;
    for (const auto& b : m.reasoning_blocks)
        if (block_from_same_provider(s.thinking, label, b)) kept.push_back(&b);
    // With nothing to replay and no tool calls, plain text is enough. This is the one path that
    // can give an empty string as content, which deepseek_adjust looks for later.
    if (kept.empty() && m.tool_calls.empty()) return Json{{"role", "assistant"}, {"content", m.text}};
    Json blocks = Json::array();
    // The order is fixed: reasoning first, then text, then tool calls.
    for (const auto* b : kept) blocks.push_back(reasoning_block(s, *b));
    if (!m.text.empty()) blocks.push_back(text_block(m.text));
    for (const auto& call : m.tool_calls)
        blocks.push_back(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name},
                              {"input", arguments_object(call.arguments)}});
    return Json{{"role", "assistant"}, {"content", std::move(blocks)}};
}

Json converted_messages(const Settings& s, const std::vector<kernel::Message>& messages) {
    const std::string label = label_of(s);
    Json out = Json::array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const kernel::Message& m = messages[i];
        switch (m.role) {
            // System text travels outside the message list; joined_system collects it.
            case Role::System: break;
            case Role::User: out.push_back(Json{{"role", "user"}, {"content", user_content(s, m)}}); break;
            case Role::Assistant: out.push_back(assistant_message(s, label, m)); break;
            case Role::Tool: {
                Json blocks = Json::array();
                // Takes the whole run of adjacent tool messages into one user turn. Results
                // without a call id are skipped, as there is no call to tie them to.
                for (; i < messages.size() && messages[i].role == Role::Tool; ++i) {
                    const kernel::Message& t = messages[i];
                    if (!t.tool_call_id || t.tool_call_id->empty()) continue;
                    blocks.push_back(Json{{"type", "tool_result"}, {"tool_use_id", *t.tool_call_id},
                                          {"content", t.text}, {"is_error", t.is_error}});
                }
                // The inner loop stops one past the run and the outer loop adds one more. For
                // results at 3 and 4 it stops at 5, this gives 4, and the outer step resumes at 5,
                // so the message there is not lost.
                --i;
                if (!blocks.empty()) out.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
                break;
            }
        }
    }
    return out;
}

// Joins neighbouring user turns into one, which matters mostly for tool results followed by user
// text, since both have the user role. Assistant turns are passed on unchanged, even side by side.
Json merged_user_turns(Json messages) {
    Json out = Json::array();
    for (auto& m : messages) {
        if (!out.empty() && m["role"] == "user" && out.back()["role"] == "user") {
            Json& prev = out.back()["content"];
            Json& next = m["content"];
            if (prev.is_string() && next.is_string()) {
                std::string a = prev.get<std::string>();
                const std::string& b = next.get_ref<const std::string&>();
                // The blank line goes only between two non-empty texts: "a" and "b" give "a\n\nb",
                // while "" and "b" give "b".
                if (!a.empty() && !b.empty()) a += "\n\n";
                prev = a + b;
            } else {
                // Mixed forms meet as block lists. A string side becomes one text block, or none
                // when empty, so no empty text block is added.
                Json blocks = content_blocks(prev);
                for (auto& b : content_blocks(next)) blocks.push_back(std::move(b));
                prev = std::move(blocks);
            }
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Collects system messages from any position in the conversation, in their order, parted by a
// blank line.
std::string joined_system(const std::vector<kernel::Message>& messages) {
    std::string text;
    bool first = true;
    for (const auto& m : messages) {
        if (m.role != Role::System) continue;
        if (!first) text += "\n\n";
        text += m.text;
        first = false;
    }
    return text;
}

Json tool_list(const std::vector<kernel::ToolDef>& tools) {
    Json out = Json::array();
    for (const auto& t : tools) {
        // A parameter text that does not parse still leaves the tool on offer, with an empty
        // object as its schema.
        auto schema = json::parse(t.parameters);
        out.push_back(Json{{"name", t.name}, {"description", t.description},
                           {"input_schema", schema ? std::move(*schema) : Json::object()}});
    }
    return out;
}

// Reworks a finished body for DeepSeek. Since tool_choice is not sent in this dialect, "no tools"
// is expressed by dropping the tool list itself, and thinking without a chosen effort is sent as
// "high".
void deepseek_adjust(const Settings& s, const RequestOptions& options, Json& body) {
    body.erase("tool_choice");
    if (options.tool_choice.kind == Kind::None) body.erase("tools");
    if (s.thinking && !options.reasoning_effort) {
        body.erase("output_config");
        body["output_config"] = Json{{"effort", "high"}};
    }
    Json kept = Json::array();
    for (auto& m : body["messages"]) {
        // Only string content counts as empty here; an assistant turn holding blocks, such as a
        // lone tool call, is kept.
        const bool empty_assistant = m["role"] == "assistant" && m["content"].is_string() &&
                                     m["content"].get_ref<const std::string&>().empty();
        if (!empty_assistant) kept.push_back(std::move(m));
    }
    body["messages"] = std::move(kept);
}

const Json kEphemeral = Json{{"type", "ephemeral"}};

// Decides which blocks may carry a cache mark. Thinking and redacted blocks fall out at the "text"
// test, and a text block needs non-empty text.
bool cache_eligible(const Json& block) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return false;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "image" || t == "tool_use" || t == "tool_result") return true;
    if (t != "text") return false;
    auto text = block.find("text");
    return text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
}

// Places at most four marks: one on the tools, one on the system text and up to two on messages.
// Without tools or system text, messages still get no more than two.
void add_cache_breakpoints(Json& body) {
    int budget = 4;
    // A mark covers the prefix up to its block, so marking the last tool takes in the whole list.
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
        tools->back()["cache_control"] = kEphemeral;
        --budget;
    }
    // A plain string has nowhere to hold a mark, so the system text becomes a list of one marked
    // block.
    if (auto system = body.find("system");
        system != body.end() && system->is_string() && !system->get_ref<const std::string&>().empty()) {
        *system = Json::array({Json{{"type", "text"}, {"text", *system}, {"cache_control", kEphemeral}}});
        --budget;
    }
    Json& messages = body["messages"];
    int marked = 0;
    // Walks from the newest message back. A message without an eligible block is passed over and
    // uses up neither the budget nor the count of two.
    for (auto it = messages.rbegin(); it != messages.rend() && budget > 0 && marked < 2; ++it) {
        auto content = it->find("content");
        if (content == it->end()) continue;
        if (content->is_string()) {
            if (content->get_ref<const std::string&>().empty()) continue;
            *content = Json::array({text_block(content->get<std::string>())});
        }
        if (!content->is_array()) continue;
        // Marks the last eligible block only: in a turn of thinking, text and tool_use, the
        // tool_use gets it.
        for (auto block = content->rbegin(); block != content->rend(); ++block) {
            if (!cache_eligible(*block)) continue;
            (*block)["cache_control"] = kEphemeral;
            --budget;
            ++marked;
            break;
        }
    }
}

}  // namespace

Json content_blocks(const Json& content) {
    if (content.is_array()) return content;
    if (content.is_string() && !content.get_ref<const std::string&>().empty())
        return Json::array({text_block(content.get<std::string>())});
    return Json::array();
}

std::optional<ProviderError> dialect_refusal(const Settings& settings, const RequestOptions& options) {
    if (!settings.deepseek) return std::nullopt;
    using kernel::ReasoningEffort;
    ProviderError e;
    const auto effort = options.reasoning_effort;
    // Effort is checked only with thinking on, because build_body leaves it out for DeepSeek when
    // thinking is off.
    if (settings.thinking && effort && (*effort == ReasoningEffort::Medium || *effort == ReasoningEffort::XHigh)) {
        e.message = std::string(kDeepSeekEffortRefused);
        return e;
    }
    // Forced choices must be refused here: deepseek_adjust removes tool_choice, so the demand
    // would otherwise vanish without notice.
    const Kind kind = options.tool_choice.kind;
    if (kind == Kind::Required || kind == Kind::Specific) {
        e.message = std::string(kDeepSeekForcedToolRefused);
        return e;
    }
    return std::nullopt;
}

// Builds the body in two stages: the fields common to both dialects first, then either the
// DeepSeek changes or the cache marks. It does not repeat the checks of dialect_refusal, so the
// caller has to run those beforehand.
Json build_body(const Settings& s, const std::vector<kernel::Message>& messages,
                const std::vector<kernel::ToolDef>& tools, const RequestOptions& options) {
    const Kind choice = options.tool_choice.kind;
    const bool forced = choice == Kind::Required || choice == Kind::Specific;
    Json body = Json::object();
    body["model"] = s.model;
    // The caller's limit wins; otherwise the default follows from the context window.
    body["max_tokens"] = options.max_tokens.value_or(default_max_tokens(s.context_window));
    body["stream"] = true;
    if (std::string system = joined_system(messages); !system.empty()) body["system"] = std::move(system);
    body["messages"] = merged_user_turns(converted_messages(s, messages));
    switch (choice) {
        case Kind::Auto: break;
        case Kind::Required: body["tool_choice"] = Json{{"type", "any"}}; break;
        case Kind::Specific: body["tool_choice"] = Json{{"type", "tool"}, {"name", options.tool_choice.tool}}; break;
        case Kind::None: body["tool_choice"] = Json{{"type", "none"}}; break;
    }
    // DeepSeek is told the state either way. The other dialect gets the field only when thinking
    // is on and no tool is forced.
    if (s.deepseek)
        body["thinking"] = Json{{"type", s.thinking ? "enabled" : "disabled"}};
    else if (s.thinking && !forced)
        body["thinking"] = Json{{"type", "adaptive"}};
    if (options.reasoning_effort && (!s.deepseek || s.thinking))
        body["output_config"] = Json{{"effort", std::string(kernel::effort_word(*options.reasoning_effort))}};
    if (!tools.empty()) body["tools"] = tool_list(tools);

    // Has to come last, as both branches edit the messages and tools set above. DeepSeek bodies
    // get no cache marks.
    if (s.deepseek)
        deepseek_adjust(s, options, body);
    else
        add_cache_breakpoints(body);
    return body;
}

}  // namespace quorvel::capabilities::provider::anthropic
