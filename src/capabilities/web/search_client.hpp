// The HTTP client of web_search: presents itself as a desktop browser, follows the process's
// network settings, and gives up on a request after 25 seconds. The search tool narrows it to
// HTTPS without redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/task.hpp"
#include "capabilities/provider/http_client.hpp"
#include "capabilities/web/search_settings.hpp"

namespace quorvel::capabilities::web::web_search {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko)";

class SearchClient {
public:
    SearchClient(provider::HttpClientPtr http, std::chrono::milliseconds timeout, bool https_only)
        : http_(std::move(http)), timeout_(timeout), https_only_(https_only) {}

    struct Reply {
        std::uint16_t status = 0;
        std::string body;                  // as bytes
        std::optional<std::string> body_error;  // the body could not be read whole
    };
    struct SendFailure {
        std::string text;
        bool network = false;  // the request never reached a server
    };

    // POSTs `body`; the whole exchange shares one deadline. Failure texts never carry the URL.
    async::Task<std::variant<Reply, SendFailure>> post(std::string url, provider::HeaderList headers, std::string body,
                                                       const async::CancelToken* cancel) const;

private:
    provider::HttpClientPtr http_;
    std::chrono::milliseconds timeout_;
    bool https_only_;
};

// A body larger than this is not read further.
inline constexpr std::size_t kMaxSearchBodyBytes = 8 * 1024 * 1024;

// The browser-like client; on failure "failed to build HTTP client: {}".
std::variant<SearchClient, std::string> build_http_client(const SearchClientSettings& settings = {});
// That client with redirects off and HTTPS only.
std::variant<SearchClient, std::string> build_client(const SearchClientSettings& settings = {});

}  // namespace quorvel::capabilities::web::web_search
