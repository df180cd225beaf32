// Endpoint and context-length override of the Ollama back end.
#include "capabilities/provider/ollama/settings.hpp"

#include <charconv>

namespace quorvel::capabilities::provider::ollama {

// Derives two values for the Ollama back end: the chat URL from a base URL, and an optional
// context length from an environment snapshot. The functions share no state, and unusable
// context-length text gives an empty result instead of an error.
std::string api_chat_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + "/api/chat";
}

std::optional<std::uint32_t> num_ctx_override(const EnvSnapshot& env) {
    std::optional<std::string_view> raw = env.get(kNumCtxVariable);
    if (!raw) return std::nullopt;
    std::string_view v = *raw;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    // std::from_chars accepts no leading plus, so one is removed here; "++5" still fails the digit
    // test below.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // "8192k" stops at the k and so misses the end, and 4294967296 sets a range error; both give
    // no override.
    if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
    return n;
}

}  // namespace quorvel::capabilities::provider::ollama
