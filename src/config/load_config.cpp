// The everyday loads of config.toml: read for editing, load with the pricing migration,
// load-or-default, and the start-up texts and interface language derived from a load.
#include "config/load_config.hpp"

#include "base/toml/document.hpp"
#include "base/utf8.hpp"
#include "config/read.hpp"
#include "config/secret_mask.hpp"
#include "config/utf8_error_text.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace quorvel::config {
namespace fs = std::filesystem;

namespace {

// Loads config.toml for daily use and words the messages shown about it. A load first tries to
// remove old `pricing` keys from the file, then reads it, checks that it is UTF-8, parses it
// leniently and may add a notice about file permissions. read_config_file skips the migration and
// returns a digest with the model. Config::load keeps only the model, and load_or_default replaces
// any failure with the defaults.
std::string read_message(const fs::path& path) { return "Failed to read config: " + path.string(); }

// The `pricing` keys of the table entries of the root key `key`.
void pricing_paths_under(const toml::Document& doc, const std::string& key, std::vector<toml::KeyPath>& out) {
    const toml::Value* parent = doc.root().find(key);
    // A missing root key, or one that is not a table, adds no paths.
    if (!parent || !parent->is_table()) return;
    for (const auto& entry : parent->entries()) {
        // A `pricing` key in [providers.a] gives the path providers, a, pricing. Deeper ones are
        // not looked for.
        if (entry.value.is_table() && entry.value.find("pricing")) out.push_back({key, entry.key, "pricing"});
    }
}

// Parses the document and removes every `pricing` key; nullopt when there was none.
Result<std::optional<std::string>> without_pricing(std::string text, const fs::path& path) {
    auto doc = toml::Document::parse(std::move(text), config_parse_options());
    if (!doc) {
        TomlReadError error = std::move(doc).error();
        // Comes before display() so that the error text is built from the masked error.
        mask_secrets_in(error);
        return Error(ErrorKind::invalid_data, error.display()).context("Failed to parse config document: " + path.string());
    }
    // One rewrite for all of them: removing them one by one re-read the whole text each time.
    std::vector<toml::KeyPath> paths;
    // Only these two root tables are searched; a `pricing` key anywhere else stays.
    for (const std::string key : {"providers", "models"}) pricing_paths_under(*doc, key, paths);
    auto removed = doc->remove_each(paths);
    if (!removed) return std::move(removed).error().context("Failed to parse config document: " + path.string());
    // Reached when the word stands only in a comment, a string or another table. Returning nullopt
    // lets the caller skip the save.
    if (*removed == 0) return std::optional<std::string>();
    return std::optional<std::string>(doc->text());
}

}  // namespace

Result<LoadedConfig> read_config_file(const fs::path& path, const EnvSnapshot& env) {
    auto text = QV_TRY(read_config_bytes(path));
    if (!utf8::is_valid(text)) {
        return Error(ErrorKind::invalid_data, utf8_error_text(text)).context("Config is not UTF-8: " + path.string());
    }
    auto parsed = QV_TRY(parse_config_text(text, path, env));
    // Model and digest come from the same bytes, so they describe the same state of the file even
    // if it changes meanwhile.
    return LoadedConfig{std::move(parsed.config), text_digest(text)};
}

Result<bool> drop_legacy_pricing(const ConfigFile& file) {
    // Looked at without the lock first: a read must neither wait behind another process's save
    // nor create the folder and lock file. Only a file that may need the change is locked, and
    // then checked again under the lock.
    auto peek = read_config_bytes(file.path);
    if (!peek) {
        // A missing file has nothing to migrate, which is not an error.
        if (peek.error().kind() == ErrorKind::not_found) return false;
        return std::move(peek).error();
    }
    // A cheap text search. It also matches the word in a comment, which costs a lock and a parse
    // but changes nothing.
    if (peek->find("pricing") == std::string::npos) return false;

    return with_config_lock(file, [&]() -> Result<bool> {
        // Checks that the file as it stands now is valid UTF-8 and loads, before any rewrite; the
        // model itself is not used. The file may also have vanished since the first look.
        auto loaded = read_config_file(file.path);
        if (!loaded) {
            if (loaded.error().kind() == ErrorKind::not_found) return false;
            return std::move(loaded).error();
        }
        auto text = QV_TRY(read_config_bytes(file.path, "Failed to read config document: "));
        // Another process may have removed the keys while this one waited for the lock.
        if (text.find("pricing") == std::string::npos) return false;
        auto changed = QV_TRY(without_pricing(std::move(text), file.path));
        if (!changed) return false;
        // Takes no lock itself, which matters here: a second flock through a new descriptor would
        // wait for the one already held.
        QV_TRY(save_config_text(file.path, *changed));
        return true;
    });
}

