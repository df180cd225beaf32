// The context report through the handle: the numbers and parts without the harness view, the
// persona and prompt fragments with it, and where the persona's text comes from.
#include "coding/runtime/context_report.hpp"

#include <gtest/gtest.h>

#include "base/toml/document.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "harness/plugins/registries.hpp"
#include "plexus/app.hpp"
#include "plexus/context.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// Asks a scripted runtime for its context report, with and without the harness view, and checks
// how the source of the persona text is named. Each test prepares the runtime's state first: the
// numbers come from the settings and the context cell, the harness view from an application with
// two mounted rows. Requests for another generation or to a runtime without its parts are refused
// with different errors. persona_source_of is also called directly, since it needs nothing but a
// row entry.
plexus::RowConfig report_row_config(std::string_view text) {
    auto parsed = toml::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return plexus::RowConfig(std::make_shared<const toml::Value>(std::move(parsed).value()));
}

// Contributes the persona fragment the way the persona row does.
class ReportPersonaRow final : public plexus::Plugin {
public:
    std::string_view id() const override { return "report-persona"; }
    std::string_view description() const override { return "a fixed persona fragment"; }
    plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) override {
        // Of these two fragments only the one named persona-quorvel comes back as the persona
        // text, but both are counted among the prompt fragments.
        harness::system_prompt::add_fragment(ctx, "persona-quorvel", 0, "You are Quorvel.");
        harness::system_prompt::add_fragment(ctx, "rules", 5, "Be brief.");
        co_return ok();
    }
};

Result<RuntimeAnswer<Shared<ContextReportAnswer>>> report_of(ScriptedRuntime& runtime, std::uint64_t generation,
                                                             bool harness_view) {
    return runtime.ask<Shared<ContextReportAnswer>>([&](auto reply) {
        return command::ContextReport{generation, static_cast<std::uint8_t>(harness_view ? 1 : 0), std::move(reply)};
    });
}

TEST(ContextReport, NumbersAndPartsWithoutTheHarnessView) {
    struct Case {
        const char* name;
        std::uint64_t window;
        std::optional<std::uint64_t> used;
        std::uint32_t want_used;
        float want_fill;
    };
    // The fill is the used amount divided by the window, 250 / 1000 = 0.25, with 0 for an empty
    // window so that nothing is divided by it. In the last case the used count is clamped to 32
    // bits, but the fill is worked out from the full value: 128 times the window, limited to 1.
    // The clamped count would have given about 0.5.
    const Case cases[] = {
        {"nothing measured", 1000, std::nullopt, 0, 0.0F},
        {"a quarter", 1000, 250, 250, 0.25F},
        {"window 0 gives fill 0", 0, 250, 250, 0.0F},
        {"used clamped", 1ULL << 33, 1ULL << 40, 0xFFFFFFFFU, 1.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.prepare = [c](RuntimeState& state) {
            state.config.settings.working_dir = "/work/project";
            state.config.settings.context_window = c.window;
            if (c.used) state.context_cell = ContextCell{true, *c.used};
            state.parts->session.session_id = "s-1";
        };
        ScriptedRuntime runtime(options);
        auto answer = report_of(runtime, 0, /*harness_view=*/false);
        // Three layers are checked before the report is read: whether an answer came, whether it
        // is a value and not an error, and whether the shared pointer inside is set.
        ASSERT_TRUE(answer && *answer && **answer);
        const ContextReportAnswer& report = ***answer;
        EXPECT_EQ(report.working_dir, "/work/project");
        EXPECT_EQ(report.session_id, "s-1");
        EXPECT_EQ(report.context_used, c.want_used);
        EXPECT_FLOAT_EQ(report.fill, c.want_fill);
        EXPECT_FALSE(report.persona_source);
        EXPECT_FALSE(report.appended);
        EXPECT_FALSE(report.prompt_fragments);
    }
}

TEST(ContextReport, RefusalsAndTheHarnessView) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, harness::registries::system_prompt_row());
        plexus::plugin::register_plugin(registry, std::make_shared<ReportPersonaRow>());
        auto app = std::make_shared<plexus::App>(plexus::context::new_root_context(std::move(registry), {}));
        const std::vector<plexus::RowEntry> entries = {
            {"prompts", "system-prompt", {}, false},
            {"persona-quorvel", "report-persona", report_row_config("system_prompt = \"x\"\n[prompt_overrides]\nappend = \"y\""), false}};
        // Mounting is asynchronous, so a separate runtime drives it to its end here. The fragments
        // are registered before the state receives the application.
        async::Runtime mounting;
        auto mounted = mounting.block_on(plexus::mount_rows(*app, entries));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        app->entries = entries;
        state.app = std::move(app);
    };
    ScriptedRuntime runtime(options);
    auto answer = report_of(runtime, 0, /*harness_view=*/true);
    ASSERT_TRUE(answer && *answer && **answer);
    const ContextReportAnswer& report = ***answer;
    // The text is the fragment that the mounted row contributed, while the source and the appended
    // flag are read from the row's configuration. That is why the configured prompt "x" gives the
    // source "config" but does not appear as the text.
    EXPECT_EQ(report.persona_text, "You are Quorvel.");
    EXPECT_EQ(report.persona_source, "config");
    EXPECT_EQ(report.appended, true);
    ASSERT_TRUE(report.prompt_fragments);
    EXPECT_EQ(report.prompt_fragments->size(), 2U);

    // The runtime is still at generation 0, so a request for 4 does not match.
    auto stale = report_of(runtime, 4, true);
    ASSERT_TRUE(stale);
    ASSERT_FALSE(*stale);
    EXPECT_EQ(stale->error().kind(), RuntimeError::Kind::Busy);

    ScriptedRuntimeOptions bare;
    bare.prepare = [](RuntimeState& state) { state.parts.reset(); };
    ScriptedRuntime without_parts(bare);
    auto unavailable = report_of(without_parts, 0, true);
    ASSERT_TRUE(unavailable);
    ASSERT_FALSE(*unavailable);
    EXPECT_EQ(unavailable->error().kind(), RuntimeError::Kind::Unavailable);
}

TEST(ContextReport, PersonaSourceFollowsTheRowConfiguration) {
    struct Case {
        const char* toml;  // null: the entry carries no configuration
        std::optional<std::string> source;
        bool appended;
    };
    // A replace override outranks system_prompt, as the fourth case sets both and yields
    // "explicit". An append override leaves the source alone and only sets the flag. A
    // system_prompt that is not a string gives no result at all, which is different from a missing
    // one, where the source is "builtin".
    const Case cases[] = {
        {nullptr, "host", false},
        {"product = \"Q\"", "builtin", false},
        {"system_prompt = \"mine\"", "config", false},
        {"system_prompt = \"mine\"\n[prompt_overrides]\nreplace = \"all\"", "explicit", false},
        {"[prompt_overrides]\nappend = \"more\"", "builtin", true},
        {"system_prompt = 3", std::nullopt, false},
    };
    for (const Case& c : cases) {
        plexus::RowEntry entry{"persona-quorvel", "persona-quorvel", {}, false};
        if (c.toml) entry.config = report_row_config(c.toml);
        auto got = persona_source_of(entry);
        EXPECT_EQ(got ? std::optional(got->first) : std::nullopt, c.source) << (c.toml ? c.toml : "none");
        // The last case has no result to take a flag from, so its false in the table is not
        // compared.
        if (got) EXPECT_EQ(got->second, c.appended) << (c.toml ? c.toml : "none");
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
