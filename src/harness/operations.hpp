// The self-description registry of the `operations` seam, and the texts built from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/rw_guarded.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

enum class DescriptionKind : std::uint8_t { Session = 0, Knob = 1, Settings = 2, Models = 3 };

// None means the row has nothing to say now.
using TextProvider = std::function<std::optional<std::string>(const plexus::Context&)>;

struct Description {
    std::string name;
    std::variant<std::string, std::shared_ptr<const TextProvider>> text;
    std::int32_t order = 0;
    DescriptionKind kind = DescriptionKind::Knob;
};

struct ModelCatalog;  // harness/model_catalog.hpp

}  // namespace quorvel::harness

namespace quorvel::plexus {
class OperationsRegistry {
public:
    quorvel::RwGuarded<std::vector<harness::Description>> descriptions{"descriptions poisoned"};
};
}  // namespace quorvel::plexus

namespace quorvel::harness {

using plexus::OperationsRegistry;

namespace operations {

void add(OperationsRegistry& registry, Description description);
void withdraw(OperationsRegistry& registry, std::string_view name);
void describe(const plexus::Context& ctx, std::string name, std::int32_t order, std::string_view text);
void describe_owned(const plexus::Context& ctx, std::string name, std::int32_t order, std::string text);
void describe_with(const plexus::Context& ctx, DescriptionKind kind, std::string name, std::int32_t order,
                   TextProvider provider);
std::vector<std::string> collect(const plexus::Context& ctx, DescriptionKind kind);
std::string render_knobs(const plexus::Context& ctx);
// The tool catalogue: one line per tool, its name and, unless `names_only`, its description's
// first non-blank line.
std::string render_tools(const plexus::Context& ctx, bool names_only = false);
std::optional<std::string> models_notice(const plexus::Context& ctx);
std::optional<std::string> models_notice_for(const ModelCatalog& catalog);

}  // namespace operations

}  // namespace quorvel::harness
