// ProxyReadError classification and printed forms.
#include "config/proxy_read_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel::config {
namespace {

// Marks the code as a Windows number, so the classifier may look it up. With the default kind
// `other` the kind tells nothing, and a row's expected result has to come from the number alone.
OsError win(std::int32_t code, OsErrorKind kind = OsErrorKind::other) {
    return {kind, code, /*windows_code=*/true};
}

TEST(ProxyReadError, ClassificationTable) {
    struct Case {
        ProxySetting setting;
        OsError error;
        ProxyReadFailure failure;
        // Not implied by `failure`: `unavailable` is expected to be retryable for codes 32, 1018
        // and 1237, but not for code 6.
        bool retryable;
        std::string_view text;
    };
    // Code 5 appears both with kind `permission_denied` and with kind `other`, and both must give
    // `access_denied`. The rows with no code are classified by kind alone, and their text must
    // then leave out the "(OS error N)" ending.
    const Case cases[] = {
        {ProxySetting::windows_settings, win(5, OsErrorKind::permission_denied),
         ProxyReadFailure::access_denied, false,
         "Windows Internet Settings: access denied (OS error 5)"},
        {ProxySetting::proxy_server, win(2, OsErrorKind::not_found), ProxyReadFailure::incomplete,
         true, "ProxyServer: settings are incomplete or changing (OS error 2)"},
        {ProxySetting::proxy_override, win(1018), ProxyReadFailure::unavailable, true,
         "ProxyOverride: could not read settings (OS error 1018)"},
        {ProxySetting::proxy_enable, win(222), ProxyReadFailure::invalid_value, false,
         "ProxyEnable: invalid value or registry type (OS error 222)"},
        {ProxySetting::proxy_server, {OsErrorKind::timed_out, std::nullopt, false},
         ProxyReadFailure::unavailable, true, "ProxyServer: could not read settings"},
        {ProxySetting::proxy_server, win(5), ProxyReadFailure::access_denied, false,
         "ProxyServer: access denied (OS error 5)"},
        {ProxySetting::proxy_server, win(32), ProxyReadFailure::unavailable, true,
         "ProxyServer: could not read settings (OS error 32)"},
        {ProxySetting::proxy_server, win(1237), ProxyReadFailure::unavailable, true,
         "ProxyServer: could not read settings (OS error 1237)"},
        {ProxySetting::proxy_server, win(6), ProxyReadFailure::unavailable, false,
         "ProxyServer: could not read settings (OS error 6)"},
        {ProxySetting::mac_settings, {OsErrorKind::invalid_data, std::nullopt, false},
         ProxyReadFailure::invalid_value, false, "macOS system proxy: invalid value or registry type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = ProxyReadError::from_os_error(c.setting, c.error);
        EXPECT_EQ(e.failure, c.failure);
        EXPECT_EQ(e.retryable, c.retryable);
        // The code is carried over unchanged whatever the classification, and an absent code stays
        // absent rather than turning into 0.
        EXPECT_EQ(e.os_code, c.error.code);
        EXPECT_EQ(e.to_string(), c.text);
    }
}

TEST(ProxyReadError, ErrnoKeepsCodeWithoutWindowsNumbers) {
    // errno 5 is EIO here, not "access denied".
    auto e = ProxyReadError::from_os_error(ProxySetting::proxy_server, os_error_from_errno(EIO));
    // The same number built with `win(5)` gives `access_denied` in the table above, so this fails
    // if errno values are ever looked up as Windows codes.
    EXPECT_EQ(e.failure, ProxyReadFailure::unavailable);
    EXPECT_FALSE(e.retryable);
    auto denied = ProxyReadError::from_os_error(ProxySetting::proxy_server, os_error_from_errno(EACCES));
    EXPECT_EQ(denied.failure, ProxyReadFailure::access_denied);
    // An interrupted call may succeed when repeated, unlike the EIO case, so the retry flag must
    // differ between the two.
    auto busy = ProxyReadError::from_os_error(ProxySetting::proxy_server, os_error_from_errno(EINTR));
    EXPECT_TRUE(busy.retryable);
}

// The debug form spells out the enum names and shows the code as `Some(5)` or `None`, so a missing
// code stays visible here while `to_string` drops it.
TEST(ProxyReadError, DebugForm) {
    auto e = ProxyReadError::from_os_error(ProxySetting::proxy_server,
                                           win(5, OsErrorKind::permission_denied));
    EXPECT_EQ(e.debug_string(),
              "ProxyReadError { setting: ProxyServer, failure: AccessDenied, os_code: Some(5), "
              "retryable: false }");
    // With no number to go by, the `not_found` kind alone must lead to `Incomplete` and a retry,
    // the same outcome as the code 2 row in the table.
    auto none = ProxyReadError::from_os_error(ProxySetting::windows_settings,
                                              {OsErrorKind::not_found, std::nullopt, false});
    EXPECT_EQ(none.debug_string(),
              "ProxyReadError { setting: WindowsSettings, failure: Incomplete, os_code: None, "
              "retryable: true }");
}

}  // namespace
}  // namespace quorvel::config
