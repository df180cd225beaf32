// The parts assembly: start requests and switches to tool and host name lists, notices, failures,
// and a whole assembly over a project on disk.
#include "coding/parts/build_runtime_parts.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "parts_fixture.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::parts {
namespace {

using test::named_tool;
using test::PartsProject;
using test::register_names;
using test_support::env_of;
using Names = std::vector<std::string>;

// Every service registers what it would once it exists, and records what it was handed.
struct FakeServices {
    PartsServices services = standin_services();
    std::vector<std::string> phases;
    // Stays empty until the assembly calls code_review, so a test can tell a reviewer that was
    // never set up from one set up with default values.
    std::optional<ReviewSetup> review;
    // Two levels on purpose: the outer optional says whether web_search was called at all, the
    // inner one is the provider it was handed, which may itself be absent.
    std::optional<std::optional<std::string>> search_provider;
    bool lsp_registers = true;
    bool offline = false;
    // When set, verrow_tools returns this error before registering a single name.
    std::optional<Error> verrow_failure;

    // Several of these lambdas capture this, so they read the switches when the assembly calls
    // them, and a test may change a field after construction. For the same reason the object must
    // stay where it was built: a copy's lambdas would still read and write the original.
    FakeServices() {
        services.automation_tools = [](const std::shared_ptr<ScheduleService>&, AutomationCheck) {
            return std::vector<kernel::ToolHandle>{named_tool("schedule_create"), named_tool("schedule_list"),
                                                   named_tool("schedule_update"), named_tool("schedule_delete")};
        };
        services.code_graph_tools = [](const kernel::ToolRegistry& r, std::string_view) {
            register_names(r, {"list_symbols", "read_symbol", "find_references", "trace_callers", "trace_callees",
                               "trace_chain", "blast_radius", "file_dependencies"});
        };
        // The return value and the registration go together: with lsp_registers off, the registry
        // stays untouched and false tells the assembly to leave the name out of its lists.
        services.lsp_tool = [this](const kernel::ToolRegistry& r, const runtime::RuntimeLspSettings&) {
            if (lsp_registers) register_names(r, {"lsp"});
            return lsp_registers;
        };
        services.external_agents = [](const kernel::ToolRegistry& r, const std::vector<runtime::ExternalAgent>& agents) {
            RegisteredAgents out;
            for (const auto& agent : agents) {
                // The name "missing" plays an agent that cannot be found: it yields a notice and
                // neither a tool nor a name, while the agents after it are still handled.
                if (agent.name == "missing") {
                    out.notices.push_back("subagent: `missing` is not on the search path");
                    continue;
                }
                r.insert(named_tool("subagent_" + agent.name));
                out.names.push_back("subagent_" + agent.name);
            }
            return out;
        };
        services.verrow_tools = [this](const kernel::ToolRegistry& r,
                                       const std::filesystem::path&) -> Result<std::vector<std::string>> {
            if (verrow_failure) return *verrow_failure;
            register_names(r, {"verrow_repo", "verrow_pr", "verrow_issue", "verrow_api"});
            return Names{"verrow_repo", "verrow_pr", "verrow_issue", "verrow_api"};
        };
        services.web_fetch = [](const kernel::ToolRegistry& r) { register_names(r, {"web_fetch"}); };
        services.web_search = [this](const kernel::ToolRegistry& r, const std::optional<std::string>& provider) {
            search_provider = provider;
            register_names(r, {"web_search"});
        };
        services.code_review = [this](const kernel::ToolRegistry& r, ReviewSetup setup) {
            review = std::move(setup);
            register_names(r, {"code_review"});
        };
        services.skill_tools = [](const kernel::ToolRegistry& r, const std::shared_ptr<SkillRegistry>&) {
            register_names(r, {"use_skill", "list_skills"});
        };
        services.session_tools = [](const kernel::ToolRegistry& r, const SessionBinding&) {
            register_names(r, {"recall", "list_sessions"});
        };
        services.offline_on = [this] { return offline; };
        // The view is copied into a string because the recorded phases are compared after the
        // assembly has returned.
        services.phase_finished = [this](std::string_view phase) { phases.emplace_back(phase); };
    }
};

// A non-null handle to a schedule service no test calls.
std::shared_ptr<ScheduleService> opaque_schedule_service() {
    // The aliasing constructor pairs an empty owner with the address of a static int, which gives
    // a pointer that tests as non-null but owns and deletes nothing. It must never be
    // dereferenced, since no schedule service lives at that address.
    static int anchor = 0;
    return std::shared_ptr<ScheduleService>(std::shared_ptr<int>(), reinterpret_cast<ScheduleService*>(&anchor));
}

runtime::ExternalAgent agent_named(std::string name) {
    runtime::ExternalAgent agent;
    agent.name = std::move(name);
    return agent;
}

// The fullest request the tests use: defaults plus one external agent, which the fake turns into
// "subagent_codex". Tests start here and switch things off one at a time.
PartsRequest full_request() {
    PartsRequest request;
    request.external_agents.push_back(agent_named("codex"));
    return request;
}

// Runs the assembly to its end on a runtime of its own with one worker thread. That runtime is
// destroyed on return, so the parts a test inspects have outlived it. Tests that need the runtime
// to stay alive alongside the parts create their own.
Result<RuntimeParts> assemble(PartsRequest request, const runtime::RuntimeConfig& config, const EnvSnapshot& env,
                              const PartsServices& services) {
    async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
    return rt.block_on(build_runtime_parts(std::nullopt, std::move(request), {}, config, false, env, services));
}

// The order counts, because the tests compare whole vectors. A tool registered at another point of
// the assembly fails the comparison even when the set of names is unchanged.
const Names kAllTools = {
    "schedule_create", "schedule_list", "schedule_update", "schedule_delete", "read_file",   "write_file",
    "edit_file",       "list_directory", "open_file",   "bash",            "grep",        "glob",
    "search_replace",  "ast_grep",        "todowrite",      "memory",         "request_user_input",
    "list_symbols",    "read_symbol",   "find_references",
    "trace_callers",   "trace_callees", "trace_chain",     "blast_radius",    "file_dependencies", "lsp",
    "subagent_codex",  "verrow_repo",   "verrow_pr",       "verrow_issue",    "verrow_api",  "web_fetch",
    "web_search",      "code_review",   "use_skill",       "list_skills",     "recall",      "list_sessions"};
const Names kAllHostTools = {"schedule_create", "schedule_list", "schedule_update", "schedule_delete",
                             "request_user_input", "lsp", "subagent_codex", "verrow_repo", "verrow_pr",
                             "verrow_issue", "verrow_api", "code_review", "recall", "list_sessions"};

// Takes its own copy of the list and erases from that, so the shared constants stay intact. The
// remaining names keep their order, so each derived expectation still checks order as well as
// content.
Names without(Names names, std::initializer_list<std::string_view> gone) {
    std::erase_if(names, [&](const std::string& n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
    return names;
}

// Each row changes one thing in an otherwise full setup and states both complete name lists, so a
// switch that removes too much, too little or from the wrong list shows up.
TEST(BuildRuntimeParts, RequestsAndSwitchesDecideTheNameLists) {
    struct Case {
        const char* label;
        // Gets both the request and the fake, because some rows switch off what is asked for and
        // others what a service does.
        std::function<void(PartsRequest&, FakeServices&)> change;
        EnvSnapshot::Map env;
        Names tools;
        Names host;
    };
    // For rows that leave the request and the services alone, either because nothing changes or
    // because the environment does the switching.
    const auto none = [](PartsRequest&, FakeServices&) {};
    // In the "no tools" row the two lists part ways: the tool list is empty, yet the host list
    // still holds the session tools. The values "   " and " OFF " also show that the readers
    // ignore surrounding spaces and letter case.
    const std::vector<Case> cases = {
        {"everything", none, {}, kAllTools, kAllHostTools},
        {"no tools", [](PartsRequest& r, FakeServices&) { r.with_tools = false; }, {}, {}, {"recall", "list_sessions"}},
        {"ephemeral",
         [](PartsRequest& r, FakeServices&) { r.session_choice.value = SessionChoice::Ephemeral{}; },
         {},
         without(kAllTools, {"recall", "list_sessions"}),
         without(kAllHostTools, {"recall", "list_sessions"})},
        {"no web", [](PartsRequest& r, FakeServices&) { r.with_web = false; }, {}, without(kAllTools, {"web_fetch", "web_search"}), kAllHostTools},
        {"offline", [](PartsRequest&, FakeServices& f) { f.offline = true; }, {}, without(kAllTools, {"web_fetch", "web_search"}), kAllHostTools},
        {"no review", [](PartsRequest& r, FakeServices&) { r.with_code_review = false; }, {},
         without(kAllTools, {"code_review"}), without(kAllHostTools, {"code_review"})},
        {"question tool not asked for", [](PartsRequest& r, FakeServices&) { r.with_request_user_input = false; }, {},
         without(kAllTools, {"request_user_input"}), without(kAllHostTools, {"request_user_input"})},
        {"question tool switched off by blanks", none, {{"QUORVEL_REQUEST_USER_INPUT", "   "}},
         without(kAllTools, {"request_user_input"}), without(kAllHostTools, {"request_user_input"})},
        {"todo tool switched off", none, {{"QUORVEL_TODO", " OFF "}}, without(kAllTools, {"todowrite"}), kAllHostTools},
        {"lsp registers nothing", [](PartsRequest&, FakeServices& f) { f.lsp_registers = false; }, {},
         without(kAllTools, {"lsp"}), without(kAllHostTools, {"lsp"})},
        {"verrow off", none, {{"QUORVEL_VERROW", "off"}},
         without(kAllTools, {"verrow_repo", "verrow_pr", "verrow_issue", "verrow_api"}),
         without(kAllHostTools, {"verrow_repo", "verrow_pr", "verrow_issue", "verrow_api"})},
        {"no external agents", [](PartsRequest& r, FakeServices&) { r.external_agents.clear(); }, {},
         without(kAllTools, {"subagent_codex"}), without(kAllHostTools, {"subagent_codex"})},
    };
    PartsProject project;
    runtime::RuntimeConfig config = project.config();
    // The four schedule names head both expected lists, so the configuration carries a service
    // handle here. The fake automation_tools ignores the handle, so an opaque one is enough.
    config.settings.schedule_service = opaque_schedule_service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fake for each row keeps a switch set by one row, such as offline, from leaking
        // into the next.
        FakeServices fake;
        PartsRequest request = full_request();
        c.change(request, fake);
        auto parts = assemble(std::move(request), config, env_of(c.env), fake.services);
        ASSERT_TRUE(parts) << parts.error().to_string();
        EXPECT_EQ(parts->tools.tool_names, c.tools);
        EXPECT_EQ(parts->tools.host_tool_names, c.host);
        // A listed name must have a tool behind it. The reverse is not checked, because without
        // tools the registry holds session tools that the tool list leaves out.
        for (const std::string& name : parts->tools.tool_names) EXPECT_TRUE(parts->tools.registry.find(name)) << name;
    }
}

TEST(BuildRuntimeParts, WithoutToolsOnlyTheSessionToolsAndNoToolParts) {
    PartsProject project;
    FakeServices fake;
    PartsRequest request = full_request();
    request.with_tools = false;
    auto parts = assemble(std::move(request), project.config(), env_of({}), fake.services);
    ASSERT_TRUE(parts);
    Names registered = parts->tools.registry.names();
    // Sorted first so that the check depends only on which tools are registered and not on the
    // order in which the registry reports them.
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, (Names{"list_sessions", "recall"}));
    EXPECT_FALSE(parts->skills_part);
    EXPECT_FALSE(parts->review_slot);
    EXPECT_FALSE(parts->subagent_limits);
    EXPECT_FALSE(parts->subagent_slot);
    EXPECT_FALSE(parts->mcp.registry);
    EXPECT_FALSE(parts->tools.todo_enabled);
    // The subagent state exists even without tools, unlike the limits and the slot checked above,
    // which are present only when subagents can be started.
    EXPECT_TRUE(parts->subagent_state);
}

// "off" and "on" beat the configured value in either direction, while an unknown word such as
// "sometimes" leaves it in force, just as an unset variable does.
TEST(BuildRuntimeParts, TodoSwitchOverridesTheConfiguredDefault) {
    struct Case {
        bool configured;
        EnvSnapshot::Map env;
        bool expected;
    };
    const Case cases[] = {{true, {}, true},
                          {true, {{"QUORVEL_TODO", "off"}}, false},
                          {true, {{"QUORVEL_TODO", "sometimes"}}, true},
                          {false, {{"QUORVEL_TODO", "on"}}, true},
                          {false, {}, false}};
    PartsProject project;
    for (const Case& c : cases) {
        FakeServices fake;
        runtime::RuntimeConfig config = project.config();
        config.settings.todo_default = c.configured;
        auto parts = assemble(full_request(), config, env_of(c.env), fake.services);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->tools.todo_enabled, c.expected) << c.configured;
        // The name must appear exactly once when the setting is on and the registry holds the
        // tool, and not at all otherwise, so a duplicate entry fails too.
        EXPECT_EQ(std::count(parts->tools.tool_names.begin(), parts->tools.tool_names.end(), "todowrite"),
                  c.expected && parts->tools.registry.find("todowrite") ? 1 : 0);
    }
}

