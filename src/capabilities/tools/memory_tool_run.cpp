// One memory tool call: argument checks in their order, then remember, update, pin, deprecate, forget or list.
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/toml/reader.hpp"
#include "capabilities/memory/listing.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools {

namespace memory_run_detail {

using Json = nlohmann::ordered_json;
using namespace capabilities::memory;

// Carries out one memory call from raw JSON to reply text. run_memory_call parses the arguments,
// refuses combinations that don't fit the action, turns the expiry options into one change value
// and then hands over to a function per kind of action. Remember and mutate edit one scope's file
// through a callback given to edit_document, while forget and list go through several scopes
// unless one is named. Checks run before any file is touched, and their order decides which
// message the caller sees. Each failure becomes a result with the error flag set.
constexpr std::array<std::string_view, 13> kKeys{"action",  "content", "keyword",      "scope",   "id",
                                                 "topic",   "source",  "status",       "pinned",  "ttl_days",
                                                 "clear_expiry", "expired", "expiring_within_days"};

// The optionals tell an absent argument from an empty or false one: an empty topic is a value to
// apply, and pinned false is a request to unpin. For clear_expiry and expired, false means the
// same as absent, so sending false with another action does no harm.
struct MemoryArgs {
    std::string action;
    std::optional<std::string> content, keyword, scope, id, topic, source;
    std::optional<MemoryStatus> status;
    std::optional<bool> pinned;
    std::optional<std::uint32_t> ttl_days, expiring_within_days;
    bool clear_expiry = false;
    bool expired = false;
};

// Null counts as absent. 5 is accepted, -3 and 4294967296 are integers outside the range and get
// the "invalid value" message, and 2.5 or "5" get the type error below.
Result<std::optional<std::uint32_t>> opt_u32(const Json& value) {
    if (value.is_null()) return std::optional<std::uint32_t>();
    if ((value.is_number_unsigned() || value.is_number_integer()) && !value.is_number_float()) {
        // The parser stores non-negative integers as unsigned, so an integer that isn't unsigned
        // is negative here and can't fit.
        const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= UINT32_MAX : false;
        if (fits) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
        return Error(ErrorKind::invalid_data, "invalid value: integer `" + value.dump() + "`, expected u32");
    }
    return tool_args::invalid_type(value, "u32");
}

// The fields are read in a fixed order and the first bad one ends the parsing, so a call with
// several mistakes reports one at a time.
Result<MemoryArgs> read_args(std::string_view text) {
    const Json value = QV_TRY(tool_args::parse(text));
    if (value.is_object())
        for (const auto& [key, _] : value.items())
            if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
                return Error(ErrorKind::invalid_data, toml::unknown_field_message(key, std::span(kKeys)));
    // Opened after the unknown-key loop, so a misspelt key is reported with that loop's message. A
    // value that isn't an object skips the loop and arrives here directly.
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "MemoryArgs", {kKeys.begin(), kKeys.end()}, 1));
    MemoryArgs args;
    args.action = QV_TRY(r.string("action"));
    // Null leaves the slot unset, while an empty string is stored, which is how a later update can
    // tell "leave alone" from "set to empty".
    auto text_field = [&](std::string_view key, std::optional<std::string>& slot) -> Result<void> {
        const Json& v = r.get(key);
        if (v.is_null()) return ok();
        if (!v.is_string()) return tool_args::invalid_type(v, "a string");
        slot = v.get<std::string>();
        return ok();
    };
    QV_TRY(text_field("content", args.content));
    QV_TRY(text_field("keyword", args.keyword));
    QV_TRY(text_field("scope", args.scope));
    QV_TRY(text_field("id", args.id));
    QV_TRY(text_field("topic", args.topic));
    QV_TRY(text_field("source", args.source));
    if (const Json& s = r.get("status"); !s.is_null()) args.status = QV_TRY(read_status(s));
    args.pinned = QV_TRY(r.opt_bool("pinned"));
    args.ttl_days = QV_TRY(opt_u32(r.get("ttl_days")));
    // Folds absent into false, since nothing later needs to tell them apart.
    args.clear_expiry = QV_TRY(r.opt_bool("clear_expiry")).value_or(false);
    args.expired = QV_TRY(r.opt_bool("expired")).value_or(false);
    args.expiring_within_days = QV_TRY(opt_u32(r.get("expiring_within_days")));
    return args;
}

kernel::ToolResult reply(std::string text, bool error = false) { return kernel::ToolResult{{}, std::move(text), {}, error}; }
// Errors travel as text with the flag set, so the action functions can return them like any other
// reply.
kernel::ToolResult failure(std::string text) { return reply(std::move(text), true); }

