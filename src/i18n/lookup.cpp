// Message lookup in the current interface language, and the four lookup placeholders.
#include "i18n/lookup.hpp"

#include <mutex>
#include <shared_mutex>

#include "i18n/detail/format.hpp"

namespace quorvel::i18n {
namespace {

// std::shared_mutex cannot be poisoned: holders only copy a string.
struct Slot {
    std::shared_mutex mutex;
    // Empty means not set, which makes read_slot return its fallback; storing an empty value
    // restores that fallback.
    std::string value;
};

Slot g_brand, g_oauth, g_user_dir, g_project_dir;

// Returns a copy, so the lock is released before the text is used and a later write cannot change
// it.
std::string read_slot(Slot& slot, std::string_view fallback) {
    std::shared_lock lock(slot.mutex);
    return slot.value.empty() ? std::string(fallback) : slot.value;
}

void write_slot(Slot& slot, std::string_view value) {
    // Copied before locking, so the allocation does not happen while readers wait.
    std::string copy(value);
    std::unique_lock lock(slot.mutex);
    slot.value = std::move(copy);
}

// Replaces from left to right without rescanning inserted text. In "Hi {brand}!" the match is at
// 3, start moves to 10, and the tail "!" is appended after the loop. `from` must not be empty, or
// start would never advance.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    std::size_t start = 0;
    for (; at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

UiText msg_catalog(UiLanguage language, const Msg& msg) {
    return detail::catalog_text(detail::Book::msg, language, msg.number(), msg.args());
}

UiText text_catalog_en(const TextMsg& msg) {
    return detail::catalog_text(detail::Book::text, UiLanguage::English, msg.number(), msg.args());
}

UiText text_catalog_zh(const TextMsg& msg) {
    return detail::catalog_text(detail::Book::text, UiLanguage::Chinese, msg.number(), msg.args());
}

UiText tr(const Msg& msg) {
    return expand_ui_placeholders(msg_catalog(current_ui_language(), msg));
}

UiText tr_text(const TextMsg& msg) { return tr_text_in(current_ui_language(), msg); }

// Any language other than Chinese reads the English catalogue.
UiText tr_text_in(UiLanguage language, const TextMsg& msg) {
    return expand_ui_placeholders(language == UiLanguage::Chinese ? text_catalog_zh(msg) : text_catalog_en(msg));
}

UiText expand_ui_placeholders(UiText text) {
    // Without this return a borrowed text would be copied into an owned string for nothing.
    if (text.view().find('{') == std::string_view::npos) return text;
    std::string out = std::move(text).into_string();
    // The passes run one after another over the same string, so a brand value containing "{oauth}"
    // is expanded by the next pass.
    replace_all(out, "{brand}", read_slot(g_brand, "Quorvel"));
    replace_all(out, "{oauth}", read_slot(g_oauth, "Verrow OAuth"));
    replace_all(out, "{user_dir}", read_slot(g_user_dir, "<config dir>"));
    replace_all(out, "{project_dir}", read_slot(g_project_dir, "<project dir>"));
    return UiText::owned(std::move(out));
}

// The two slots are locked and stored one after the other, not as a single step.
void set_brand_names(std::string_view brand, std::string_view oauth_provider) {
    write_slot(g_brand, brand);
    write_slot(g_oauth, oauth_provider);
}

void set_placeholder_dirs(std::string_view user_dir, std::string_view project_dir) {
    write_slot(g_user_dir, user_dir);
    write_slot(g_project_dir, project_dir);
}

std::string display_user_dir(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& home) {
    if (home && !home->empty()) {
        auto rel = dir.lexically_relative(*home);
        // The relative path is empty when the roots differ, "." when dir is home itself, and
        // starts with ".." when dir lies outside; all three show the full path. With home /home/a,
        // /home/a/x/y is shown as "~/x/y". The comparison is purely on the path text and follows
        // no symlinks.
        if (!rel.empty() && rel != "." && *rel.begin() != "..") return "~/" + rel.generic_string();
    }
    return dir.string();
}

}  // namespace quorvel::i18n
