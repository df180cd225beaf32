// Error values with a kind and a chain of context, outermost first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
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

    // A typed description of the failure that travels with it, for callers that must tell one
    // failure from another (a framework error variant, say); context added later keeps it.
    template <typename D>
    Error& with_detail(D detail) & {
        detail_ = std::make_shared<const D>(std::move(detail));
        detail_type_ = &typeid(D);
        return *this;
    }
    template <typename D>
    Error&& with_detail(D detail) && {
        return std::move(with_detail(std::move(detail)));
    }
    // The detail when it is of type D; null otherwise.
    template <typename D>
    const D* detail() const {
        if (!detail_ || *detail_type_ != typeid(D)) return nullptr;
        return static_cast<const D*>(detail_.get());
    }

    // Kind and messages; the detail is not compared.
    bool operator==(const Error& other) const { return kind_ == other.kind_ && chain_ == other.chain_; }

private:
    ErrorKind kind_;
    std::vector<std::string> chain_;
    std::shared_ptr<const void> detail_;
    const std::type_info* detail_type_ = nullptr;
};

// The operating-system error number behind an error made by errno_error.
struct OsErrorCode {
    explicit OsErrorCode(int value) : code(value) {}
    int code;
};

// Errors from errno values, with the kind derived from the code and the code attached.
Error errno_error(int code, std::string_view what);

}  // namespace quorvel
