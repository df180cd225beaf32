// Planning an undo from a conversation snapshot.
#include "coding/runtime/undo_plan.hpp"

#include <vector>

namespace quorvel::coding::runtime {

namespace {

// Plans an undo by collecting the positions of the person's own prompts and copying the
// conversation up to the chosen one, which is itself left out. User messages that are synthetic or
// mark an interruption do not count as prompts.
bool is_person_prompt(const kernel::Message& message) {
    return message.role == kernel::Role::User && !message.synthetic && !kernel::message::is_user_interruption(message);
}

}  // namespace

Result<UndoPlan, RuntimeError> plan_undo(const kernel::SessionSnapshot& snapshot,
                                         std::optional<std::uint64_t> prompt_number) {
    std::vector<std::size_t> prompts;
    for (std::size_t i = 0; i < snapshot.messages.size(); ++i) {
        if (is_person_prompt(snapshot.messages[i])) prompts.push_back(i);
    }
    const std::uint64_t available = prompts.size();
    // Without any prompts the default becomes 0, so the range check below also refuses an empty
    // conversation.
    const std::uint64_t number = prompt_number.value_or(available);
    if (number == 0 || number > available) return RuntimeError::undo_out_of_range(number, available);
    // With prompts at positions 0, 4 and 9, number 2 gives cut 4, so messages 0 to 3 stay.
    const std::size_t cut = prompts[static_cast<std::size_t>(number - 1)];
    UndoPlan plan;
    plan.target.version = snapshot.version;
    plan.target.cache_epoch = snapshot.cache_epoch;
    plan.target.turn_counter = snapshot.turn_counter;
    plan.target.request_counter = snapshot.request_counter;
    plan.target.messages.assign(snapshot.messages.begin(), snapshot.messages.begin() + static_cast<std::ptrdiff_t>(cut));
    plan.prompt = snapshot.messages[cut].text;
    plan.prompt_number = number;
    plan.prompt_count = available;
    return plan;
}

}  // namespace quorvel::coding::runtime
