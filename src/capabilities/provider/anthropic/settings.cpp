// Endpoint, default output budget and label of the Anthropic messages back end.
#include "capabilities/provider/anthropic/settings.hpp"

#include <algorithm>

namespace quorvel::capabilities::provider::anthropic {

std::string messages_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += base_url.ends_with("/v1") ? "/messages" : "/v1/messages";
    return url;
}

std::uint32_t default_max_tokens(std::uint32_t context_window) {
    return std::clamp<std::uint32_t>(context_window / 4, 8000, 32768);
}

std::string label_of(const Settings& settings) {
    return settings.deepseek ? "deepseek-messages:" + settings.model : std::string("anthropic");
}

}  // namespace quorvel::capabilities::provider::anthropic
