// The `user-questions-unattended` row: for trees that run without a person, every question is
// declined at once and nothing waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/user_questions.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::unattended_questions {

inline constexpr std::string_view kWho = "unattended (every question is declined)";

class UnattendedAnswerer final : public plexus::UserQuestions {
public:
    std::string describe() const override { return std::string(kWho); }
    async::Task<std::optional<std::string>> ask(plexus::UserQuestion question) override;
};

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::unattended_questions