TEST(BuildRuntimeParts, SubagentSwitchAndLimits) {
    // Builds a new shared configuration on each call, so the assemblies below don't share limits
    // through one object.
    auto config_with = [](const PartsProject& project, std::uint64_t max_concurrent, std::uint32_t max_rounds) {
        runtime::RuntimeConfig config = project.config();
        auto shared = std::make_shared<config::Config>();
        shared->subagent.max_concurrent = max_concurrent;
        shared->subagent.max_rounds = max_rounds;
        config.settings.config = shared;
        return config;
    };
    PartsProject project;
    FakeServices fake;

    auto on = assemble(full_request(), config_with(project, 0, 30), env_of({{"QUORVEL_SUBAGENT_MAX_ROUNDS", " 7 "}}),
                       fake.services);
    ASSERT_TRUE(on);
    // The configured concurrency of 0 is raised to 1, and the variable's " 7 " is trimmed and
    // replaces the configured 30 rounds.
    EXPECT_EQ(on->subagent_limits, (SubagentLimits{1, 7}));
    EXPECT_TRUE(on->subagent_slot);
    // The round override reaches subagent_limits only: neither the 7 nor the configured 30 appears
    // among these run limits.
    EXPECT_EQ(on->subagent_state->limits, (SubagentRunLimits{1, 12000, 32, 2, 0}));

    auto off = assemble(full_request(), config_with(project, 4, 30), env_of({{"QUORVEL_SUBAGENT", "no"}}), fake.services);
    ASSERT_TRUE(off);
    // The word "no" removes the limits and the slot, but the state is still built and still
    // carries the configured concurrency of 4.
    EXPECT_FALSE(off->subagent_limits);
    EXPECT_FALSE(off->subagent_slot);
    EXPECT_EQ(off->subagent_state->limits.max_concurrent, 4U);
    // Both assemblies use the same project and services, so the differing ids show that each
    // assembly gets an id of its own.
    EXPECT_NE(off->subagent_state->runtime_id, on->subagent_state->runtime_id);

    // Without a configuration the section's defaults apply.
    auto plain = assemble(full_request(), project.config(), env_of({{"QUORVEL_SUBAGENT_MAX_ROUNDS", "many"}}), fake.services);
    ASSERT_TRUE(plain);
    // "many" is not a number, so the override is dropped and the default round limit of 0 stands
    // beside the default concurrency of 3.
    EXPECT_EQ(plain->subagent_limits, (SubagentLimits{3, 0}));
}

