// Builds the configuration rows layer and the host patch list as typed row configurations.
#include "coding/on_harness/config_patches.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/toml/value.hpp"
#include "config/config.hpp"
#include "config/project_search.hpp"

namespace quorvel::coding::on_harness {

namespace config_patches_detail {

// One row's configuration, keys in the order they are set; the first value a configuration
// cannot hold is kept as the patch's failure.
class PatchTable {
public:
    explicit PatchTable(std::string row) : row_(std::move(row)), table_(toml::Value::make_inline_table()) {}

    PatchTable& boolean(std::string_view key, bool value) { return put(key, toml::Value::make_boolean(value)); }
    PatchTable& text(std::string_view key, std::string value) {
        return put(key, toml::Value::make_string(std::move(value)));
    }
    // A 32-bit float as the double its shortest text reads as, so 0.7F is written 0.7.
    PatchTable& single(std::string_view key, float value) {
        // NaN and infinities are refused here. The key is left out and the chain goes on, so a
        // caller can keep chaining setters without checking each one; the failure surfaces in
        // op().
        if (!std::isfinite(value)) {
            if (!failure_) failure_ = "`" + std::string(key) + "`: " + std::to_string(value) + " is not a finite number";
            return *this;
        }
        return put(key, toml::Value::make_float(json::float32(value).get<double>()));
    }
    PatchTable& whole(std::string_view key, std::uint64_t value) {
        // Configuration integers are signed 64-bit, so anything above 9223372036854775807 would
        // turn negative in the cast below. Such a value is recorded as a failure instead.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            if (!failure_)
                failure_ = "`" + std::string(key) + "`: " + std::to_string(value) +
                           " is larger than a configuration integer can hold";
            return *this;
        }
        return put(key, toml::Value::make_integer(static_cast<std::int64_t>(value)));
    }
    // Nests another builder's keys under `key`. Only the inner keys and the inner failure are
    // carried over; the inner row name is dropped, so an error is reported under the outer row
    // with the inner key. An earlier failure of the outer table is kept in preference to the inner
    // one.
    PatchTable& table(std::string_view key, PatchTable inner) {
        if (inner.failure_ && !failure_) failure_ = std::move(inner.failure_);
        return put(key, std::move(inner.table_));
    }

    // Consumes the builder, so it is called on an rvalue. A recorded failure wins over the table:
    // no partly filled row gets out, and the message names the row before the key. The two empty
    // fields of the patch leave the row's disabled state and its plugin alone.
    Result<plexus::EntryOp> op() && {
        if (failure_) return Error("patch `" + row_ + "`: " + *failure_);
        plexus::RowConfig config(std::make_shared<const toml::Value>(std::move(table_)));
        return plexus::EntryOp{plexus::EntryOp::Patch{row_, std::move(config), std::nullopt, std::nullopt}};
    }

private:
    PatchTable& put(std::string_view key, toml::Value value) {
        table_.insert(std::string(key), std::move(value));
        return *this;
    }

