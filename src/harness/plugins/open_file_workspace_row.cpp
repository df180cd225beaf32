// The `tool-open-file-workspace` row: marks an `open_file` call approved when its target is a web
// address or a harmless file inside the working directory.
#include "harness/plugins/open_file_workspace.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "capabilities/shell/path_prefix.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::open_file_workspace {

namespace fs = std::filesystem;

namespace row_detail {

// Lets an `open_file` call go ahead without approval when its target passes a test. `mount`
// subscribes a `WorkspaceMark` to the tool-call chain; for a call not yet marked, it runs
// `target_needs_no_approval` on a blocking thread and waits a limited time for the answer. A yes
// sets `approved` on the payload. A no, a failure or a timeout changes nothing, and the payload
// goes on to the next handler either way, so this row can only grant and never refuse.
constexpr std::chrono::seconds kTestLimit{3};

std::optional<std::string> target_of(std::string_view arguments) {
    // With exceptions off, malformed JSON gives a discarded value. That is not an object, so the
    // next check turns it into "no target".
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    // `file_path` is preferred, and a value that is not a string is passed over: `{"file_path": 3,
    // "path": "a.txt"}` gives `a.txt`.
    for (const char* key : {"file_path", "path"}) {
        auto it = document.find(key);
        if (it != document.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Lower-casing makes `Mail.DESKTOP` count as a launcher too. Only the last path component is
// looked at.
bool is_desktop_launcher(const fs::path& path) {
    return quorvel::text::ascii_lower(path.filename().string()).ends_with(".desktop");
}

// A regular file nobody may execute: the opener shows it instead of running it.
bool is_plain_document(const fs::path& canonical) {
    std::error_code ec;
    const fs::file_status status = fs::status(canonical, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    constexpr fs::perms kExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // One execute bit for anyone is enough to fail: mode 0644 passes, 0744 does not.
    return (status.permissions() & kExec) == fs::perms::none;
}

class WorkspaceMark final : public plexus::ChainHandler<ToolCallChain> {
public:
    explicit WorkspaceMark(fs::path working_dir) : working_dir_(std::move(working_dir)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        // A payload whose `approved` is already nonzero keeps that value, and the disk is not
        // touched for it.
        if (payload.approved == 0 && payload.call.name == "open_file") {
            auto [reply, answer] = async::make_oneshot<bool>();
            // The test is spawned instead of awaited directly, so that the wait below can end at
            // the limit while a blocked disk call is still running.
            async::spawn(run_test(payload.call.arguments, working_dir_, std::move(reply)), "open-file-workspace");
            // A test still stuck on the disk when the limit passes counts as outside.
            Result<bool> inside = co_await answer.recv_for(kTestLimit);
            // Two things must hold: an answer arrived in time, and that answer was yes.
            if (inside && *inside) payload.approved = static_cast<std::uint8_t>(Approval::Allowed);
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    // Static and working on its own copies, because it may still be running after the call that
    // started it has moved on.
    static async::Task<void> run_test(std::string arguments, fs::path working_dir, async::OneshotSender<bool> reply) {
        auto job = [arguments = std::move(arguments), working_dir = std::move(working_dir)] {
            return target_needs_no_approval(arguments, working_dir);
        };
        bool inside = false;
        try {
            inside = co_await async::spawn_blocking(job);
        } catch (...) {
        }
        reply.send(inside);
    }

    fs::path working_dir_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::OpenFileWorkspaceRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::subscribe_tool_call(ctx, std::make_shared<WorkspaceMark>(row->working_dir), plexus::Priority::normal);
    co_return ok();
}

}  // namespace row_detail

bool target_needs_no_approval(std::string_view arguments, const fs::path& working_dir) {
    const std::optional<std::string> target = row_detail::target_of(arguments);
    // Without a readable target there is nothing to judge, so the call keeps its normal approval.
    if (!target) return false;
    const std::string lowered = quorvel::text::ascii_lower(*target);
    if (lowered.starts_with("http://") || lowered.starts_with("https://")) return true;
    std::error_code ec;
    // Canonicalised at each call, so "." follows the process's current directory.
    const fs::path root = fs::canonical(working_dir, ec);
    if (ec) return false;
    const fs::path named = capabilities::tools::resolve_tool_path(*target, root);
    // Resolves links and `..`, and fails for a path that does not exist, so a missing file is not
    // approved.
    const fs::path real = fs::canonical(named, ec);
    if (ec) return false;
    // Compares real locations: with root `/work`, a link `/work/notes` to `/etc/hosts` is judged
    // as `/etc/hosts` and fails.
    if (!capabilities::shell::is_at_or_under(real, root)) return false;
    // The launcher test covers both names, since a link may carry the ending while its target does
    // not, or the other way round.
    return row_detail::is_plain_document(real) && !row_detail::is_desktop_launcher(real) &&
           !row_detail::is_desktop_launcher(named);
}

}  // namespace quorvel::harness::open_file_workspace

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> open_file_workspace_row() {
    return make_row({"tool-open-file-workspace", "an open_file target inside the workspace needs no approval", {}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return open_file_workspace::row_detail::mount(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