TEST(BuildRuntimeParts, VerrowClientFailureFailsTheAssembly) {
    PartsProject project;
    FakeServices fake;
    fake.verrow_failure = Error(ErrorKind::not_found, "no stored login");
    auto parts = assemble(full_request(), project.config(), env_of({}), fake.services);
    ASSERT_FALSE(parts);
    // The assembly puts its own prefix before the service's message but keeps the error kind, so
    // callers can still branch on not_found.
    EXPECT_EQ(parts.error().to_string(), "Verrow tool setup failed: no stored login");
    EXPECT_EQ(parts.error().kind(), ErrorKind::not_found);
    // The failure happens while the tools are being put together, so not even the "tools" phase is
    // reported as finished.
    EXPECT_TRUE(fake.phases.empty());

    // Switched off, the broken client is never made.
    auto off = assemble(full_request(), project.config(), env_of({{"QUORVEL_VERROW", "0"}}), fake.services);
    EXPECT_TRUE(off);
}

TEST(BuildRuntimeParts, ReviewerGetsTheRuntimeLimitsAndItsSlot) {
    PartsProject project;
    FakeServices fake;
    runtime::RuntimeConfig config = project.config();
    config.settings.model = config::ResolvedModel{};
    config.settings.model->model = "gpt-x";
    config.settings.context_window = 64000;
    config.stream_idle_timeout = std::chrono::seconds(11);
    config.first_token_timeout = std::chrono::seconds(601);
    // Clears the interaction timeout to reach the fallback: the reviewer is then expected to get
    // 300 seconds rather than no limit.
    config.interaction_timeout.reset();
    config.tool_loop_thresholds = runtime::ToolLoopThresholds{3, 6};
    auto parts = assemble(full_request(), config, env_of({}), fake.services);
    ASSERT_TRUE(parts);
    // Must come before the field checks, since the setup is recorded only if the code_review
    // service was called.
    ASSERT_TRUE(fake.review);
    EXPECT_EQ(fake.review->provider.model, "gpt-x");
    EXPECT_EQ(fake.review->provider.stream_idle_timeout, std::chrono::seconds(11));
    EXPECT_EQ(fake.review->provider.first_token_timeout, std::chrono::seconds(601));
    EXPECT_EQ(fake.review->provider.interaction_timeout, std::chrono::seconds(300));
    EXPECT_EQ(fake.review->provider.context_window, 64000U);
    EXPECT_EQ(fake.review->tool_loop_thresholds, (runtime::ToolLoopThresholds{3, 6}));
    // The tool and the runtime share one slot.
    EXPECT_EQ(fake.review->slot, parts->review_slot);
    // Needed beside the comparison above, because two null slots would be equal as well.
    EXPECT_TRUE(parts->review_slot);
}

