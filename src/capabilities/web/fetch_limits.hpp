// The fixed limits and identity of a web fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvel::capabilities::web::web_fetch {

// Constants that bound each request, plus the browser-style user agent that the HTTP client and
// curl both send.
inline constexpr std::string_view kFetchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
    "Safari/537.36";
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kFetchConnectTimeout{5};
// curl_fallback_args writes its own 20 seconds as a literal, so a change here does not reach curl.
inline constexpr std::chrono::seconds kFetchTotalTimeout{20};
// Only a starting capacity for the body buffer, not a limit.
inline constexpr std::size_t kBodyReserve = 16 * 1024;

}  // namespace quorvel::capabilities::web::web_fetch
