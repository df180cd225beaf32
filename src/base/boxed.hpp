// Boxed<T>: an optional value kept behind a shared pointer, for large members that are often absent.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace quorvel {

// Reads like std::optional<T> but costs its holder one shared pointer, so that a record type
// with one large rarely set member stays small. The value never changes once boxed: copies share
// it, and assigning boxes a new one, so a copy held elsewhere (another thread's snapshot) is never
// changed under it.
template <typename T>
class Boxed {
public:
    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}
    Boxed(std::optional<T> value) {
        if (value) value_ = std::make_shared<const T>(std::move(*value));
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
        return *a.value_ == *b.value_;
    }

private:
    std::shared_ptr<const T> value_;
};

}  // namespace quorvel
