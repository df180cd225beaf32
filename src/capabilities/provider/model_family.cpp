// Model families by name: listing dialects, the image guess and reasoning history defaults.
#include "capabilities/provider/model_family.hpp"

#include "capabilities/provider/detail/text_util.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::capabilities::provider {

// Maps provider types, model ids and base URLs to choices by comparing text. canonical_kind needs
// a whole word to match, while default_reasoning_history lowercases both names and walks a list of
// tests in which the first hit decides, so their order is part of the result.
std::optional<std::string_view> canonical_kind(std::string_view type) {
    std::string word = detail::ascii_lower(detail::trim(type));
    if (word == "openai" || word == "openai-compat" || word == "openai_compat" || word == "responses") {
        return "openai";
    }
    if (word == "ollama") return "ollama";
    if (word == "anthropic") return "anthropic";
    return std::nullopt;
}

bool model_supports_vision(std::string_view model) { return config::model_name_suggests_vision(model); }

reasoning::ReasoningHistory default_reasoning_history(std::string_view model, std::string_view base_url) {
    using reasoning::ReasoningHistory;
    using detail::contains;
    const std::string m = detail::ascii_lower(model);
    const std::string u = detail::ascii_lower(base_url);
    // Must come before the wider tests: "deepseek-r1-distill-qwen" gives Exclude here, but the
    // "qwen" test below would give Preserve.
    if (contains(m, "deepseek-reasoner") || contains(m, "deepseek-r1")) return ReasoningHistory::Exclude;
    if (reasoning::is_deepseek_v4_or_later(m)) return ReasoningHistory::Include;
    // These match at the start only, so "org/kimi-k2" passes on to the URL tests.
    for (std::string_view prefix : {"kimi-", "moonshot", "mimo-"}) {
        if (m.starts_with(prefix)) return ReasoningHistory::Include;
    }
    for (std::string_view part : {"moonshot", "kimi", "xiaomimimo", "mimo"}) {
        if (contains(u, part)) return ReasoningHistory::Include;
    }
    for (std::string_view part : {"glm", "qwen", "qwq"}) {
        if (contains(m, part)) return ReasoningHistory::Preserve;
    }
    return ReasoningHistory::Exclude;
}

}  // namespace quorvel::capabilities::provider