// The arguments an action must not carry.
bool carries_foreign(const MemoryArgs& a) {
    // Presence counts, not the value: pinned false sent with forget is refused just like pinned
    // true.
    const bool content = a.content.has_value(), keyword = a.keyword.has_value(), id = a.id.has_value(),
               topic = a.topic.has_value(), source = a.source.has_value(), status = a.status.has_value(),
               pinned = a.pinned.has_value();
    // Topic and status are allowed here because list uses them as filters. Scope is not tested for
    // any action, as all of them accept it.
    if (a.action == "list") return content || keyword || id || source || pinned;
    // An ID is refused because a new entry gets a generated one.
    if (a.action == "remember") return keyword || id;
    if (a.action == "update") return keyword;
    if (a.action == "pin") return content || keyword || topic || source || status;
    if (a.action == "deprecate") return content || keyword || topic || source || status || pinned;
    if (a.action == "forget") return content || id || topic || source || status || pinned;
    // An unknown action passes, so that the end of run_memory_call can name it and list the valid
    // ones.
    return false;
}

// Covers the options on time: ttl_days and clear_expiry belong to the writing actions, the two
// expiry filters to list, where they exclude each other.
bool expiry_conflict(const MemoryArgs& a) {
    const bool writes = a.action == "remember" || a.action == "update";
    if ((a.ttl_days || a.clear_expiry) && !writes) return true;
    // Tests whether expiring_within_days is present, so 0 counts as given here and is refused for
    // its range later.
    if ((a.expired || a.expiring_within_days) && a.action != "list") return true;
    if (a.expired && a.expiring_within_days) return true;
    // A new entry has no expiry to remove. The pair ttl_days and clear_expiry on update is left to
    // run_memory_call, which has its own message for it.
    return a.clear_expiry && a.action == "remember";
}

// Both ends are allowed: 1 and 36500 pass, 0 and 36501 don't.
bool in_days_range(std::uint64_t n) { return n >= 1 && n <= 36500; }

std::string flag(bool b) { return b ? "true" : "false"; }

// Adds a fact to one scope's file unless an active entry there already has the same content.
// Duplicates in other scopes are not looked for.
kernel::ToolResult remember(const MemoryArgs& a, const MemoryFile& file, const std::string& scope,
                            const ExpiryChange& expiry, Instant now, const LockWait& wait) {
    if (!a.content || text::trim(*a.content).empty())
        return failure("memory: action=remember requires a non-empty `content`.");
    // Naming the status active is harmless and accepted; other states need an entry that exists.
    if (a.status && *a.status != MemoryStatus::Active)
        return failure("memory: remember creates active entries; use update/deprecate with an existing ID.");
    // A lambda called on the spot, so that QV_TRY can leave it early and each failure inside ends
    // in the one "failed to write" message below.
    auto written = [&]() -> Result<std::pair<MemoryEntry, bool>> {
        MemoryEntry entry;
        entry.content = QV_TRY(checked_content(*a.content));
        entry.id = new_entry_id();
        // Both stamps come from the call's own time, so a new entry starts with equal creation and
        // update times.
        entry.created_at = entry.updated_at = format_timestamp(now);
        MemoryPatch patch;
        patch.topic = a.topic;
        patch.source = a.source;
        patch.expires_at = expiry;
        patch.pinned = a.pinned;
        patch.status = a.status;
        // The metadata goes through the same function as an update does, and it is applied before
        // the file is opened, so bad values fail without an edit.
        QV_TRY(apply_patch(entry, patch, now));
        std::optional<MemoryEntry> existing;
        auto edit = [&](MemoryDocument& document) -> Result<void> {
            // Clears what an earlier run of this callback may have found, so the result reflects
            // the latest document it was given.
            existing.reset();
            for (const MemoryLine& line : document.lines) {
                // Only an entry active now counts: an expired one must not block renewing the fact.
                if (!line.entry || !is_active(*line.entry, now) || line.entry->content != entry.content) continue;
                const MemoryEntry& found = *line.entry;
                // Just the metadata given in this call is compared. Repeating the bare content
                // counts as already remembered, but the same content with a different topic is an
                // error that names the existing ID, so the change isn't silently dropped.
                if ((a.topic && found.topic != entry.topic) || (a.source && found.source != entry.source) ||
                    (a.pinned && found.pinned != entry.pinned))
                    return Error(ErrorKind::invalid_input, "memory already exists as " + found.id +
                                                               "; use update with that ID to change metadata");
                // Returns without changing the document and leaves the found entry for the reply.
                existing = found;
                return ok();
            }
            // Rendered before the document is changed, so a failure here leaves its lines as they
            // were.
            const std::string rendered = QV_TRY(render_entry_line(entry));
            // Without this the new entry would be glued to a last line that has no newline, and
            // both would be read as one.
            if (!document.lines.empty() && !document.lines.back().raw.ends_with('\n')) document.lines.back().raw += "\n";
            document.lines.push_back(MemoryLine{rendered + "\n", entry});
            return ok();
        };
        QV_TRY(edit_document(file, edit, wait));
        if (existing) return std::pair{*existing, false};
        // The flag tells a new entry from one that was already there; both are successes and both
        // replies carry the ID.
        return std::pair{entry, true};
    }();
    if (!written) return failure("memory: failed to write: " + written.error().to_string());
    const auto& [entry, fresh] = *written;
    if (fresh) return reply("remembered (" + scope + "): " + entry.content + "\nID: " + entry.id);
    return reply("already remembered (" + scope + "), skipped: " + entry.content + "\nID: " + entry.id);
}

