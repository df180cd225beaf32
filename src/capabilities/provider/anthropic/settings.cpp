// Endpoint and label of the Anthropic messages back end.
#include "capabilities/provider/anthropic/settings.hpp"

namespace quorvel::capabilities::provider::anthropic {

// Derives the request URL and the provider label from the settings, and decides by that label
// which stored reasoning may be replayed. All trailing slashes go before the version test, so a
// base ending in "/v1//" ends in "/v1/messages", without a doubled version.
std::string messages_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += base_url.ends_with("/v1") ? "/messages" : "/v1/messages";
    return url;
}

std::string label_of(const Settings& settings) {
    return settings.deepseek ? "deepseek-messages:" + settings.model : std::string("anthropic");
}

bool block_from_same_provider(bool replay, std::string_view label, const kernel::ReasoningBlock& block) {
    return replay && block.provider && *block.provider == label;
}

}  // namespace quorvel::capabilities::provider::anthropic