// The configured provider is three spaces and the variable says "tavily", yet the service gets no
// provider: a blank setting does not fall through to the variable.
TEST(BuildRuntimeParts, WebSearchBlankConfiguredProviderUsesTheEnvironmentSettings) {
    PartsProject project;
    FakeServices fake;
    runtime::RuntimeConfig config = project.config();
    config.settings.web_search.provider = "   ";
    auto parts = assemble(full_request(), config, env_of({{"QUORVEL_WEB_SEARCH_PROVIDER", "tavily"}}), fake.services);
    ASSERT_TRUE(parts);
    // Checks the outer optional, that is, that the search tool was set up. The next line then
    // checks that it was handed no provider.
    ASSERT_TRUE(fake.search_provider);
    EXPECT_EQ(*fake.search_provider, std::nullopt);
}

TEST(BuildRuntimeParts, NoticesInTheirOrder) {
    PartsProject project;
    // Spaces and a newline count as an empty file, so it yields a notice and no instructions.
    testing_support::write_plain(project.work / "AGENTS.md", "  \n");
    FakeServices fake;
    // Replaced after the fake was built, which works because assemble() receives the services only
    // later.
    fake.services.skill_dirs = [](const runtime::RuntimeConfig&, const PartsRequest&) {
        SkillDirs dirs;
        dirs.notices.push_back("[skills] cannot expand ~ in extra_dirs: user home is unavailable");
        return dirs;
    };
    fake.services.take_skill_warnings = [](SkillRegistry&) { return Names{"skill warning"}; };
    runtime::RuntimeConfig config = project.config();
    config.settings.notices = {"rule notice"};
    config.settings.todo_eager = config::TodoEager::always;
    // Written with a capital so that the test also covers matching without regard to case. The
    // expected notice spells the type in lower case.
    config.settings.provider_type = "Ollama";
    PartsRequest request = full_request();
    request.external_agents.push_back(agent_named("missing"));
    request.with_tools = false;  // the todo notice comes whatever the tools
    auto parts = assemble(std::move(request), config, env_of({}), fake.services);
    ASSERT_TRUE(parts);
    const std::string empty_file = "[instructions] " + (project.work / "AGENTS.md").string() +
                                   ": selected instruction file is empty; no instructions loaded";
    // No subagent notice is expected although the "missing" agent was requested: without tools,
    // external agents are not registered at all.
    EXPECT_EQ(parts->notices, (Names{"rule notice", "[skills] cannot expand ~ in extra_dirs: user home is unavailable",
                                     empty_file, "skill warning",
                                     "[todo] eager=always is unsupported by provider type ollama; using preferred"}));

    // The first request was moved into the assembly, so it is built anew, which also brings the
    // tools back.
    request = full_request();
    request.external_agents.push_back(agent_named("missing"));
    config.settings.provider_type = "openai";
    auto with_tools = assemble(std::move(request), config, env_of({}), fake.services);
    ASSERT_TRUE(with_tools);
    // The subagent notice comes straight after the configured one, ahead of the skill directories,
    // the instruction file and the skill warnings.
    EXPECT_EQ(with_tools->notices,
              (Names{"rule notice", "subagent: `missing` is not on the search path",
                     "[skills] cannot expand ~ in extra_dirs: user home is unavailable", empty_file, "skill warning"}));
}

