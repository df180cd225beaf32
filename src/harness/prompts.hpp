// The system-prompt registry of the `system-prompt` seam: keyed fragments in (order, key) order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rw_guarded.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {
struct PromptFragment {
    std::string key;
    std::string text;
    std::int32_t order = 0;
    bool operator==(const PromptFragment&) const = default;
};
}  // namespace quorvel::harness

namespace quorvel::plexus {
class PromptRegistry {
public:
    quorvel::RwGuarded<std::vector<harness::PromptFragment>> fragments{"prompt registry poisoned"};
};
}  // namespace quorvel::plexus

namespace quorvel::harness {

using plexus::PromptRegistry;

namespace seams {
std::shared_ptr<PromptRegistry> new_prompt_registry();
void set_prompt_fragment(PromptRegistry& registry, std::string key, std::int32_t order, std::string text);
void remove_prompt_fragments(PromptRegistry& registry, std::string_view key);
std::string prompt_fragments(const PromptRegistry& registry);
std::optional<std::string> prompt_fragment_text(const PromptRegistry& registry, std::string_view key);
}  // namespace seams

namespace system_prompt {
// Sets the fragment in the context's `system-prompt` seam until the context's fiber ends.
void add_fragment(const plexus::Context& ctx, std::string key, std::int32_t order, std::string text);
}  // namespace system_prompt

}  // namespace quorvel::harness
