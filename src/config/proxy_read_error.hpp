// ProxyReadError: failure to read the operating system's proxy settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

enum class ProxySetting { windows_settings, proxy_enable, proxy_server, proxy_override, mac_settings };

enum class ProxyReadFailure { access_denied, invalid_value, incomplete, unavailable };

std::string_view proxy_setting_name(ProxySetting setting);        // printed name
std::string_view proxy_setting_debug_name(ProxySetting setting);  // "WindowsSettings", ...
std::string_view proxy_read_failure_text(ProxyReadFailure failure);
std::string_view proxy_read_failure_debug_name(ProxyReadFailure failure);

// What an operating-system call reported, as far as classifying it needs.
enum class OsErrorKind {
    permission_denied, invalid_input, invalid_data, not_found, would_block, timed_out,
    interrupted, other
};

struct OsError {
    OsErrorKind kind = OsErrorKind::other;
    std::optional<std::int32_t> code;
    // Whether `code` is a Windows system error code; only those numbers carry the
    // code-based rules (5 denied, 222 invalid, 32/33/170/1018/1237 retryable).
    bool windows_code = false;
};

// The kind of an errno value; `code` is kept, without the Windows numeric rules.
OsError os_error_from_errno(int err);

struct ProxyReadError {
    ProxySetting setting = ProxySetting::windows_settings;
    ProxyReadFailure failure = ProxyReadFailure::unavailable;
    std::optional<std::int32_t> os_code;
    bool retryable = false;

    static ProxyReadError from_os_error(ProxySetting setting, const OsError& error);

    // "ProxyServer: access denied (OS error 5)"
    std::string to_string() const;
    // "ProxyReadError { setting: ProxyServer, failure: AccessDenied, os_code: Some(5), retryable: false }"
    std::string debug_string() const;

    bool operator==(const ProxyReadError&) const = default;
};

}  // namespace quorvel::config
