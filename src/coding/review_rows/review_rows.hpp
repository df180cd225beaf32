// The review rows: the `code_review` tool and the reviewer persona, from the review component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coding/review_rows/review_component.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::review_rows {

struct ReviewPersonaRow {
    std::optional<std::string> model;

    static constexpr std::string_view kName = "ReviewPersonaRow";
    template <class F>
    static void fields(F& f) {
        f("model", &ReviewPersonaRow::model);
    }
};

struct ReviewRow {
    std::optional<std::string> model;
    std::optional<std::uint32_t> context_window;
    std::optional<std::string> rules_dir;

    static constexpr std::string_view kName = "ReviewRow";
    template <class F>
    static void fields(F& f) {
        f("model", &ReviewRow::model);
        f("context_window", &ReviewRow::context_window);
        f("rules_dir", &ReviewRow::rules_dir);
    }
};

inline constexpr std::uint32_t kDefaultReviewerWindow = 128'000;
inline constexpr std::string_view kNoProviderForReview = "the `llm` seam must be filled before `tool-code-review`";
inline constexpr std::string_view kCodeReviewFragment =
    "`code_review` runs a reviewer over the current changes and reports what it finds. It reads; it never edits. "
    "Use it before handing work back \xE2\x80\x94 not instead of running the tests. When the person asks to review "
    "code, a diff, staged changes, a commit, or a branch range, call it before writing the review and pass the "
    "requested scope and path filters straight to it rather than pre-reading the diff with ordinary read/search "
    "tools, which is what the scoped reviewer is for. It may report findings you did not find; weigh them. Do not "
    "claim it fixed files or posted comments \xE2\x80\x94 it does neither.";

// Null `component`: the rows mount and register nothing.
std::shared_ptr<plexus::Plugin> persona_review_row(std::shared_ptr<const ReviewComponent> component);
std::shared_ptr<plexus::Plugin> tool_code_review_row(std::shared_ptr<const ReviewComponent> component);

// The reviewer's settings for the host provider and the row's configuration: a model that is
// not blank wins over the provider's, a configured window over the provider's, else 128,000.
ReviewerSettings reviewer_settings(const capabilities::provider::Provider& provider, const ReviewRow& row);

}  // namespace quorvel::coding::review_rows
