// Building the search client from the provider HTTP stack, and one request through it.
#include "capabilities/web/search_client.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "capabilities/provider/construction.hpp"

namespace quorvel::capabilities::web::web_search {

namespace search_client_detail {

// Builds the search client and sends single POST requests through it. Both public builders come
// here and differ only in `narrowed`, which turns redirects off in the HTTP stack and makes the
// client refuse URLs that are not HTTPS. A request then goes through two phases, waiting for the
// headers and collecting the body, under one deadline. Failures before the headers come back as a
// SendFailure; later ones are recorded inside the Reply.
std::variant<SearchClient, std::string> build(const SearchClientSettings& settings, bool narrowed) {
    provider::HttpClientFactory factory;
    factory.user_agent = std::string(kUserAgent);
    // Connecting may not take longer than the whole request is allowed, so a shorter request
    // timeout also lowers the connect timeout.
    factory.connect_timeout = std::min(settings.timeout, factory.connect_timeout);
    factory.no_redirects = narrowed;
    factory.env = settings.env;
    auto built = provider::build_http_client(factory, settings.env);
    if (auto* error = std::get_if<provider::ProviderError>(&built)) {
        std::string_view message = error->message;
        // The prefix is 26 characters long. It is dropped because the text returned below opens
        // with its own wording of the same thing.
        if (message.starts_with("http client build failed: ")) message.remove_prefix(26);
        return "failed to build HTTP client: " + std::string(message);
    }
    return SearchClient(std::get<provider::HttpClientPtr>(std::move(built)), settings.timeout, narrowed);
}

}  // namespace search_client_detail

std::variant<SearchClient, std::string> build_http_client(const SearchClientSettings& settings) {
    return search_client_detail::build(settings, /*narrowed=*/false);
}

std::variant<SearchClient, std::string> build_client(const SearchClientSettings& settings) {
    return search_client_detail::build(settings, /*narrowed=*/true);
}

// A Reply does not mean the body is whole: callers must look at `body_error` before they use the
// body as an answer.
async::Task<std::variant<SearchClient::Reply, SearchClient::SendFailure>> SearchClient::post(
    std::string url, provider::HeaderList headers, std::string body, const async::CancelToken* cancel) const {
    // The scheme is taken from the parsed URL, and a URL that does not parse is refused too.
    // Nothing has been sent yet, so the failure is not marked as a network one.
    if (https_only_) {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed || parsed->scheme_id() != boost::urls::scheme::https)
            co_return SendFailure{"only https URLs are allowed", false};
    }
    // The deadline is a fixed point in time, reused for each wait below. With a 25-second timeout,
    // headers that arrive after 20 seconds leave 5 for the body.
    const provider::SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
    provider::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    std::unique_ptr<provider::HttpTransfer> transfer = http_->send(std::move(request));
    const provider::HttpTransfer::Wait waited = co_await transfer->wait_headers_async(deadline, cancel);
    if (waited == provider::HttpTransfer::Wait::timed_out) co_return SendFailure{"operation timed out", true};
    // A cancelled request says nothing about the network, so the flag stays false and callers do
    // not record the network as unreachable.
    if (waited == provider::HttpTransfer::Wait::cancelled) co_return SendFailure{"request cancelled", false};
    if (waited != provider::HttpTransfer::Wait::ready) {
        const provider::SendError error = transfer->error().value_or(provider::SendError{});
        co_return SendFailure{error.chain.empty() ? std::string("request failed") : error.chain_text(), true};
    }
    Reply reply;
    reply.status = transfer->status();
    for (;;) {
        provider::HttpTransfer::BodyItem item = co_await transfer->next_chunk_async(deadline, cancel);
        using Kind = provider::HttpTransfer::BodyItem::Kind;
        if (item.kind == Kind::end) break;
        if (item.kind == Kind::chunk) {
            // The size is checked before appending, so the body never grows past the limit. A
            // chunk that fills it exactly is kept; one that would pass it is dropped whole and
            // reading stops.
            if (reply.body.size() + item.data.size() > kMaxSearchBodyBytes) {
                reply.body_error = "response body exceeds 8 MiB";
                break;
            }
            reply.body += item.data;
            continue;
        }
        // Whatever arrived before the break stays in `reply.body`, and the status stays valid, so
        // a caller can still report an HTTP error with part of its body.
        if (item.kind == Kind::timed_out) {
            reply.body_error = "operation timed out";
        } else if (item.kind == Kind::cancelled) {
            reply.body_error = "request cancelled";
        } else {
            const provider::SendError error = transfer->error().value_or(provider::SendError{});
            reply.body_error = error.chain.empty() ? std::string("connection closed before the body ended")
                                                   : error.chain_text();
        }
        break;
    }
    co_return reply;
}

}  // namespace quorvel::capabilities::web::web_search
