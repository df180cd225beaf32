// A credential held as text that is reached only by asking for it by name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::config {

// API keys live in this type: it cannot be streamed, formatted or converted to text by accident;
// the one place that sends the key calls expose().
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}

    const std::string& expose() const { return value_; }
    bool empty() const { return value_.empty(); }

    bool operator==(const Secret&) const = default;
    // Comparing says nothing about the value beyond equality.
    friend bool operator==(const Secret& secret, std::string_view text) { return secret.value_ == text; }

private:
    std::string value_;
};

}  // namespace quorvel::config
