// The memory injection status report and the per-scope sections, as text or JSON.
#include "harness/plugins/memory_report.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/memory/input.hpp"
#include "capabilities/memory/prompt.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "i18n/lookup.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness::memory_row {

namespace memory_report_detail {

namespace mem = capabilities::memory;
using i18n::TextMsgId;
using Origin = kernel::session::InjectionOrigin;

// Parses a memory command and runs it, returning either a listing or the memory tool's answer. For
// a listing, report renders the memory block anew and sets it against the one last logged in the
// session, then listing adds the per-scope sections or wraps everything as JSON. Other actions go
// to the memory tool, using the same store paths as the listing. Nothing is kept between calls:
// setup, log and time all come in as arguments.
std::string tr(TextMsgId id, std::initializer_list<i18n::MsgArg> args = {}) {
    return i18n::tr_text(i18n::TextMsg(id, args)).into_string();
}

std::string flag(bool b) { return b ? "true" : "false"; }

// The global file may be configured separately from the product directories, so it is overridden
// here. Listings and mutations both go through this helper and therefore address the same file.
mem::MemoryStorePaths store_paths(const MemorySetup& setup) {
    mem::MemoryStorePaths paths = mem::memory_store_paths(setup.dirs);
    paths.global_file = setup.global;
    return paths;
}

// Rendered at the time of the command, so it can differ from setup.prepared, which dates from the
// mount. It serves the report only and is not written to the log.
mem::MemoryBlock fresh_block(const MemorySetup& setup, mem::Instant now) {
    const mem::MemoryStorePaths paths = store_paths(setup);
    return mem::memory_render_prompt(mem::memory_target(paths, "global", setup.project_root),
                                     mem::memory_target(paths, "project", setup.project_root),
                                     mem::memory_target(paths, "local", setup.project_root), setup.project_name,
                                     setup.knowledge_index, now);
}

std::string session_part(const MemorySetup& setup, const std::vector<LogRecord>& log, const mem::MemoryBlock& fresh) {
    // Points into log, and the last memory injection wins when there are several.
    const kernel::session::ev::Injected* found = nullptr;
    bool turn_started = false;
    for (const LogRecord& record : log) {
        if (const auto* injected = std::get_if<kernel::session::ev::Injected>(&record.event);
            injected && injected->origin.kind == Origin::Kind::Memory)
            found = injected;
        turn_started = turn_started || std::holds_alternative<kernel::session::ev::TurnStart>(record.event);
    }
    if (found) {
        // Being logged does not guarantee being in the conversation, so the messages are assembled
        // from the log and searched for exactly this text.
        bool present = false;
        for (const kernel::Message& message : kernel::message::assemble_from_log(log))
            present = present || message.text == found->text;
        // The second flag tells whether the logged text still equals a fresh render; it turns
        // false once the stored memory renders differently.
        return tr(TextMsgId::SessionLoggedMemoryPresent, {flag(present), flag(found->text == fresh.text)}) +
               found->text + "\n\n";
    }
    // The order matters: a disabled injection is reported first, then a session already under way
    // without one. Only a session with no turn yet is shown the prepared block, the text meant for
    // its first turn.
    if (!setup.inject) return tr(TextMsgId::MemoryInjectionIsDisabled);
    if (turn_started) return tr(TextMsgId::NoMemoryInjectionIs);
    return tr(TextMsgId::NoMemoryInjectionHas) + setup.prepared + "\n\n";
}

// Missing optional fields print as a dash, so each row has the same columns. Content is cut at 100
// Unicode scalars, not bytes, so a multi-byte character is not split.
std::string entry_row(std::size_t position, const std::string& label, const mem::MemoryEntry& e) {
    auto shown = [](const std::optional<std::string>& v) { return v ? *v : std::string("\u2014"); };
    return "- #" + std::to_string(position) + " [" + label + "] `" + e.id + "` status=" +
           std::string(mem::status_name(e.status)) + " pinned=" + flag(e.pinned) + " topic=" + shown(e.topic) +
           " source=" + shown(e.source) + " created_at=" + shown(e.created_at) + " updated_at=" +
           shown(e.updated_at) + " expires_at=" + shown(e.expires_at) + "\n  " +
           std::string(utf8::truncate_scalars(e.content, 100)) + "\n";
}

// Selection is tested first, and a selected text that differs from the entry's content means it
// was shortened. Expiry comes before status, so an active but expired entry is reported as
// expired, not as omitted.
std::string row_label(const mem::ScopeItem& item, mem::Instant now) {
    if (item.selected) return tr(*item.selected != item.entry.content ? TextMsgId::Shortened : TextMsgId::Selected);
    if (mem::is_expired(item.entry, now)) return tr(TextMsgId::ExpiredRetainedExcludedFrom);
    return tr(item.entry.status == mem::MemoryStatus::Active ? TextMsgId::Omitted : TextMsgId::Inactive);
}

std::string report(const MemorySetup& setup, const mem::MemoryCommand& command, const std::vector<LogRecord>& log,
                   mem::Instant now) {
    // Rendered once and reused throughout, so the session comparison, the counts and the entry
    // rows describe the same state.
    const mem::MemoryBlock fresh = fresh_block(setup, now);
    std::string out = tr(TextMsgId::MemoryInjectionStatus);
    out += session_part(setup, log, fresh);
    if (command.filters.any()) out += tr(TextMsgId::EntryDetailRowsFollow);
    out += tr(TextMsgId::LatestDiskPreviewCombined,
              {std::uint64_t{mem::kBlockBudget}, std::uint64_t{utf8::scalar_count(fresh.text)}});
    if (fresh.warning) {
        const mem::BlockStats s = mem::block_stats(fresh);
        out += "\n**" +
               tr(TextMsgId::EntriesOmittedEntriesShortened,
                  {std::uint64_t{s.omitted}, std::uint64_t{s.shortened}, std::uint64_t{s.read_errors}, flag(s.partial)}) +
               "**\n";
    }
    for (const mem::ScopeSelection& scope : fresh.scopes) {
        std::size_t selected = 0;
        // Counts cover the whole scope whether or not filters are set; filters only decide which
        // rows are printed.
        for (const mem::ScopeItem& item : scope.items) selected += item.selected ? 1 : 0;
        out += tr(TextMsgId::LoadedEntriesSelectedOmitted,
                  {scope.label, scope.path.string(), std::uint64_t{scope.items.size()}, std::uint64_t{selected},
                   std::uint64_t{mem::scope_omitted(scope, fresh.now)}, std::uint64_t{mem::scope_shortened(scope)}});
        if (scope.partial) out += tr(TextMsgId::PartialReadRecentOrdinary);
        if (scope.error) out += tr(TextMsgId::ReadFailed, {*scope.error});
        for (std::size_t i = 0; i < scope.items.size(); ++i) {
            const mem::ScopeItem& item = scope.items[i];
            // The position comes from the unfiltered list: if only the third of five entries
            // passes, its row reads #3 under a heading that counts five.
            if (command.filters.passes(item.entry, fresh.now))
                out += entry_row(i + 1, row_label(item, fresh.now), item.entry);
        }
    }
    out += tr(TextMsgId::KnowledgeIndexLinkedFile, {fresh.index.path.string(), !fresh.index.block.empty()});
    if (fresh.index.partial) out += tr(TextMsgId::IndexShortenedOrOmitted);
    if (fresh.index.error) out += tr(TextMsgId::ReadFailed, {*fresh.index.error});
    return out;
}

std::string listing(const MemorySetup& setup, const mem::MemoryCommand& command, const std::vector<LogRecord>& log,
                    mem::Instant now) {
    std::string text = report(setup, command, log, now);
    const mem::MemoryStorePaths paths = store_paths(setup);
    const std::array<mem::NamedScope, 3> scopes{{
        {"project", mem::memory_target(paths, "project", setup.project_root)},
        {"global", mem::memory_target(paths, "global", setup.project_root)},
        {"local", mem::memory_target(paths, "local", setup.project_root)},
    }};
    // The loop below works through this span until list_scope returns nothing, so the array behind
    // it must stay alive until then.
    std::span<const mem::NamedScope> left(scopes);
    // The ordered JSON type keeps keys in insertion order: scope, path, text, then the optional
    // ones.
    nlohmann::ordered_json sections = nlohmann::ordered_json::array();
    std::string plain;
    while (auto section = mem::list_scope(left, command.scope, command.filters, now)) {
        nlohmann::ordered_json json = {{"scope", section->name}, {"path", section->path.string()}, {"text", section->text}};
        // The report covers all scopes, so it is attached to the first section alone. With no
        // sections the JSON is an empty array and carries no report.
        if (sections.empty()) json["review"] = text;
        // A section without kept entries has no "entries" key at all, so readers must not expect
        // an empty array.
        if (!section->kept.empty()) {
            json["entries"] = nlohmann::ordered_json::array();
            for (const mem::MemoryEntry& e : section->kept) json["entries"].push_back(mem::entry_json(e));
        }
        sections.push_back(std::move(json));
        plain += "\n## " + section->name + " \u2014 " + section->path.string() + "\n\n" + section->text + "\n";
    }
    if (command.json) return json::dump_compact(sections);
    return text + plain;
}

}  // namespace memory_report_detail

CommandResult run_memory_command(const MemorySetup& setup, std::string_view default_action, std::string_view input,
                                 const std::vector<LogRecord>& log, capabilities::memory::Instant now) {
    using namespace memory_report_detail;
    auto command = mem::parse_memory_command(default_action, input);
    if (!command) return std::move(command).error();
    // Listing is handled here and does not reach the memory tool.
    if (command->action == "list") return listing(setup, *command, log, now);
    const kernel::ToolResult result =
        capabilities::tools::run_memory_call(store_paths(setup), command->arguments, setup.project_root, now);
    // The tool reports failure inside its result; it is turned into an Error so that the caller
    // sees a failed command, with the tool's output as the message.
    if (result.is_error) return Error(ErrorKind::invalid_input, result.output);
    return result.output;
}

}  // namespace quorvel::harness::memory_row
