// The datalog's content store and request records.
#include "coding/datalog/datalog_record.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::coding::datalog {

namespace record_detail {

using Json = nlohmann::ordered_json;

// Turns model requests into JSON lines in which each distinct message or tool schema is written
// once and referred to by number. store_request runs first: it adds unseen texts to the
// ContentStore, gathers their lines and returns the references. request_record then uses those
// references, together with the previous request's, to write the record and its delta. The
// references hold only against the store that issued them, so one store has to serve all requests
// being compared. A message or schema that cannot be serialised becomes a null reference and does
// not stop the record.
template <typename T>
std::optional<std::string> serialised(const T& value) {
    try {
        return json::dump_compact(kernel::to_json(value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The whole serialised text is the key, so a repeat returns its old number and adds no line. The
// first text gets 0 and a line with "i":0; storing it again returns 0 and leaves next at 1. The
// text goes in unquoted because it is already JSON.
std::optional<std::uint64_t> store(ContentStore& store, std::optional<std::string> text, char kind,
                                   std::string& lines) {
    if (!text) return std::nullopt;
    auto [it, fresh] = store.index.try_emplace(std::move(*text), store.next);
    if (fresh) {
        ++store.next;
        lines += "{\"i\":" + std::to_string(it->second) + ",\"k\":\"" + kind + "\",\"c\":" + it->first + "}\n";
    }
    return it->second;
}

// Byte and token totals by the category a text belongs to.
class Breakdown {
public:
    void add_bytes(std::string_view category, std::uint64_t bytes) { bytes_[index(category)] += bytes; }
    void add_tokens(std::string_view category, std::uint64_t tokens) { tokens_[index(category)] += tokens; }
    Json text_bytes() const { return as_json(bytes_, kCategories.size()); }
    Json message_tokens() const { return as_json(tokens_, kMessageCategories); }

private:
    // The order matters: these names become the JSON keys, the first six are the message
    // categories, and position 5 is the fallback in index().
    static constexpr std::array<std::string_view, 9> kCategories{
        "system",        "user",           "assistant", "file_reads",   "edit_results",
        "other_tool_results", "tool_arguments", "reasoning", "images_base64"};
    static constexpr std::size_t kMessageCategories = 6;  // a whole message falls in one of the first six

    static std::size_t index(std::string_view category) {
        for (std::size_t i = 0; i < kCategories.size(); ++i)
            if (kCategories[i] == category) return i;
        return 5;
    }
    static Json as_json(const std::array<std::uint64_t, 9>& totals, std::size_t count) {
        Json j = Json::object();
        for (std::size_t i = 0; i < count; ++i) j[std::string(kCategories[i])] = totals[i];
        return j;
    }
    std::array<std::uint64_t, 9> bytes_{};
    std::array<std::uint64_t, 9> tokens_{};
};

std::string_view tool_result_category(std::string_view tool) {
    if (tool == "read_file") return "file_reads";
    if (tool == "edit_file") return "edit_results";
    return "other_tool_results";
}

Json context_breakdown(const kernel::ModelRequest& request) {
    Breakdown totals;
    std::map<std::string, std::string, std::less<>> call_tools;  // call id -> tool name
    for (const kernel::Message& message : request.messages) {
        std::string_view category = "user";
        switch (message.role) {
            case kernel::Role::System: category = "system"; break;
            case kernel::Role::User: category = "user"; break;
            case kernel::Role::Assistant: category = "assistant"; break;
            case kernel::Role::Tool: {
                // Calls are recorded as the walk goes on, so a result finds its tool only if the
                // message with the call came earlier; otherwise it counts as other_tool_results.
                auto it = message.tool_call_id ? call_tools.find(*message.tool_call_id) : call_tools.end();
                category = tool_result_category(it == call_tools.end() ? std::string_view() : it->second);
                break;
            }
        }
        totals.add_bytes(category, message.text.size());
        totals.add_tokens(category, kernel::message::estimate_tokens(message));
        for (const kernel::ToolCall& call : message.tool_calls) {
            call_tools.insert_or_assign(call.id, call.name);
            totals.add_bytes("tool_arguments", call.arguments.size());
        }
        if (message.reasoning) totals.add_bytes("reasoning", message.reasoning->size());
        for (const kernel::ImageContent& image : message.images) totals.add_bytes("images_base64", image.data.size());
    }
    std::uint64_t schema_bytes = 0;
    for (const kernel::ToolDef& tool : request.tools)
        if (auto text = serialised(tool)) schema_bytes += text->size();
    Json j = Json::object();
    j["text_bytes"] = totals.text_bytes();
    j["estimated_message_tokens"] = totals.message_tokens();
    j["tool_schema_json_bytes"] = schema_bytes;
    return j;
}

Json refs_json(const Refs& refs) {
    Json j = Json::array();
    for (const auto& ref : refs) j.push_back(ref ? Json(*ref) : Json(nullptr));
    return j;
}

// Counts the leading messages shared with the previous request and the tokens of what follows.
// With references 0, 1, 2, 3 after 0, 1, 2 the prefix is 3 and the suffix is the fourth message
// alone. Without a previous request the prefix is 0 and the suffix covers the whole request.
Json request_delta(const kernel::ModelRequest& request, const Refs& refs, const std::optional<PreviousRequest>& previous,
                   std::uint64_t estimated_tokens) {
    Json j = Json::object();
    std::size_t prefix = 0;
    if (previous) {
        j["previous_estimated_tokens"] = previous->estimated_tokens;
        // Signed, so that a shrinking request shows as a negative change: 900 after 1200 gives
        // -300.
        j["estimated_token_change"] =
            static_cast<std::int64_t>(estimated_tokens) - static_cast<std::int64_t>(previous->estimated_tokens);
        // A null reference ends the prefix, since two nulls compare equal without showing that the
        // texts match.
        while (prefix < refs.size() && prefix < previous->message_refs.size() && refs[prefix] &&
               refs[prefix] == previous->message_refs[prefix])
            ++prefix;
    }
    std::uint64_t suffix = 0;
    for (std::size_t i = prefix; i < request.messages.size(); ++i) suffix += kernel::message::estimate_tokens(request.messages[i]);
    j["common_prefix_messages"] = prefix;
    j["suffix_estimated_tokens"] = suffix;
    return j;
}

}  // namespace record_detail

StoredRequest store_request(ContentStore& store, const kernel::ModelRequest& request,
                            const std::vector<kernel::Message>& earlier, const Refs& earlier_refs) {
    StoredRequest stored;
    stored.message_refs.reserve(request.messages.size());
    std::size_t same = 0;
    // The shorter length bounds the loop, so each reused message has a reference to go with it.
    const std::size_t known = std::min(earlier.size(), earlier_refs.size());
    while (same < request.messages.size() && same < known && request.messages[same] == earlier[same]) {
        stored.message_refs.push_back(earlier_refs[same]);
        ++same;
    }
    // From the first difference on, messages are serialised again, but a text already in the store
    // still gets its old number.
    for (std::size_t i = same; i < request.messages.size(); ++i)
        stored.message_refs.push_back(
            record_detail::store(store, record_detail::serialised(request.messages[i]), 'm', stored.new_lines));
    for (const kernel::ToolDef& tool : request.tools)
        stored.tool_refs.push_back(record_detail::store(store, record_detail::serialised(tool), 't', stored.new_lines));
    return stored;
}

std::string request_record(const RequestIdentity& id, const kernel::ModelRequest& request,
                           const StoredRequest& stored, const std::optional<PreviousRequest>& previous,
                           std::uint64_t estimated_tokens) {
    using Json = record_detail::Json;
    // Keys are written in the order they are assigned, because Json is the ordered variant; moving
    // a line changes the record's layout.
    Json j = Json::object();
    j["v"] = 2;
    j["step"] = id.step;
    j["session_id"] = id.session_id;
    j["turn_id"] = id.turn_id;
    j["request_id"] = id.request_id;
    j["model"] = id.model;
    j["context_window"] = id.context_window;
    j["message_count"] = request.messages.size();
    j["estimated_tokens"] = estimated_tokens;
    j["context_breakdown"] = record_detail::context_breakdown(request);
    // The previous request must still be the one before this; a caller that replaced it first
    // would get a delta of the request against itself.
    j["request_delta"] = record_detail::request_delta(request, stored.message_refs, previous, estimated_tokens);
    j["tool_count"] = request.tools.size();
    j["message_refs"] = record_detail::refs_json(stored.message_refs);
    j["tool_refs"] = record_detail::refs_json(stored.tool_refs);
    j["options"] = kernel::to_json(request.options);
    j["cache_epoch"] = id.cache_epoch;
    return json::dump_compact(j) + "\n";
}

}  // namespace quorvel::coding::datalog
