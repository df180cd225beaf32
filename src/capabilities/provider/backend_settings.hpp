// What the settings record of every back end holds: where and as whom to connect, the limits of
// the opening and of the stream, and what goes with every request.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider {

struct BackendSettings {
    std::string api_key;  // may be empty: then no key header is sent
    std::string base_url;
    std::string model;
    std::optional<std::filesystem::path> wire_dump_dir;
    std::chrono::milliseconds first_content_limit{120'000};
    std::chrono::milliseconds stream_idle_limit{120'000};
    std::chrono::milliseconds header_timeout{90'000};
    RetryPolicy retry_policy;
    HeaderList custom_headers;
};

}  // namespace quorvel::capabilities::provider
