// One web_fetch call: arguments, then hop by hop (checks, pinned client, redirects), then the
// body and the renderer; the system's curl takes over a hop whose request could not be sent.
#include <algorithm>

#include "base/async/runtime.hpp"
#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/http_client.hpp"
#include "capabilities/provider/network_env.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/web/curl_fallback.hpp"
#include "capabilities/web/fetch_args.hpp"
#include "capabilities/web/render_page.hpp"
#include "capabilities/web/web_fetch_tool.hpp"

namespace quorvel::capabilities::web::web_fetch {

namespace {

namespace provider = capabilities::provider;

// Carries a web_fetch call from raw arguments to a rendered page or an error result. run handles
// one hop per loop pass: check the address, build a client pinned to what was checked, send, then
// follow a redirect, fail, or read the body. Redirects are followed here and not by the client, so
// every new target passes the same check before a connection is made. If no response headers
// arrive, curl tries the same URL with the same pins. Failures come back as tool results with the
// error flag set.
kernel::ToolResult fetch_failure(std::string text) { return tools::tool_output(std::move(text), /*is_error=*/true); }

// Accepts tab and 0x20 to 0x7e, and also an empty string. Used on header values before they are
// put into messages or acted on.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Describes a client for one hop only, since the pins belong to that hop's host. The recipe keeps
// a pointer to `env`, which must outlive it.
provider::HttpClientFactory hop_client_recipe(const FetchUrl& url, const std::vector<IpAddress>& pins,
                                              const FetchSeams& seams, const EnvSnapshot& env) {
    provider::HttpClientFactory factory;
    factory.env = &env;
    // Applied before the settings below, so that those override whatever the environment asked
    // for.
    factory = provider::apply_network_env(factory);
    // A client that followed redirects itself would reach hosts that check_hop has not seen.
    factory.no_redirects = true;
    factory.connect_timeout = seams.connect_timeout;
    factory.total_timeout = seams.total_timeout;
    factory.user_agent = std::string(kFetchUserAgent);
    // A proxy would make the connection somewhere the guard never looked, so none is used.
    factory.proxies_off = true;
    if (!pins.empty()) factory.pinned_hosts = {pinned_host_entry(url, pins)};
    return factory;
}

kernel::ToolResult fetch_cancelled() { return fetch_failure(std::string(kernel::kCancelledWhileRunning)); }

}  // namespace

// Joins an error chain with ": " and drops an entry equal to the one just before it: "a", "a", "b"
// gives "a: b". Only neighbours are compared, and an empty chain gives an empty string.
std::string error_detail(const std::vector<std::string>& chain) {
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i == 0) {
            out = chain[0];
        } else if (chain[i] != chain[i - 1]) {
            out += ": " + chain[i];
        }
    }
    return out;
}

