// The gateway signer of the coding runtime: a stored, complete login and the path to sign.
#include "capabilities/coding/gateway_signer.hpp"

#include "auth/login_store.hpp"
#include "capabilities/provider/verrow_sign.hpp"
#include "config/url.hpp"

namespace quorvel::capabilities::coding {

// Decides whether a base URL needs gateway signing and, if so, joins the stored login, the path to
// sign and the key from the environment into one signer.
std::string gateway_signing_path(std::string_view base_url) {
    constexpr std::string_view kSuffix = "/chat/completions";
    auto parts = config::parse_url(base_url);
    if (!parts) return "/v1/chat/completions";
    std::string path = parts->path;
    if (path.ends_with(kSuffix)) return path;
    while (path.ends_with('/')) path.pop_back();
    // Here "/v1/" has become "/v1" and gives "/v1/chat/completions"; a path of slashes alone has
    // shrunk to nothing and gives "/chat/completions".
    return path + std::string(kSuffix);
}

SignerOutcome gateway_signer_for(std::string_view base_url, const std::filesystem::path& user_data_dir,
                                 const config::GatewaySettings& gateway, const EnvSnapshot& env) {
    // Tested before the login is loaded, so a base URL outside the gateway needs none. The null
    // signer counts as success, while a string is a refusal.
    if (!config::is_gateway_url(base_url, gateway)) return std::shared_ptr<provider::GatewayAuth>();
    auto store = std::make_shared<auth::AuthFileStore>(user_data_dir);
    std::optional<auth::StoredAuth> login = store->load();
    if (!login || !provider::verrow_sign::login_usable(*login)) return std::string(kGatewayLoginRequired);
    provider::verrow_sign::SignTarget target;
    target.path = gateway_signing_path(base_url);
    return std::make_shared<provider::verrow_sign::VerrowGatewayAuth>(std::move(store), std::move(target),
                                                                      provider::verrow_sign::signing_key_from(env));
}

SignerFactory process_signer_factory() {
    return [](std::string_view base_url, const std::filesystem::path& user_data_dir) {
        return gateway_signer_for(base_url, user_data_dir);
    };
}

}  // namespace quorvel::capabilities::coding
