// The tool-call chain payload, the stream-recovery progress store and the tool-driver seam.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "kernel/front_end.hpp"
#include "kernel/tool.hpp"
#include "kernel/tool_result.hpp"
#include "plexus/chain.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {

class Session;

// Approval marks of a call: undecided, allowed without asking, approved by a person.
enum class Approval : std::uint8_t { Undecided = 0, Allowed = 1, Asked = 2 };

// The payload every tool-call handler receives; handlers may rewrite `call` and set `approved`.
struct ToolCallChain {
    using Payload = ToolCallChain;
    using Output = kernel::ToolResult;

    kernel::ToolCall call;
    std::filesystem::path working_dir;
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::uint8_t approved = 0;
};

struct ConfirmedCall {
    kernel::ToolCall call;
    std::filesystem::path working_dir;
    kernel::ToolResult result;
    kernel::ToolHandle tool;  // compared by identity
    std::uint32_t round = 0;
};

struct RecoveryProgressEntry {
    std::vector<ConfirmedCall> confirmed;  // oldest first
    std::uint64_t turn = 0;
    std::uint32_t recoveries = 0;
    bool reuse = false;
    bool overflowed = false;
};

// Calls that already produced a result this turn, per session id. The lock is a plain mutex:
// a holder that failed leaves data that are still usable.
class StreamRecoveryProgress {
public:
    std::mutex mutex;
    std::map<std::string, RecoveryProgressEntry> entries;
};

// Puts a question of a kind to whoever drives an agent; JSON null when nobody answers. Lent to
// tool calls as their way to the front end.
class DriverAsker : public kernel::FrontEndAsker {
public:
    virtual async::Task<nlohmann::json> ask(std::string kind, nlohmann::ordered_json payload) = 0;
    // By default `ask`, whose null counts as received but unanswered.
    async::Task<kernel::FrontEndReply> put(std::string kind, nlohmann::ordered_json payload,
                                           async::CancelToken cancel) override;
};

// What a front end that drives tool calls lends to each call.
class ToolDriver {
public:
    virtual ~ToolDriver() = default;
    // The per-call parts of the execution context, or null: by default the output sink of the
    // session's agent, labelled with the call id.
    virtual std::shared_ptr<kernel::ToolCallParts> call_parts(std::string_view session_id,
                                                              std::string_view call_id) {
        return output_sink(session_id, call_id);
    }
    // Where the agent's tool output goes, under `label`; null when the driver does not take it.
    virtual std::shared_ptr<kernel::ToolCallParts> output_sink(std::string_view /*agent*/,
                                                               std::string_view /*label*/) {
        return nullptr;
    }
    // How loop policies reach the person behind the agent's driver; null when they cannot.
    virtual std::shared_ptr<DriverAsker> asker(std::string_view /*agent*/) { return nullptr; }
};

namespace seams {
struct StreamRecoveryProgressSeam {
    static constexpr std::string_view name = "stream-recovery-progress";
    using Service = StreamRecoveryProgress;
};
struct ToolDriverSeam {
    static constexpr std::string_view name = "tool-driver";
    using Service = ToolDriver;
};
}  // namespace seams

namespace service {
inline std::shared_ptr<StreamRecoveryProgress> lookup_stream_recovery_progress(plexus::PlexusCore& core,
                                                                               plexus::RealmId realm) {
    return plexus::service::lookup<seams::StreamRecoveryProgressSeam>(core, realm);
}
inline std::shared_ptr<ToolDriver> lookup_tool_driver(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<seams::ToolDriverSeam>(core, realm);
}
}  // namespace service

namespace event {
// Adds a tool-call handler for the context's fiber.
inline plexus::LedgerTicket subscribe_tool_call(const plexus::Context& ctx,
                                                std::shared_ptr<plexus::ChainHandler<ToolCallChain>> handler,
                                                plexus::Priority priority = plexus::Priority::normal) {
    return plexus::event::subscribe_chain<ToolCallChain>(ctx, std::move(handler), priority);
}
}  // namespace event

}  // namespace quorvel::harness
