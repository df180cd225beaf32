// The unattended answerer and the row that fills `user-questions` with it.
#include "harness/plugins/unattended_questions_row.hpp"

#include <utility>

#include "harness/plugins/policy_rows.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::unattended_questions {

// Answers every question with an empty optional, without waiting for anyone. The plugin puts such
// an answerer into the `user-questions` seam when it is mounted, and it reads no configuration.
async::Task<std::optional<std::string>> UnattendedAnswerer::ask(plexus::UserQuestion) { co_return std::nullopt; }

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row(
        {"user-questions-unattended", "decline every question — the safe default with no human present", {}, {},
         {"user-questions"}},
        [](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            auto filled = plexus::service::fill<plexus::seams::UserQuestionsSeam>(
                ctx, std::make_shared<UnattendedAnswerer>());
            // A seam that cannot be filled fails the mount with the seam's own error.
            if (!filled) co_return std::move(filled).error();
            co_return ok();
        });
}

}  // namespace quorvel::harness::unattended_questions
