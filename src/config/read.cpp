// Entry points of the configuration readers: run a reader, shape its failure.
#include "config/read.hpp"

#include "base/toml/document.hpp"
#include "config/detail/record.hpp"
#include "config/detail/sections.hpp"
#include "config/secret_mask.hpp"

namespace quorvel::config {
namespace {

// Runs the section readers of detail over parsed TOML and turns the Failure they throw into a
// TomlReadError with its source and message masked. The public read functions wrap their reader in
// a lambda and hand it to run, which does the catching. parse_config_strict parses the text first
// and then goes through visit_config_text, so syntax faults and read faults both come back masked.
// Each read builds its own Ctx, so reads share no state.
detail::Ctx ctx_of(ReadStyle style) {
    detail::Ctx ctx;
    ctx.mode = style == ReadStyle::strict ? detail::Mode::strict : detail::Mode::lenient;
    return ctx;
}

// T has to be named by the caller, since it appears only in the return type. Exceptions other than
// detail::Failure pass through to the caller.
template <class T, class F>
TomlReadResult<T> run(std::string_view source, F&& read) {
    try {
        return read();
    } catch (detail::Failure& failure) {
        TomlReadError error = std::move(failure.error);
        error.source = std::string(source);
        mask_secrets_in(error);
        // The check needs the masked text, whose length may differ from the original. With 100
        // bytes left, a span beginning at 120 is dropped, while one beginning at 100, the end of
        // the text, is kept.
        if (error.span && error.span->begin > error.source.size()) error.span.reset();
        return error;
    }
}

}  // namespace

// Rewrites both fields in place, so they must be filled in before the call; text assigned later
// stays unmasked.
void mask_secrets_in(TomlReadError& error) {
    error.source = mask_secrets(error.source);
    error.message = mask_secrets(error.message);
}

toml::ParseOptions config_parse_options() {
    toml::ParseOptions options;
    options.wide_integers = true;
    return options;
}

TomlReadResult<Config> parse_config_strict(std::string_view text) {
    auto parsed = toml::parse(text, config_parse_options());
    if (!parsed) {
        TomlReadError error = std::move(parsed).error();
        // A source the parser has already set is kept; the full text only fills an empty one, and
        // does so before masking.
        if (error.source.empty()) error.source = std::string(text);
        mask_secrets_in(error);
        return error;
    }
    return visit_config_text(*parsed, text, ReadStyle::strict);
}

TomlReadResult<Config> visit_config_text(const toml::Value& root, std::string_view source,
                                         ReadStyle style, std::vector<UnknownKey>* unknown) {
    detail::UnknownKeys found;
    detail::Ctx ctx = ctx_of(style);
    // The reader writes through this pointer, so found is declared outside the lambda and outlives
    // the read.
    if (unknown) ctx.unknown = &found;
    auto config = run<Config>(source, [&] { return detail::read_config(root, ctx); });
    // Runs after a failed read too, so keys collected before the fault still reach the caller.
    // They are appended, and entries already in the list stay.
    if (unknown) {
        for (auto& [path, suggestion] : found.found) unknown->push_back({std::move(path), std::move(suggestion)});
    }
    return config;
}

TomlReadResult<NetworkConfig> read_network_config(const toml::Value& value, std::string_view source,
                                                  ReadStyle style) {
    return run<NetworkConfig>(source, [&] { return detail::read_network(value, ctx_of(style)); });
}

TomlReadResult<ProxyConfig> read_proxy_config(const toml::Value& value, std::string_view source,
                                              ReadStyle style) {
    return run<ProxyConfig>(source, [&] { return detail::read_proxy(value, ctx_of(style)); });
}

TomlReadResult<ProviderConfig> read_provider_config(const toml::Value& value, std::string_view source,
                                                    ReadStyle style) {
    return run<ProviderConfig>(source, [&] { return detail::read_provider(value, ctx_of(style)); });
}

TomlReadResult<ProviderAccountConfig> read_provider_account_config(const toml::Value& value,
                                                                   std::string_view source,
                                                                   ReadStyle style) {
    return run<ProviderAccountConfig>(source,
                                      [&] { return detail::read_account(value, ctx_of(style)); });
}

TomlReadResult<ModelProfileConfig> read_model_profile_config(const toml::Value& value,
                                                             std::string_view source,
                                                             ReadStyle style) {
    return run<ModelProfileConfig>(source,
                                   [&] { return detail::read_model_profile(value, ctx_of(style)); });
}

// Takes no style, unlike the other section readers: this section is read strictly for every
// caller.
TomlReadResult<ProxyConfig> read_proxy_network_section(const toml::Value& network,
                                                       std::string_view source) {
    return run<ProxyConfig>(source, [&] {
        return detail::read_proxy_network_section(network, ctx_of(ReadStyle::strict));
    });
}

TomlReadResult<TelemetryConfig> read_telemetry_config(const toml::Value& value, std::string_view source,
                                                      ReadStyle style) {
    return run<TelemetryConfig>(source, [&] { return detail::read_telemetry(value, ctx_of(style)); });
}

// A fault leaves read_headers as an exception, so the caller gets the error and no partial map.
TomlReadResult<HeaderMap> read_custom_headers(const toml::Value& value, std::string_view source,
                                              ReadStyle style) {
    return run<HeaderMap>(source, [&] { return detail::read_headers(value, ctx_of(style)); });
}

}  // namespace quorvel::config