// `arguments` is taken by value and lives in the coroutine frame, but `seams` and `cancel` are
// references and must outlive the task.
async::Task<kernel::ToolResult> run(std::string arguments, const FetchSeams& seams, const async::CancelToken& cancel) {
    auto args = read_fetch_args(arguments);
    if (!args)
        co_return fetch_failure("web_fetch: invalid arguments: " + args.error().to_string() +
                                ". Expected {\"url\":\"https://...\"}.");
    const std::optional<std::size_t> cap = effective_char_cap(*args);
    const bool markdown = wants_markdown(*args);
    auto parsed = parse_fetch_url(args->url);
    if (!parsed) co_return fetch_failure("web_fetch: invalid URL: " + parsed.error().to_string());
    FetchUrl current = std::move(parsed).value();
    const EnvSnapshot& env = seams.env ? *seams.env : process_env();
    int redirects = 0;

    while (true) {
        // The check blocks, so it runs off the coroutine. Capturing by reference works because
        // `current` stays in the suspended frame and is not changed until the check has returned.
        auto check = [&current, &seams] { return check_hop(current, seams.resolver, seams.guard); };
        auto hop = co_await async::spawn_blocking(check);
        if (auto* refused = std::get_if<HopRefusal>(&hop)) co_return fetch_failure("web_fetch blocked: " + refused->text);
        const std::vector<IpAddress> pins = std::get<std::vector<IpAddress>>(std::move(hop));

        const provider::HttpClientFactory recipe = hop_client_recipe(current, pins, seams, env);
        auto built = recipe.build(recipe.tls12_max, std::nullopt);
        if (auto* failed = std::get_if<provider::ProviderError>(&built))
            co_return fetch_failure("web_fetch: failed to build HTTP client: " + failed->message);
        provider::HttpClientPtr client = std::get<provider::HttpClientPtr>(std::move(built));

        provider::HttpRequest request;
        request.method = "GET";
        request.url = current.text;
        std::unique_ptr<provider::HttpTransfer> transfer = client->send(std::move(request));
        const provider::HttpTransfer::Wait waited = co_await transfer->wait_headers_async(std::nullopt, &cancel);
        // Tested before the general failure branch, so a cancelled call does not go on to start
        // curl.
        if (waited == provider::HttpTransfer::Wait::cancelled) co_return fetch_cancelled();
        // Only a request that got no headers lands here. An HTTP error status counts as an answer
        // and is not retried with curl.
        if (waited != provider::HttpTransfer::Wait::ready) {
            const auto send_error = transfer->error();
            // The detail is copied out before the transfer is released, because it is still needed
            // if curl fails too.
            const std::string detail = send_error ? error_detail(send_error->chain) : "error sending request";
            transfer.reset();
            // Passing the same pins keeps curl on the addresses already checked. curl follows no
            // redirects and its output is accepted only for a 2xx status, so a redirect met here
            // ends as a failure.
            const std::vector<std::string> curl_args = curl_fallback_args(current, pins);
            auto run_curl = [&curl_args, &env, &cancel] { return run_curl_fallback(curl_args, env, cancel); };
            auto fetched = co_await async::spawn_blocking(run_curl);
            // run_curl_fallback returns none for cancellation as for any failure, so the token is
            // asked again to choose the right message.
            if (cancel.is_cancelled()) co_return fetch_cancelled();
            if (!fetched)
                co_return fetch_failure("web_fetch: failed to fetch " + current.text + ": " + detail +
                                        " (curl fallback also failed or curl is unavailable)");
            co_return render_page(fetched->content_type, fetched->status, current.text, fetched->body,
                                  fetched->truncated, markdown, cap);
        }

        const std::uint16_t status = transfer->status();
        const provider::HeaderList headers = transfer->headers();
        if (status >= 300 && status <= 399) {
            // `redirects` counts those already followed: five are allowed, and a 3xx answer to the
            // request after the fifth fails, whether or not it names a Location.
            if (redirects == kMaxRedirects)
                co_return fetch_failure("web_fetch: too many redirects (>" + std::to_string(kMaxRedirects) + ") from " +
                                        current.text);
            // A 3xx without a Location falls through to the status check below and is reported as
            // an HTTP error.
            if (auto location = provider::find_header(headers, "location")) {
                if (!visible_ascii(*location))
                    co_return fetch_failure("web_fetch: redirect from " + current.text +
                                            " has a non-ASCII Location header");
                auto next = resolve_fetch_url(current, *location);
                if (!next)
                    co_return fetch_failure("web_fetch: bad redirect target `" + *location + "` from " + current.text +
                                            ": " + next.error().to_string());
                transfer.reset();
                // Replaced only after resolving succeeded, since the messages above still name the
                // page that sent the redirect.
                current = std::move(next).value();
                ++redirects;
                continue;
            }
        }
        if (status < 200 || status > 299)
            co_return fetch_failure("web_fetch: HTTP " + std::to_string(status) + " from " + current.text);
        std::optional<std::string> content_type = provider::find_header(headers, "content-type");
        // An unreadable content type is treated as missing rather than failing the fetch.
        if (content_type && !visible_ascii(*content_type)) content_type.reset();

        std::string body;
        body.reserve(kBodyReserve);
        bool truncated = false;
        while (true) {
            provider::HttpTransfer::BodyItem item = co_await transfer->next_chunk_async(std::nullopt, &cancel);
            using Kind = provider::HttpTransfer::BodyItem::Kind;
            if (item.kind == Kind::end) break;
            if (item.kind == Kind::cancelled) co_return fetch_cancelled();
            // An error or timeout in mid-body discards what was read; a partial page is returned
            // only when the size cap cut it.
            if (item.kind != Kind::chunk) {
                const auto read_error = transfer->error();
                co_return fetch_failure("web_fetch: failed mid-stream for " + current.text + ": " +
                                        (read_error ? read_error->chain_text() : std::string("timed out")));
            }
            // The body never exceeds the cap, so the subtraction cannot wrap. With 10 bytes of
            // room and a 25-byte chunk, 10 are kept and the rest dropped. A body that exactly
            // fills the cap is not marked truncated.
            if (body.size() + item.data.size() > kMaxBodyBytes) {
                body.append(item.data, 0, kMaxBodyBytes - body.size());
                truncated = true;
                // Stops the download, as nothing past the cap would be used.
                transfer->abort();
                break;
            }
            body += item.data;
        }
        co_return render_page(content_type, status, current.text, body, truncated, markdown, cap);
    }
}

}  // namespace quorvel::capabilities::web::web_fetch
