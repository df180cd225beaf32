// Builds the coding runtime's model provider from the resolved model: the wire dialect, its
// endpoint, the output cap, the retry policy, gateway signing and a model override.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.hpp"
#include "capabilities/coding/gateway_signer.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/watchdog.hpp"
#include "config/model_resolution.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::coding {

enum class ProviderDialect { messages, ollama, responses, chat };

// By exact comparison: "claude", "anthropic" and "deepseek-messages" speak the messages dialect,
// "ollama" and "responses" their own, anything else OpenAI-compatible chat.
ProviderDialect provider_dialect(std::string_view protocol);

// A login failure, or gateway signing that this build cannot do, lets a start whose provider is
// optional go on without one; any other failure (a bad setting, a client that cannot be built)
// stops it.
enum class ProviderFailureKind : std::uint8_t { configuration = 0, login = 1, gateway_unavailable = 2 };

inline constexpr std::string_view kGatewayUnavailablePrefix = "gateway authentication is unavailable in this build: ";

struct ProviderFailure {
    ProviderFailureKind kind = ProviderFailureKind::configuration;
    std::string message;

    // The text shown to the user: the message, after the prefix above for the gateway kind.
    std::string display() const;
    bool operator==(const ProviderFailure&) const = default;
};

struct BuiltProvider {
    std::shared_ptr<provider::Provider> provider;
    ProviderDialect dialect = ProviderDialect::chat;
    std::string endpoint;
    std::uint32_t max_output_tokens = 0;
    provider::RetryPolicy retry;
    provider::watchdog::Limits limits;  // before the first content, and between contents
};

class ProviderFactory {
public:
    // `fallback_tag` is the user agent when the model names none. Without a signer factory no
    // request is signed for the gateway. `env` stands in for the process environment (tests).
    explicit ProviderFactory(std::string fallback_tag, SignerFactory signer_factory = {},
                             config::ProductDirs dirs = config::product_dirs(), const EnvSnapshot* env = nullptr);

    // Makes no network request: a wrong key or an unreachable endpoint shows on the first request.
    // `limits` replace the stream watchdog's limits that the environment would give.
    std::variant<BuiltProvider, ProviderFailure> build(
        const config::ResolvedModel& model, const std::optional<std::string>& model_override = {},
        const std::optional<provider::watchdog::Limits>& limits = std::nullopt) const;

private:
    std::string fallback_tag_;
    SignerFactory signer_factory_;
    config::ProductDirs dirs_;
    const EnvSnapshot* env_;
};

}  // namespace quorvel::capabilities::coding
