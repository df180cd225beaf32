// Readers of [providers.*], [provider_accounts.*] and [models.*] entries and their headers.
#include "config/detail/sections.hpp"

#include "config/headers.hpp"

namespace quorvel::config::detail {
namespace {

// Field readers for the keys the three records share, by member pointer.
template <class R, std::optional<std::string> R::*M>
void opt_string(const Value& v, R& r, const Ctx& c) { r.*M = read_string(v, c); }
template <class R, std::optional<Secret> R::*M>
void opt_secret(const Value& v, R& r, const Ctx& c) {
    // The key is sent in a request header: a line break in it would start a header of its own.
    std::string key = read_string(v, c);
    if (auto bad = validate_header_value(key)) fail(std::string(*bad));
    r.*M = Secret(std::move(key));
}
template <class R, std::string R::*M>
void req_string(const Value& v, R& r, const Ctx& c) { r.*M = read_string(v, c); }
template <class R, std::optional<bool> R::*M>
void opt_bool(const Value& v, R& r, const Ctx& c) { r.*M = read_bool(v, c); }
template <class R, bool R::*M>
void plain_bool(const Value& v, R& r, const Ctx& c) { r.*M = read_bool(v, c); }
template <class R, std::uint64_t R::*M>
void size(const Value& v, R& r, const Ctx& c) { r.*M = read_u64(v, c, "usize"); }
template <class R, std::optional<std::uint64_t> R::*M>
void opt_size(const Value& v, R& r, const Ctx& c) { r.*M = read_u64(v, c, "usize"); }
template <class R, std::optional<std::uint32_t> R::*M>
void opt_u32(const Value& v, R& r, const Ctx& c) { r.*M = read_u32(v, c); }
template <class R, std::optional<std::int64_t> R::*M>
void opt_i64(const Value& v, R& r, const Ctx& c) { r.*M = read_i64(v, c); }
template <class R, std::optional<std::vector<std::string>> R::*M>
void opt_list(const Value& v, R& r, const Ctx& c) { r.*M = read_string_list(v, c); }
template <class R, HeaderMap R::*M>
void headers(const Value& v, R& r, const Ctx& c) { r.*M = read_headers(v, c); }

const Field<ProviderConfig> kProviderFields[] = {
    {"type", req_string<ProviderConfig, &ProviderConfig::type>, true},
    {"api_key", opt_secret<ProviderConfig, &ProviderConfig::api_key>},
    {"model", req_string<ProviderConfig, &ProviderConfig::model>, true},
    {"base_url", opt_string<ProviderConfig, &ProviderConfig::base_url>},
    {"system_prompt", opt_string<ProviderConfig, &ProviderConfig::system_prompt>},
    {"supports_vision", opt_bool<ProviderConfig, &ProviderConfig::supports_vision>},
    {"user_agent", opt_string<ProviderConfig, &ProviderConfig::user_agent>},
    {"headers", headers<ProviderConfig, &ProviderConfig::headers>},
    {"context_window", size<ProviderConfig, &ProviderConfig::context_window>},
    {"max_tokens", opt_size<ProviderConfig, &ProviderConfig::max_tokens>},
    {"thinking_type", opt_string<ProviderConfig, &ProviderConfig::thinking_type>},
    {"thinking_keep", opt_string<ProviderConfig, &ProviderConfig::thinking_keep>},
    {"reasoning_history", opt_string<ProviderConfig, &ProviderConfig::reasoning_history>},
    {"reasoning_effort", opt_string<ProviderConfig, &ProviderConfig::reasoning_effort>},
    {"reasoning_effort_levels", opt_list<ProviderConfig, &ProviderConfig::reasoning_effort_levels>},
    {"thinking_enabled", opt_bool<ProviderConfig, &ProviderConfig::thinking_enabled>},
    {"thinking_budget", opt_u32<ProviderConfig, &ProviderConfig::thinking_budget>},
    {"skip_tls_verify", plain_bool<ProviderConfig, &ProviderConfig::skip_tls_verify>},
    {"capable_model", opt_i64<ProviderConfig, &ProviderConfig::capable_model>},
    {"retry_max_attempts", opt_u32<ProviderConfig, &ProviderConfig::retry_max_attempts>},
};

const Field<ProviderAccountConfig> kAccountFields[] = {
    {"provider", req_string<ProviderAccountConfig, &ProviderAccountConfig::provider>, true},
    {"display_name", opt_string<ProviderAccountConfig, &ProviderAccountConfig::display_name>},
    {"api_key", opt_secret<ProviderAccountConfig, &ProviderAccountConfig::api_key>},
    {"base_url", opt_string<ProviderAccountConfig, &ProviderAccountConfig::base_url>},
    {"user_agent", opt_string<ProviderAccountConfig, &ProviderAccountConfig::user_agent>},
    {"headers", headers<ProviderAccountConfig, &ProviderAccountConfig::headers>},
    {"skip_tls_verify", plain_bool<ProviderAccountConfig, &ProviderAccountConfig::skip_tls_verify>},
    {"enterprise_url", opt_string<ProviderAccountConfig, &ProviderAccountConfig::enterprise_url>},
};

const Field<ModelProfileConfig> kModelFields[] = {
    {"account", req_string<ModelProfileConfig, &ModelProfileConfig::account>, true},
    {"model", req_string<ModelProfileConfig, &ModelProfileConfig::model>, true},
    {"display_name", opt_string<ModelProfileConfig, &ModelProfileConfig::display_name>},
    {"system_prompt", opt_string<ModelProfileConfig, &ModelProfileConfig::system_prompt>},
    {"supports_vision", opt_bool<ModelProfileConfig, &ModelProfileConfig::supports_vision>},
    {"context_window", size<ModelProfileConfig, &ModelProfileConfig::context_window>},
    {"max_tokens", opt_size<ModelProfileConfig, &ModelProfileConfig::max_tokens>},
    {"capable_model", opt_i64<ModelProfileConfig, &ModelProfileConfig::capable_model>},
    {"note", opt_string<ModelProfileConfig, &ModelProfileConfig::note>},
    {"thinking_type", opt_string<ModelProfileConfig, &ModelProfileConfig::thinking_type>},
    {"thinking_keep", opt_string<ModelProfileConfig, &ModelProfileConfig::thinking_keep>},
    {"reasoning_history", opt_string<ModelProfileConfig, &ModelProfileConfig::reasoning_history>},
    {"reasoning_effort", opt_string<ModelProfileConfig, &ModelProfileConfig::reasoning_effort>},
    {"reasoning_effort_levels", opt_list<ModelProfileConfig, &ModelProfileConfig::reasoning_effort_levels>},
    {"thinking_enabled", opt_bool<ModelProfileConfig, &ModelProfileConfig::thinking_enabled>},
    {"thinking_budget", opt_u32<ModelProfileConfig, &ModelProfileConfig::thinking_budget>},
    {"retry_max_attempts", opt_u32<ModelProfileConfig, &ModelProfileConfig::retry_max_attempts>},
    {"origin", opt_string<ModelProfileConfig, &ModelProfileConfig::origin>},
    {"rank", opt_u32<ModelProfileConfig, &ModelProfileConfig::rank>},
};

}  // namespace

HeaderMap read_headers(const Value& value, const Ctx& ctx) {
    Ctx secret = ctx;
    secret.secret = true;
    std::function<toml::ReadResult<std::string>(const Value&)> as_string = [&](const Value& v) {
        return toml::read_string(v, secret);
    };
    // Checked in ascending order of the names as written, so the first fault is the same each time.
    auto collected = take(toml::read_map<std::string>(value, as_string, secret));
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
    return read_record<ProviderConfig>(value, {"ProviderConfig", kProviderFields}, ctx);
}

ProviderAccountConfig read_account(const Value& value, const Ctx& ctx) {
    return read_record<ProviderAccountConfig>(value, {"ProviderAccountConfig", kAccountFields}, ctx);
}

ModelProfileConfig read_model_profile(const Value& value, const Ctx& ctx) {
    return read_record<ModelProfileConfig>(value, {"ModelProfileConfig", kModelFields}, ctx);
}

}  // namespace quorvel::config::detail
