// The editable settings as dotted keys: the catalogue, edits of config.toml in place, and the
// effective value of each setting as the settings panel shows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml/document.hpp"
#include "config/config.hpp"

namespace quorvel::config::settings {

enum class SettingKind : std::uint8_t { flag, auto_flag, integer, choice, text };

struct SettingSpec {
    SettingKind kind;
    std::string_view key;
    std::string_view label_en;
    std::string_view label_zh;
    std::span<const std::string_view> keywords;
    std::uint8_t group;
    std::int64_t min = 0;                      // integer settings
    std::int64_t max = 0;
    std::span<const std::string_view> choices;  // choice settings

    // The TOML path the setting edits: the key split at ".".
    toml::KeyPath path() const;
};

inline constexpr std::size_t kSettingCount = 45;
extern const std::array<SettingSpec, kSettingCount> SETTINGS;

// The entry whose key equals `key` exactly.
const SettingSpec* find_setting(std::string_view key);

// Applies `value` to the setting in `doc`; on failure the error text and `doc` unchanged.
// Texts: "empty shortcut name", "expected true or false", "expected one of: auto, enabled,
// disabled", "expected an integer", "value must be between {min} and {max}", "expected one of: ...".
std::optional<std::string> set_value(const SettingSpec& spec, toml::Document& doc, std::string_view value);
// Removes the setting so that its default applies.
std::optional<std::string> reset(const SettingSpec& spec, toml::Document& doc);
// The effective value shown for `key`; none when unset or not a setting.
std::optional<std::string> current_value(std::string_view key, const Config& config);

// Writes `value` at `path`, making tables on the way (a value that is in the way is replaced by
// a table; inside an inline table the new value is placed in it, keeping its other keys).
std::optional<std::string> set_path(toml::Document& doc, const toml::KeyPath& path, const toml::Value& value);
// Removes the value at `path`; nothing when a table on the way is missing or is no table.
std::optional<std::string> remove_path(toml::Document& doc, const toml::KeyPath& path);

}  // namespace quorvel::config::settings
