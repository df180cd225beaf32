// Selecting the MEMORY block: candidates per scope, the pinned pass, the index, the ordinary pass.
#include "capabilities/memory/prompt.hpp"

#include <deque>
#include <set>

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

#include "base/utf8.hpp"
#include "capabilities/memory/detail/confined_fs.hpp"

namespace quorvel::capabilities::memory {

namespace prompt_detail {

// Builds the memory block of a prompt from three memory files and an index, within one budget
// counted in Unicode scalars. Each scope is loaded into candidates, then pinned entries, the index
// and ordinary entries draw on the budget in that order, so the order of calls is the order of
// priority. The passes only mark items as selected; the statistics and the final text are derived
// from those marks afterwards. A source that cannot be read records its error and does not stop
// the others.
constexpr std::size_t kPinnedRetainBytes = 65536;
constexpr std::size_t kLongestLine = 65536;

// The byte count is the raw line's length with its newline, kept so that eviction subtracts
// exactly what was added.
struct Pinned {
    MemoryEntry entry;
    std::size_t bytes = 0;
};

// Pinned, active entries from the start of a large file, bounded to 64 KiB of their lines.
Result<std::vector<MemoryEntry>> scan_pinned(const MemoryFile& file, Instant now) {
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/false));
    // An invalid descriptor here, or for the file below, means no pinned entries and is not an
    // error.
    if (!dir) return std::vector<MemoryEntry>{};
    UniqueFd fd = QV_TRY(confined::open_in(dir.get(), file.path.filename().string(), "not a regular file"));
    if (!fd) return std::vector<MemoryEntry>{};
    std::deque<Pinned> queue;
    std::size_t total = 0;
    std::string pending;
    auto take_line = [&](std::string_view raw) -> Result<void> {
        // The length limit applies to the line without its newline.
        const std::size_t body = raw.ends_with('\n') ? raw.size() - 1 : raw.size();
        if (body > kLongestLine)
            return Error(ErrorKind::invalid_data,
                         "memory line exceeds 64 KiB; split it before enabling metadata selection");
        if (!utf8::is_valid(raw)) return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
        if (raw.find(kMarker) == std::string_view::npos) return ok();  // only annotated lines can be pinned
        std::optional<MemoryEntry> entry = QV_TRY(parse_entry_line(raw));
        if (!entry || !entry->pinned || !is_active(*entry, now)) return ok();
        queue.push_back(Pinned{std::move(*entry), raw.size()});
        total += raw.size();
        // Drops from the front, so the pinned lines nearest the end of the file survive. Lines of
        // 40000 and then 30000 bytes total 70000, over 65536; the first goes and the total falls
        // to 30000.
        while (total > kPinnedRetainBytes && !queue.empty()) {
            total -= queue.front().bytes;
            queue.pop_front();
        }
        return ok();
    };
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is repeated; other failures end the scan.
            if (errno == EINTR) continue;
            return confined::os_error("reading " + file.path.string(), errno);
        }
        if (got == 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Hands over complete lines only, so a character split between two reads is whole before
        // its UTF-8 check. Reads of "ab\ncd" and "e\n" yield "ab\n" and then "cde\n".
        for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1)
            QV_TRY(take_line(std::string_view(pending).substr(start, feed + 1 - start)));
        pending.erase(0, start);
        // Stops a line that has no newline yet from growing without bound; the buffer never holds
        // more than this limit plus one read.
        if (pending.size() > kLongestLine)
            return Error(ErrorKind::invalid_data,
                         "memory line exceeds 64 KiB; split it before enabling metadata selection");
    }
    // The last line may lack a newline and would otherwise be lost.
    if (!pending.empty()) QV_TRY(take_line(pending));
    std::vector<MemoryEntry> out;
    for (Pinned& p : queue) out.push_back(std::move(p.entry));
    return out;
}

