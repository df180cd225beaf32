// The fetch tool's second try: the system's curl program, pinned to the checked addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/env.hpp"
#include "capabilities/web/fetch_url.hpp"
#include "capabilities/web/ip_address.hpp"

namespace quorvel::capabilities::web::web_fetch {

// Follows curl's body on its standard output, ahead of the status and content type.
inline constexpr std::string_view kCurlMetaMarker = "\n__QUORVEL_FETCH_META__";
inline constexpr std::chrono::seconds kCurlRunDeadline{25};

struct FetchedBody {
    std::optional<std::string> content_type;
    std::uint16_t status = 0;
    std::string body;
    bool truncated = false;
};

// curl's arguments for the hop: no proxy, http(s) only, no redirects, 20 s, 4 MiB, the user
// agent, the marker line, one --resolve naming every pinned address, then "--" and the URL. A leading -q
// keeps a curlrc from adding options (a proxy, a connect-to) that would undo the pins.
std::vector<std::string> curl_fallback_args(const FetchUrl& url, const std::vector<IpAddress>& pinned);

// What curl printed, when it names a 2xx status and a non-empty body; none otherwise.
std::optional<FetchedBody> read_curl_output(std::string_view output);

// Runs curl (looked up on the PATH of `env`) with `args`, at most `deadline`; kills it when
// `cancel` fires. None for every failure: curl missing, not started, too slow, non-zero exit,
// or an answer read_curl_output refuses. Blocks.
std::optional<FetchedBody> run_curl_fallback(const std::vector<std::string>& args, const EnvSnapshot& env,
                                             const async::CancelToken& cancel,
                                             std::chrono::milliseconds deadline = kCurlRunDeadline);

}  // namespace quorvel::capabilities::web::web_fetch
