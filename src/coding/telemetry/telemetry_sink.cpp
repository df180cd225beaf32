// Error kind names and the provider host rule of the telemetry context.
#include "coding/telemetry/telemetry_sink.hpp"

#include <unistd.h>

#include <array>

#include "config/url.hpp"

namespace quorvel::coding::telemetry {

// The enumerator's value is the index, so the names must keep the order of `LlmErrorKind`:
// `rate_limited` is 2 and picks the third name. A new kind needs its name at the same position.
std::string_view error_kind_name(LlmErrorKind kind) {
    static constexpr std::array<std::string_view, 8> kNames{
        "network_error",  "auth_error",     "rate_limited",     "server_error",
        "stream_interrupted", "stream_timeout", "context_overflow", "other"};
    return kNames[static_cast<std::size_t>(kind)];
}

// Follows the same rule for `ToolErrorKind`: `loop_detected` is 5 and picks the sixth name.
std::string_view tool_error_kind_name(ToolErrorKind kind) {
    static constexpr std::array<std::string_view, 11> kNames{
        "not_found",       "invalid_args",   "execution_failed",     "denied_by_user",
        "blocked_by_hook", "loop_detected",  "skill_not_found",      "skill_disabled",
        "skill_empty_template", "warning",   "other"};
    return kNames[static_cast<std::size_t>(kind)];
}

namespace {

std::optional<std::string> this_machine_name() {
    // Zero-filled, and the call is offered one byte less than the array, so the text stays
    // terminated even when the name fills all 255 bytes.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

}  // namespace

std::optional<std::string> provider_host(std::string_view kind, std::string_view base_url) {
    // A host in the URL wins whatever the kind, so "openai" with a custom base URL reports the
    // custom host. A URL that parses with an empty host falls back to the kind, like one that does
    // not parse.
    if (auto parts = config::parse_url(base_url); parts && !parts->host.empty()) return parts->host;
    if (kind == "claude") return std::string("api.anthropic.com");
    if (kind == "openai") return std::string("api.openai.com");
    if (kind == "ollama") return this_machine_name();
    return std::nullopt;
}

}  // namespace quorvel::coding::telemetry