ScopeSelection candidates(std::string label, const MemoryFile& file, Instant now) {
    ScopeSelection scope{std::move(label), file.path, {}, std::nullopt, false};
    // Reads the end of the file when it is too large, since later lines are treated as newer by
    // the selection.
    auto window = read_window(file, /*from_end=*/true);
    if (!window) {
        scope.error = window.error().to_string();
        return scope;
    }
    auto document = parse_document(window->text);
    if (!document) {
        scope.error = document.error().to_string();
        scope.partial = window->truncated;
        return scope;
    }
    std::vector<MemoryEntry> entries = document_entries(*document);
    // A truncated window misses earlier lines, so the file is scanned again for pinned entries,
    // which should not drop out just because they are old.
    if (window->truncated) {
        scope.partial = true;
        std::set<std::string, std::less<>> ids;
        for (const MemoryEntry& e : entries) ids.insert(e.id);
        auto pinned = scan_pinned(file, now);
        // A failed scan leaves the scope with its error and no items, even though the window
        // itself was parsed.
        if (!pinned) {
            scope.error = pinned.error().to_string();
            return scope;
        }
        std::vector<MemoryEntry> merged;
        // Entries already in the window are not added twice, and the earlier ones go first to keep
        // file order: a window of m-3 and m-4 with pinned m-1 and m-4 gives m-1, m-3, m-4.
        for (MemoryEntry& e : *pinned)
            if (!ids.contains(e.id)) merged.push_back(std::move(e));
        for (MemoryEntry& e : entries) merged.push_back(std::move(e));
        entries = std::move(merged);
    }
    for (MemoryEntry& e : entries) scope.items.push_back(ScopeItem{std::move(e), std::nullopt});
    return scope;
}

std::string shown_text(const std::string& content) {
    // Lengths are in scalars, not bytes, so a cut never splits a character. The added space and
    // ellipsis come on top of the limit and are paid for in select_pass.
    if (utf8::scalar_count(content) <= kEntryTextChars) return content;
    return std::string(utf8::truncate_scalars(content, kEntryTextChars)) + " \u2026";
}

// Visits local, project, global, newest first, selecting what fits.
void select_pass(std::vector<ScopeSelection>& scopes, Instant now, bool pinned, std::size_t& budget) {
    // Scopes are stored as global, project, local and entries oldest first, so walking both
    // backwards gives the wanted priority.
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        for (auto item = scope->items.rbegin(); item != scope->items.rend(); ++item) {
            if (item->selected || item->entry.pinned != pinned || !is_active(item->entry, now)) continue;
            std::string text = shown_text(item->entry.content);
            // The 3 covers the leading "- " and the newline around each entry: a text of 50 costs
            // 53.
            const std::size_t cost = utf8::scalar_count(text) + 3;
            // Goes on instead of stopping, so a shorter, older entry can still use the space. With
            // 40 left, a cost of 53 is passed over and a later 30 is taken, leaving 10.
            if (cost > budget) continue;
            budget -= cost;
            item->selected = std::move(text);
        }
    }
}

// The index inside the project is read like the project's memory, refusing links on the way down,
// so a planted link cannot put some other INDEX.md of the machine into the prompt. One configured
// outside the project is the person's own choice and read where it is.
MemoryFile index_file(const std::filesystem::path& path, const std::filesystem::path& project_root) {
    if (project_root.empty()) return MemoryFile{path};
    const std::filesystem::path relative =
        path.parent_path().lexically_normal().lexically_relative(project_root.lexically_normal());
    const bool inside = !relative.empty() && *relative.begin() != "..";
    return MemoryFile{path, false, inside ? project_root : std::filesystem::path()};
}

IndexSelection index_block(const MemoryFile& file, std::size_t& budget) {
    const std::filesystem::path& path = file.path;
    IndexSelection index{path, {}, std::nullopt, false};
    auto window = read_window(file, /*from_end=*/false);
    if (!window) {
        index.error = window.error().to_string();
        return index;
    }
    const std::string_view trimmed = text::trim(window->text);
    // An empty index is neither an error nor partial; it simply adds no block.
    if (trimmed.empty()) return index;
    const std::string_view taken = utf8::truncate_scalars(trimmed, kIndexChars);
    // Partial when the read window or the character limit cut something off.
    index.partial = window->truncated || taken.size() < trimmed.size();
    std::string block = "\n[Knowledge index: " + path.string() +
                        "]\nRouting index only. Read relevant linked files with file/search tools when needed; do "
                        "not load the whole library.\n" +
                        std::string(taken);
    if (index.partial) block += "\n[Partial index: read the complete index above before following an incomplete route.]";
    block += "\n";
    // Measured after the partial note is added, so the heading and note are paid for too.
    const std::size_t length = utf8::scalar_count(block);
    // The index goes in whole or not at all. When it does not fit it is marked partial and the
    // budget stays untouched for the ordinary entries.
    if (length > budget) {
        index.partial = true;
        return index;
    }
    budget -= length;
    index.block = std::move(block);
    return index;
}