// Serves update, pin and deprecate, which differ in the patch they build and share the lookup and
// the edit.
kernel::ToolResult mutate(const MemoryArgs& a, const MemoryFile& file, const std::string& scope,
                          const ExpiryChange& expiry, Instant now, const LockWait& wait) {
    if (!a.id || text::trim(*a.id).empty()) return failure("memory: exact mutation requires an ID from list.");
    // Trimming is just for the emptiness test. The search uses the ID as sent, so one with extra
    // blanks finds no entry.
    const std::string& id = *a.id;
    MemoryPatch patch;
    if (a.action == "pin") {
        // Pin without a value pins; pinned false unpins.
        patch.pinned = a.pinned.value_or(true);
    } else if (a.action == "deprecate") {
        patch.status = MemoryStatus::Deprecated;
    } else {
        patch.content = a.content;
        patch.topic = a.topic;
        patch.source = a.source;
        patch.status = a.status;
        patch.pinned = a.pinned;
        patch.expires_at = expiry;
        // An update has to change something. A call with just an ID is refused, while an ID with
        // clear_expiry passes, because the expiry is then no longer KeepExpiry.
        if (!a.content && !a.topic && !a.source && !a.status && !a.pinned && std::holds_alternative<KeepExpiry>(expiry))
            return failure("memory: update requires content or a metadata change.");
    }
    // Lives outside the callback so that the reply can show the entry as it was stored.
    MemoryEntry updated;
    auto edit = [&](MemoryDocument& document) -> Result<void> {
        MemoryLine* hit = nullptr;
        std::size_t count = 0;
        for (MemoryLine& line : document.lines)
            if (line.entry && line.entry->id == id && count++ == 0) hit = &line;
        if (count == 0) return Error(ErrorKind::not_found, "memory ID not found in this scope: " + id);
        if (count > 1)
            return Error(ErrorKind::invalid_input,
                         "ambiguous legacy ID: identical unannotated entries must be disambiguated before exact updates");
        // Works on a copy: if the patch or the rendering fails, the line keeps its old text and
        // entry.
        MemoryEntry entry = *hit->entry;
        QV_TRY(apply_patch(entry, patch, now));
        // Fills in the stamp for an entry that still has none after the patch.
        if (!entry.updated_at) entry.updated_at = format_timestamp(now);
        const std::string rendered = QV_TRY(render_entry_line(entry));
        // Keeps the line's own ending, so an edit in the middle of the file can't join or split
        // its neighbours.
        hit->raw = rendered + std::string(line_terminator(hit->raw));
        // The raw text and the parsed entry describe the same line and must change together.
        hit->entry = entry;
        updated = std::move(entry);
        return ok();
    };
    if (auto done = edit_document(file, edit, wait); !done) return failure("memory: update failed: " + done.error().to_string());
    return reply("updated (" + scope + "): " + updated.content + "\nID: " + updated.id +
                 " status=" + std::string(status_name(updated.status)) + " pinned=" + flag(updated.pinned));
}

// Deletes by keyword, and unlike the single-entry actions it covers all three scopes when none is
// named.
kernel::ToolResult forget(const MemoryArgs& a, const MemoryStorePaths& paths, const std::filesystem::path& root,
                          const LockWait& wait) {
    if (!a.keyword || text::trim(*a.keyword).empty())
        return failure("memory: action=forget requires a non-empty `keyword`. Use deprecate with an ID for an exact, "
                       "reversible operation.");
    std::vector<std::string> scopes = a.scope ? std::vector<std::string>{*a.scope}
                                              : std::vector<std::string>{"project", "local", "global"};
    std::size_t count = 0;
    for (const std::string& scope : scopes) {
        const MemoryFile file = memory_target(paths, scope, root);
        // Each scope is a separate file edit and there is no rollback. If project loses 2 entries
        // and local then fails, the message says that 2 were removed, so the caller knows the
        // state.
        auto removed = forget_matching(file, *a.keyword, wait);
        if (!removed)
            return failure("memory: deletion failed after " + std::to_string(count) + " entries were removed: " +
                           file.path.string() + ": " + removed.error().to_string());
        count += removed->size();
    }
    if (count > 0) return reply("forgot " + std::to_string(count) + " entries.");
    // Finding nothing is a normal reply, not an error.
    return reply("no memory entries matched '" + *a.keyword + "'.");
}

