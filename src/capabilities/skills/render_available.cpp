// The AVAILABLE SKILLS block.
#include "capabilities/skills/render_available.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::skills {

namespace catalog_detail {

// Builds the catalog text that tells the model which skills exist. A snapshot of the registry
// becomes entries, which are sorted by mention in the priority text, then origin, then name. The
// skill lines then take the first of three forms that fits the byte budget: full descriptions,
// descriptions shortened evenly, or names alone with the overflow counted. The budget covers the
// skill lines only; the heading, these instructions and the closing notices come on top.
constexpr std::string_view kInstructions =
    "Respect explicit user requests not to load skills. If a matching skill body is already supplied for this task, "
    "follow it without calling use_skill again. Otherwise, before taking task actions, match the request against the "
    "skill descriptions below. If the user names a skill or a description clearly matches, you MUST load that exact "
    "skill with `use_skill` BEFORE searching files, running commands, planning, proposing fixes, or asking clarifying "
    "questions; then follow its instructions. A bug report, failed test, or a fix that still fails is a task to match, "
    "even when no skill is named. Use the minimal matching set. Never invent or guess a skill name: use only exact "
    "names from this catalog or `list_skills`. If skills were omitted, call `list_skills` to discover them before "
    "choosing an unlisted name. If none match, proceed normally. If loading fails, report it briefly and continue with "
    "the best fallback. Announce the skill you load; if you skip an obviously matching skill, say why.";
// Counted in Unicode scalars, not bytes; the "…" added after a cut is one more.
constexpr std::size_t kDescriptionCap = 1024;

struct Entry {
    std::string name;
    std::vector<std::string_view> chars;  // the description, one Unicode scalar each (cap's "…" included)
    std::string capped;                  // owns the capped description
    bool mentioned = false;
    // A lower number sorts earlier; 3 is also what origin_of gives when no known folder matches.
    int origin = 3;
};

// The colon counts as part of a name, so "review" is not found inside "git:review".
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
}

// The text must already be lowered; only the name is lowered here. A hit inside a longer word
// moves the search on by one: "test" in "pretest test" is refused at 3 and accepted at 8.
bool mentioned(std::string_view name, std::string_view lowered_text) {
    if (name.empty() || lowered_text.empty()) return false;
    const std::string lowered = text::ascii_lower(name);
    for (std::size_t at = lowered_text.find(lowered); at != std::string_view::npos;
         at = lowered_text.find(lowered, at + 1)) {
        const std::size_t end = at + lowered.size();
        if ((at == 0 || !is_name_char(lowered_text[at - 1])) && (end >= lowered_text.size() || !is_name_char(lowered_text[end])))
            return true;
    }
    return false;
}

// Compares whole path components, so "/a/skills2/x" is not within "/a/skills". The test is on
// spelling alone: links and ".." are not resolved. An empty folder is refused first, since the
// loop would otherwise accept every file.
bool within(const std::filesystem::path& file, const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    auto f = file.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
        if (f == file.end() || *f != *d) return false;
    return true;
}

// Native folders are tested first, so a native folder that lies under ".claude" still ranks 0.
int origin_of(const Skill& skill, const std::vector<std::filesystem::path>& native) {
    for (const std::filesystem::path& dir : native)
        if (within(skill.file, dir)) return 0;
    const std::string path = skill.file.string();
    if (path.find(".claude") != std::string::npos) return 1;
    if (path.find(".agents") != std::string::npos) return 2;
    return 3;
}

std::vector<std::string_view> scalars(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::string_view one = utf8::truncate_scalars(text, 1);
        // An empty result would leave the text unchanged and loop forever, so one byte is taken
        // instead.
        const std::size_t size = one.empty() ? 1 : one.size();
        out.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return out;
}

}  // namespace catalog_detail

