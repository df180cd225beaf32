// Reading one permission settings file into its allow and deny rules.
#include "coding/permission_settings/settings_file.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/read_file.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::coding::permission_settings {

namespace settings_file_detail {

namespace rules = capabilities::shell::permission_rules;
using Json = nlohmann::ordered_json;

// Turns one settings file into parsed allow and deny rules, or into one error that names the path.
// read_settings_file checks what kind of file it is, reads and parses it, takes the rule texts
// from `permissions`, and parses each text into a rule. permission_rule_texts touches no file, so
// the rule writer can run the same type checks on a document it already holds. Trouble reaching
// the file is reported as ErrorKind::other, bad content as invalid_data.
Error cannot_read(const std::filesystem::path& path, const std::string& why) {
    return Error(ErrorKind::other, "cannot read permissions from " + path.string() + ": " + why);
}
Error invalid_settings(const std::filesystem::path& path, const std::string& why) {
    return Error(ErrorKind::invalid_data, "invalid permission settings in " + path.string() + ": " + why);
}

// The list is optional, so an object with only `allow` or only `deny` is accepted. The callback
// tests the type first because get would throw on a non-string item, and the callers expect a
// Result.
Result<std::vector<std::string>> rule_texts(const kernel::record::ObjectReader& permissions, std::string_view key) {
    return kernel::record::list_field<std::string>(permissions, key, /*required=*/false,
                                                  [](const Json& item) -> Result<std::string> {
                                                      if (!item.is_string())
                                                          return Error(ErrorKind::invalid_data,
                                                                       "invalid type, expected a string");
                                                      return item.get<std::string>();
                                                  });
}

}  // namespace settings_file_detail

Result<RuleTexts> permission_rule_texts(const nlohmann::ordered_json& permissions) {
    using namespace settings_file_detail;
    auto reader = kernel::record::ObjectReader::open(permissions, "RuleSettings");
    if (!reader) return std::move(reader).error();
    RuleTexts out;
    // `allow` is read first, so when both lists are wrong the error is about `allow`.
    out.allow = QV_TRY(rule_texts(*reader, "allow"));
    out.deny = QV_TRY(rule_texts(*reader, "deny"));
    return out;
}

Result<std::optional<FileRules>> read_settings_file(const std::filesystem::path& path) {
    using namespace settings_file_detail;
    std::error_code ec;
    // symlink_status describes the link itself; status would describe its target and let a link to
    // a regular file through.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec) {
        // A missing file may show up as this error code or as the not_found type tested below, and
        // both mean no rules. Other errors, such as denied access, must fail, or an unreadable
        // file would pass for a missing one and its deny rules would be lost.
        if (ec == std::errc::no_such_file_or_directory) return std::optional<FileRules>();
        return cannot_read(path, ec.message());
    }
    if (status.type() == std::filesystem::file_type::not_found) return std::optional<FileRules>();
    // Anything else could follow a link out of the project or block on a reader.
    if (status.type() != std::filesystem::file_type::regular)
        return invalid_settings(path, "expected a regular file");

    auto text = read_regular_file(path);
    if (!text) return cannot_read(path, text.error().root_message());

    auto parsed = json::parse(*text);
    if (!parsed) return invalid_settings(path, parsed.error().to_string());
    const Json& document = *parsed;
    if (!document.is_object()) return invalid_settings(path, "expected a JSON object");
    const auto member = document.find("permissions");
    // A file without `permissions` gives empty lists inside a filled optional, so
    // load_permission_settings still records it among the files read.
    if (member == document.end()) return std::optional<FileRules>(FileRules{});
    if (!member->is_object()) return invalid_settings(path, "permissions must be an object");

    auto texts = permission_rule_texts(*member);
    if (!texts) return invalid_settings(path, texts.error().to_string());
    const std::vector<std::string>* allow = &texts->allow;
    const std::vector<std::string>* deny = &texts->deny;

    FileRules out;
    // Stops at the first malformed rule: if the second of three texts is bad, the third is never
    // parsed. The rules gathered so far sit in the local `out` and are dropped with it, so the
    // caller never gets part of a file.
    const auto parse_all = [&path](const std::vector<std::string>& texts,
                                   std::vector<rules::PermissionRule>& into) -> Result<void> {
        for (const std::string& text : texts) {
            auto rule = rules::parse_rule(text);
            if (!rule)
                return Error(ErrorKind::invalid_data,
                             "invalid permission rule in " + path.string() + " (expected Tool or Tool(pattern))");
            // Set after parsing, since parse_rule sees only the text and cannot know which file it
            // came from.
            rule->source = path.string();
            into.push_back(std::move(*rule));
        }
        return ok();
    };
    if (auto r = parse_all(*allow, out.allow); !r) return std::move(r).error();
    if (auto r = parse_all(*deny, out.deny); !r) return std::move(r).error();
    return std::optional<FileRules>(std::move(out));
}

}  // namespace quorvel::coding::permission_settings
