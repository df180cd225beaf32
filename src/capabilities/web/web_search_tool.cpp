// One web_search call: arguments, the client, one request to the chosen back end, the answer.
#include "capabilities/web/web_search_tool.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/web/search_answers.hpp"
#include "capabilities/web/search_client.hpp"
#include "config/offline_state.hpp"
#include "config/redact.hpp"

namespace quorvel::capabilities::web {

namespace web_search {

// Carries one web_search call from its JSON arguments to the text the model reads. The arguments
// are parsed, the result count is brought into range, and a narrowed client is built; then one
// back end, Exa or DuckDuckGo, gets a single POST, with no fallback to the other. Each back end's
// function turns send failures, bad statuses and broken bodies into error results. The finished
// result passes through a step that removes the Exa key.
Result<Args> read_args(std::string_view text) {
    const auto value = QV_TRY(tools::tool_args::parse(text));
    const auto reader = QV_TRY(tools::tool_args::RecordReader::open(value, "Args", {"query", "max_results"}, 1));
    Args args;
    args.query = QV_TRY(reader.string("query"));
    args.max_results = QV_TRY(reader.opt_u64("max_results"));
    return args;
}

// A missing value gives the default, while an out-of-range one is moved to the nearest limit and
// not refused: 0 becomes 1, and anything above kMaxResults becomes kMaxResults. Clamping happens
// in 64 bits, before the cast, so a huge value cannot wrap to a small one.
std::size_t result_count(std::optional<std::uint64_t> max_results) {
    if (!max_results) return kDefaultResults;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_results, 1, kMaxResults));
}

}  // namespace web_search

namespace web_search_tool_detail {

using tools::tool_output;

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// The client is built with redirects off, so a 3xx arrives as an ordinary reply. It gets its own
// message, ahead of the general status check, to tell the model why the search stopped.
kernel::ToolResult redirect_refused(std::uint16_t status) {
    return tool_output(fmt::format("web_search: HTTP {}; redirects are disabled for search requests.", status), true);
}

// The key stays out of every text the model sees, whatever the server or the client echoes.
kernel::ToolResult without_key(kernel::ToolResult result, const WebSearchSettings& settings) {
    if (!settings.exa_key) return result;
    const std::string& key = settings.exa_key->expose();
    // The key travels percent-encoded in the Exa URL, so an echoed URL would show that form: a key
    // "a+b" appears as "a%2Bb". Both spellings are looked for and redacted.
    const std::string encoded = web_search::percent_encode(key);
    // An empty key would be found in any text, so this relies on the constructor having dropped
    // blank keys.
    if (result.output.find(key) == std::string::npos && result.output.find(encoded) == std::string::npos) return result;
    result.output = config::redact_secrets(config::SecretSet{key, encoded}, result.output);
    return result;
}

// Sends the query to Exa and sorts the outcome in a fixed order: no reply, redirect, other bad
// status, unreadable body, answer. Messages name the host and not the URL, because the URL carries
// the key. The result count goes into the request, so the answer is parsed without it.
async::Task<kernel::ToolResult> exa_call(const web_search::SearchClient& client, const WebSearchSettings& settings,
                                         const SearchClientSettings& client_settings, const web_search::Args& args,
                                         std::size_t count, const async::CancelToken* cancel) {
    const std::string& endpoint = client_settings.endpoints.exa;
    const std::optional<std::string> url =
        web_search::exa_url(endpoint, settings.exa_key ? &settings.exa_key->expose() : nullptr);
    const std::string host = web_search::endpoint_host(endpoint);
    if (!url)
        co_return tool_output(fmt::format("Exa web search could not reach {} for '{}': invalid endpoint", host,
                                          args.query),
                              true);
    provider::HeaderList headers{{"content-type", "application/json"},
                                 {"accept", "application/json, text/event-stream"}};
    std::string body = web_search::exa_request_body(args.query, count);
    auto sent = co_await client.post(*url, std::move(headers), std::move(body), cancel);
    if (auto* failure = std::get_if<web_search::SearchClient::SendFailure>(&sent)) {
        // Only failures flagged as network ones mark the process as offline. A cancelled request
        // or a refused URL scheme leaves that state alone.
        if (failure->network) config::mark_network_unreachable();
        co_return tool_output(
            fmt::format("Exa web search could not reach {} for '{}': {}", host, args.query, failure->text), true);
    }
    const auto& reply = std::get<web_search::SearchClient::Reply>(sent);
    if (reply.status >= 300 && reply.status <= 399) co_return redirect_refused(reply.status);
    // The status is judged before `body_error`, so a 500 whose body broke off is still reported as
    // a 500, with an excerpt of what did arrive.
    if (reply.status < 200 || reply.status > 299)
        co_return tool_output(web_search::append_body_excerpt(
                                  fmt::format("Exa web search: HTTP {} for '{}'", reply.status, args.query), reply.body),
                              true);
    if (reply.body_error)
        co_return tool_output("Exa web search: failed to read response: " + *reply.body_error, true);
    // The body was collected as raw bytes and may hold invalid UTF-8, so it is decoded leniently
    // before parsing.
    co_return web_search::exa_answer(args.query, utf8::decode_lossy(reply.body));
}

// Follows the same order of checks as exa_call. Here the form carries only the query, so `count`
// is applied when the results page is read. No key is involved, which is why the settings are not
// passed in.
async::Task<kernel::ToolResult> duckduckgo_call(const web_search::SearchClient& client,
                                                const SearchClientSettings& client_settings,
                                                const web_search::Args& args, std::size_t count,
                                                const async::CancelToken* cancel) {
    const std::optional<std::string> url = web_search::duckduckgo_url(client_settings.endpoints.duckduckgo);
    if (!url) co_return tool_output(fmt::format("web_search: request failed for '{}': invalid endpoint.", args.query), true);
    provider::HeaderList headers{{"content-type", std::string(kFormContentType)}};
    std::string form = web_search::duckduckgo_form(args.query);
    auto sent = co_await client.post(*url, std::move(headers), std::move(form), cancel);
    if (auto* failure = std::get_if<web_search::SearchClient::SendFailure>(&sent)) {
        if (failure->network) config::mark_network_unreachable();
        co_return tool_output(fmt::format("web_search: request failed for '{}': {}.", args.query, failure->text), true);
    }
    const auto& reply = std::get<web_search::SearchClient::Reply>(sent);
    if (reply.status >= 300 && reply.status <= 399) co_return redirect_refused(reply.status);
    if (reply.status < 200 || reply.status > 299)
        co_return tool_output(
            web_search::append_body_excerpt(fmt::format("web_search: HTTP {} from DuckDuckGo", reply.status), reply.body),
            true);
    if (reply.body_error) co_return tool_output("web_search: failed to read response: " + *reply.body_error, true);
    co_return web_search::duckduckgo_answer(args.query, utf8::decode_lossy(reply.body), count);
}

}  // namespace web_search_tool_detail