std::optional<std::string> skills_render_available(const SkillRegistry& registry, std::string_view priority) {
    namespace d = catalog_detail;
    const std::vector<std::filesystem::path> native = registry.native_dirs();
    const std::vector<SkillHandle> skills = registry.all_skills();
    if (skills.empty()) return std::nullopt;
    const std::string lowered_priority = text::ascii_lower(priority);
    std::vector<d::Entry> entries(skills.size());
    for (std::size_t i = 0; i < skills.size(); ++i) {
        d::Entry& e = entries[i];
        e.name = skills[i]->name;
        e.mentioned = d::mentioned(e.name, lowered_priority);
        e.origin = d::origin_of(*skills[i], native);
        const std::string_view description = skills[i]->description;
        const std::string_view head = utf8::truncate_scalars(description, d::kDescriptionCap);
        e.capped = std::string(head) + (head.size() < description.size() ? "…" : "");
    }
    // The views point into each entry's capped text, so they are made once that text is final.
    for (d::Entry& e : entries) e.chars = d::scalars(e.capped);
    // Sorting moves the entries, and a short string may keep its characters inside the object, so
    // from here on only the sizes of the views are used.
    std::stable_sort(entries.begin(), entries.end(), [](const d::Entry& a, const d::Entry& b) {
        if (a.mentioned != b.mentioned) return a.mentioned;
        if (a.origin != b.origin) return a.origin < b.origin;
        return a.name < b.name;
    });

    std::vector<std::string> lines;
    std::size_t full = 0;
    std::size_t heads = 0;
    for (const d::Entry& e : entries) {
        full += 2 + e.name.size() + 2 + e.capped.size() + 1;
        heads += 2 + e.name.size() + 1;
    }
    bool over = false;
    std::size_t omitted = 0;
    if (full <= kCatalogBudget) {
        for (const d::Entry& e : entries) lines.push_back("- " + e.name + ": " + e.capped);
    } else if (heads <= kCatalogBudget) {
        over = true;
        // What the bare names leave over is dealt out one scalar per entry in each round, so a
        // long description cannot starve the others.
        std::size_t remaining = kCatalogBudget - heads;
        std::vector<std::size_t> taken(entries.size(), 0);
        std::vector<std::size_t> cost(entries.size(), 0);
        std::vector<std::size_t> taken_bytes(entries.size(), 0);
        for (bool progress = true; progress;) {
            progress = false;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& chars = entries[i].chars;
                if (taken[i] >= chars.size()) continue;
                const std::size_t bytes = taken_bytes[i] + chars[taken[i]].size();
                // The price of the whole tail at this length: ": ", the text, and 3 bytes for "…"
                // while characters remain. For a 10-byte ASCII description, nine characters cost
                // 14 and all ten cost 12, so the last step gives 2 bytes back.
                const std::size_t next = 2 + bytes + (taken[i] + 1 < chars.size() ? 3 : 0);
                // A skipped entry is tried again in the next round, as another entry's last step
                // may free bytes. This test also keeps the unsigned subtraction below from
                // wrapping.
                if (next > cost[i] + remaining) continue;
                remaining = remaining + cost[i] - next;
                cost[i] = next;
                taken_bytes[i] = bytes;
                ++taken[i];
                progress = true;
            }
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string line = "- " + entries[i].name;
            if (taken[i] > 0) {
                // taken_bytes is a sum of whole scalars, so the cut does not split a character.
                line += ": " + entries[i].capped.substr(0, taken_bytes[i]);
                if (taken[i] < entries[i].chars.size()) line += "…";
            }
            lines.push_back(std::move(line));
        }
    } else {
        over = true;
        std::size_t total = 0;
        for (const d::Entry& e : entries) {
            const std::size_t length = 2 + e.name.size();
            // The strict comparison leaves room for the newline, so total stays within the budget
            // and the subtraction cannot wrap. The loop goes on after a name that is too long,
            // since a shorter one may still fit.
            if (length < kCatalogBudget - total) {
                lines.push_back("- " + e.name);
                total += length + 1;
            } else {
                ++omitted;
            }
        }
    }
    std::string out = "=== AVAILABLE SKILLS ===\n" + std::string(d::kInstructions) + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    if (over)
        out += "\nSkill descriptions were shortened or removed to fit the catalog budget. Search `list_skills` by task "
               "keywords against full descriptions when these summaries are insufficient.";
    if (omitted > 0) out += "\n... and " + std::to_string(omitted) + " more lower-priority skills not shown.";
    return out;
}

}  // namespace quorvel::capabilities::skills
