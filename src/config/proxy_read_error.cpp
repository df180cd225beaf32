// Classification and printed forms of ProxyReadError.
#include "config/proxy_read_error.hpp"

#include <cerrno>

namespace quorvel::config {

// Turns a failed read of the system proxy settings into a record of setting, failure class,
// optional OS code and retry hint, and prints that record in two forms. An errno first becomes an
// OsError through os_error_from_errno, and from_os_error then picks the class and the hint.
// to_string and debug_string join the fixed names that the switch functions return. Those names
// are views of string literals, so they stay valid for the whole run.
std::string_view proxy_setting_name(ProxySetting setting) {
    switch (setting) {
    case ProxySetting::windows_settings: return "Windows Internet Settings";
    case ProxySetting::proxy_enable: return "ProxyEnable";
    case ProxySetting::proxy_server: return "ProxyServer";
    case ProxySetting::proxy_override: return "ProxyOverride";
    case ProxySetting::mac_settings: return "macOS system proxy";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new setting lacks its case.
    return "";
}

std::string_view proxy_setting_debug_name(ProxySetting setting) {
    switch (setting) {
    case ProxySetting::windows_settings: return "WindowsSettings";
    case ProxySetting::proxy_enable: return "ProxyEnable";
    case ProxySetting::proxy_server: return "ProxyServer";
    case ProxySetting::proxy_override: return "ProxyOverride";
    case ProxySetting::mac_settings: return "MacSettings";
    }
    return "";
}

std::string_view proxy_read_failure_text(ProxyReadFailure failure) {
    switch (failure) {
    case ProxyReadFailure::access_denied: return "access denied";
    case ProxyReadFailure::invalid_value: return "invalid value or registry type";
    case ProxyReadFailure::incomplete: return "settings are incomplete or changing";
    case ProxyReadFailure::unavailable: return "could not read settings";
    }
    return "";
}

std::string_view proxy_read_failure_debug_name(ProxyReadFailure failure) {
    switch (failure) {
    case ProxyReadFailure::access_denied: return "AccessDenied";
    case ProxyReadFailure::invalid_value: return "InvalidValue";
    case ProxyReadFailure::incomplete: return "Incomplete";
    case ProxyReadFailure::unavailable: return "Unavailable";
    }
    return "";
}

// Leaves windows_code false, so an errno that equals a Windows number cannot match the numeric
// rules: on Linux EIO is 5, keeps kind other and ends as unavailable, not access_denied.
OsError os_error_from_errno(int err) {
    OsError out;
    out.code = err;
    switch (err) {
    case EACCES: case EPERM: out.kind = OsErrorKind::permission_denied; break;
    case EINVAL: out.kind = OsErrorKind::invalid_input; break;
    case EILSEQ: case EBADMSG: out.kind = OsErrorKind::invalid_data; break;
    case ENOENT: out.kind = OsErrorKind::not_found; break;
    case EAGAIN: out.kind = OsErrorKind::would_block; break;
    case ETIMEDOUT: out.kind = OsErrorKind::timed_out; break;
    case EINTR: out.kind = OsErrorKind::interrupted; break;
    default: break;
    }
    return out;
}

ProxyReadError ProxyReadError::from_os_error(ProxySetting setting, const OsError& error) {
    // An empty code compares unequal to every number, so no numeric rule matches without a code.
    auto win = [&](std::int32_t code) { return error.windows_code && error.code == code; };
    ProxyReadError out;
    out.setting = setting;
    if (error.kind == OsErrorKind::permission_denied || win(5)) {
        out.failure = ProxyReadFailure::access_denied;
    } else if (error.kind == OsErrorKind::invalid_input || error.kind == OsErrorKind::invalid_data ||
               win(222)) {
        out.failure = ProxyReadFailure::invalid_value;
    } else if (error.kind == OsErrorKind::not_found) {
        out.failure = ProxyReadFailure::incomplete;
    } else {
        out.failure = ProxyReadFailure::unavailable;
    }
    out.os_code = error.code;
    // Worked out after the class, because incomplete alone makes the error retryable. The other
    // tests leave the class as it is: a timed_out error stays unavailable but is retryable, and so
    // does Windows code 32 with kind other.
    out.retryable = out.failure == ProxyReadFailure::incomplete ||
                    error.kind == OsErrorKind::would_block || error.kind == OsErrorKind::timed_out ||
                    error.kind == OsErrorKind::interrupted || win(32) || win(33) || win(170) ||
                    win(1018) || win(1237);
    return out;
}

std::string ProxyReadError::to_string() const {
    std::string out(proxy_setting_name(setting));
    out += ": ";
    out += proxy_read_failure_text(failure);
    // Tests whether a code is present, not its value, so a code of 0 is still printed as "(OS
    // error 0)".
    if (os_code) out += " (OS error " + std::to_string(*os_code) + ")";
    return out;
}

std::string ProxyReadError::debug_string() const {
    std::string out = "ProxyReadError { setting: ";
    out += proxy_setting_debug_name(setting);
    out += ", failure: ";
    out += proxy_read_failure_debug_name(failure);
    out += ", os_code: ";
    out += os_code ? "Some(" + std::to_string(*os_code) + ")" : std::string("None");
    out += ", retryable: ";
    out += retryable ? "true" : "false";
    out += " }";
    return out;
}

}  // namespace quorvel::config
