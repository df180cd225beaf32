// System-prompt fragments.
#include "harness/prompts.hpp"

#include <algorithm>

#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness {

namespace seams {

// Keeps keyed pieces of system-prompt text in a shared registry and joins them into one string.
// Each write leaves the list sorted, so readers only walk it under the read lock. The
// context-level call finds the realm's registry, sets the fragment there and hands the fiber a
// cleanup that removes it by key.
std::shared_ptr<PromptRegistry> new_prompt_registry() { return std::make_shared<PromptRegistry>(); }

void set_prompt_fragment(PromptRegistry& registry, std::string key, std::int32_t order, std::string text) {
    auto fragments = registry.fragments.write();
    // Dropping the old entry first keeps one fragment per key, so setting a key again replaces its
    // order as well as its text.
    std::erase_if(*fragments, [&](const PromptFragment& f) { return f.key == key; });
    fragments->push_back(PromptFragment{std::move(key), std::move(text), order});
    std::stable_sort(fragments->begin(), fragments->end(), [](const PromptFragment& a, const PromptFragment& b) {
        return a.order != b.order ? a.order < b.order : a.key < b.key;
    });
}

void remove_prompt_fragments(PromptRegistry& registry, std::string_view key) {
    std::erase_if(*registry.fragments.write(), [&](const PromptFragment& f) { return f.key == key; });
}

std::string prompt_fragments(const PromptRegistry& registry) {
    auto fragments = registry.fragments.read();
    std::string text;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
        if (i) text += "\n\n";
        text += (*fragments)[i].text;
    }
    return text;
}

std::optional<std::string> prompt_fragment_text(const PromptRegistry& registry, std::string_view key) {
    auto fragments = registry.fragments.read();
    for (const auto& f : *fragments)
        if (f.key == key) return f.text;
    return std::nullopt;
}

}  // namespace seams

namespace system_prompt {

void add_fragment(const plexus::Context& ctx, std::string key, std::int32_t order, std::string text) {
    auto registry = service::lookup_system_prompt(ctx.core(), ctx.realm());
    if (!registry) return;
    // The key is passed as a copy because the cleanup below still needs it.
    seams::set_prompt_fragment(*registry, key, order, std::move(text));
    // A weak pointer keeps the pending cleanup from holding the registry alive; if the registry is
    // gone by then, nothing is left to remove.
    std::weak_ptr<PromptRegistry> weak = registry;
    plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [weak, key = std::move(key)] {
        if (auto r = weak.lock()) seams::remove_prompt_fragments(*r, key);
    });
}

}  // namespace system_prompt

}  // namespace quorvel::harness
