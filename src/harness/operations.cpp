// Row self-descriptions: registration, collection and the knob, tool and model texts.
#include "harness/operations.hpp"

#include <algorithm>

#include "harness/model_catalog.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::operations {

// Keeps named self-descriptions and builds texts from them and from the tool and model catalogues.
// The `describe` functions all end in `add_owned`, which registers an entry and defers its
// withdrawal to the fiber's cleanup. `collect` takes the entries of one kind in list order, runs
// their providers and returns the texts that `render_knobs` joins. The tool and model texts bypass
// the registry and look up their seams on each call. A name is unique across kinds: adding it
// again replaces the earlier entry.
void add(OperationsRegistry& registry, Description description) {
    // One write guard spans erase, insert and sort, so a reader sees neither a gap nor an unsorted
    // list.
    auto list = registry.descriptions.write();
    std::erase_if(*list, [&](const Description& d) { return d.name == description.name; });
    list->push_back(std::move(description));
    // Sorting on insert lets readers take the list as it is. Equal orders fall back to the name,
    // which makes the result independent of mount order: (10, b), (5, z), (10, a) become z, a, b.
    std::stable_sort(list->begin(), list->end(), [](const Description& a, const Description& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
}

void withdraw(OperationsRegistry& registry, std::string_view name) {
    std::erase_if(*registry.descriptions.write(), [&](const Description& d) { return d.name == name; });
}

namespace {
void add_owned(const plexus::Context& ctx, Description description) {
    auto registry = service::lookup_operations(ctx.core(), ctx.realm());
    // With no registry mounted the description is dropped without an error, so a row can describe
    // itself without depending on this seam.
    if (!registry) return;
    // Copied before `description` is moved away, because the cleanup needs the name later.
    std::string name = description.name;
    add(*registry, std::move(description));
    // Held weakly so that the pending cleanup does not keep the registry alive; if the registry
    // goes first, there is nothing to withdraw.
    std::weak_ptr<OperationsRegistry> weak = registry;
    plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [weak, name = std::move(name)] {
        if (auto r = weak.lock()) withdraw(*r, name);
    });
}
}  // namespace

void describe(const plexus::Context& ctx, std::string name, std::int32_t order, std::string_view text) {
    describe_owned(ctx, std::move(name), order, std::string(text));
}

void describe_owned(const plexus::Context& ctx, std::string name, std::int32_t order, std::string text) {
    add_owned(ctx, Description{std::move(name), std::move(text), order, DescriptionKind::Knob});
}

void describe_with(const plexus::Context& ctx, DescriptionKind kind, std::string name, std::int32_t order,
                   TextProvider provider) {
    // The shared pointer lets `collect` copy the entry under the lock and call the provider
    // afterwards, even if the row has withdrawn its description in between.
    add_owned(ctx, Description{std::move(name), std::make_shared<const TextProvider>(std::move(provider)), order, kind});
}

std::vector<std::string> collect(const plexus::Context& ctx, DescriptionKind kind) {
    auto registry = service::lookup_operations(ctx.core(), ctx.realm());
    if (!registry) return {};
    // Copies in registry order, which the second loop keeps. A provider that returns none adds no
    // entry, so no blank paragraph appears in the joined text.
    std::vector<std::variant<std::string, std::shared_ptr<const TextProvider>>> taken;
    {
        auto list = registry->descriptions.read();
        for (const Description& d : *list)
            if (d.kind == kind) taken.push_back(d.text);
    }
    // Providers run with no registry lock held, so they may look up seams themselves.
    plexus::Context describing = plexus::context::current_or(ctx);
    std::vector<std::string> texts;
    for (auto& entry : taken) {
        if (auto* fixed = std::get_if<std::string>(&entry)) {
            texts.push_back(std::move(*fixed));
        } else if (auto text = (*std::get<std::shared_ptr<const TextProvider>>(entry))(describing)) {
            texts.push_back(std::move(*text));
        }
    }
    return texts;
}

std::string render_knobs(const plexus::Context& ctx) {
    std::vector<std::string> texts = collect(ctx, DescriptionKind::Knob);
    if (texts.empty()) return "No row has described a knob in this tree.";
    std::string out =
        "How to work this system. Each entry was written by the row that implements it, so nothing here describes a "
        "capability that is not mounted.\n\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += "\n\n";
        out += texts[i];
    }
    return out;
}

