// Msg and TextMsg: a numbered message with the values its text needs.
#pragma once

#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "i18n/msg_id.hpp"

namespace quorvel::i18n {

// One value of a message: borrowed text, optional borrowed text, integer or flag.
class MsgArg {
public:
    // Tells which accessor holds the value; the other fields keep their defaults.
    enum class Kind : std::uint8_t { text, optional_text, unsigned_int, signed_int, boolean };

    // A false flag, needed so that BasicMsg can fill its unused array places.
    MsgArg() : kind_(Kind::boolean) {}
    MsgArg(std::string_view text) : kind_(Kind::text), text_(text) {}
    // Without this overload a string literal would convert to bool, a built-in conversion
    // preferred over the one to string_view. The pointer must not be null.
    MsgArg(const char* text) : MsgArg(std::string_view(text)) {}
    MsgArg(const std::string& text) : MsgArg(std::string_view(text)) {}
    // present_ keeps a missing text apart from one that is present but empty, as both have an
    // empty text_.
    MsgArg(std::optional<std::string_view> text)
        : kind_(Kind::optional_text), present_(text.has_value()), text_(text.value_or(std::string_view{})) {}
    MsgArg(std::nullopt_t) : kind_(Kind::optional_text) {}
    MsgArg(bool flag) : kind_(Kind::boolean), flag_(flag) {}
    // bool also satisfies unsigned_integral, so it is excluded to stay a flag.
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    MsgArg(T value) : kind_(Kind::unsigned_int), unsigned_(value) {}
    template <std::signed_integral T>
    MsgArg(T value) : kind_(Kind::signed_int), signed_(value) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    // Set only for optional_text: a plain text argument returns false here, so check kind() first.
    bool present() const { return present_; }
    bool flag() const { return flag_; }
    std::uint64_t unsigned_value() const { return unsigned_; }
    std::int64_t signed_value() const { return signed_; }

private:
    Kind kind_;
    bool present_ = false;
    bool flag_ = false;
    std::uint64_t unsigned_ = 0;
    std::int64_t signed_ = 0;
    std::string_view text_;
};

inline constexpr std::size_t kMaxMsgArgs = 8;

// Values are borrowed for the duration of a lookup; the lookup never changes the message.
template <typename Id>
class BasicMsg {
public:
    // Not explicit, so a bare id can be passed where a message is expected.
    BasicMsg(Id id, std::initializer_list<MsgArg> args = {}) : id_(id) {
        assert(args.size() <= kMaxMsgArgs);
        for (const auto& a : args) {
            // With asserts compiled out, values past the eighth are dropped instead of written
            // beyond the array.
            if (count_ == kMaxMsgArgs) break;
            // Copies the view, not the characters, so the source strings must outlive the
            // message's use.
            args_[count_++] = a;
        }
    }
    Id id() const { return id_; }
    std::uint16_t number() const { return static_cast<std::uint16_t>(id_); }
    // Covers only the filled places and points into this object, so it must not outlive the
    // message.
    std::span<const MsgArg> args() const { return {args_.data(), count_}; }

private:
    Id id_;
    std::array<MsgArg, kMaxMsgArgs> args_{};
    std::size_t count_ = 0;
};

using Msg = BasicMsg<MsgId>;
using TextMsg = BasicMsg<TextMsgId>;

}  // namespace quorvel::i18n
