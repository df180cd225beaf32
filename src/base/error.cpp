// Error rendering and errno mapping.
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace quorvel {

// Builds and renders errors held as a kind plus a list of messages, outermost first. The
// constructor stores the first message, context() puts outer ones in front, and both renderings
// walk the list from the front. errno_error combines these steps for system failures: it picks a
// kind, takes the system's text, attaches the number and adds the caller's words.
std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::not_found: return "not found";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::would_block: return "would block";
    case ErrorKind::interrupted: return "interrupted";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: break;
    }
    return "other";
}

// message(), root_message() and to_multiline() rely on the chain having at least this one entry.
Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
    chain_.push_back(std::move(message));
}

Error& Error::context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
}

// Returns a reference to the same object, so a temporary's result must be moved into a value
// before the full expression ends.
Error&& Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

std::string Error::to_string() const {
    std::string out;
    for (const auto& line : chain_) {
        if (!out.empty()) out += ": ";
        out += line;
    }
    return out;
}

std::string Error::to_multiline() const {
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) out += "\n    " + chain_[i];
    }
    return out;
}

Error errno_error(int code, std::string_view what) {
    ErrorKind kind = ErrorKind::other;
    switch (code) {
    case ENOENT: case ENOTDIR: kind = ErrorKind::not_found; break;
    case EACCES: case EPERM: kind = ErrorKind::permission_denied; break;
    case ETIMEDOUT: kind = ErrorKind::timed_out; break;
    case ECANCELED: kind = ErrorKind::cancelled; break;
    case EILSEQ: kind = ErrorKind::invalid_data; break;
    case EINVAL: kind = ErrorKind::invalid_input; break;
    // On Linux EAGAIN has the same value and lands here too; a second label for it would not
    // compile.
    case EWOULDBLOCK: kind = ErrorKind::would_block; break;
    case EINTR: kind = ErrorKind::interrupted; break;
    default: break;
    }
    Error error(kind, std::strerror(code));
    // Keeps the exact number readable where codes share a kind, as ENOENT and ENOTDIR do.
    error.with_detail(OsErrorCode(code));
    if (!what.empty()) error.context(std::string(what));
    return error;
}

}  // namespace quorvel
