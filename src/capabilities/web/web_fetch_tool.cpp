// The web_fetch tool's identity and its execute, which hands the call to run().
#include "capabilities/web/web_fetch_tool.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::web::web_fetch {

// Describes the web_fetch tool to the model and runs its calls. The description says when to
// choose the tool, and the schema names the arguments it takes. Executing a call passes the raw
// argument string to run(), which does the work and reports failures as results, and then ties the
// result to the call it answers.
std::string WebFetchTool::description() const {
    return "Fetch a web page over http(s) and return its content (HTML is converted to clean text, or to Markdown "
           "with `format:\"markdown\"` to keep headings/links/code). Use this tool when the user provides a specific "
           "http(s) URL to read, extract, or summarize; prefer it over running `curl` or `wget` through the shell "
           "because it handles page charset and rendering. Also use it after `web_search` to read a specific result. "
           "Do NOT call this tool if a more specific, dedicated skill (listed under AVAILABLE SKILLS in the system "
           "prompt) matches the URL or domain of the page you want to fetch (e.g., platform-specific issue trackers "
           "or document sites); instead, you MUST use the use_skill tool. Only http/https URLs are allowed; requests "
           "to localhost / private / cloud-metadata addresses are blocked. Returns the full page by default; pass "
           "`max_chars` to cap.";
}

nlohmann::ordered_json WebFetchTool::input_schema() const {
    // An ordered object keeps its keys in insertion order, so the model sees url, max_chars and
    // format in the order they are added here.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["url"] = {{"type", "string"}, {"description", "The http(s) URL to fetch"}};
    properties["max_chars"] = {
        {"type", "integer"},
        {"description", "Optional max characters to return. Omit to get the full page (recommended for code/docs)."}};
    // nlohmann::json makes a braced list an object only if each element is a pair that starts with
    // a string. The two plain strings of "enum" therefore become an array, as the schema needs.
    properties["format"] = {{"type", "string"},
                            {"enum", {"text", "markdown"}},
                            {"description",
                             "HTML rendering: 'text' (default, plain) or 'markdown' (keeps headings/links/lists/code). "
                             "Ignored for non-HTML."}};
    // Only the URL is required; leaving out the others means the full page as plain text.
    return {{"type", "object"}, {"properties", properties}, {"required", {"url"}}};
}

boost::asio::awaitable<kernel::ToolResult> WebFetchTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    // run() takes the seams and the cancel token by reference, so this tool and `context` must
    // outlive the await. It is not given the call id, which is why the id is filled in afterwards.
    auto result = co_await run(std::move(arguments), seams_, context.cancel);
    result.call_id = context.call_id;
    co_return result;
}

}  // namespace quorvel::capabilities::web::web_fetch
