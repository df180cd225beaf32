// `config-file`: the configuration file's description and the catalogue of safely editable settings.
#include "coding/host_rows/config_file_row.hpp"

#include <string_view>

#include "config/settings.hpp"
#include "config/view_support.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::host_rows {

namespace config_file_row_detail {

// The separator depends on whether anything has been written yet, not on the position, so empty
// items at the front leave no separator behind.
std::string joined(std::span<const std::string_view> items, std::string_view separator) {
    std::string out;
    for (std::string_view item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

plexus::Async<Result<void>> mount(plexus::Context ctx, ConfigFileBinding binding) {
    // Without an `operations` seam both texts are dropped; the mount still succeeds.
    harness::operations::describe_owned(ctx, "config-file", 20, config_file_description(binding));
    // The catalogue text is built only when there is a seam to take it.
    if (harness::service::lookup_operations(ctx.core(), ctx.realm())) {
        // Built once at mount and shared by the callback, which returns a copy of it for every
        // request. The text therefore keeps the path and settings as they were when the row was
        // mounted.
        auto catalogue = std::make_shared<const std::string>(settings_catalog_text(binding.path));
        harness::operations::describe_with(
            ctx, harness::DescriptionKind::Settings, "config-file/settings", 20,
            [catalogue](const plexus::Context&) -> std::optional<std::string> { return *catalogue; });
    }
    co_return ok();
}

}  // namespace config_file_row_detail

// An integer setting with the limits 1 and 10 gives "1..=10", both ends included.
std::string accepted_values(const config::settings::SettingSpec& spec) {
    using config::settings::SettingKind;
    // There is no default branch, so a compiler that checks switches over enumerations can point
    // out a new kind that is not handled here. Until it is, such a kind would be described as
    // "text".
    switch (spec.kind) {
        case SettingKind::flag: return "true | false";
        case SettingKind::auto_flag: return "true | false | unset";
        case SettingKind::integer: return std::to_string(spec.min) + "..=" + std::to_string(spec.max);
        case SettingKind::choice: return config_file_row_detail::joined(spec.choices, " | ");
        case SettingKind::text: break;
    }
    return "text";
}

// The line carries its own leading newline, so entries can be appended one after another. A flag
// with the key `k`, the labels `E` and `Z` and no aliases starts "k — E / Z : true | false → ".
std::string settings_entry_line(const config::settings::SettingSpec& spec) {
    std::string out = "\n  ";
    out += spec.key;
    out += " — ";
    out += spec.label_en;
    out += " / ";
    out += spec.label_zh;
    // Without aliases the parentheses are left out altogether.
    if (!spec.keywords.empty()) out += " (" + config_file_row_detail::joined(spec.keywords, ", ") + ")";
    out += " : " + accepted_values(spec) + " → ";
    out += config::setting_group_name(spec.group);
    return out;
}

// The count is taken from the same table as the lines, so the header cannot disagree with them.
// The header ends in a newline and the first entry begins with one, which puts a blank line
// between them.
std::string settings_catalog_text(const std::filesystem::path& path) {
    const auto& catalogue = config::settings::SETTINGS;
    std::string out = "User settings live in `" + path.string() + "`. " + std::to_string(catalogue.size()) +
                      " of them are safely editable; each line is `id — label (aliases) : accepted values → when it "
                      "takes effect`.\n\nNote what is deliberately absent: model, provider, account, endpoint and "
                      "credentials are NOT in this catalog — see the `operations` aspect for how the model is chosen.\n";
    for (const config::settings::SettingSpec& spec : catalogue) out += settings_entry_line(spec);
    return out;
}

std::shared_ptr<plexus::Plugin> config_file_row(ConfigFileBinding binding) {
    return harness::policy::make_row(
        {"config-file",
         "what this runtime took from config.toml, and the settings in it that are safe to edit",
         {},
         {"operations"},
         {}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            // Each mount gets a copy of the binding, held in the coroutine's frame, so the row can
            // be mounted again from the same one.
            return config_file_row_detail::mount(std::move(ctx), binding);
        });
}

}  // namespace quorvel::coding::host_rows
