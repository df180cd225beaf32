// Placeholder substitution for the embedded coding layer.
#include "coding/on_harness/placeholders.hpp"

#include <array>
#include <utility>

#include "base/toml/writer.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::on_harness {

// Turns runtime values into TOML literals and splices them into a layer text in one scan from left
// to right, copying the rest verbatim.
std::string toml_string_literal(std::string_view value) {
    return toml::format_string(utf8::decode_lossy(value));
}

std::string fill_placeholders(std::string_view text, const PlaceholderValues& values) {
    const std::array<std::pair<std::string_view, std::string>, 6> table{{
        {"{working_dir}", toml_string_literal(values.working_dir.string())},
        {"{artifacts}", toml_string_literal(values.artifacts.string())},
        {"{model}", toml_string_literal(values.model)},
        {"{product}", toml_string_literal(values.product)},
        {"{provider}", toml_string_literal(values.provider)},
        {"{force_verify}", values.force_verify ? "true" : "false"},
    }};
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        bool replaced = false;
        for (const auto& [name, literal] : table) {
            // Each name ends in its closing brace, so none is a prefix of another and the table's
            // order does not matter.
            if (text.substr(open, name.size()) == name) {
                out += literal;
                pos = open + name.size();
                replaced = true;
                break;
            }
        }
        // An ordinary TOML brace is copied alone and the scan moves on one character, so in `{
        // model = {model} }` the inner placeholder is still found.
        if (!replaced) {
            out += '{';
            pos = open + 1;
        }
    }
    // Copies what follows the last brace, or the whole text if it has none.
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

}  // namespace quorvel::coding::on_harness
