// Responses API event-stream pieces for the scripted model server.
#include "peers/responses_sse.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::test_peers::responses_sse {
namespace {

using Json = nlohmann::ordered_json;

// Builds Responses API stream events from JSON objects and frames them as text. The builders pass
// a type and a payload to with_type(), which merges and serialises them for event(). Items are
// linked by output_index and item_id, which the caller must repeat in an item's added, delta and
// done events. The transcripts put these pieces into a full stream order, and reply() hands them
// to the scripted server.
std::string with_type(const std::string& type, Json payload) {
    Json out = {{"type", type}};
    // The ordered JSON type keeps insertion order, so the type stays the first key. A payload with
    // its own top-level type would overwrite it.
    out.update(payload);
    // dump() without an indent gives one line, as the data field needs, and escapes control
    // characters. It throws on text that is not valid UTF-8.
    return event(type, out.dump());
}

Json response_object(const std::string& id, const std::string& status, const std::string& model = "gpt-test") {
    // Output is an empty array in every response built here, even a completed one, so a reader
    // must collect the items from their own events. Usage is null until completed() fills it in.
    return {{"id", id}, {"object", "response"}, {"created_at", 1767225600}, {"status", status}, {"model", model},
            {"output", Json::array()}, {"usage", nullptr}};
}

}  // namespace

std::string event(const std::string& type, const std::string& payload) {
    return "event: " + type + "\ndata: " + payload + "\n\n";
}

std::string created(const std::string& id, const std::string& model) {
    // Sequence numbers are only markers: 0 here, 1 for in_progress() and 99 for completed(), while
    // the other events carry none.
    return with_type("response.created", {{"sequence_number", 0}, {"response", response_object(id, "in_progress", model)}});
}

std::string in_progress(const std::string& id) {
    return with_type("response.in_progress", {{"sequence_number", 1}, {"response", response_object(id, "in_progress")}});
}

std::string reasoning_item(std::uint64_t output_index, const std::string& item_id) {
    return with_type("response.output_item.added",
                     {{"output_index", output_index}, {"item", {{"id", item_id}, {"type", "reasoning"}, {"summary", Json::array()}}}});
}

// The summary index is fixed at 0, so successive deltas extend one summary part.
std::string reasoning_delta(std::uint64_t output_index, const std::string& item_id, const std::string& text) {
    return with_type("response.reasoning_summary_text.delta",
                     {{"item_id", item_id}, {"output_index", output_index}, {"summary_index", 0}, {"delta", text}});
}

std::string message_item(std::uint64_t output_index, const std::string& item_id) {
    return with_type("response.output_item.added",
                     {{"output_index", output_index},
                      {"item", {{"id", item_id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                                {"content", Json::array()}}}});
}

std::string text_delta(std::uint64_t output_index, const std::string& item_id, const std::string& text) {
    return with_type("response.output_text.delta",
                     {{"item_id", item_id}, {"output_index", output_index}, {"content_index", 0}, {"delta", text}});
}

// The done event repeats the full text, so the caller must pass exactly what the deltas added up
// to.
std::string message_done(std::uint64_t output_index, const std::string& item_id, const std::string& text) {
    // The explicit array call keeps the content a list, here with a single object in it.
    Json content = Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}});
    return with_type("response.output_item.done",
                     {{"output_index", output_index},
                      {"item", {{"id", item_id}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                                {"content", content}}}});
}

// A call has two ids. Argument events refer to item_id, while call_id appears just in the added
// and done items, so a reader has to remember the pairing. The arguments start as an empty string.
std::string call_item(std::uint64_t output_index, const std::string& item_id, const std::string& call_id,
                      const std::string& name) {
    return with_type("response.output_item.added",
                     {{"output_index", output_index},
                      {"item", {{"id", item_id}, {"type", "function_call"}, {"status", "in_progress"}, {"arguments", ""},
                                {"call_id", call_id}, {"name", name}}}});
}