std::optional<std::string> readable_secrets_notice(const fs::path& path, std::string_view text) {
    struct stat st {};
    // Read permission for group or others is what counts: 0640 and 0644 go on to the next check,
    // 0600 does not. A file that cannot be examined gives no notice.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    // The text is searched for secrets only once the mode has proved too open.
    if (secret_spans(text).empty()) return std::nullopt;
    char mode[8];
    // The mask drops the file type bits: 0100644 prints as "0644". Four octal digits and the
    // terminator fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the file holds API keys or credential headers and other users can read it (mode " + std::string(mode) +
           "); `chmod 600 " + path.string() + "` makes it private";
}

Result<ParsedConfig> load_with_migration(const fs::path& path, const EnvSnapshot& env) {
    (void)drop_legacy_pricing(ConfigFile(path));
    // The outcome of the migration is ignored, so a file that cannot be rewritten, for example in
    // a read-only folder, still loads. Reading after it picks up the rewritten text.
    auto text = QV_TRY(read_config_bytes(path));
    if (!utf8::is_valid(text)) {
        return Error(ErrorKind::invalid_data, utf8_error_text(text)).context(read_message(path));
    }
    auto parsed = QV_TRY(parse_config_text(text, path, env));
    // Added after the unknown-key notices from the parse, so it comes last.
    if (auto notice = readable_secrets_notice(path, text)) parsed.notices.push_back(std::move(*notice));
    return parsed;
}

Result<Config> Config::load(const fs::path& path) {
    // Warnings and notices are dropped here; callers that show them need load_with_migration.
    auto parsed = QV_TRY(load_with_migration(path));
    return std::move(parsed.config);
}

Config Config::load_or_default(const fs::path& path) {
    auto loaded = load(path);
    // A missing file and a broken one are treated alike, and the error is not passed on.
    if (!loaded) return defaults();
    return std::move(loaded).value();
}

Config Config::defaults() {
    Config config;
    // Applied here too, so the brand names from the environment hold even when no file was loaded.
    apply_brand_env(config, process_env());
    return config;
}

std::string load_failure_warning(const fs::path& path, const Error& error) {
    return "Warning: Failed to load " + path.string() + " (" + error.to_string() + "); using default configuration.";
}

std::string notices_text(const fs::path& path, const std::vector<std::string>& notices) {
    std::string out;
    for (const auto& notice : notices) {
        // The break goes before each line but the first, so the text has no trailing newline and
        // an empty list gives an empty string.
        if (!out.empty()) out += '\n';
        out += "Warning: " + path.string() + ": " + notice;
    }
    return out;
}

std::string provider_warnings_text(const fs::path& path, const std::vector<std::string>& warnings) {
    std::string list;
    for (const auto& warning : warnings) {
        if (!list.empty()) list += '\n';
        list += "  - " + warning;
    }
    // The heading is returned even for an empty list, so callers should ask only when there are
    // warnings.
    return "Warning: Some provider sections in " + path.string() + " could not be loaded:\n" + list;
}

i18n::UiLanguage to_i18n_language(UiLanguage language) {
    // Every value other than zh_CN maps to English, including any added to the enum later.
    return language == UiLanguage::zh_CN ? i18n::UiLanguage::Chinese : i18n::UiLanguage::English;
}

i18n::UiLanguage effective_ui_language(const Config& config, std::optional<std::string_view> launch_name) {
    std::optional<i18n::UiLanguage> choice;
    // An unset language stays empty and leaves the choice to detect_ui_language.
    if (config.language) choice = to_i18n_language(*config.language);
    return i18n::detect_ui_language(launch_name, choice);
}

}  // namespace quorvel::config
