// Model and effort labels of the switch notices.
#include "coding/runtime/runtime_labels.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

// Builds small resolved models and checks the wording used when the model or the reasoning effort
// is switched, including which effort levels are offered. The label functions get all they need as
// arguments, so each check stands alone.
config::ResolvedModel model(std::string provider, std::string id,
                            std::optional<std::vector<std::string>> levels = std::nullopt) {
    config::ResolvedModel out;
    out.provider = std::move(provider);
    out.model = std::move(id);
    out.reasoning_effort_levels = std::move(levels);
    return out;
}

TEST(RuntimeLabels, ModelSwitchNamesTheProviderOnlyWhenItChanged) {
    const config::ResolvedModel a = model("p", "a");
    const config::ResolvedModel b_same = model("p", "b");
    const config::ResolvedModel b_other = model("q", "b");
    EXPECT_EQ(model_label("p", "p", a), "`a`");
    EXPECT_EQ(model_label("p", "p", b_same), "`b`");
    // The second argument differs from the first, so the provider is named even though the model
    // is the same.
    EXPECT_EQ(model_label("p", "q", a), "`a` (provider `p`)");
    EXPECT_EQ(model_label("p", "q", b_other), "`b` (provider `q`)");
}

TEST(RuntimeLabels, EffortsAndPlanMode) {
    EXPECT_EQ(effort_label(std::nullopt), "the default");
    EXPECT_EQ(effort_label(kernel::ReasoningEffort::High), "high");
    EXPECT_EQ(effort_label(kernel::ReasoningEffort::XHigh), "xhigh");

    const config::ResolvedModel m = model("p", "m", std::vector<std::string>{"HIGH", "low", "bogus"});
    // Matching ignores case, unknown names are dropped, and the result runs from low to high
    // whatever order the model lists: HIGH, low, bogus becomes low, high.
    EXPECT_EQ(effort_levels(true, m), (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(effort_levels(false, m).empty());
    EXPECT_EQ(plan_mode_name(), "plan");
}

}  // namespace
}  // namespace quorvel::coding::runtime