WebSearchTool::WebSearchTool(WebSearchSettings settings, SearchClientSettings client)
    : settings_(std::move(settings)), client_(std::move(client)) {
    // The settings struct can be filled in directly, without the helpers that reject blank keys.
    // Dropping a blank key here keeps the rule that a present key is never blank, which exa_call
    // and without_key depend on.
    if (settings_.exa_key && quorvel::text::is_blank(settings_.exa_key->expose())) settings_.exa_key.reset();
}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
    return "Search the web for information — returns titles, URLs, and snippets. Use to find documentation, look up "
           "APIs, research libraries, or find information not available locally; then call `web_fetch` on a result "
           "URL to read it. `max_results` caps the list (default 8).";
}

// The schema states no limits for max_results; result_count enforces them when the call runs.
nlohmann::ordered_json WebSearchTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "Search query"}}},
          {"max_results", {{"type", "integer"}, {"description", "Max results (default 8)"}}}}},
        {"required", {"query"}},
    };
}

// Failures are returned as error results, so the model can read the reason and try again. Bad
// arguments end the call before a client is built.
boost::asio::awaitable<kernel::ToolResult> WebSearchTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    using tools::tool_output;
    Result<web_search::Args> args = web_search::read_args(arguments);
    if (!args)
        co_return tool_output("web_search: invalid arguments: " + args.error().to_string() +
                                  ". Expected {\"query\":\"...\"}.",
                              true);
    const std::size_t count = web_search::result_count(args->max_results);
    auto client = web_search::build_client(client_);
    if (auto* error = std::get_if<std::string>(&client)) co_return tool_output("web_search: " + *error, true);
    // `search` refers into `client`, which stays in the coroutine frame until the call ends. The
    // back-end functions also take the client, settings and arguments by reference, so these must
    // live across the awaits below.
    const auto& search = std::get<web_search::SearchClient>(client);
    kernel::ToolResult result;
    if (settings_.duckduckgo) {
        result = co_await web_search_tool_detail::duckduckgo_call(search, client_, *args, count, &context.cancel);
    } else {
        result = co_await web_search_tool_detail::exa_call(search, settings_, client_, *args, count, &context.cancel);
    }
    // Both back ends' results go through here, errors included, since a server's error excerpt may
    // repeat the key as easily as an answer can.
    co_return web_search_tool_detail::without_key(std::move(result), settings_);
}

}  // namespace quorvel::capabilities::web
