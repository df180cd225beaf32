// The request signer for a coding runtime whose model sits behind the maker's gateway.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.hpp"
#include "capabilities/provider/gateway_auth.hpp"
#include "config/gateway.hpp"

namespace quorvel::capabilities::coding {

inline constexpr std::string_view kGatewayLoginRequired = "Verrow gateway requires login — run `/login` first";

// A signer; a null one when the base URL is no gateway URL; or the text of why there is none.
using SignerOutcome = std::variant<std::shared_ptr<provider::GatewayAuth>, std::string>;
using SignerFactory =
    std::function<SignerOutcome(std::string_view base_url, const std::filesystem::path& user_data_dir)>;

// For a gateway base URL: a signer over the login stored in `user_data_dir`, which must hold both
// an access token and a user id, signing the chat-completions path of the base URL ("/v1/chat/
// completions" when the URL does not parse). The signing key comes from `env`.
SignerOutcome gateway_signer_for(std::string_view base_url, const std::filesystem::path& user_data_dir,
                                 const config::GatewaySettings& gateway = config::GatewaySettings::process(),
                                 const EnvSnapshot& env = process_env());

// The path a gateway request to `base_url` is signed for.
std::string gateway_signing_path(std::string_view base_url);

// gateway_signer_for with the process's gateway settings and environment.
SignerFactory process_signer_factory();

}  // namespace quorvel::capabilities::coding
