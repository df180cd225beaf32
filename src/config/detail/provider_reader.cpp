// Readers of [providers.*], [provider_accounts.*] and [models.*] entries, their keys and headers.
#include "config/detail/records.hpp"

#include "config/headers.hpp"

namespace quorvel::config::detail {

// Reads provider, account and model entries by their record descriptions, and checks text bound
// for request headers. API keys and single header values share one check, made before the value is
// returned, while a header table also has its names checked and lower-cased.
std::string read_header_value(const Value& value, const Ctx& ctx) {
    std::string text = read_string(value, ctx);
    if (auto bad = validate_header_value(text)) fail(std::string(*bad));
    return text;
}

Secret read_api_key(const Value& value, const Ctx& ctx) { return Secret(read_header_value(value, ctx)); }

HeaderMap read_headers(const Value& value, const Ctx& ctx) {
    Ctx secret = ctx;
    // Any header may carry a credential, so all of them are read as secret, whatever their names.
    secret.secret = true;
    std::function<toml::ReadResult<std::string>(const Value&)> as_string = [&](const Value& v) {
        return toml::read_string(v, secret);
    };
    // Checked in ascending order of the names as written, so the first fault is the same each time.
    auto collected = take(toml::read_map<std::string>(value, as_string, secret));
    // Keyed by the lower-cased name, so names that differ only in case meet here: after `X-Id`, a
    // second `x-id` is not inserted and the read fails instead of dropping one value.
    HeaderMap out;
    for (auto& [name, text] : collected) {
        HeaderNameCheck check = validate_header_name(name);
        if (!check.lowered) fail(std::string(check.error));
        if (auto bad = validate_header_value(text)) fail(std::string(*bad));
        if (!out.emplace(std::move(*check.lowered), std::move(text)).second) {
            fail(std::string(kDuplicateHeaderName));
        }
    }
    return out;
}

ProviderConfig read_provider(const Value& value, const Ctx& ctx) {
    return read_described<kProviderRecord>(value, ctx);
}

ProviderAccountConfig read_account(const Value& value, const Ctx& ctx) {
    return read_described<kAccountRecord>(value, ctx);
}

ModelProfileConfig read_model_profile(const Value& value, const Ctx& ctx) {
    return read_described<kModelRecord>(value, ctx);
}

}  // namespace quorvel::config::detail
