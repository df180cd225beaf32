// UiText: a looked-up text, either a fixed catalogue text (borrowed) or an owned string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::i18n {

class UiText {
public:
    // `text` must live as long as the program (catalogue texts do).
    static UiText borrowed(std::string_view text) { return UiText(text); }
    static UiText owned(std::string text) { return UiText(std::move(text)); }

    bool is_borrowed() const { return std::holds_alternative<std::string_view>(text_); }
    std::string_view view() const {
        if (auto* b = std::get_if<std::string_view>(&text_)) return *b;
        return std::get<std::string>(text_);
    }
    // Copies a borrowed text, moves an owned one.
    std::string into_string() && {
        if (auto* b = std::get_if<std::string_view>(&text_)) return std::string(*b);
        return std::move(std::get<std::string>(text_));
    }
    std::string str() const { return std::string(view()); }

    friend bool operator==(const UiText& a, std::string_view b) { return a.view() == b; }

private:
    explicit UiText(std::string_view text) : text_(text) {}
    explicit UiText(std::string text) : text_(std::move(text)) {}
    std::variant<std::string_view, std::string> text_;
};

}  // namespace quorvel::i18n
