// Transport failures of the HTTP client, their classification and the predicates over them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::provider {

// A failure to send a request or to read its body, with its chain of causes.
struct SendError {
    enum class Kind { timeout, connect, io, incomplete_message, other };
    Kind kind = Kind::other;
    int curl_code = 0;  // CURLcode, 0 when the error did not come from libcurl
    int os_errno = 0;
    std::vector<std::string> chain;  // outermost first

    // "outer: cause: root"
    std::string chain_text() const;
};

// Builds the error of a failed libcurl transfer: the code, the errno libcurl saw, its error
// buffer, and whether the transfer went through a proxy.
SendError send_error_from_curl(int curl_code, long os_errno, std::string_view error_buffer, bool via_proxy);

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

bool is_connection_dropped(const SendError& e);
bool is_tls_record_failure(const SendError& e);
bool is_transient_send_error(const SendError& e);

}  // namespace quorvel::capabilities::provider::retry
