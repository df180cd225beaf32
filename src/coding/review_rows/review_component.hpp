// What the review rows need of the code reviewer component: its persona text and the
// `code_review` tool built from a review configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "capabilities/provider/provider.hpp"
#include "config/product_dirs.hpp"
#include "harness/commands.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::review_rows {

// The reviewer's model settings: the model and its window, then fixed limits of a review.
struct ReviewerSettings {
    std::string model;
    std::uint32_t context_window = 128'000;
    std::uint32_t request_timeout_secs = 120;
    std::uint32_t request_retries = 0;
    std::uint32_t stream_idle_timeout_secs = 120;
    std::uint32_t stream_retries = 0;
    std::uint32_t review_timeout_secs = 300;
    std::uint32_t min_rounds = 0;
    std::uint32_t max_rounds = 20;
    std::uint32_t max_tool_calls = 40;
    std::uint32_t max_output_tokens = 4'000;
    std::uint32_t max_diff_bytes = 262'144;
    bool operator==(const ReviewerSettings&) const = default;
};

// The reviewer's model handle: the host's provider, asked with these settings.
struct ReviewerModel {
    capabilities::provider::ProviderPtr provider;
    ReviewerSettings settings;
};

// The review configuration the component builds its tool from.
struct ReviewConfig {
    ReviewerModel model;
    config::ProductDirs dirs;
    std::optional<std::string> rules_dir;
};

struct CodeReviewTool {
    kernel::ToolHandle tool;
    harness::CommandHandle command;  // the tool's front-end command; null: none
};

// The seam to the review component. Without one, both review rows mount and register nothing,
// so the model never hears of a tool that is not there.
class ReviewComponent {
public:
    virtual ~ReviewComponent() = default;
    // The reviewer persona text, for a model when one is known.
    virtual std::string reviewer_prompt(const std::optional<std::string>& model) const = 0;
    // The review configuration from the handle, the product directories and `rules_dir`.
    virtual Result<ReviewConfig> config_from_env(ReviewerModel model, const config::ProductDirs& dirs,
                                                 std::optional<std::string> rules_dir) const = 0;
    virtual Result<CodeReviewTool> code_review_tool(const ReviewConfig& config) const = 0;
};

}  // namespace quorvel::coding::review_rows
