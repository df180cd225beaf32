// The lenient and strict loads around the configuration readers.
#include "config/load.hpp"

#include <algorithm>

#include "base/read_file.hpp"
#include "config/env_settings.hpp"
#include "config/read.hpp"

namespace quorvel::config {
namespace {

// Turns configuration text into a Config, either leniently or strictly. The lenient way parses the
// text to a tree, tries each provider table alone, takes the failing ones out and then reads the
// remaining tree as a whole; the strict way fails on the first error reported to it. Both apply
// the brand names from the environment last, so these win over the file. File loads get their text
// from read_config_bytes, which enforces the size cap.
std::string shown(const TomlReadError& error) {
    std::string text = error.display();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// One line for a warning: the message, and the key path inside the entry when there is one.
std::string one_line(const TomlReadError& error) {
    std::string text = error.message;
    // Keys "a" and "b" give "<message> in `a.b`"; an error without keys is just its message.
    if (!error.keys.empty()) {
        text += " in `";
        for (std::size_t i = 0; i < error.keys.size(); ++i) {
            if (i) text += '.';
            text += toml::text_in_message(error.keys[i]);
        }
        text += '`';
    }
    return text;
}

// "Failed to parse config: <path>" over the error, or over nothing when no path is known.
Error parse_failure(const TomlReadError& error, const std::filesystem::path* path) {
    // Without a path, prefix and error form one message. With one, the prefix becomes context and
    // the error stays beneath it as the cause.
    if (!path) return Error(ErrorKind::invalid_data, "Failed to parse config: " + shown(error));
    return Error(ErrorKind::invalid_data, shown(error)).context("Failed to parse config: " + path->string());
}

Result<LenientLoad> parse_lenient(std::string_view text, const EnvSnapshot& env,
                                  const std::filesystem::path* path) {
    auto parsed = toml::parse(text, config_parse_options());
    if (!parsed) {
        TomlReadError error = std::move(parsed).error();
        // The source is filled in and the secrets masked before parse_failure turns the error into
        // text; afterwards masking would come too late.
        if (error.source.empty()) error.source = std::string(text);
        mask_secrets_in(error);
        return parse_failure(error, path);
    }
    toml::Value root = std::move(parsed).value();

    LenientLoad out;
    InvalidProviders dropped;
    if (toml::Value* providers = root.find("providers"); providers && providers->is_table()) {
        // The names are copied because the loop erases from the table it would otherwise be
        // iterating. Sorting them makes the warnings come in name order, not file order.
        std::vector<std::string> names;
        for (const auto& entry : providers->entries()) names.push_back(entry.key);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const toml::Value* entry = providers->find(name);
            // A trial read: a good result is thrown away, and the table is read again with the
            // whole tree below.
            auto read = read_provider_config(*entry, text, ReadStyle::lenient);
            if (read) continue;
            out.warnings.push_back("[providers." + toml::text_in_message(name) + "] was ignored: " +
                                   one_line(read.error()));
            // `entry` points into the table, so the value must be copied before the erase.
            dropped.insert(name, *entry);
            providers->erase(name);
        }
    }

    std::vector<UnknownKey> unknown;
    // Runs on the reduced tree, so one bad provider no longer fails the load and unknown keys
    // inside dropped providers bring no notices.
    auto config = visit_config_text(root, text, ReadStyle::lenient, &unknown);
    if (!config) return parse_failure(config.error(), path);
    for (const UnknownKey& key : unknown) out.notices.push_back(unknown_key_warning(key));
    out.config = std::move(config).value();
    // Must follow the assignment above, which replaces the whole config and would wipe the dropped
    // tables.
    out.config.invalid_providers = std::move(dropped);
    apply_brand_env(out.config, env);

    Config& c = out.config;
    // Only a default that names a dropped provider is moved. A name found neither here nor among
    // the valid providers is left as it is.
    if (c.invalid_providers.find(c.default_provider)) {
        std::vector<std::string> remaining;
        for (const auto& [name, _] : c.providers) remaining.push_back(name);
        // With nothing to fall back on, default_provider keeps its old name and only the warning
        // is added.
        if (remaining.empty()) {
            out.warnings.push_back("default_provider \"" + toml::text_in_message(c.default_provider) +
                                   "\" was unavailable; no valid providers remain");
        } else {
            // Picks the smallest name by byte order, so the choice does not depend on the order of
            // the map: from "beta" and "alpha" it takes "alpha", but "Zed" comes before both.
            std::string first = *std::min_element(remaining.begin(), remaining.end());
            out.warnings.push_back("default_provider \"" + toml::text_in_message(c.default_provider) +
                                   "\" was unavailable; using \"" + toml::text_in_message(first) + "\"");
            // Comes after the warning, which needs both the old and the new name.
            c.default_provider = std::move(first);
        }
    }
    return out;
}

}  // namespace

std::string unknown_key_warning(const UnknownKey& key) {
    std::string text = "unknown key `" + toml::text_in_message(key.path, 200) + "` was ignored";
    if (key.suggestion) text += "; did you mean `" + *key.suggestion + "`?";
    return text;
}

Result<LenientLoad> parse_config_text(std::string_view text, const EnvSnapshot& env) {
    return parse_lenient(text, env, nullptr);
}

Result<LenientLoad> parse_config_text(std::string_view text, const std::filesystem::path& path,
                                      const EnvSnapshot& env) {
    return parse_lenient(text, env, &path);
}

Result<Config> parse_config_text_strict(std::string_view text, const EnvSnapshot& env) {
    auto config = parse_config_strict(text);
    // No path is known here, so the message carries only the error.
    if (!config) return parse_failure(config.error(), nullptr);
    apply_brand_env(*config, env);
    return std::move(config).value();
}

Result<std::string> read_config_bytes(const std::filesystem::path& path, std::string_view failure) {
    const std::string where = std::string(failure) + path.string();
    // A folder in the file's place must fail, not read as an empty file; a FIFO must not block;
    // a device such as /dev/zero is refused before a byte is read.
    auto text = read_regular_file(path, kMaxConfigBytes + 1);
    // The error kind is carried over so that callers can still tell a missing file from other
    // failures; drop_legacy_pricing depends on it.
    if (!text) return Error(text.error().kind(), text.error().root_message()).context(where);
    // The read asks for one byte more than the cap so that an oversized file shows: 16777216 bytes
    // pass, while 16777217 or more fail instead of being cut short.
    if (text->size() > kMaxConfigBytes) return Error(ErrorKind::invalid_data, "larger than 16 MiB").context(where);
    return text;
}

Result<Config> load_strict(const std::filesystem::path& path, const EnvSnapshot& env) {
    auto text = QV_TRY(read_config_bytes(path));
    auto config = parse_config_strict(text);
    if (!config) return parse_failure(config.error(), &path);
    apply_brand_env(*config, env);
    return std::move(config).value();
}

void apply_brand_env(Config& config, const EnvSnapshot& env) {
    // Without an override the name from the file, or the built-in one, stays.
    if (auto name = brand_name_override(env)) config.ui.brand_name = std::move(*name);
    if (auto name = oauth_provider_name_override(env)) config.ui.oauth_provider_name = std::move(*name);
}

bool reset_legacy_lsp_default(LspConfig& lsp) {
    LspConfig former;
    former.enabled = true;
    former.auto_detect = true;
    // The whole section is compared: with any other field changed, it counts as the user's own and
    // is left alone.
    if (lsp != former) return false;
    lsp = LspConfig{};
    return true;
}

bool reset_legacy_round_limit(CodingConfig& coding) {
    // Only exactly 200 is reset; 199 or 201 stays.
    if (coding.max_rounds != 200) return false;
    coding.max_rounds = 0;
    return true;
}

}  // namespace quorvel::config
