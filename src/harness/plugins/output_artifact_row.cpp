// The `tool-output-artifact` row: a tool result over the threshold is saved whole as an artifact
// and shown as head + marker + tail; `fetch_output` reads the hidden range back.
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "base/toml/value.hpp"
#include "capabilities/tools/fetch_output_tool.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "capabilities/tools/oversized_output.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::output_artifact_row {

namespace artifact_tools = capabilities::tools;
namespace cut = capabilities::tools::output_artifact;
using StorePtr = std::shared_ptr<const artifact_tools::artifacts::SessionArtifactStore>;

// Shortens oversized tool results after the tool has run and keeps the full text where it can be
// read back. Mounting builds one artifact store from the configured directory and shares it
// between the fetch tool and the call handler, so what the handler saves is what the tool can
// read. The handler lets the rest of the chain finish first, passes over tools that keep their
// full output and results within the threshold, and hands the remaining text to a blocking worker.
class ArtifactCut final : public plexus::ChainHandler<ToolCallChain> {
public:
    ArtifactCut(plexus::Context fallback, StorePtr store, std::optional<std::uint64_t> configured,
                std::shared_ptr<const EnvSnapshot> env)
        : fallback_(std::move(fallback)), store_(std::move(store)), configured_(configured), env_(std::move(env)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        // Copied now because the payload is moved into the chain on the next line, while the
        // toolbox lookup needs the name afterwards.
        const std::string name = payload.call.name;
        kernel::ToolResult result = co_await plexus::event::run_next(std::move(next), std::move(payload));
        const plexus::Context ctx = plexus::context::current_or(fallback_);
        // A missing toolbox or an unknown tool does not exempt the result; it goes on to the size
        // check.
        if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm()))
            if (auto tool = seams::toolbox_find(*toolbox, name); tool && tool->keeps_full_output()) co_return result;
        const EnvSnapshot& env = env_ ? *env_ : process_env();
        // Worked out for each result rather than at mount, from both the environment variable and
        // the row's configured number.
        const std::uint64_t threshold = cut::output_threshold(env.get(cut::kThresholdVariable), configured_);
        // Equality passes: with a threshold of 1000, an output of 1000 bytes is returned whole and
        // one of 1001 goes on to be cut.
        if (result.output.size() <= threshold) co_return result;
        // Hashing and writing up to 4 MiB stays off the runtime's threads.
        auto save = [store = store_, text = std::move(result.output), threshold]() mutable {
            cut::cut_oversized_output(*store, text, threshold);
            // The text is a member of the closure, not a local, so returning it without the move
            // would copy the string.
            return std::move(text);
        };
        result.output = co_await async::spawn_blocking(std::move(save));
        co_return result;
    }

private:
    plexus::Context fallback_;
    StorePtr store_;
    std::optional<std::uint64_t> configured_;
    std::shared_ptr<const EnvSnapshot> env_;
};

inline constexpr std::string_view kNeedsDir = "`tool-output-artifact` needs `config = { dir = … }`";

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config,
                                  std::shared_ptr<const EnvSnapshot> env) {
    const toml::Value* table = config.table();
    // Tests only that `dir` is present, so a bare row gets a message showing what to write; the
    // values are left to the typed read below.
    if (!table || !table->is_table() || !table->find("dir")) co_return Error(ErrorKind::invalid_data, std::string(kNeedsDir));
    auto row = plexus::row_config::read_for_mount<plexus::OutputArtifactRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto store = std::make_shared<const artifact_tools::artifacts::SessionArtifactStore>(
        artifact_tools::artifacts::SessionArtifactStore{row->dir});
    std::vector<kernel::ToolHandle> tools{std::make_shared<artifact_tools::FetchOutputTool>(store)};
    if (auto registered = tools::register_if_toolbox(ctx, std::move(tools)); !registered)
        co_return std::move(registered).error();
    auto filled = plexus::service::fill<plexus::seams::OutputArtifactsSeam>(
        ctx, std::make_shared<plexus::OutputArtifacts>(row->dir));
    if (!filled) co_return std::move(filled).error();
    // Subscribed last, so a failed tool registration or seam fill returns before any result is
    // cut.
    event::subscribe_tool_call(ctx, std::make_shared<ArtifactCut>(ctx, store, row->threshold_bytes, std::move(env)));
    co_return ok();
}

}  // namespace quorvel::harness::output_artifact_row

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> tool_output_artifact_row(std::shared_ptr<const EnvSnapshot> env) {
    return make_row({"tool-output-artifact", "an oversized tool result is saved whole and shown head + tail", {},
                     {"tools"}, {"output-artifacts"}},
                    [env = std::move(env)](plexus::Context ctx, const plexus::RowConfig& config) {
                        return output_artifact_row::mount(std::move(ctx), config, env);
                    });
}

}  // namespace quorvel::harness::policy
