// The `self-knowledge` row and `describe_self`: the session, the filled seams, the tool catalogue
// and what the rows wrote about themselves, read from the running tree on every call.
#include "harness/plugins/self_knowledge_row.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "harness/agent.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/session.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::self_knowledge {

// Gives the model a way to learn what it is running on: a standing prompt that tells it to ask,
// and a tool that answers. Mounting adds the prompt fragment, a description of how the system is
// composed, and the tool. Each call picks a context, reads the aspect from the arguments and lets
// describe() gather text from the realm's agent, its services, its tools and the descriptions of
// other rows. Nothing is kept between calls, and where the session, models or settings have no
// source a fixed sentence says so.
const std::string_view kPromptText =
    "This agent is assembled at runtime from plugin rows on the plexus kernel. There is no fixed feature set — only "
    "the rows the running tree happens to have mounted, which is why you cannot know what you are made of from "
    "anything you were trained on.\n\n"
    "So when a question is about the running agent — what you are or are made of, what you can do, which tools, "
    "models, skills, or MCP servers you have, how to change or extend any of that, which session this is, or where "
    "your own state is kept — call `describe_self` FIRST and answer from its report. Use the default `aspect: "
    "overview` for simple identity questions; request only the relevant aspect for details, and `all` only for an "
    "explicitly comprehensive report, rather than guessing or searching the repository; do the same before helping "
    "someone install a skill or an MCP server. Reading the source of a build is not the same as reading the tree "
    "that is running. This is about the running agent, not the project or repository being worked in: \"what does "
    "this codebase do\" is answered from the project's own files, not from `describe_self`.";

// Handed to operations::describe at mount, not added to the standing prompt. It leaves open how
// rows are changed, since only another row's entry can say that for the tree that is running.
const std::string_view kCompositionText =
    "HOW THIS SYSTEM IS PUT TOGETHER. Every capability is a *row* in a config tree — model adapter, each tool group, "
    "memory, recall, approval policy, the UI. A row names a plugin from the build's catalog; the tree says which rows "
    "run. Whether and how the rows can be changed is up to what launched this tree: if it says, its entry is here "
    "too; if nothing here says, do not tell the person they can.\n"
    "Call `describe_self` with `aspect: services` for what is mounted right now.";

