// Credential resolution: the written text, environment references, then fallback variables.
#include "config/credentials.hpp"

#include "base/text.hpp"

#include "config/env_text.hpp"

namespace quorvel::config {
namespace {

using text::is_blank;
using text::trim;
// Finds the key for a provider entry or an account, and filters reasoning-effort words. Both
// resolvers try the written text first through from_written, then fall back to environment
// variables from the most specific to the general one, and the first non-blank text wins.
// Variables are read only from the snapshot passed in.
bool blank(std::string_view s) { return is_blank(s); }

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A variable that is set but blank counts as unset, so the caller moves on to its next source.
std::optional<std::string> non_blank_var(const EnvSnapshot& env, std::string_view name) {
    auto value = env.get(name);
    if (value && !blank(*value)) return std::string(*value);
    return std::nullopt;
}

// Steps 1 to 3 shared by entries and accounts: the written text, its references, or the
// variable it names.
std::optional<std::string> from_written(const std::optional<Secret>& api_key,
                                        const EnvSnapshot& env) {
    if (!api_key) return std::nullopt;
    std::string_view text = trim(api_key->expose());
    if (text.empty()) return std::nullopt;
    // Text with a "$" is only expanded, never looked up as a variable name. A blank result gives
    // nothing, which lets the fallbacks run.
    if (text.find('$') != std::string_view::npos) {
        std::string expanded = expand_env_refs(text, env);
        if (blank(expanded)) return std::nullopt;
        return expanded;
    }
    auto value = env.get(text);
    // When no variable has this name, the text is itself the key.
    if (!value) return std::string(text);
    // The text did name a variable, so a blank value gives nothing; the name must not be passed
    // off as the key.
    if (blank(*value)) return std::nullopt;
    return std::string(*value);
}

}  // namespace

// Works in one pass from left to right; inserted values are not scanned again, so a "$" inside a
// value stays literal.
std::string expand_env_refs(std::string_view text, const EnvSnapshot& env) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (text[i + 1] == '{') {
            std::size_t close = text.find('}', i + 2);
            std::string_view ref = close == std::string_view::npos
                                       ? text.substr(i + 2)
                                       : text.substr(i + 2, close - (i + 2));
            // An unclosed "${" takes the rest of the text as its reference.
            i = close == std::string_view::npos ? text.size() : close + 1;
            std::string_view name = ref;
            std::optional<std::string_view> fallback;
            if (auto sep = ref.find(":-"); sep != std::string_view::npos) {
                name = ref.substr(0, sep);
                fallback = ref.substr(sep + 2);
            }
            // In braces a blank value counts as unset: "${A:-b}" gives "b" when A is missing or
            // blank. The plain $NAME form inserts a blank value as it is.
            if (auto value = non_blank_var(env, name)) {
                out += *value;
            } else if (fallback) {
                out += *fallback;
            }
            continue;
        }
        if (name_start(text[i + 1])) {
            std::size_t end = i + 2;
            while (end < text.size() && name_char(text[end])) ++end;
            if (auto value = env.get(text.substr(i + 1, end - i - 1))) out += *value;
            i = end;
            continue;
        }
        // A "$" that starts no reference is copied, as in "$5"; "$$A" gives "$" followed by the
        // value of A.
        out.push_back(c);
        ++i;
    }
    return out;
}

std::optional<std::string> resolve_provider_api_key(const ProviderConfig& provider,
                                                    const EnvSnapshot& env) {
    if (auto key = from_written(provider.api_key, env)) return key;
    if (auto var = legacy_type_credential_variable(provider.type)) {
        if (auto key = non_blank_var(env, *var)) return key;
    }
    return non_blank_var(env, "QUORVEL_API_KEY");
}

std::optional<std::string> resolve_account_api_key(const ProviderAccountConfig& account,
                                                   const ProviderPreset& preset,
                                                   const EnvSnapshot& env) {
    if (auto key = from_written(account.api_key, env)) return key;
    if (preset.api_key_env) {
        if (auto key = non_blank_var(env, *preset.api_key_env)) return key;
    }
    // Tried after the preset's own variable, so that the more specific one wins.
    if (auto key = non_blank_var(env, protocol_credential_variable(preset.protocol))) return key;
    return non_blank_var(env, "QUORVEL_API_KEY");
}

std::optional<std::string> supported_reasoning_effort(
    const std::optional<std::string>& effort,
    const std::optional<std::vector<std::string>>& levels) {
    if (!effort) return std::nullopt;
    std::string_view wanted = trim(*effort);
    if (ascii_iequals(wanted, "auto")) return effort;
    bool any_named = false;
    bool wanted_named = false;
    bool wanted_is_word = false;
    // Runs through all the words without stopping early, because any_named has to cover the whole
    // list.
    for (auto word : kEffortWords) {
        bool named = false;
        if (levels) {
            for (const auto& level : *levels) named = named || ascii_iequals(trim(level), word);
        }
        any_named = any_named || named;
        if (ascii_iequals(wanted, word)) {
            wanted_is_word = true;
            wanted_named = named;
        }
    }
    if (!wanted_is_word) return std::nullopt;
    // Levels that name none of the five words set no limit. With "low" and "high" listed, "medium"
    // gives nothing.
    if (!any_named || wanted_named) return effort;
    return std::nullopt;
}

}  // namespace quorvel::config
