// One model round of any dialect: effort, body, input profile, serialisation, timing, opening,
// error mapping and the wire stream, with the dialect supplying its body and its parser.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capabilities/provider/backend_settings.hpp"
#include "capabilities/provider/dialect.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/watchdog.hpp"
#include "capabilities/provider/wire_stream.hpp"

namespace quorvel::capabilities::provider {

inline constexpr std::string_view kEffortRejectedMessage =
    "当前模型/网关不支持「强度」(reasoning_effort) 设置，已为本会话自动禁用——请重新发送。"
    "(Provider rejected reasoning_effort; auto-disabled for this session — resend to continue.)";

using LogFields = std::vector<std::pair<std::string, std::string>>;

// What a wire dialect adds to the skeleton.
class Dialect {
public:
    virtual ~Dialect() = default;
    // The wire body of one round.
    virtual nlohmann::ordered_json build_body(const std::vector<kernel::Message>& messages,
                                              const std::vector<kernel::ToolDef>& tools,
                                              const RequestOptions& options) = 0;
    // The dialect's own fields of the "provider request parameters" record.
    virtual void parameter_fields(const nlohmann::ordered_json& body, LogFields& fields) const;
    // Makes a fresh parser for every connection of one round; it may outlive the dialect object,
    // so it owns (or shares) what it needs.
    virtual ParserFactory parser_factory(std::uint64_t request_id) = 0;
    // When the opening failed because the service refused the effort this round's body carried:
    // the failure to report instead (the effort is then left out of later rounds). By default a
    // 400 naming "reasoning_effort" is such a refusal.
    virtual std::optional<ProviderError> effort_refusal(const ProviderError& error,
                                                        const nlohmann::ordered_json& body) const;
};

// The back end's settings the skeleton reads.
struct RoundSettings {
    std::string model;
    std::string endpoint;
    std::string log_target;
    std::optional<std::filesystem::path> wire_dump_dir;
    std::chrono::milliseconds header_timeout{90'000};
    std::shared_ptr<HttpClientHolder> client;
    std::shared_ptr<GatewayAuth> gateway_auth;
    std::string api_key;
    RetryPolicy retry_policy;
    HeaderList custom_headers;
    HeaderDecorator decorate_headers;
    StatusClassifier classify_status;
    watchdog::Limits limits;
    // Connections allowed before the first content without a recovery budget (with one: 1).
    std::uint32_t max_connections = 1;
    // Set once the service refused the reasoning effort; later rounds leave it out. Null: the
    // dialect sends no effort the service could refuse.
    std::shared_ptr<std::atomic<bool>> effort_rejected;
    std::string session_id;
    Clock* clock = nullptr;
    const EnvSnapshot* env = nullptr;
};

// What every back end on the skeleton keeps besides its own settings record: the shared client,
// the endpoint, the session id, and the clock and environment that tests inject.
class BackendState {
public:
    const std::string& endpoint() const { return endpoint_; }
    // Backoff sleeps and deadlines go through this clock (tests).
    void set_clock(Clock* clock) { clock_ = clock; }
    // The environment the opening reads (tests); process_env() when unset.
    void set_env(const EnvSnapshot* env) { env_ = env; }

protected:
    BackendState(std::shared_ptr<HttpClientHolder> client, std::string endpoint)
        : client_(std::move(client)), endpoint_(std::move(endpoint)) {}

    // The round settings every back end fills alike from its settings record (a model, key, wire
    // dump directory, header timeout, retry policy, custom headers and the two stream limits);
    // three connections before the first content.
    RoundSettings common_round_settings(const BackendSettings& s, std::string_view log_target) const {
        RoundSettings r;
        r.model = s.model;
        r.endpoint = endpoint_;
        r.log_target = std::string(log_target);
        r.wire_dump_dir = s.wire_dump_dir;
        r.header_timeout = s.header_timeout;
        r.client = client_;
        r.api_key = s.api_key;
        r.retry_policy = s.retry_policy;
        r.custom_headers = s.custom_headers;
        r.limits = watchdog::Limits{s.first_content_limit, s.stream_idle_limit};
        r.max_connections = 3;
        r.session_id = std::string(session_id_.get());
        r.clock = clock_;
        r.env = env_;
        return r;
    }

    std::shared_ptr<HttpClientHolder> client_;
    std::string endpoint_;
    SessionIdCell session_id_;
    Clock* clock_ = nullptr;
    const EnvSnapshot* env_ = nullptr;
};

async::Task<std::variant<EventStreamPtr, ProviderError>> run_round(Dialect& dialect, const RoundSettings& settings,
                                                                   const std::vector<kernel::Message>& messages,
                                                                   const std::vector<kernel::ToolDef>& tools,
                                                                   const RequestOptions& options);

}  // namespace quorvel::capabilities::provider
