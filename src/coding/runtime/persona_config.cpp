// Reading the persona row's configuration from JSON.
#include "coding/runtime/persona_config.hpp"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "kernel/record_reader.hpp"

namespace quorvel::coding::runtime {

namespace persona_config_detail {

using Json = nlohmann::ordered_json;

// Turns JSON into prompt overrides, a persona configuration or the description of a new session.
// Each reader first has as_object rewrite a positional array as a keyed object, so the lookups by
// name that follow serve both forms. The first failure is returned at once, so a caller gets a
// whole record or an error. The tables here give the key for each array position; reordering one
// changes what an array means.
constexpr std::array<std::string_view, 2> kOverrideMembers{"replace", "append"};
// `permission_mode` stands at index 3, so an array of fewer than four values leaves that key out,
// and read_new_session reads it with string(), not opt_string().
constexpr std::array<std::string_view, 5> kNewSessionMembers{"persona", "cwd", "model", "permission_mode",
                                                             "context"};
constexpr std::array<std::string_view, 5> kPersonaMembers{"system_prompt", "prompt_overrides", "model", "product",
                                                          "provider"};

// The array form as the object it stands for; anything else is left for the object reader to judge.
Result<Json> as_object(const Json& value, std::span<const std::string_view> members, std::string_view record) {
    if (!value.is_array()) return value;
    // Only a surplus is refused: three values for PromptOverrides give "invalid length 3, expected
    // struct PromptOverrides with 2 elements". This check also keeps members[i] in range below.
    if (value.size() > members.size()) {
        return Error(ErrorKind::invalid_data, "invalid length " + std::to_string(value.size()) + ", expected struct " +
                                                  std::string(record) + " with " + std::to_string(members.size()) +
                                                  " elements");
    }
    Json object = Json::object();
    // A short array leaves its later keys absent, not null: ["a"] read as PromptOverrides becomes
    // {"replace": "a"}, and [] becomes {}.
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(members[i])] = value[i];
    return object;
}

}  // namespace persona_config_detail

Result<PromptOverrides> read_prompt_overrides(const nlohmann::ordered_json& value) {
    auto object = persona_config_detail::as_object(value, persona_config_detail::kOverrideMembers, "PromptOverrides");
    if (!object) return std::move(object).error();
    auto reader = kernel::record::ObjectReader::open(*object, "PromptOverrides");
    if (!reader) return std::move(reader).error();
    PromptOverrides out;
    auto replace = reader->opt_string("replace");
    if (!replace) return std::move(replace).error();
    auto append = reader->opt_string("append");
    if (!append) return std::move(append).error();
    out.replace = std::move(*replace);
    out.append = std::move(*append);
    return out;
}

Result<PersonaConfig> read_persona_config(const nlohmann::ordered_json& value) {
    auto object = persona_config_detail::as_object(value, persona_config_detail::kPersonaMembers, "PersonaConfig");
    if (!object) return std::move(object).error();
    auto reader = kernel::record::ObjectReader::open(*object, "PersonaConfig");
    if (!reader) return std::move(reader).error();
    PersonaConfig out;
    auto system_prompt = reader->opt_string("system_prompt");
    if (!system_prompt) return std::move(system_prompt).error();
    out.system_prompt = std::move(*system_prompt);
    // Absent and null both keep the empty overrides. Any other value goes through the full reader,
    // so the nested record may be an array too.
    if (const auto* overrides = reader->find("prompt_overrides"); overrides && !overrides->is_null()) {
        auto read = read_prompt_overrides(*overrides);
        if (!read) return std::move(read).error().context("`prompt_overrides`");
        out.prompt_overrides = std::move(*read);
    }
    auto model = reader->opt_string("model");
    if (!model) return std::move(model).error();
    out.model = std::move(*model);
    // The fallbacks come from the same ProductNames that PersonaConfig's own initialisers use,
    // which keeps the two in step. `provider` falls back to the platform name, not the product
    // name.
    const ProductNames names = ProductNames::defaults();
    auto product = reader->string_or("product", names.product);
    if (!product) return std::move(product).error();
    out.product = std::move(*product);
    auto provider = reader->string_or("provider", names.platform);
    if (!provider) return std::move(provider).error();
    out.provider = std::move(*provider);
    return out;
}

Result<NewSession> read_new_session(const nlohmann::ordered_json& value) {
    auto object = persona_config_detail::as_object(value, persona_config_detail::kNewSessionMembers, "NewSession");
    if (!object) return std::move(object).error();
    auto reader = kernel::record::ObjectReader::open(*object, "NewSession");
    if (!reader) return std::move(reader).error();
    NewSession out;
    auto persona = reader->string("persona");
    if (!persona) return std::move(persona).error();
    out.persona = std::move(*persona);
    // The pointers lead into `out`, so the loop fills its fields directly although it copies each
    // pair.
    const std::pair<const char*, std::optional<std::string>*> optional_members[] = {
        {"cwd", &out.cwd}, {"model", &out.model}, {"context", &out.context}};
    for (auto [key, field] : optional_members) {
        auto read = reader->opt_string(key);
        if (!read) return std::move(read).error();
        *field = std::move(*read);
    }
    // Read last, so with several bad members an error in `persona`, `cwd`, `model` or `context` is
    // the one reported.
    auto mode = reader->string("permission_mode");
    if (!mode) return std::move(mode).error();
    out.permission_mode = std::move(*mode);
    return out;
}

Result<PersonaConfig> decode_persona_config(const nlohmann::ordered_json& value) {
    if (value.is_null()) return PersonaConfig{};
    auto read = read_persona_config(value);
    // The reader's error is flattened into text, and the kind becomes invalid_data whatever it was
    // before.
    if (!read) return Error(ErrorKind::invalid_data, "persona row config: " + read.error().to_string());
    return read;
}

Result<PersonaConfig> parse_persona_config(std::string_view text) {
    auto json = kernel::record::parse_strict(text);
    if (!json) return std::move(json).error();
    // Skips decode_persona_config, so the text `null` is not turned into defaults here and errors
    // carry no "persona row config" prefix.
    return read_persona_config(*json);
}

}  // namespace quorvel::coding::runtime