namespace self_knowledge_detail {

using Json = nlohmann::ordered_json;

// Names several aspects and the default in prose. These names have to agree with the schema's enum
// and with the comparisons in describe(), or the model will ask for something that yields only the
// overview.
constexpr std::string_view kDescription =
    "Report how this agent is actually assembled and how to work it: the session id and what the rows that keep "
    "this session say about it (where it is stored, how it is continued), which service slots are filled, which "
    "tools are registered, how to change things and add capabilities — model, memory, skills, MCP servers, plugins, "
    "layout — with the files and commands involved (`aspect: operations`), and the user-settings catalog including "
    "language (`aspect: settings`). Call this FIRST — before you answer, and instead of guessing or searching the "
    "repository — whenever you are asked what you are, what you are made of, what you can do, which tools or models "
    "you have, how to change or extend something about yourself, which session this is, or where your own state is "
    "kept, and before helping someone install a skill or an MCP server. This reports YOU, the running agent — not "
    "the project you are working in. Every answer is generated from the running system, so none of it can be out of "
    "date; it is read-only and cheap when queried narrowly. For a simple identity question use `aspect: overview` "
    "(the default); it returns session information and tool names without repeating tool descriptions or setup "
    "documentation. Select a specific aspect for follow-up questions. Use `all` only when the person needs the full "
    "report.";

// Sent inside the schema, next to the enum. What it says about the default and about `all` has to
// stay in step with describe().
constexpr std::string_view kAspectDescription =
    "overview (default) = compact session/services/tool-name overview with pointers to details; session = which "
    "session this is, and what the rows that keep it say about where and how; services = what is mounted; tools = "
    "the live catalog; models = what `task` and `team` may be delegated to, read live; operations = how to change "
    "things and add capabilities (model, memory, skills, MCP servers, plugins, layout); settings = the user-settings "
    "catalog including language. Use all only for a full report (excluding settings); prefer a specific aspect.";

// Takes the place of id, title, turn and event count when the context's realm has no agent. What
// the keeping rows say still follows it.
constexpr std::string_view kNoSession = "session: no agent session is visible from here.";
// Used when no row describes session storage. It is worded so that the model does not turn a
// missing description into a claim that the session is, or is not, saved.
constexpr std::string_view kNoKeeper =
    "where it is kept: no mounted row says — which is not a statement that it is unsaved. Do not tell the person it "
    "is saved, or that it is not, on the strength of this.";
// Returned in place of an empty answer, which would leave the model to guess whether delegation is
// possible.
constexpr std::string_view kNoModels =
    "No mounted row describes models to delegate to, so work that is delegated runs on this conversation's model "
    "unless a tool's own description says otherwise.";
constexpr std::string_view kNoSettings =
    "No mounted row says this tree was configured from a settings file, so there is none to point the person at.";
// Closes the overview by naming the other aspects, so the model can ask a narrower question next.
// A new aspect needs an entry here, in the two descriptions, in the schema's enum and in
// describe().
constexpr std::string_view kOverviewClosing =
    "This is a compact overview; tool descriptions and parameter schemas are already supplied with the request. "
    "Identity comes from the current system persona. For more detail call describe_self with aspect: session "
    "(session state/storage), services (mounted slots), tools (tool descriptions), models (delegation catalog), "
    "operations (current model and capability setup, as described by their owning rows), settings (editable "
    "settings), or all (full report except settings). Query only the aspect needed for the person's question.";

constexpr std::size_t kSeamsPerLine = 6;

// Puts the separator only between parts: no parts give an empty string and one part is returned as
// it is. Empty parts are not dropped, so {"a", "", "b"} with ", " gives "a, , b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string session_section(const plexus::Context& ctx) {
    std::vector<std::string> lines;
    if (AgentRef agent = agent::lookup_realm_agent(ctx)) {
        const Session& log = *agent->session();
        lines.push_back("session id: " + agent->name());
        // An untitled session simply has no title line; the lines around it do not depend on it.
        if (auto title = session::current_title(log)) lines.push_back("title: " + *title);
        lines.push_back("turn: " + std::to_string(log.turn()));
        lines.push_back("events logged so far: " + std::to_string(session::log_len(log)));
    } else {
        lines.emplace_back(kNoSession);
    }
    // Collected whether or not an agent was found, since the descriptions come from mounted rows
    // and not from the agent's log.
    std::vector<std::string> keepers = operations::collect(ctx, DescriptionKind::Session);
    if (keepers.empty()) lines.emplace_back(kNoKeeper);
    for (std::string& text : keepers) lines.push_back(std::move(text));
    return joined(lines, "\n");
}

std::string services_section(const plexus::Context& ctx) {
    const std::vector<std::string> seams = plexus::service::visible_seams(ctx.core(), ctx.realm());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < seams.size(); i += kSeamsPerLine) {
        std::string line = "  ";
        // The inner bound cuts the last line short: 14 seams give lines of 6, 6 and 2. The comma
        // is left out for the first name of each line.
        for (std::size_t j = i; j < std::min(seams.size(), i + kSeamsPerLine); ++j) line += (j == i ? "" : ", ") + seams[j];
        lines.push_back(std::move(line));
    }
    // The count comes from the same list as the names, so the two cannot disagree. With no seams
    // the text reports 0 and ends in an empty list.
    return "The service slots filled and visible from this agent's realm (" + std::to_string(seams.size()) +
           " of them). A slot is an address; the plugin behind it is a value the config picked, so the presence of "
           "`llm` says a model adapter is mounted, not which one.\n\n" +
           joined(lines, "\n");
}

// Sets entries apart with a blank line, because one description may itself run over several lines.
// `none` is returned only when no row has described this kind.
std::string kind_texts(const plexus::Context& ctx, DescriptionKind kind, std::string_view none) {
    std::vector<std::string> texts = operations::collect(ctx, kind);
    if (texts.empty()) return std::string(none);
    return joined(texts, "\n\n");
}

