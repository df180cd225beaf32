// Error values with a kind and a chain of context, outermost first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class ErrorKind {
    not_found,
    permission_denied,
    invalid_data,
    invalid_input,
    would_block,
    interrupted,
    timed_out,
    cancelled,
    other,
};

std::string_view error_kind_name(ErrorKind kind);

// A typed record a component attaches to an Error so that its callers can recover it
// (`error.detail<SessionStoreError>()`); the messages stay the readable form.
struct ErrorDetail {
    virtual ~ErrorDetail() = default;
};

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

    // The attached typed record, when it is a `T`.
    template <typename T>
    const T* detail() const {
        return dynamic_cast<const T*>(detail_.get());
    }
    Error& with_detail(std::shared_ptr<const ErrorDetail> detail) & {
        detail_ = std::move(detail);
        return *this;
    }
    Error&& with_detail(std::shared_ptr<const ErrorDetail> detail) && {
        detail_ = std::move(detail);
        return std::move(*this);
    }

    // "outer: inner: root"
    std::string to_string() const;
    // "outer\nCaused by:\n    inner\n    root"
    std::string to_multiline() const;

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_;
    std::vector<std::string> chain_;
    std::shared_ptr<const ErrorDetail> detail_;
};

// The operating-system error number behind an error made by errno_error.
struct OsErrorCode : ErrorDetail {
    explicit OsErrorCode(int value) : code(value) {}
    int code;
};

// Errors from errno values, with the kind derived from the code and the code attached.
Error errno_error(int code, std::string_view what);

}  // namespace quorvel