TEST(BuildRuntimeParts, ProjectOnDiskThroughTheWholeAssembly) {
    PartsProject project;
    testing_support::write_plain(project.home / "QUORVEL.md", "global rule: be brief\n");
    testing_support::write_plain(project.work / "AGENTS.md", "project rule: run the tests\n");
    // Lies in the same folder as AGENTS.md, which wins. This file's text must stay out of the
    // instructions, and its being passed over must show up as the only notice.
    testing_support::write_plain(project.work / "CLAUDE.md", "shadowed rule\n");
    runtime::RuntimeConfig config = project.config();
    config.settings.runtime_state_text = "seed";
    config.settings.runtime_state_byte = 7;

    PartsRequest request;
    request.plugin_skill_dirs.push_back(PluginSkillDir{project.root / "plugin-skills", "my-plugin", true});
    std::vector<std::string> phases;
    PartsServices services = standin_services();
    services.phase_finished = [&](std::string_view phase) { phases.emplace_back(phase); };
    auto parts = assemble(std::move(request), config, env_of({}), services);
    ASSERT_TRUE(parts) << parts.error().to_string();

    // The full order of a successful assembly. Tests of failures rely on it: the last phase
    // recorded tells how far the assembly got.
    EXPECT_EQ(phases, (Names{"tools", "instructions", "skills", "session_binding"}));
    // Only the tools that exist are offered.
    for (const std::string& name : parts->tools.tool_names) EXPECT_TRUE(parts->tools.registry.find(name)) << name;
    // This request names no external agents and the configuration has no schedule service, so the
    // list opens with the file tools.
    EXPECT_EQ(std::vector<std::string>(parts->tools.tool_names.begin(), parts->tools.tool_names.begin() + 4),
              (Names{"read_file", "write_file", "edit_file", "list_directory"}));

    // The instructions were read once, at the start.
    std::string instructions = capabilities::session::context::instructions_text(*parts->session_context);
    EXPECT_NE(instructions.find("global rule: be brief"), std::string::npos);
    EXPECT_NE(instructions.find("project rule: run the tests"), std::string::npos);
    EXPECT_EQ(instructions.find("shadowed rule"), std::string::npos);
    // Changes the file after the assembly. The text must stay equal to the earlier one, so the
    // session context may not go back to the disk.
    testing_support::write_plain(project.work / "AGENTS.md", "changed later\n");
    EXPECT_EQ(capabilities::session::context::instructions_text(*parts->session_context), instructions);
    ASSERT_EQ(parts->notices.size(), 1U);
    EXPECT_NE(parts->notices[0].find("not loaded: shadowed by"), std::string::npos) << parts->notices[0];

    ASSERT_TRUE(parts->skills_part);
    EXPECT_EQ(parts->skills_part->plugin_skill_sources, (Names{"my-plugin"}));
    ASSERT_TRUE(parts->skills_part->native_skill_dirs);
    // The pair is ordered: the user's skill folder first, then the project's own.
    EXPECT_EQ(parts->skills_part->native_skill_dirs->first, project.home / "skills");
    EXPECT_EQ(parts->skills_part->native_skill_dirs->second, project.work / ".quorvel" / "skills");

    EXPECT_TRUE(parts->mcp_status->get());  // no MCP registry
    EXPECT_FALSE(parts->runtime_control);
    EXPECT_FALSE(parts->hooks_engine);
    // The two flags start out opposite: the MCP flag is true, while automation begins unapproved.
    EXPECT_TRUE(*parts->mcp_flag->lock());
    EXPECT_FALSE(*parts->automation_approved->lock());
    EXPECT_EQ(parts->approval_sets.size(), 5U);
    // Both values come from the settings, which shows that the runtime state is seeded from the
    // configuration and does not start empty.
    EXPECT_EQ(parts->runtime_state->lock()->text, "seed");
    EXPECT_EQ(parts->runtime_state->lock()->byte, 7);
    EXPECT_TRUE(parts->prompt_registry);
}