namespace {
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // A non-blank character is known to exist here, so the backward search finds one too. For "
    // ab " the bounds are 2 and 3, which gives length 2.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string first_line(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // Without a newline `nl` is npos and `substr` takes all that is left; the loop then ends
        // unless that line has text. Blank input gives an empty string.
        std::string_view line = trim(text.substr(0, nl));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        text = text.substr(nl + 1);
    }
    return {};
}
}  // namespace

std::string render_tools(const plexus::Context& ctx, bool names_only) {
    auto toolbox = service::lookup_tools(ctx.core(), ctx.realm());
    if (!toolbox) return "tools: no tool catalog is mounted.";
    std::vector<kernel::ToolHandle> tools;
    // Names whose lookup finds nothing are skipped, so the count printed below matches the lines
    // that follow it.
    for (const std::string& name : seams::enabled_tool_names(*toolbox))
        if (auto tool = seams::toolbox_find(*toolbox, name)) tools.push_back(std::move(tool));
    if (tools.empty()) return "tools: the catalog is mounted but empty.";
    std::string out = std::to_string(tools.size()) + " tools are registered right now:\n";
    for (const auto& tool : tools) {
        out += "  " + tool->name();
        if (!names_only) out += " — " + first_line(tool->description());
        out += "\n";
    }
    return out;
}

// None means that no catalogue is mounted. A mounted one gives a text in any case, even when no
// candidate is left.
std::optional<std::string> models_notice(const plexus::Context& ctx) {
    auto catalog = service::lookup_models(ctx.core(), ctx.realm());
    if (!catalog) return std::nullopt;
    return models_notice_for(*catalog);
}

std::optional<std::string> models_notice_for(const ModelCatalog& catalog) {
    const std::vector<ModelEntry> kept = models::delegation_candidates(catalog);
    if (kept.empty())
        return "MODELS. There is a model catalog but nothing in it to delegate to — not even this conversation's own "
               "model, which means the catalog does not contain it. Delegated work runs on this conversation's model.";
    std::string lines;
    // The candidates are all ranked or all unranked, since the filter follows the current model's
    // own case, so one ranked entry settles which ordering text applies.
    bool any_rank = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const ModelEntry& e = kept[i];
        any_rank = any_rank || e.rank.has_value();
        if (i) lines += "\n";
        // A finished line looks like `  m1 (this conversation) — Model One, ctx 8000, vision,
        // effort low/high`, with the note indented on a line below it.
        lines += "  " + e.id + (e.id == catalog.current_model ? " (this conversation)" : "") + " — " + e.display_name +
                 ", ctx " + std::to_string(e.context_window) + (e.vision ? ", vision" : "");
        if (!e.effort_levels.empty()) {
            lines += ", effort ";
            for (std::size_t j = 0; j < e.effort_levels.size(); ++j) lines += (j ? "/" : "") + e.effort_levels[j];
        }
        if (e.note) lines += "\n      " + *e.note;
    }
    std::string ordering =
        any_rank ? "Ordered weakest first where the deployment says so. Anything more capable than this conversation "
                   "is deliberately absent: choosing to spend more is the person's decision, made when they picked "
                   "this model."
                 : "This deployment has not said which of these is more capable, so they are not ordered and none is "
                   "known to be cheaper. Pick on the facts above — context window, vision, and whatever note the "
                   "deployment wrote — not on the name.";
    return "MODELS. What delegated work may run on. A delegation tool whose description says it takes a `model` id "
           "takes one of these; leaving it out keeps the conversation's own model.\n\n" +
           lines + "\n\n" + ordering +
           "\n\nModels billed to another account are never here. That is a decision about credentials and vendors "
           "rather than cost, so a cheaper model on another account is still absent — and it is the person's to make, "
           "not yours.";
}

}  // namespace quorvel::harness::operations