    std::string row_;
    toml::Value table_;
    // Set at most once: every writer checks that it is empty first, so the error reported is the
    // earliest one.
    std::optional<std::string> failure_;
};

// Changes only which plugin serves the row. Its configuration and disabled state stay unset in
// this patch, which is why callers that also need settings add a second patch for the same row.
plexus::EntryOp served_by(std::string row, std::string plugin) {
    return plexus::EntryOp{plexus::EntryOp::Patch{std::move(row), std::nullopt, std::nullopt, std::move(plugin)}};
}

plexus::EntryOp set_disabled(std::string row, bool disabled) {
    return plexus::EntryOp{plexus::EntryOp::Patch{std::move(row), std::nullopt, disabled, std::nullopt}};
}

// Collects the patches of one layer in the order they are added and holds back errors until
// take(), so the functions that fill it need no check after each row.
class LayerWriter {
public:
    void add(plexus::EntryOp op) { layer_.push_back(std::move(op)); }
    void add(PatchTable table) {
        auto op = std::move(table).op();
        // Only the first failing row is remembered. Later rows are still collected, but take()
        // then returns the error and the layer is dropped as a whole.
        if (!op) {
            if (!failure_) failure_ = std::move(op).error();
            return;
        }
        layer_.push_back(std::move(*op));
    }
    Result<Layer> take() && {
        if (failure_) return std::move(*failure_);
        return std::move(layer_);
    }

private:
    Layer layer_;
    std::optional<Error> failure_;
};

// Total number of tries for a request. A retry count comes first and excludes the initial try, so
// 3 retries give 4 attempts and 0 gives 1. Otherwise an attempt count is used as it is, with 0
// raised to 1. With neither set the result is 6.
std::uint64_t request_attempts(const CodingPatchSettings& s) {
    if (s.retry_count)
        return *s.retry_count == std::numeric_limits<std::uint32_t>::max() ? *s.retry_count
                                                                            : std::uint64_t{*s.retry_count} + 1;
    if (s.attempt_count) return std::max<std::uint32_t>(*s.attempt_count, 1);
    return 6;
}

// Writes only the options that are set, so an unset one adds no key to the row. With nothing set
// the patch still exists, with an empty table.
PatchTable chat_options_patch(const kernel::ChatOptions& chat) {
    PatchTable patch("chat-options");
    if (const auto& guard = chat.reasoning_loop_guard) {
        // The row name given here is not written anywhere: table() takes over just the keys and
        // the failure.
        PatchTable inner("chat-options");
        inner.boolean("enabled", guard->enabled)
            .whole("min_period", guard->min_period)
            .whole("max_period", guard->max_period)
            .whole("min_repeats", guard->min_repeats)
            .whole("min_repeated_chars", guard->min_repeated_chars);
        patch.table("reasoning_loop_guard", std::move(inner));
    }
    if (chat.reasoning_effort) patch.text("reasoning_effort", std::string(kernel::effort_json_name(*chat.reasoning_effort)));
    if (chat.max_tokens) patch.whole("max_tokens", *chat.max_tokens);
    // A temperature that is not finite is skipped before it reaches single(), which would
    // otherwise fail the whole layer.
    if (chat.temperature && std::isfinite(*chat.temperature)) patch.single("temperature", *chat.temperature);
    return patch;
}

// The environment decides when it is set; a configuration file must be readable either way.
bool session_naming_on(const CodingAgentConfig& config) {
    std::shared_ptr<const config::Config> file = config.config;
    if (!file) {
        const auto path = config.product_dirs.user_data_dir / "config.toml";
        std::error_code ec;
        // The empty check matters because the path would then be the relative `config.toml`, and a
        // file of that name in the current directory would be picked up. The error-code overload
        // keeps a failed lookup from throwing; it counts as no file.
        if (config.product_dirs.user_data_dir.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
        auto loaded = config::Config::load(path);
        // A file that does not load turns naming off without reporting the error, even when the
        // environment variable asks for it.
        if (!loaded) return false;
        file = std::make_shared<const config::Config>(std::move(*loaded));
    }
    // Case and surrounding blanks do not matter, so ` OFF ` turns naming off. Only these three
    // words do: any other value, `no` included, turns it on and overrides the file's setting.
    if (const auto& env = config.patches.session_naming_env) {
        const std::string word = text::ascii_lower(text::trim(*env));
        return word != "0" && word != "false" && word != "off";
    }
    return file->ui.ai_session_naming;
}

std::uint64_t whole_ms(std::chrono::milliseconds duration) {
    // A negative duration becomes 0; cast directly, -1 ms would wrap to a huge unsigned number.
    return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
}

}  // namespace config_patches_detail

HostPatchInputs host_patch_inputs(const parts::RuntimeParts& parts, const HarnessOptions& options,
                                  bool permission_rules) {
    HostPatchInputs in;
    in.tools = options.tools;
    in.web = options.web;
    in.memory_injection = options.memory_injection;
    in.todo = parts.tools.todo_enabled;
    in.permission_rules = permission_rules;
    // Whether `subagents` is set is the switch host_patch_list reads: without subagent state it
    // stays empty and the subagent and team rows are disabled. With state but no limits given, the
    // default limits are used.
    if (parts.subagent_state) in.subagents = parts.subagent_limits.value_or(parts::SubagentLimits{});
    return in;
}

Result<Layer> config_rows_layer(const CodingAgentConfig& config) {
    namespace cd = config_patches_detail;
    const CodingPatchSettings& s = config.patches;
    cd::LayerWriter layer;
    // The setters return an lvalue reference, so std::move is what lets add() take the temporary
    // builder by move instead of by copy.
    layer.add(std::move(cd::PatchTable("tool-fs-world").boolean("vision", s.vision)));

    // Computed once and given to both `llm-rate-limit` and `llm-retry`, so the two rows agree on
    // the number of attempts.
    const std::uint64_t attempts = cd::request_attempts(s);
    layer.add(cd::served_by("llm-rate-limit", "rate-limit-coding"));
    layer.add(std::move(cd::PatchTable("llm-rate-limit")
                            .text("base_url", s.base_url)
                            .whole("max_waits", 5)
                            .whole("max_wait_secs", 120)
                            .whole("fallback_secs", 5)
                            .whole("max_attempts", attempts)));
    layer.add(cd::chat_options_patch(s.chat));
    layer.add(std::move(cd::PatchTable("llm-retry")
                            .whole("attempts", attempts)
                            .whole("backoff_ms", 3000)
                            .whole("cap_ms", 30000)
                            .whole("recovery_wait_secs", 300)));
    layer.add(std::move(cd::PatchTable("builtin-tool-search").boolean("enabled", s.builtin_tool_search)));

    auto search = config::project_search_settings(s.search, config.working_dir, config.product_dirs.project_dir_name);
    // Unlike a failing row, which waits for take(), this error returns at once and drops the rows
    // collected so far.
    if (!search) return std::move(search).error();
    layer.add(std::move(cd::PatchTable("tool-search-world")
                            .boolean("respect_gitignore", search->respect_gitignore)
                            .boolean("include_hidden", search->include_hidden)
                            .boolean("follow_symlinks", search->follow_symlinks)
                            .whole("timeout_secs", search->timeout_secs)
                            .whole("max_entries", search->max_entries)));
    // The setting's numeric value indexes the word array, so the enumerators and the words must
    // stay in the same order and number.
    layer.add(std::move(cd::PatchTable("mcp").text(
        "tool_search", std::string(config::kAutoOnOffWords[static_cast<std::size_t>(s.mcp_tool_search)]))));

    if (cd::session_naming_on(config)) layer.add(cd::served_by("session-title-first-prompt", "session-title-model"));
    if (s.checkpoint)
        layer.add(std::move(
            cd::PatchTable("truncation-recovery").whole("max_continuations", 4).boolean("checkpoint", true)));
    // A limit of 0 writes no patch at all, which leaves the row as the other layers have it.
    if (s.max_rounds != 0)
        layer.add(std::move(cd::PatchTable("round-cap")
                                .whole("max_rounds", s.max_rounds)
                                .whole("max_seconds", 0)
                                .boolean("checkpoint", s.checkpoint)));
    // Unset leaves the row untouched, while an explicit 0 disables it.
    if (s.repeat_limit) {
        if (*s.repeat_limit == 0) {
            layer.add(cd::set_disabled("repeat-fuse", true));
        } else {
            // The stop point is at least 2 so that a nudge can come before it, and the nudge is at
            // most 3. A limit of 1 gives nudge 1 and stop 2, 3 gives nudge 2 and stop 3, and 10
            // gives nudge 3 and stop 10.
            const std::uint64_t stop = std::max<std::uint64_t>(*s.repeat_limit, 2);
            layer.add(std::move(cd::PatchTable("repeat-fuse")
                                    .whole("nudge_at", std::min<std::uint64_t>(stop - 1, 3))
                                    .whole("stop_at", stop)
                                    .whole("poll_after_secs", 60)));
        }
    }
    // Here an absent setting disables the row, in contrast to the repeat limit above, where
    // absence changes nothing.
    if (s.loop_guard)
        layer.add(std::move(cd::PatchTable("tool-loop-guard")
                                .whole("warn_after", s.loop_guard->warning)
                                .whole("stop_after", s.loop_guard->stop)));
    else
        layer.add(cd::set_disabled("tool-loop-guard", true));

    cd::PatchTable tail("compaction-tail");
    // A threshold that is not finite makes the whole layer fail, since nothing filters it
    // beforehand as is done for the temperature.
    tail.single("threshold", s.compaction_threshold);
    if (s.compaction_token_limit) tail.whole("token_limit", *s.compaction_token_limit);
    layer.add(std::move(tail.whole("keep_turns", 2)));

    // An attended session writes 0. An unattended one writes at least 1, so a configured timeout
    // of 0 becomes 1 second and is not mistaken for the attended value.
    const std::uint64_t ask = config.is_attended ? 0 : std::max<std::uint64_t>(s.question_timeout_secs, 1);
    layer.add(std::move(cd::PatchTable("ui-handle").whole("ask_timeout_secs", ask)));
    // The default mode writes no policy; of the others, `off` is written as such and anything else
    // as `strict`.
    if (s.credential_shell != CredentialShellMode::default_)
        layer.add(std::move(cd::PatchTable("tool-credential-shell")
                                .text("policy", s.credential_shell == CredentialShellMode::off ? "off" : "strict")));
    // An empty provider name counts as unset, so it does not overwrite the row's provider.
    if (s.web_search_provider && !s.web_search_provider->empty())
        layer.add(std::move(cd::PatchTable("tool-web").text("provider", *s.web_search_provider)));
    return std::move(layer).take();
}

// Switches off the rows this host does not offer, then configures those that stay. Code review,
// recall and ask are disabled whatever the inputs say; the others depend on `in`.
Result<Layer> host_patch_list(const CodingAgentConfig& config, const HostPatchInputs& in) {
    namespace cd = config_patches_detail;
    const CodingPatchSettings& s = config.patches;
    const std::string working_dir = config.working_dir.string();
    cd::LayerWriter layer;
    if (!in.tools) layer.add(cd::set_disabled("memory", true));
    // The web tool needs both switches: turning off tools as a whole also turns it off, even with
    // `web` set.
    if (!in.tools || !in.web) layer.add(cd::set_disabled("tool-web", true));
    layer.add(cd::set_disabled("tool-code-review", true));
    if (!in.subagents) {
        layer.add(cd::set_disabled("subagent-in-process", true));
        layer.add(cd::set_disabled("team-in-process", true));
    }
    layer.add(cd::set_disabled("recall", true));
    if (!in.todo) layer.add(cd::set_disabled("tool-todo", true));
    layer.add(cd::set_disabled("tool-ask", true));
    if (in.tools)
        layer.add(
            std::move(cd::PatchTable("memory").text("project_root", working_dir).boolean("inject", in.memory_injection)));
    if (s.output_artifact_threshold) {
        const auto dir = config.working_dir / config.product_dirs.project_dir_name / "artifacts";
        layer.add(std::move(cd::PatchTable("tool-output-artifact")
                                .text("dir", dir.string())
                                .whole("threshold_bytes", *s.output_artifact_threshold)));
    }
    if (in.subagents) {
        layer.add(std::move(cd::PatchTable("subagent-in-process")
                                .whole("max_concurrent", in.subagents->max_concurrent)
                                .whole("max_rounds", in.subagents->max_rounds)));
        // A loaded configuration decides the team size, with 0 raised to 1; without one the size
        // is 6.
        const std::uint64_t members = config.config ? std::max<std::uint64_t>(config.config->team.max_members, 1) : 6;
        layer.add(std::move(cd::PatchTable("team-in-process")
                                .text("project_root", working_dir)
                                .whole("max_members", members)
                                .whole("max_rounds", in.subagents->max_rounds)));
    }
    // Written for every host. `undo_cancelled` is the inverse of the keep setting, and negative
    // timeouts become 0. The round limit here is a fixed 0; the configured `max_rounds` goes to
    // the `round-cap` row in config_rows_layer instead.
    layer.add(std::move(cd::PatchTable("agent-loop")
                            .text("working_dir", working_dir)
                            .boolean("undo_cancelled", !s.keep_interrupted_context)
                            .whole("stream_idle_ms", cd::whole_ms(s.stream_idle_timeout))
                            .whole("stream_first_content_ms", cd::whole_ms(s.first_content_timeout))
                            .whole("max_rounds", 0)));
    // Two patches for one row: the first picks the plugin that serves `permissions`, the second
    // names the middleware in its configuration. Without permission rules this list leaves the row
    // alone.
    if (in.permission_rules) {
        layer.add(cd::served_by("permissions", "kernel-middleware"));
        layer.add(std::move(cd::PatchTable("permissions").text("middleware", "permission-rules")));
    }
    return std::move(layer).take();
}

}  // namespace quorvel::coding::on_harness