// With an override the skills part is still built, but it carries no user and project folder pair.
TEST(BuildRuntimeParts, SkillDirectoryOverrideLeavesNativeDirsOut) {
    PartsProject project;
    PartsRequest request;
    request.skills_dirs_override = "/elsewhere";
    auto parts = assemble(std::move(request), project.config(), env_of({}), standin_services());
    ASSERT_TRUE(parts);
    ASSERT_TRUE(parts->skills_part);
    EXPECT_FALSE(parts->skills_part->native_skill_dirs);
}

TEST(BuildRuntimeParts, SessionBindingThroughTheAssembly) {
    PartsProject project;
    FakeServices fake;
    // One runtime serves every start in this test. It is declared before the results, so it is
    // destroyed after them.
    async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
    auto start = [&](SessionChoice choice, bool defer) {
        PartsRequest request;
        request.session_choice = std::move(choice);
        return rt.block_on(
            build_runtime_parts(std::nullopt, std::move(request), {}, project.config(), defer, env_of({}), fake.services));
    };

    // Without deferral the session's event file is on disk as soon as the assembly returns.
    auto fresh = start(SessionChoice{}, /*defer=*/false);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    ASSERT_TRUE(fresh->session.session_id);
    ASSERT_TRUE(fresh->session.session_store);
    EXPECT_TRUE(fresh->session.event_session);
    EXPECT_TRUE(std::filesystem::exists(fresh->session.session_store->dir / (*fresh->session.session_id + ".events")));
    // rfind with position 0 can match only at the very start, so a result of 0 means the store's
    // folder lies under the user's sessions folder.
    EXPECT_EQ(fresh->session.session_store->dir.string().rfind((project.home / "sessions").string(), 0), 0U);

    auto deferred = start(SessionChoice{}, /*defer=*/true);
    ASSERT_TRUE(deferred);
    ASSERT_TRUE(deferred->session.pending_session);
    // A deferred session already has an id of its own; just its event file is still to be written.
    EXPECT_NE(deferred->session.session_id, fresh->session.session_id);
    EXPECT_FALSE(std::filesystem::exists(deferred->session.session_store->dir / (*deferred->session.session_id + ".events")));

    // The session's lease is held while its parts live: a second runtime cannot resume it.
    fake.phases.clear();
    // fresh is still in scope here and keeps its lease. Were it destroyed earlier, this resume
    // would no longer meet a held session.
    auto second = start(SessionChoice{SessionChoice::Resume{*fresh->session.session_id}}, /*defer=*/false);
    ASSERT_FALSE(second);
    // "session_binding" is absent because the assembly fails in that step, after the three before
    // it have finished.
    EXPECT_EQ(fake.phases, (Names{"tools", "instructions", "skills"}));

    kernel::SessionSnapshot newer;
    // Version 2 is one that restoring refuses, and the error must name it.
    newer.version = 2;
    auto restore = start(SessionChoice{SessionChoice::Restore{"abc", newer}}, /*defer=*/false);
    ASSERT_FALSE(restore);
    EXPECT_NE(restore.error().to_string().find("session snapshot version 2 unsupported"), std::string::npos)
        << restore.error().to_string();

    auto ephemeral = start(SessionChoice{SessionChoice::Ephemeral{}}, /*defer=*/false);
    ASSERT_TRUE(ephemeral);
    // An ephemeral start succeeds with neither an id nor a store, so callers must check both
    // before using them.
    EXPECT_FALSE(ephemeral->session.session_id);
    EXPECT_FALSE(ephemeral->session.session_store);
}

