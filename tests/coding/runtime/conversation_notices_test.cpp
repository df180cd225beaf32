// The model, effort and thinking notices, and the rewind notice.
#include "coding/runtime/conversation_notices.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {
namespace {

// Builds small runtime configurations that differ in provider, model, effort or thinking, and
// compares the notice made for a before/after pair with its exact text. A table drives the change
// notice, where an absent result means that nothing is announced. The rewind notice takes no
// input, so one comparison covers it. Whole strings are compared, so a change of wording, sentence
// order or wrapper tag fails here.
RuntimeConfig config_with(std::string provider, std::string model, std::optional<std::string> effort = std::nullopt,
                          bool accepts_effort = true, std::optional<bool> thinking = std::nullopt) {
    config::ResolvedModel resolved;
    resolved.provider = std::move(provider);
    resolved.model = std::move(model);
    resolved.reasoning_effort = std::move(effort);
    // Leaving the levels unset stands for a provider that takes no effort setting. The row going
    // from high to low depends on it: the effort differs, yet no notice is expected.
    if (accepts_effort) resolved.reasoning_effort_levels = std::vector<std::string>{"low", "medium", "high"};
    // Three states matter here: unset means the model's default, while true and false are explicit
    // choices with their own sentences.
    resolved.thinking_enabled = thinking;
    RuntimeConfig config;
    config.settings.model = std::move(resolved);
    return config;
}

TEST(RuntimeNotices, ModelChangeNoticeCases) {
    struct Case {
        const char* name;
        RuntimeConfig before;
        RuntimeConfig after;
        std::optional<std::string> want;
    };
    // Changes join into one reminder in a fixed order: model, effort, thinking. The "all three"
    // row moves to "max", which is not among the listed levels, and still expects "from low to
    // max". Provider names appear only when the provider differs, even if the model name stays
    // `m1`.
    const Case cases[] = {
        {"nothing the rules read", config_with("acme", "m1"), config_with("acme", "m1"), std::nullopt},
        {"model within one provider", config_with("acme", "m1"), config_with("acme", "m2"),
         "<system-reminder>The model for this conversation was switched from `m1` to `m2`. The replies above this "
         "point were written by `m1`; from here on you are `m2`.</system-reminder>"},
        {"provider only", config_with("acme", "m1"), config_with("zeta", "m1"),
         "<system-reminder>The model for this conversation was switched from `m1` (provider acme) to `m1` (provider "
         "zeta). The replies above this point were written by `m1` (provider acme); from here on you are `m1` "
         "(provider zeta).</system-reminder>"},
        {"effort the provider after does not accept", config_with("acme", "m1", "high", true),
         config_with("acme", "m1", "low", false), std::nullopt},
        {"effort to the default", config_with("acme", "m1", "high"), config_with("acme", "m1"),
         "<system-reminder>The reasoning effort was changed from high to the default.</system-reminder>"},
        {"thinking back to default", config_with("acme", "m1", std::nullopt, true, true), config_with("acme", "m1"),
         "<system-reminder>Extended thinking was set back to the model's default.</system-reminder>"},
        {"all three", config_with("acme", "m1", "low", true, false), config_with("acme", "m2", "max", true, true),
         "<system-reminder>The model for this conversation was switched from `m1` to `m2`. The replies above this "
         "point were written by `m1`; from here on you are `m2`. The reasoning effort was changed from low to max. "
         "Extended thinking was turned on.</system-reminder>"},
        {"thinking off", config_with("acme", "m1"), config_with("acme", "m1", std::nullopt, true, false),
         "<system-reminder>Extended thinking was turned off.</system-reminder>"},
    };
    // The row name is printed on a mismatch, and the remaining rows still run.
    for (const Case& c : cases) EXPECT_EQ(model_change_notice(c.before, c.after), c.want) << c.name;
}

TEST(RuntimeNotices, RewindNoticeIsWrapped) {
    EXPECT_EQ(rewind_notice(),
              "<system-reminder>The person rewound this conversation to before one of their earlier messages; the "
              "turns after it are gone from the conversation. Changes those turns made to files were NOT reverted "
              "and are still on disk.</system-reminder>");
}

}  // namespace
}  // namespace quorvel::coding::runtime
