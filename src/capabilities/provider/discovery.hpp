// Model discovery: the listing URL of an endpoint, its client, the three list formats, and the
// hint for an Ollama server that cannot be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "capabilities/provider/http_client.hpp"
#include "config/network.hpp"

namespace quorvel::capabilities::provider::discovery {

enum class ListingDialect { openai, ollama, anthropic };

// The dialect of a provider type word (by canonical_kind); nothing for a type without a listing.
std::optional<ListingDialect> dialect_of(std::string_view provider_type);

// At most this many models are kept.
inline constexpr std::size_t kMaxModels = 2000;
// A listing announced larger than this is refused.
inline constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;

struct DiscoveredModel {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> max_tokens;
    std::optional<bool> supports_vision;
    std::optional<std::vector<std::string>> reasoning_effort_levels;
    std::optional<std::string> reasoning_effort;

    bool operator==(const DiscoveredModel&) const = default;
};

// One entry of an Ollama server's model list.
struct OllamaModelEntry {
    std::optional<std::string> name;
    std::optional<std::string> model;
};

// The next entry from the cursor on that names a model (its `model`, else its `name`) as a model
// with only its id; the cursor is left behind that entry. None when the entries run out.
std::optional<DiscoveredModel> ollama_entry_to_model(std::span<const OllamaModelEntry>& cursor);

struct OllamaUnreachable {
    std::string base_url;  // the listing URL without its "/api/tags"
    bool loopback = false;

    bool operator==(const OllamaUnreachable&) const = default;
};

// The listing URL for a base URL and a provider type; the failure's message is the text to show.
Result<std::string> listing_url(std::string_view base_url, std::string_view provider_type);

struct ClientSettings {
    std::optional<std::string> user_agent;
    bool skip_tls_verify = false;
};

// The route a client takes for explicit proxy settings (none: the settings in force).
std::optional<ProxyRoute> route_of(const std::optional<config::ProxyConfig>& proxy);

// A fresh client for one listing: no redirects, the caller's time limit for the connection, and
// the given proxy settings (those in force when absent). `env` stands in for the process's.
std::variant<HttpClientPtr, ProviderError> build_client(const ClientSettings& settings, std::chrono::milliseconds time_limit,
                                                        const std::optional<config::ProxyConfig>& proxy,
                                                        const EnvSnapshot* env = nullptr);

// The headers of a listing request: accept, the key in the dialect's header, the custom headers.
std::variant<HeaderList, ProviderError> listing_headers(ListingDialect dialect, std::string_view api_key,
                                                        const HeaderList& custom_headers);

// The models of a listing body, sorted by id, unique, at most kMaxModels; a body that is not the
// dialect's list (a missing or mistyped list, a member given twice) fails as a whole.
Result<std::vector<DiscoveredModel>> parse_model_list(ListingDialect dialect, std::string_view body);

// Whether a proxy would carry a request to `url`: the explicit settings, else those of `env`.
bool proxy_applies(std::string_view url, const std::optional<config::ProxyConfig>& proxy, const EnvSnapshot& env);

// For an Ollama listing that could not connect (and goes direct): where the server was expected.
std::optional<OllamaUnreachable> ollama_unreachable_hint(std::string_view url, ListingDialect dialect,
                                                         const SendError& error, bool proxy_applies);

// One whole listing as the provider panel and the daemon run it.
struct ListingRequest {
    std::string base_url;
    std::string provider_type;
    std::string api_key;
    HeaderList custom_headers;
    ClientSettings client;
    std::optional<config::ProxyConfig> proxy;
    std::chrono::milliseconds time_limit{15'000};
    const EnvSnapshot* env = nullptr;  // process_env() when null
};

struct ListingFailure {
    std::string message;
    std::optional<std::uint16_t> http_status;
    std::optional<OllamaUnreachable> ollama;
};

async::Task<std::variant<std::vector<DiscoveredModel>, ListingFailure>> list_models(ListingRequest request);

}  // namespace quorvel::capabilities::provider::discovery