// Shows the broadest scope first when none is named. Reading stops at the first file that fails,
// and the reply is then that error rather than a partial list.
kernel::ToolResult list(const MemoryArgs& a, const MemoryStorePaths& paths, const std::filesystem::path& root,
                        Instant now) {
    std::vector<std::string> scopes = a.scope ? std::vector<std::string>{*a.scope}
                                              : std::vector<std::string>{"global", "project", "local"};
    // An absent topic or status stays an empty optional here, so the filter can tell it from a
    // given value.
    ListFilters filters{a.topic, a.status, a.expired, a.expiring_within_days};
    std::string out;
    for (const std::string& scope : scopes) {
        const MemoryFile file = memory_target(paths, scope, root);
        auto entries = load_entries(file);
        if (!entries) return failure("memory: " + file.path.string() + ": " + entries.error().to_string());
        std::string lines;
        for (const MemoryEntry& entry : *entries)
            if (filters.passes(entry, now)) lines += format_entry_line(entry) + "\n";
        // The heading is added after filtering, so a scope in which nothing matches leaves no
        // empty section.
        if (!lines.empty()) out += "## " + file.path.string() + "\n\n[" + scope + "]\n" + lines;
    }
    if (out.empty()) return reply("(memory is empty or no entries match)");
    return reply(std::move(out));
}

}  // namespace memory_run_detail

kernel::ToolResult run_memory_call(const memory::MemoryStorePaths& paths, std::string_view arguments,
                                   const std::filesystem::path& working_dir, memory::Instant now,
                                   const memory::LockWait& wait) {
    using namespace memory_run_detail;
    auto parsed = read_args(arguments);
    if (!parsed) return failure("memory: invalid arguments: " + parsed.error().to_string());
    const MemoryArgs& a = *parsed;
    // The default applies to remember, update, pin and deprecate. Forget and list look at the
    // optional itself, because for them an absent scope means all scopes.
    const std::string scope = a.scope.value_or("project");
    if (scope != "project" && scope != "local" && scope != "global")
        return failure("memory: unknown scope '" + scope + "'");
    // Comes before the expiry checks, so a call with both kinds of mistake hears about the foreign
    // argument first.
    if (carries_foreign(a))
        return failure("memory: arguments do not match this action; use update for content/metadata changes.");
    if (expiry_conflict(a)) return failure("memory: expiry options do not match this action or conflict");
    if (a.expiring_within_days && !in_days_range(*a.expiring_within_days))
        return failure("memory duration must be 1..36500 whole days");
    // Starts as "no change", so an update without expiry options leaves the stored expiry alone.
    ExpiryChange expiry = KeepExpiry{};
    if (a.clear_expiry) {
        if (a.ttl_days) return failure("cannot combine ttl_days and clear_expiry");
        expiry = ClearExpiry{};
    } else if (a.ttl_days) {
        if (!in_days_range(*a.ttl_days)) return failure("memory duration must be 1..36500 whole days");
        // Widened to 64 bits before multiplying; the range check above limits the product to 36500
        // * 24 = 876000 hours.
        const Instant until = now + std::chrono::hours(24) * static_cast<std::int64_t>(*a.ttl_days);
        const std::string text = format_timestamp(until);
        // Reads the text back as a test: a date that can't be parsed again is refused here, before
        // it could be written to the file.
        if (!parse_timestamp(text)) return failure("memory expiry exceeds timestamp range");
        expiry = text;
    }
    // The file for the one chosen scope; forget and list work out their own files in their loops.
    const MemoryFile file = memory_target(paths, scope, working_dir);
    if (a.action == "remember") return remember(a, file, scope, expiry, now, wait);
    if (a.action == "update" || a.action == "pin" || a.action == "deprecate")
        return mutate(a, file, scope, expiry, now, wait);
    if (a.action == "forget") return forget(a, paths, working_dir, wait);
    if (a.action == "list") return list(a, paths, working_dir, now);
    // Reached when no action matched, which is also how a misspelt or empty action gets the list
    // of valid names.
    return failure("memory: unknown action '" + a.action + "'. Use remember | forget | list | update | pin | deprecate.");
}

}  // namespace quorvel::capabilities::tools