// The two lists treat a repeated name differently. tool_names keeps the place of the first
// mention, while added_tools drops the earlier handle and appends the new one, so goal_status is
// second in the one and last in the other.
TEST(ToolSet, AddToolListsANameOnceAndKeepsTheLatest) {
    ToolSet tools;
    tools.tool_names = {"read_file"};
    tools.registry.insert(named_tool("read_file"));
    auto first = named_tool("goal_status");
    auto second = named_tool("goal_status");
    tools.add_tool(named_tool("read_file"));
    tools.add_tool(first);
    tools.add_tool(named_tool("schedule_wakeup"));
    tools.add_tool(second);
    EXPECT_EQ(tools.tool_names, (Names{"read_file", "goal_status", "schedule_wakeup"}));
    ASSERT_EQ(tools.added_tools.size(), 3U);
    // read_file was already listed, so tool_names doesn't grow, but the handle still counts as an
    // added tool.
    EXPECT_EQ(tools.added_tools[0]->name(), "read_file");
    EXPECT_EQ(tools.added_tools[1]->name(), "schedule_wakeup");
    EXPECT_EQ(tools.added_tools[2], second);
    EXPECT_EQ(tools.registry.find("goal_status"), second);
}

// Approval needs both halves: the setting without the flag and the flag without the setting are
// each refused.
TEST(AutomationCheck, ApprovesOnlyWithTheSettingAndTheFlag) {
    auto flag = std::make_shared<Guarded<bool>>("flag poisoned", false);
    EXPECT_FALSE((AutomationCheck{flag, true})());
    *flag->lock() = true;
    EXPECT_TRUE((AutomationCheck{flag, true})());
    EXPECT_FALSE((AutomationCheck{flag, false})());
}

}  // namespace
}  // namespace quorvel::coding::parts