// The fragment is a piece of JSON text carried as a string; it need not parse until it is joined
// with the others.
std::string arguments_delta(std::uint64_t output_index, const std::string& item_id, const std::string& fragment) {
    return with_type("response.function_call_arguments.delta",
                     {{"item_id", item_id}, {"output_index", output_index}, {"delta", fragment}});
}

std::string arguments_done(std::uint64_t output_index, const std::string& item_id, const std::string& arguments) {
    return with_type("response.function_call_arguments.done",
                     {{"item_id", item_id}, {"output_index", output_index}, {"arguments", arguments}});
}

// Repeats the name, both ids and the complete arguments, so the finished call can be read from
// this one event. The arguments must equal those given to arguments_done().
std::string call_done(std::uint64_t output_index, const std::string& item_id, const std::string& call_id,
                      const std::string& name, const std::string& arguments) {
    return with_type("response.output_item.done",
                     {{"output_index", output_index},
                      {"item", {{"id", item_id}, {"type", "function_call"}, {"status", "completed"},
                                {"arguments", arguments}, {"call_id", call_id}, {"name", name}}}});
}

std::string completed(const std::string& id, std::uint64_t input, std::uint64_t output, std::uint64_t cached,
                      const std::string& status) {
    // The status lands inside the response object, while the event keeps the name
    // response.completed whatever its value.
    Json response = response_object(id, status);
    // Cached tokens are a share of the input and do not add to the total: 120 in, 45 out and 20
    // cached give 165.
    response["usage"] = {{"input_tokens", input},
                         {"input_tokens_details", {{"cached_tokens", cached}}},
                         {"output_tokens", output},
                         {"output_tokens_details", {{"reasoning_tokens", 0}}},
                         {"total_tokens", input + output}};
    return with_type("response.completed", {{"sequence_number", 99}, {"response", response}});
}

std::string failed(const std::string& id) {
    // The response has null usage and no error details, so the status and the event type alone
    // tell of the failure.
    return with_type("response.failed", {{"response", response_object(id, "failed")}});
}

std::string error(const std::string& code, const std::string& message) {
    // The code and message sit at the top level of the event, not in a nested object.
    return with_type("error", {{"code", code}, {"message", message}, {"param", nullptr}});
}

std::vector<std::string> tool_turn_transcript() {
    // Reasoning, message and call take output indexes 0, 1 and 2. The five argument fragments, the
    // first of them empty, join to the string that arguments_done() and call_done() then repeat,
    // so a reader that uses both deltas and done events must not count the arguments twice.
    return {created("resp_01", "gpt-test"),
            in_progress("resp_01"),
            reasoning_item(0, "rs_01"),
            reasoning_delta(0, "rs_01", "Listing the folder."),
            message_item(1, "msg_01"),
            text_delta(1, "msg_01", "Listing."),
            message_done(1, "msg_01", "Listing."),
            call_item(2, "fc_01", "call_A", "bash"),
            arguments_delta(2, "fc_01", ""),
            arguments_delta(2, "fc_01", "{\"comm"),
            arguments_delta(2, "fc_01", "and\": "),
            arguments_delta(2, "fc_01", "\"ls "),
            arguments_delta(2, "fc_01", "-la\"}"),
            arguments_done(2, "fc_01", "{\"command\": \"ls -la\"}"),
            call_done(2, "fc_01", "call_A", "bash", "{\"command\": \"ls -la\"}"),
            completed("resp_01", 120, 45, 20)};
}

std::vector<std::string> text_transcript(const std::string& text) {
    // The same text is sent as a delta and again in the done item, so the two agree for any
    // argument.
    return {created("resp_02", "gpt-test"), message_item(0, "msg_02"), text_delta(0, "msg_02", text),
            message_done(0, "msg_02", text), completed("resp_02", 30, 4)};
}

ScriptedReply reply(std::vector<std::string> pieces) { return ScriptedReply::sse_raw(std::move(pieces)); }

}  // namespace quorvel::test_peers::responses_sse
