// Environment readers for the runtime start.
#include "coding/runtime/runtime_env.hpp"

#include <charconv>

#include "config/env_text.hpp"

namespace quorvel::coding::runtime {

namespace runtime_env_detail {

// Reads a named variable as a number and settles which texts count as unusable. The shared parser
// trims the text and accepts it just when the digits run to its very end, so "42" gives 42 while
// "42x", "+42" and a number too large for the type give none. The two numeric readers differ in
// what they make of that none and of 0.
template <typename Number>
std::optional<Number> parse_decimal(const EnvSnapshot& env, std::string_view name) {
    std::optional<std::string_view> raw = config::env_text(env, name);
    if (!raw) return std::nullopt;
    std::string_view text = config::trim_unicode(*raw);
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace runtime_env_detail

std::optional<std::uint64_t> env_positive_u64(const EnvSnapshot& env, std::string_view name) {
    std::optional<std::uint64_t> value = runtime_env_detail::parse_decimal<std::uint64_t>(env, name);
    // The parser accepts 0, so it is turned into none here.
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::uint32_t env_u32_or(const EnvSnapshot& env, std::uint32_t default_value, std::string_view name) {
    return runtime_env_detail::parse_decimal<std::uint32_t>(env, name).value_or(default_value);
}

bool env_is_set(const EnvSnapshot& env, std::string_view name) {
    std::optional<std::string_view> value = env.get(name);
    return value && !config::trim_unicode(*value).empty();
}

}  // namespace quorvel::coding::runtime