// The aspect an argument text asks for; "overview" unless it is an object with a string `aspect`.
std::string aspect_of(std::string_view arguments) {
    auto parsed = json::parse(arguments);
    // Malformed arguments are not an error: broken JSON, `[]` and {"aspect":3} all lead to the
    // overview, so the model still gets a useful answer.
    if (!parsed || !parsed->is_object()) return "overview";
    auto it = parsed->find("aspect");
    if (it == parsed->end() || !it->is_string()) return "overview";
    // The string is not checked against the known aspects here; describe() deals with unknown
    // ones.
    return it->get<std::string>();
}

plexus::Async<Result<void>> mount(plexus::Context ctx) {
    system_prompt::add_fragment(ctx, "self-knowledge", 3, std::string(kPromptText));
    operations::describe(ctx, "composition", 1, kCompositionText);
    // The tool keeps the mounting context as its fallback for calls made outside a running task.
    // If registration fails the mount fails with that error, although the fragment and the
    // description were added before it.
    auto registered = tools::register_if_toolbox(ctx, {std::make_shared<DescribeSelfTool>(ctx)});
    if (!registered) co_return std::move(registered).error();
    co_return ok();
}

}  // namespace self_knowledge_detail

// Compares exact, case-sensitive names and falls through to the overview at the end. An unknown or
// misspelt aspect such as "tool" therefore gets the overview and not an error.
std::string describe(const plexus::Context& ctx, std::string_view aspect) {
    namespace detail = self_knowledge_detail;
    if (aspect == "session") return detail::session_section(ctx);
    if (aspect == "services") return detail::services_section(ctx);
    if (aspect == "tools") return operations::render_tools(ctx);
    if (aspect == "models") return detail::kind_texts(ctx, DescriptionKind::Models, detail::kNoModels);
    if (aspect == "settings") return detail::kind_texts(ctx, DescriptionKind::Settings, detail::kNoSettings);
    if (aspect == "operations") return operations::render_knobs(ctx);
    // Settings stay out of the full report, as the aspect's description tells the model; they are
    // answered only under their own name.
    if (aspect == "all")
        return detail::joined({detail::session_section(ctx), detail::services_section(ctx), operations::render_tools(ctx),
                               operations::render_knobs(ctx)},
                              "\n\n");
    // Tools are listed by name only, because their descriptions and parameters already travel with
    // the request and would make this default answer long.
    return detail::joined({detail::session_section(ctx), detail::services_section(ctx),
                           operations::render_tools(ctx, /*names_only=*/true), std::string(detail::kOverviewClosing)},
                          "\n\n");
}

std::string DescribeSelfTool::description() const { return std::string(self_knowledge_detail::kDescription); }

nlohmann::ordered_json DescribeSelfTool::input_schema() const {
    using Json = self_knowledge_detail::Json;
    Json aspect = Json{{"type", "string"},
                       {"enum", Json::array({"overview", "session", "services", "tools", "models", "operations",
                                             "settings", "all"})},
                       {"description", self_knowledge_detail::kAspectDescription}};
    // There is no "required" list, so {} is a valid call and aspect_of() turns it into the
    // overview.
    return Json{{"type", "object"}, {"properties", Json{{"aspect", std::move(aspect)}}}};
}

boost::asio::awaitable<kernel::ToolResult> DescribeSelfTool::execute(std::string arguments, const kernel::ToolContext&) {
    // The running task's context is preferred, so the report describes the agent that made the
    // call. The context stored at mount is used only when no task context is set.
    const plexus::Context ctx = plexus::context::current_or(ctx_);
    // The last field marks the result as no error. Unusable arguments and missing sources are
    // answered in the text itself, so the model reads an explanation, not a failed call.
    co_return kernel::ToolResult{{}, describe(ctx, self_knowledge_detail::aspect_of(arguments)), {}, false};
}

std::shared_ptr<plexus::Plugin> plugin() {
    // The seams listed are those the mount touches: "system-prompt" for the fragment, "tools" for
    // the tool and "operations" for the composition text. The last list is empty because the row
    // fills no seam of its own.
    return policy::make_row({"self-knowledge", "tell the model what it is assembled from, from the live tree",
                             {"system-prompt"}, {"tools", "operations"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return self_knowledge_detail::mount(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::self_knowledge
