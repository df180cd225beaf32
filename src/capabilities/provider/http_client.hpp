// HTTP client over libcurl: one multi handle driven by its own thread, streaming response bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "config/network_settings.hpp"
#include "capabilities/provider/cancel.hpp"
#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/provider_error.hpp"
#include "capabilities/provider/send_error.hpp"

namespace quorvel::capabilities::provider {

// The proxies a client was built for when the process follows the system proxy.
struct ProxyRoute {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;
    bool operator==(const ProxyRoute&) const = default;
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    HeaderList headers;
    std::string body;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One request in flight: headers first, then the body in chunks as they arrive.
// Destroying it (or abort) ends the transfer.
class HttpTransfer {
public:
    enum class Wait { ready, failed, timed_out, cancelled };

    struct BodyItem {
        enum class Kind { chunk, end, failed, timed_out, cancelled } kind = Kind::end;
        std::string data;
    };

    virtual ~HttpTransfer() = default;
    // Waits for the status line and headers of the final response.
    virtual Wait wait_headers(std::optional<SteadyTime> deadline, const CancelToken* cancel) = 0;
    // The same for a task, on the transfer's own event. A cancelled token aborts the transfer and
    // answers cancelled; a cancellation of the awaiting task through its slot throws
    // async::Cancelled and leaves the transfer as it was.
    virtual async::Task<Wait> wait_headers_async(std::optional<SteadyTime> deadline, const CancelToken* cancel) = 0;
    virtual std::uint16_t status() const = 0;
    virtual HeaderList headers() const = 0;
    // The transport failure, when the transfer failed.
    virtual std::optional<SendError> error() const = 0;
    // The next body chunk; an item already there is returned even when the deadline has passed.
    virtual BodyItem next_chunk(std::optional<SteadyTime> deadline, const CancelToken* cancel) = 0;
    // The same for a task: waits without holding a thread. A cancelled token aborts the transfer;
    // a cancellation through the task's slot throws async::Cancelled and takes no chunk.
    virtual async::Task<BodyItem> next_chunk_async(std::optional<SteadyTime> deadline, const CancelToken* cancel) = 0;
    virtual void abort() = 0;
};

// Reads the rest of a body as text, at most `limit` bytes: reading stops there and the transfer is
// aborted. Invalid UTF-8 (and a sequence cut by the limit) is replaced.
std::string read_body_text(HttpTransfer& transfer, std::size_t limit, std::optional<SteadyTime> deadline,
                           const CancelToken* cancel);
async::Task<std::string> read_body_text_async(HttpTransfer& transfer, std::size_t limit,
                                              std::optional<SteadyTime> deadline, const CancelToken* cancel);

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::unique_ptr<HttpTransfer> send(HttpRequest request) = 0;
    virtual bool tls12() const = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// The captured recipe of a provider's client.
struct HttpClientFactory {
    std::optional<std::string> user_agent;
    std::chrono::milliseconds connect_timeout{30'000};
    bool skip_tls_verify = false;
    bool no_redirects = false;
    // process_env() when null. A given environment also stands in for the proxy settings in force.
    const EnvSnapshot* env = nullptr;
    // Whole request, body included; zero means no limit.
    std::chrono::milliseconds total_timeout{0};
    // Connect straight to the server whatever proxy the process has.
    bool proxies_off = false;
    // Offer TLS 1.2 at most.
    bool tls12_max = false;
    // Address overrides in libcurl's "host:port:address[,address...]" form: a host listed here is
    // never looked up again, so the connection goes to an address the caller checked.
    std::vector<std::string> pinned_hosts;

    // Builds a client capped at TLS 1.2 when asked, for the route when one is given.
    std::variant<HttpClientPtr, ProviderError> build(bool tls12, const std::optional<ProxyRoute>& route) const;
};

// The proxy settings a client follows: those in force for the process, or those of `env` when
// one is given.
config::NetworkSettings network_settings_for(const EnvSnapshot* env);

// Applies the provider's custom headers: the first value of a name replaces that header, later ones add.
std::variant<HeaderList, ProviderError> build_custom_headers(HeaderList headers, const HeaderList& custom);

bool valid_header_name(std::string_view name);
// Request headers that carry credentials: dropped on a redirect to another origin, and their
// values are kept out of every message and log.
bool is_credential_header(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace quorvel::capabilities::provider
