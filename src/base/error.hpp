// Error values with a kind and a chain of context, outermost first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class ErrorKind { not_found, permission_denied, invalid_data, timed_out, cancelled, other };

std::string_view error_kind_name(ErrorKind kind);

class [[nodiscard]] Error {
public:
    explicit Error(std::string message) : Error(ErrorKind::other, std::move(message)) {}
    Error(ErrorKind kind, std::string message);

    ErrorKind kind() const { return kind_; }
    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // The innermost message, the cause the chain started from.
    const std::string& root_message() const { return chain_.back(); }
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }

    // Wraps this error in an outer message ("outer: inner").
    Error& context(std::string outer) &;
    Error&& context(std::string outer) &&;

    // "outer: inner: root"
    std::string to_string() const;
    // "outer\nCaused by:\n    inner\n    root"
    std::string to_multiline() const;

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_;
    std::vector<std::string> chain_;
};

// Errors from errno values, with the kind derived from the code.
Error errno_error(int code, std::string_view what);

}  // namespace quorvel