std::string scope_heading(const ScopeSelection& scope, std::string_view project_name) {
    if (scope.label == "global") return "\n[Global]\n";
    if (scope.label == "local") return "\n[Local]\n";
    return "\n[Project: " + std::string(utf8::truncate_scalars(project_name, 80)) + "]\n";
}

}  // namespace prompt_detail

// Counts only active entries left out; expired, outdated or deprecated ones are not missing from
// the prompt.
std::size_t scope_omitted(const ScopeSelection& scope, Instant now) {
    std::size_t n = 0;
    for (const ScopeItem& item : scope.items)
        if (!item.selected && is_active(item.entry, now)) ++n;
    return n;
}

std::size_t scope_shortened(const ScopeSelection& scope) {
    std::size_t n = 0;
    // Selected text differs from the content only when shown_text cut it, so the comparison needs
    // no extra flag.
    for (const ScopeItem& item : scope.items)
        if (item.selected && *item.selected != item.entry.content) ++n;
    return n;
}

// Adds up all scopes and the index, so it must run after the passes; before them every active
// entry would count as omitted. An unreadable global file and an unreadable index make two read
// errors.
BlockStats block_stats(const MemoryBlock& block) {
    BlockStats stats;
    for (const ScopeSelection& scope : block.scopes) {
        stats.omitted += scope_omitted(scope, block.now);
        stats.shortened += scope_shortened(scope);
        if (scope.error) ++stats.read_errors;
        stats.partial = stats.partial || scope.partial;
    }
    if (block.index.error) ++stats.read_errors;
    stats.partial = stats.partial || block.index.partial;
    return stats;
}

MemoryBlock memory_render_prompt(const MemoryFile& global, const MemoryFile& project, const MemoryFile& local,
                                 std::string_view project_name, const std::filesystem::path& index_path,
                                 Instant now) {
    using namespace prompt_detail;
    MemoryBlock block;
    block.now = now;
    block.scopes.push_back(candidates("global", global, now));
    block.scopes.push_back(candidates("project", project, now));
    block.scopes.push_back(candidates("local", local, now));
    // The header is charged first. The budget constant must be at least the header's length,
    // because the unsigned subtraction would wrap below zero.
    std::size_t budget = kBlockBudget - utf8::scalar_count(kBlockHeader);
    select_pass(block.scopes, now, /*pinned=*/true, budget);
    // Placed between the passes so the index cannot push out pinned entries but comes ahead of
    // ordinary ones.
    block.index = index_block(index_file(index_path, project.root), budget);
    select_pass(block.scopes, now, /*pinned=*/false, budget);

    const BlockStats stats = block_stats(block);
    if (stats.omitted > 0 || stats.shortened > 0 || stats.read_errors > 0 || stats.partial)
        block.warning = "Memory warning: " + std::to_string(stats.omitted) + " entries omitted to fit the budget; " +
                        std::to_string(stats.shortened) + " entries shortened; " + std::to_string(stats.read_errors) +
                        " read errors; partial source/index: " + (stats.partial ? "true" : "false") +
                        ". Run /memory to review.";
    bool any = !block.index.block.empty();
    for (const ScopeSelection& scope : block.scopes)
        for (const ScopeItem& item : scope.items) any = any || item.selected.has_value();
    // With nothing selected the text stays empty, unless there is a warning to show under the
    // header.
    if (!any) {
        if (block.warning) block.text = std::string(kBlockHeader) + *block.warning + "\n";
        return block;
    }
    block.text = kBlockHeader;
    if (block.warning) block.text += *block.warning + "\n";
    // Output runs global, project, local in file order, the reverse of the selection, and a scope
    // with nothing selected gets no heading.
    for (const ScopeSelection& scope : block.scopes) {
        std::string lines;
        for (const ScopeItem& item : scope.items)
            if (item.selected) lines += "- " + *item.selected + "\n";
        if (!lines.empty()) block.text += scope_heading(scope, project_name) + lines;
    }
    block.text += block.index.block;
    return block;
}

// Takes the clock once, so expiry is judged against the same instant throughout the block.
MemoryBlock memory_render_prompt(const MemoryFile& global, const MemoryFile& project, const MemoryFile& local,
                                 std::string_view project_name, const std::filesystem::path& index_path) {
    return memory_render_prompt(global, project, local, project_name, index_path, std::chrono::system_clock::now());
}

}  // namespace quorvel::capabilities::memory
