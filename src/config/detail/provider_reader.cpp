// Readers of [providers.*], [provider_accounts.*] and [models.*] entries and their headers.
#include "config/detail/sections.hpp"

#include "config/headers.hpp"

namespace quorvel::config::detail {
namespace {

// Field readers for the keys the three records share, by member pointer.
template <class R, std::optional<std::string> R::*M>
void opt_string(const Value& v, R& r, const Ctx& c) { r.*M = read_string(v, c); }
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

using P = ProviderConfig;
const Field<P> kProviderFields[] = {
    {"type", req_string<P, &P::type>, true},
    {"api_key", opt_string<P, &P::api_key>, false, true},
    {"model", req_string<P, &P::model>, true},
    {"base_url", opt_string<P, &P::base_url>},
    {"system_prompt", opt_string<P, &P::system_prompt>},
    {"supports_vision", opt_bool<P, &P::supports_vision>},
    {"user_agent", opt_string<P, &P::user_agent>},
    {"headers", headers<P, &P::headers>, false, true},
    {"context_window", size<P, &P::context_window>},
    {"max_tokens", opt_size<P, &P::max_tokens>},
    {"thinking_type", opt_string<P, &P::thinking_type>},
    {"thinking_keep", opt_string<P, &P::thinking_keep>},
    {"reasoning_history", opt_string<P, &P::reasoning_history>},
    {"reasoning_effort", opt_string<P, &P::reasoning_effort>},
    {"reasoning_effort_levels", opt_list<P, &P::reasoning_effort_levels>},
    {"thinking_enabled", opt_bool<P, &P::thinking_enabled>},
    {"thinking_budget", opt_u32<P, &P::thinking_budget>},
    {"skip_tls_verify", plain_bool<P, &P::skip_tls_verify>},
    {"capable_model", opt_i64<P, &P::capable_model>},
    {"retry_max_attempts", opt_u32<P, &P::retry_max_attempts>},
};

using A = ProviderAccountConfig;
const Field<A> kAccountFields[] = {
    {"provider", req_string<A, &A::provider>, true},
    {"display_name", opt_string<A, &A::display_name>},
    {"api_key", opt_string<A, &A::api_key>, false, true},
    {"base_url", opt_string<A, &A::base_url>},
    {"user_agent", opt_string<A, &A::user_agent>},
    {"headers", headers<A, &A::headers>, false, true},
    {"skip_tls_verify", plain_bool<A, &A::skip_tls_verify>},
    {"enterprise_url", opt_string<A, &A::enterprise_url>},
};

using M = ModelProfileConfig;
const Field<M> kModelFields[] = {
    {"account", req_string<M, &M::account>, true},
    {"model", req_string<M, &M::model>, true},
    {"display_name", opt_string<M, &M::display_name>},
    {"system_prompt", opt_string<M, &M::system_prompt>},
    {"supports_vision", opt_bool<M, &M::supports_vision>},
    {"context_window", size<M, &M::context_window>},
    {"max_tokens", opt_size<M, &M::max_tokens>},
    {"capable_model", opt_i64<M, &M::capable_model>},
    {"note", opt_string<M, &M::note>},
    {"thinking_type", opt_string<M, &M::thinking_type>},
    {"thinking_keep", opt_string<M, &M::thinking_keep>},
    {"reasoning_history", opt_string<M, &M::reasoning_history>},
    {"reasoning_effort", opt_string<M, &M::reasoning_effort>},
    {"reasoning_effort_levels", opt_list<M, &M::reasoning_effort_levels>},
    {"thinking_enabled", opt_bool<M, &M::thinking_enabled>},
    {"thinking_budget", opt_u32<M, &M::thinking_budget>},
    {"retry_max_attempts", opt_u32<M, &M::retry_max_attempts>},
    {"origin", opt_string<M, &M::origin>},
    {"rank", opt_u32<M, &M::rank>},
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
