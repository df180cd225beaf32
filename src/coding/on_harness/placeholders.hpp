// Filling the per-runtime placeholders of a layer text with TOML literals.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::coding::on_harness {

struct PlaceholderValues {
    std::filesystem::path working_dir;
    std::filesystem::path artifacts;
    std::string model;
    std::string product;
    std::string provider;
    bool force_verify = false;
};

// `text` with `{working_dir}`, `{artifacts}`, `{model}`, `{product}` and `{provider}` replaced by
// TOML strings (invalid UTF-8 replaced, quotes and control characters escaped) and
// `{force_verify}` by a bare boolean. One pass over the template: a value that itself holds a
// placeholder's spelling is never substituted again.
std::string fill_placeholders(std::string_view text, const PlaceholderValues& values);

// A value as one TOML string literal.
std::string toml_string_literal(std::string_view value);

}  // namespace quorvel::coding::on_harness
