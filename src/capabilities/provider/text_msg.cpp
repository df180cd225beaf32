// The provider's catalogue texts, looked up in the interface language's message catalogue.
#include "capabilities/provider/text_msg.hpp"

#include "capabilities/provider/detail/text_util.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::capabilities::provider {
namespace {

// The current interface language is asked for at each call, not kept, and applies only when the
// caller named none.
std::string look_up(const i18n::TextMsg& msg, std::optional<i18n::UiLanguage> language) {
    return i18n::tr_text_in(language.value_or(i18n::current_ui_language()), msg).into_string();
}

}  // namespace

std::string auth_expired_text(std::optional<i18n::UiLanguage> language) {
    return look_up(i18n::TextMsg(i18n::TextMsgId::AuthExpired), language);
}

// The values go to the catalogue by position: status, address, hint, server text. A changed order
// here has to be matched by the message.
std::string address_missing_text(std::uint16_t status, std::string_view url_shown, std::optional<std::string_view> hint,
                                 std::string_view server_text, std::optional<i18n::UiLanguage> language) {
    // An empty hint becomes an absent one, so the message has a single "no suggestion" case.
    if (hint && hint->empty()) hint.reset();
    // The server's answer is shown trimmed, and not at all when nothing is left.
    return look_up(i18n::TextMsg(i18n::TextMsgId::RequestAddressMissing,
                                 {status, url_shown, hint, detail::trim(server_text)}),
                   language);
}

std::string model_unusable_text(std::uint16_t status, std::string_view server_text,
                                std::optional<i18n::UiLanguage> language) {
    return look_up(i18n::TextMsg(i18n::TextMsgId::ModelUnusable, {status, detail::trim(server_text)}), language);
}

// The direction is passed both as a number and as two flags: request gives 0, true, false; reply
// 1, false, false; exchange 2, false, true.
std::string content_filter_text(const ContentFilter& filter, std::optional<i18n::UiLanguage> language) {
    // The enum's explicit values become message arguments here, so renumbering them changes what
    // the catalogue receives.
    const auto direction = static_cast<std::uint8_t>(filter.direction);
    return look_up(i18n::TextMsg(i18n::TextMsgId::ContentFiltered,
                                 {std::string_view(filter.error_text), direction,
                                  filter.direction == FilterDirection::request,
                                  filter.direction == FilterDirection::exchange}),
                   language);
}

}  // namespace quorvel::capabilities::provider
