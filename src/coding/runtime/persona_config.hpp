// The persona row's configuration (prompt, overrides, model, names it speaks under) and the product's names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::coding::runtime {

struct ProductNames {
    std::string product = "Quorvel";
    std::string platform = "Verrow";

    static ProductNames defaults() { return {}; }
    bool operator==(const ProductNames&) const = default;
};

struct PromptOverrides {
    std::optional<std::string> replace;
    std::optional<std::string> append;

    bool operator==(const PromptOverrides&) const = default;
};

struct PersonaConfig {
    std::optional<std::string> system_prompt;
    PromptOverrides prompt_overrides;
    std::optional<std::string> model;  // none: the runtime's model
    std::string product = ProductNames{}.product;
    std::string provider = ProductNames{}.platform;

    bool operator==(const PersonaConfig&) const = default;
};

// The description of a session to be started.
struct NewSession {
    std::string persona;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::string permission_mode;
    std::optional<std::string> context;

    bool operator==(const NewSession&) const = default;
};

// Each reads an object, or an array holding the members in declaration order; other members are
// ignored. A wrong type names the record ("... expected struct PersonaConfig").
Result<PromptOverrides> read_prompt_overrides(const nlohmann::ordered_json& value);
Result<PersonaConfig> read_persona_config(const nlohmann::ordered_json& value);
Result<NewSession> read_new_session(const nlohmann::ordered_json& value);
// The persona row's configuration value: null gives the defaults; a failure reads
// "persona row config: {}" with the reader's message.
Result<PersonaConfig> decode_persona_config(const nlohmann::ordered_json& value);
// From JSON text, where a member given twice is an error too.
Result<PersonaConfig> parse_persona_config(std::string_view text);

}  // namespace quorvel::coding::runtime
